// Times the device list through the Gui API with N fake devices, offscreen:
// first listing, steady rounds of answers, a discovery cycle that marks every
// device offline, select-all, typing a search, the column menu, and start-up
// from a device cache of N devices. Prints figures; not a test.
//
//   list_bench N      (run it in a private network namespace, with a
//                      temporary HOME: tests/isolate.sh does both)
#include "bench_app.h"
#include "gui/gui.h"
#include "gui/roles.h"
#include "model/device.h"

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
#include <cstdio>
#include <vector>

namespace {

QJsonObject info_for(int i)
{
    static const int products[] = {1000, 2000, 2001, 0};
    const int product = products[i % 4];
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
    double longest = 0;
    for (int i = 0; i < 3; i++) {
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
    for (size_t i = 0; i < infos.size(); i += size_t(batch)) {
        const qint64 t0 = clock.nsecsElapsed();
        for (size_t k = i; k < std::min(infos.size(), i + size_t(batch)); k++)
            gui.handle_device_message(address_for(int(k)), infos[k], true, gui.current_network);
        QApplication::processEvents();
        *longest = std::max(*longest, (clock.nsecsElapsed() - t0) / 1e6);
    }
    *longest = std::max(*longest, drain_events(clock));
    return clock.nsecsElapsed() / 1e6;
}

} // namespace

int main(int argc, char **argv)
{
    set_up_bench_app();
    QApplication app(argc, argv);
    const int n = argc > 1 ? std::max(1, atoi(argv[1])) : 1000;
    // "steady" as second argument: only listing and many steady rounds, to profile them.
    const bool steady_only = argc > 2 && QByteArray(argv[2]) == "steady";
    // "select": only listing and selecting all, to profile that.
    const bool select_only = argc > 2 && QByteArray(argv[2]) == "select";
    const int batch = 100;
    Gui::interface_source = [] { return InterfaceList{}; };

    std::vector<QJsonObject> infos;
    for (int i = 0; i < n; i++)
        infos.push_back(info_for(i));

    QString cache_path;
    {
        Gui gui;
        gui.show();
        QApplication::processEvents();
        cache_path = gui.devicecache_path;
        double longest = 0;
        double ms = answer_round(gui, infos, batch, &longest);
        std::printf("devices %d: first listing %.0f ms (longest pass %.0f ms), rows %d\n", n, ms, longest,
                    gui.model.rowCount());
        for (int r = 0; r < (steady_only ? 20 : 3); r++) {
            ms = answer_round(gui, infos, batch, &longest);
            std::printf("steady round: %.1f us per answer (longest pass %.1f ms)\n", ms * 1000 / n, longest);
        }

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
        gui.save_device_cache();
        std::printf("writing the device cache: %.0f ms\n", clock.nsecsElapsed() / 1e6);
        clock.restart();
        for (auto &entry : gui.devices)
            entry.second->last_seen -= 10000;
        gui.send_discovery_packets();
        double cycle = clock.nsecsElapsed() / 1e6;
        double after = drain_events(clock);
        std::printf("discovery cycle marking all offline: %.0f ms, then event loop %.0f ms\n", cycle, after);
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
        QTimer::singleShot(0, &gui, [&] {
            menu_ms = clock.nsecsElapsed() / 1e6;
            gui.column_menu->close();
        });
        clock.restart();
        gui.show_column_menu(QPoint(10, 5));
        std::printf("column menu shown after %.0f ms\n", menu_ms);
        std::printf("resident memory: %ld MB\n", rss_kb() / 1024);
        gui.tree->clearSelection();
        gui.save_device_cache();
        gui.close();
    }

    QElapsedTimer clock;
    clock.start();
    {
        Gui gui;
        const double built = clock.nsecsElapsed() / 1e6;
        gui.show();
        QApplication::processEvents();
        const double shown = clock.nsecsElapsed() / 1e6;
        const int rows_at_show = gui.model.rowCount();
        while (gui.cache_loading())
            QApplication::processEvents(QEventLoop::WaitForMoreEvents, 10);
        QApplication::processEvents();
        std::printf("start-up with %d cached devices: constructed %.0f ms, shown and drawn %.0f ms, rows %d; "
                    "all listed %.0f ms, rows %d\n",
                    n, built, shown, rows_at_show, clock.nsecsElapsed() / 1e6, gui.model.rowCount());
        std::printf("resident memory: %ld MB\n", rss_kb() / 1024);
    }
    QFile::remove(cache_path);
    return 0;
}
