// Times the device list through the Gui API with N fake devices, offscreen:
// first listing, steady rounds of answers, a discovery cycle that marks every
// device offline, select-all, typing a search, the column menu, and start-up
// from a device cache of N devices. Prints figures; not a test.
//
//   list_bench N      (run it in a private network namespace, with a
//                      temporary HOME: tests/isolate.sh does both)
//   list_bench N wire: only the first listing, the answers sent as the
//                      bench fleet encodes them over loopback UDP, so that
//                      the receive thread and the decoding count too; prints
//                      the window thread's CPU time.
#include "bench_app.h"
#include "gui/gui.h"
#include "gui/roles.h"
#include "model/crc32.h"
#include "model/device.h"
#include "protocol/netif.h"

#include <QApplication>
#include <QComboBox>
#include <QElapsedTimer>
#include <QFile>
#include <QHeaderView>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMenu>
#include <QSettings>
#include <QTimer>
#include <QTreeView>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <random>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

namespace {

QJsonObject info_for(int i)
{
    // Four kinds rotate with i % 4; i = 3 gives product 0, the only kind whose stream lacks an rtp
    // block.
    static const int products[] = {1000, 2000, 2001, 0};
    const int product = products[i % 4];
    // Five-digit ids: i = 42 gives "QX00042"; main builds i = 0..n-1, so the first id is QX00000.
    const QString id = QStringLiteral("QX%1").arg(i, 5, 10, QLatin1Char('0'));
    QJsonObject stream{{"name", "Studio A"}, {"link_offset", 96}, {"gain_db", 0}};
    for (int n = 0; n < 8; n++)
        stream.insert(QStringLiteral("ch%1").arg(n), n);
    if (product != 0)
        stream.insert("rtp", QJsonObject{{"en", false}, {"ip", "239.69.1.1"}, {"dp", 5004}, {"cc", 8}});
    return QJsonObject{
        {"product", "TELRO"},
        {"seq", 0},
        {"device_id", id},
        {"product_id", product},
        {"firmware_version", "1.4.2"},
        {"fw_magic", 0x4B583232},
        {"ui", QJsonObject{{"name", QStringLiteral("Device %1").arg(i)}, {"loc", "Hall 1"}, {"memo", ""}, {"order", 0}}},
        {"net", QJsonObject{{"static_ip", ""}}},
        {"link_state", QJsonObject{{"rx_bw", 0}, {"tx_bw", 0}, {"bw", 0}}},
        {"rtp", QJsonObject{{"lock", 3}}},
        {"streams", QJsonObject{{"list", QJsonArray{QJsonObject{{"n", "Studio A"}, {"i", "1001"}, {"c", 8}},
                                                    QJsonObject{{"n", "Hall"}, {"i", "1002"}, {"c", 2}}}}}},
        {"stream", stream},
        {"logging", QJsonObject{{"en", false}}},
    };
}

QHostAddress address_for(int i)
{
    return QHostAddress(quint32((169u << 24) | (254u << 16) | quint32(20 + i / 250) << 8 | quint32(i % 250 + 1)));
}


// The longest single pass of the event loop while draining it.
double drain_events(QElapsedTimer &clock)
{
    // The longest of the three passes in ms, not their sum; callers read the total from their own
    // clock.
    double longest = 0;
    for (int i = 0; i < 3; i++) {
        // The caller's clock is used, so its elapsed time keeps running through the drain.
        const qint64 t0 = clock.nsecsElapsed();
        QApplication::processEvents();
        longest = std::max(longest, (clock.nsecsElapsed() - t0) / 1e6);
    }
    return longest;
}

// Feeds one answer of every device, a batch of `batch` answers per pass of
// the event loop, as a socket drain would. Returns ms in all; *longest gets
// the longest pass (batch plus its event-loop work).
double answer_round(Gui &gui, const std::vector<QJsonObject> &infos, int batch, double *longest)
{
    QElapsedTimer clock;
    clock.start();
    *longest = 0;
    // With n = 1000 and batch 100, ten passes each feed 100 answers and then run the event loop
    // once.
    for (size_t i = 0; i < infos.size(); i += size_t(batch)) {
        const qint64 t0 = clock.nsecsElapsed();
        // min clips the last batch: n = 1050 ends with a batch of 50.
        for (size_t k = i; k < std::min(infos.size(), i + size_t(batch)); k++)
            gui.handle_device_message(address_for(int(k)), infos[k], true, gui.current_network);
        QApplication::processEvents();
        *longest = std::max(*longest, (clock.nsecsElapsed() - t0) / 1e6);
    }
    *longest = std::max(*longest, drain_events(clock));
    // The total includes that final drain.
    return clock.nsecsElapsed() / 1e6;
}

// Device i's answer as the bench fleet sends it (bench/scale_fleet.py
// device_info): five kinds of device, two of three with the CRC trailer.
QByteArray wire_answer(int i)
{
    // Five kinds of device, picked by i % 5.
    static const struct {
        int product;
        const char *name, *loc;
        int lock;
    } kinds[] = {{0, "Spare", "Store", 1},
                 {1000, "Stage left", "Hall 1", 3},
                 {2000, "Stage right", "Hall 1", 2},
                 {2001, "USB bridge", "Control room", 7},
                 {-2147483647, "QC bench", "Lab", 0}};
    const auto &k = kinds[i % 5];
    const QString id = QStringLiteral("QX%1").arg(i, 5, 10, QLatin1Char('0'));
    // Every kind but product 0 gets the full rtp block.
    const bool manual = k.product != 0;
    const bool tx = k.product == 2001 || k.product == -2147483647;
    const int channels = k.product == 2001 ? 32 : 8;
    // One magic for product -2147483647, another for 1000, and a third shared by the rest.
    const double magic = k.product == -2147483647 ? 0x51433231 : k.product == 1000 ? 0x4B583232 : 0x354A2935;
    QJsonObject stream{{"name", "Studio A"}, {"link_offset", 96}, {"gain_db", 0}};
    for (int n = 0; n < 8; n++)
        stream.insert(QStringLiteral("ch%1").arg(n), n);
    if (manual)
        stream.insert("rtp", QJsonObject{{"en", false}, {"ip", "239.69.1.1"}, {"dp", 5004}, {"dc", 1},
                                         {"sp", 5004}, {"sc", 1}, {"sr", 48000}, {"ss", 24}, {"cc", 8},
                                         {"pt", 97}, {"ci", "0"}, {"cd", 0}});
    QJsonObject info{
        {"product", "TELRO"},
        {"seq", 0},
        {"device_id", id},
        {"product_id", k.product},
        {"firmware_version", QStringLiteral("1.%1.%2").arg(i % 4 + 1).arg(i * 3 % 10)},
        {"fw_magic", i % 7 == 0 ? QJsonValue() : QJsonValue(magic)},
        {"ui", QJsonObject{{"name", QStringLiteral("%1 %2").arg(QLatin1String(k.name)).arg(i)},
                           {"loc", k.loc}, {"memo", ""}, {"order", 0}}},
        {"net", QJsonObject{{"static_ip", ""}}},
        {"link_state", QJsonObject{{"rx_bw", 0}, {"tx_bw", 0}, {"bw", 0}}},
        {"rtp", QJsonObject{{"lock", k.lock}}},
        {"streams", QJsonObject{{"list", QJsonArray{QJsonObject{{"n", "Studio A"}, {"i", "1001"}, {"c", 8}},
                                                    QJsonObject{{"n", "Hall"}, {"i", "1002"}, {"c", 2}}}}}},
        {"stream", stream},
        {"logging", QJsonObject{{"en", false}}},
    };
    if (tx) {
        QJsonObject out{{"enable", false}, {"name", id + " out"}, {"info", ""}, {"ip", "239.69.2.1"},
                        {"samplesize", 24}, {"channel_count", channels}};
        for (int n = 0; n < 8; n++)
            out.insert(QStringLiteral("ch%1").arg(n), n);
        info.insert("stream_tx", out);
    }
    QByteArray bytes = QJsonDocument(info).toJson(QJsonDocument::Compact);
    // Two of three answers (i % 3 != 0) get a trailer: a newline, "//#" and the CRC-32 of the
    // compact JSON in eight lower-case hex digits; a CRC of 0xabc gives "00000abc".
    if (i % 3 != 0)
        bytes += "\n//#" + QByteArray::number(crc32_update(0, bytes.constData(), size_t(bytes.size())), 16)
                                .rightJustified(8, '0');
    return bytes;
}

double thread_cpu_ms()
{
    // CPU time of the calling thread only, so when called on the window thread the sender thread's
    // work is left out.
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6;
}

// Sends every answer from its device's own loopback address (one /8 is the
// namespace's own) and port to the window's second port, a few hundred at a
// time, in a shuffled order as the fleet's first round comes.
void send_wire_answers(const std::vector<QByteArray> &answers, std::atomic<int> *sent)
{
    sockaddr_in to{};
    to.sin_family = AF_INET;
    // The window's second receive port on loopback.
    to.sin_port = htons(SECOND_RECEIVE_PORT);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::vector<size_t> order(answers.size());
    for (size_t i = 0; i < order.size(); i++)
        order[i] = i;
    // A fixed seed, so every run sends in the same shuffled order.
    std::shuffle(order.begin(), order.end(), std::mt19937(7054));
    for (size_t k = 0; k < order.size(); k++) {
        const size_t i = order[k];
        // One socket per answer, so each can be bound to its own source address.
        const int fd = socket(AF_INET, SOCK_DGRAM, 0);
        const int on = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in from{};
        from.sin_family = AF_INET;
        from.sin_port = htons(DEVICE_PORT);
        // Same spread as address_for, in 127/8: answers[0] (device 1) comes from 127.0.20.1.
        from.sin_addr.s_addr = htonl((127u << 24) | quint32(20 + i / 250) << 8 | quint32(i % 250 + 1));
        // Counted only when the bind and a full-size send both succeed; a failed answer is
        // skipped, so sent can end below n.
        if (bind(fd, reinterpret_cast<sockaddr *>(&from), sizeof from) == 0 &&
            sendto(fd, answers[i].constData(), size_t(answers[i].size()), 0, reinterpret_cast<sockaddr *>(&to),
                   sizeof to) == answers[i].size())
            sent->fetch_add(1);
        close(fd);
        // A 2 ms pause after every 500 sends: 2000 answers make four pauses, the last after the
        // final send.
        if (k % 500 == 499)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

int wire_listing(int n)
{
    // The interface hook and current_network share this name.
    const QString net = QStringLiteral("benchnet");
    Gui::interface_source = [net] { return loopback_interfaces(net); };
    std::vector<QByteArray> answers;
    size_t bytes = 0;
    for (int i = 0; i < n; i++) {
        // Devices 1..n, all encoded before the clock starts, so encoding is not timed.
        answers.push_back(wire_answer(i + 1));
        bytes += size_t(answers.back().size());
    }
    Gui gui;
    gui.current_network = net;
    gui.show();
    QApplication::processEvents();
    QElapsedTimer clock;
    clock.start();
    // Read on the window thread before the sender starts.
    const double cpu0 = thread_cpu_ms();
    std::atomic<int> sent{0};
    // std::cref passes the vector without copying; join below keeps answers alive for the whole
    // send.
    std::thread sender(send_wire_answers, std::cref(answers), &sent);
    // Ends when all n rows exist or after 60 s, whichever comes first.
    while (gui.model.rowCount() < n && clock.elapsed() < 60000)
        QApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
    const double ms = clock.nsecsElapsed() / 1e6;
    const double cpu = thread_cpu_ms() - cpu0;
    // Joined only after the figures are taken, so waiting for the sender isn't timed.
    sender.join();
    std::printf("devices %d over loopback (%zu bytes an answer): first listing %.0f ms, window thread %.0f ms "
                "of CPU (%.0f us a device), rows %d, sent %d\n",
                n, bytes / size_t(n), ms, cpu, cpu * 1000 / n, gui.model.rowCount(), sent.load());
    gui.close();
    // Exit status 0 only when every answer became a row.
    return gui.model.rowCount() == n ? 0 : 1;
}

} // namespace

int main(int argc, char **argv)
{
    set_up_bench_app();
    QApplication app(argc, argv);
    // 1000 devices by default, at least 1.
    const int n = argc > 1 ? std::max(1, atoi(argv[1])) : 1000;
    // "steady" as second argument: only listing and many steady rounds, to profile them.
    const bool steady_only = argc > 2 && QByteArray(argv[2]) == "steady";
    // "select": only listing and selecting all, to profile that.
    const bool select_only = argc > 2 && QByteArray(argv[2]) == "select";
    // Leaves before anything else is set up; wire_listing installs its own interface hook.
    if (argc > 2 && QByteArray(argv[2]) == "wire")
        return wire_listing(n);
    // Answers handed over per event-loop pass.
    const int batch = 100;
    Gui::interface_source = [] { return InterfaceList{}; };

    std::vector<QJsonObject> infos;
    for (int i = 0; i < n; i++)
        infos.push_back(info_for(i));

    QString cache_path;
    {
        // This first window lists the devices from answers; the cache it saves is what the second
        // window starts from.
        Gui gui;
        gui.show();
        QApplication::processEvents();
        cache_path = gui.devicecache_path;
        double longest = 0;
        double ms = answer_round(gui, infos, batch, &longest);
        std::printf("devices %d: first listing %.0f ms (longest pass %.0f ms), rows %d\n", n, ms, longest,
                    gui.model.rowCount());
        // 20 rounds when profiling steady answers, otherwise 3.
        for (int r = 0; r < (steady_only ? 20 : 3); r++) {
            ms = answer_round(gui, infos, batch, &longest);
            // Per answer: 250 ms for 1000 answers prints 250.0 us.
            std::printf("steady round: %.1f us per answer (longest pass %.1f ms)\n", ms * 1000 / n, longest);
        }

        // Returns before the cache timing, the later steps and the start-up part.
        if (steady_only)
            return 0;
        if (select_only) {
            for (int r = 0; r < 5; r++) {
                QElapsedTimer t;
                t.start();
                gui.tree->selectAll();
                std::printf("select all: %.0f ms\n", t.nsecsElapsed() / 1e6);
                gui.tree->clearSelection();
            }
            return 0;
        }
        QElapsedTimer clock;
        clock.start();
        // Only the call's own time; nothing here waits for a writer.
        gui.save_device_cache();
        std::printf("writing the device cache: %.0f ms\n", clock.nsecsElapsed() / 1e6);
        clock.restart();
        // Pushing every last_seen back by 10000 is what lets the discovery cycle that follows mark
        // all devices offline.
        for (auto &entry : gui.devices)
            entry.second->last_seen -= 10000;
        gui.send_discovery_packets();
        double cycle = clock.nsecsElapsed() / 1e6;
        double after = drain_events(clock);
        std::printf("discovery cycle marking all offline: %.0f ms, then event loop %.0f ms\n", cycle, after);
        // The same answers again bring every device back, timed like a steady round.
        ms = answer_round(gui, infos, batch, &longest);
        std::printf("all back online: %.1f us per answer (longest pass %.1f ms)\n", ms * 1000 / n, longest);

        clock.restart();
        gui.tree->selectAll();
        double sel = clock.nsecsElapsed() / 1e6;
        after = drain_events(clock);
        std::printf("select all: %.0f ms, then event loop %.0f ms\n", sel, after);
        ms = answer_round(gui, infos, batch, &longest);
        std::printf("steady round, all selected: %.1f us per answer (longest pass %.1f ms)\n", ms * 1000 / n,
                    longest);

        clock.restart();
        // Sets the whole text at once rather than typing it key by key, so this measures one
        // filter change.
        gui.search_combo->setEditText(QStringLiteral("Device 1"));
        double typed = clock.nsecsElapsed() / 1e6;
        after = drain_events(clock);
        std::printf("typing a search text: %.0f ms, then event loop %.0f ms\n", typed, after);
        ms = answer_round(gui, infos, batch, &longest);
        std::printf("steady round, filtered: %.1f us per answer (longest pass %.1f ms)\n", ms * 1000 / n,
                    longest);
        clock.restart();
        gui.search_combo->setEditText(QString());
        typed = clock.nsecsElapsed() / 1e6;
        after = drain_events(clock);
        std::printf("clearing the search text: %.0f ms, then event loop %.0f ms\n", typed, after);

        double menu_ms = -1;
        // A zero timer fires only from an event loop run inside show_column_menu; it records the
        // time and closes the menu so the call can return. If the call runs none, menu_ms is still
        // -1 when printed.
        QTimer::singleShot(0, &gui, [&] {
            menu_ms = clock.nsecsElapsed() / 1e6;
            gui.column_menu->close();
        });
        clock.restart();
        gui.show_column_menu(QPoint(10, 5));
        std::printf("column menu shown after %.0f ms\n", menu_ms);
        std::printf("resident memory: %ld MB\n", rss_kb() / 1024);
        // Cleared and saved again so the cache the second window reads reflects the final list.
        gui.tree->clearSelection();
        gui.save_device_cache();
        gui.close();
    }

    QElapsedTimer clock;
    // Started before construction, so built covers the constructor alone and shown adds the first
    // show and paint.
    clock.start();
    {
        Gui gui;
        const double built = clock.nsecsElapsed() / 1e6;
        gui.show();
        QApplication::processEvents();
        const double shown = clock.nsecsElapsed() / 1e6;
        // Rows already there at show time: cached devices listed before the load finished.
        const int rows_at_show = gui.model.rowCount();
        while (gui.cache_loading())
            QApplication::processEvents(QEventLoop::WaitForMoreEvents, 10);
        QApplication::processEvents();
        std::printf("start-up with %d cached devices: constructed %.0f ms, shown and drawn %.0f ms, rows %d; "
                    "all listed %.0f ms, rows %d\n",
                    n, built, shown, rows_at_show, clock.nsecsElapsed() / 1e6, gui.model.rowCount());
        std::printf("resident memory: %ld MB\n", rss_kb() / 1024);
    }
    // Removed, so the next run starts without a cache.
    QFile::remove(cache_path);
    return 0;
}
