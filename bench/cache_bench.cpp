// Start-up from a device cache of N devices and what the window then costs
// with all of them, through the Gui API, offscreen: the window shown, the
// background preparation of the cache entries, a cache write after one
// change (the GUI thread's part and the writer's), select all, a typed search
// character, and resident memory. Prints figures; not a test.
//
//   cache_bench N [start]   (start: only the start-up, to profile it)
//   cache_bench N steady [S] (N devices, one changing every 500 ms for S
//                             seconds, 60 by default: bytes written a minute,
//                             files, the writer's and the window's CPU)
//   cache_bench N file      (N devices, one cache write: the file's size and
//                             how many devices it holds whole)
//
// Run it in a private network namespace with a temporary HOME:
// tests/isolate.sh does both.
#include "bench_app.h"
#include "gui/cache/cache_reader.h"
#include "gui/gui.h"
#include "model/device.h"

#include <QApplication>
#include <QComboBox>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QKeyEvent>
#include <QLineEdit>
#include <QTreeView>

#include <QDir>
#include <QThread>

#include <unistd.h>

#include <cstdio>

namespace {

// Bytes this process has handed to write calls so far.
qint64 written_bytes()
{
    // Parses the wchar line of the Linux-only /proc/self/io: "wchar: 123456" gives 123456 once the
    // six-character prefix is cut and the rest trimmed; -1 when the file can't be opened or has no
    // such line.
    QFile f(QStringLiteral("/proc/self/io"));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : f.readAll().split('\n')) {
        if (line.startsWith("wchar:"))
            return line.mid(6).trimmed().toLongLong();
    }
    return -1;
}

// CPU seconds of the thread named name (the first), or of the main thread
// for an empty name.
double thread_cpu_s(const QByteArray &name)
{
    // A process id, used as a task id, is the main thread, so an empty name measures the window's
    // thread.
    QString tid = QString::number(getpid());
    if (!name.isEmpty()) {
        // Cleared so that a name that is not found can be told apart from the main thread's id.
        tid.clear();
        // Each entry under /proc/self/task is one thread; its comm file holds the thread's name,
        // which must match name exactly once its newline is trimmed.
        for (const QString &t : QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
            QFile comm(QStringLiteral("/proc/self/task/%1/comm").arg(t));
            if (comm.open(QIODevice::ReadOnly) && comm.readAll().trimmed() == name) {
                tid = t;
                break;
            }
        }
        // A thread that doesn't exist counts as 0 seconds, so a difference taken across the
        // thread's start gives its whole CPU time.
        if (tid.isEmpty())
            return 0;
    }
    QFile stat(QStringLiteral("/proc/self/task/%1/stat").arg(tid));
    if (!stat.open(QIODevice::ReadOnly))
        return 0;
    const QByteArray text = stat.readAll();
    // Fields after the command's closing parenthesis: utime and stime are the 12th and 13th.
    const QList<QByteArray> f = text.mid(text.lastIndexOf(')') + 2).split(' ');
    if (f.size() < 13)
        return 0;
    // Clock ticks to seconds: at 100 ticks a second, 250 user plus 50 system ticks give 3.0 s.
    return double(f[11].toLongLong() + f[12].toLongLong()) / double(sysconf(_SC_CLK_TCK));
}


// Much as bench/scale_fleet.py's devices answer.
QJsonObject info_for(int i)
{
    // Five kinds of device rotate with i % 5: i = 7 picks products[2] = 2000 and the display name
    // "Stage right 7".
    static const int products[] = {0, 1000, 2000, 2001, -2147483647};
    static const char *const names[] = {"Spare", "Stage left", "Stage right", "USB bridge", "QC bench"};
    const int product = products[i % 5];
    // Padded to four digits: i = 42 gives "QX0042"; past 9999 the id only grows longer and stays
    // unique.
    const QString id = QStringLiteral("QX%1").arg(i, 4, 10, QLatin1Char('0'));
    QJsonObject stream{{"name", "Studio A"}, {"link_offset", 96}, {"gain_db", 0}};
    for (int n = 0; n < 8; n++)
        stream.insert(QStringLiteral("ch%1").arg(n), n);
    // Only the product 0 kind lacks the rtp block, so its cache entries are smaller.
    if (product != 0)
        stream.insert("rtp", QJsonObject{{"en", false}, {"ip", "239.69.1.1"}, {"dp", 5004}, {"dc", 1}, {"sp", 5004},
                                         {"sc", 1}, {"sr", 48000}, {"ss", 24}, {"cc", 8}, {"pt", 97}, {"ci", "0"},
                                         {"cd", 0}});
    // The firmware version varies by index: i = 7 gives "1." plus 7 % 4 + 1 = 4 and 21 % 10 = 1,
    // so "1.4.1".
    QJsonObject info{
        {"product", "TELRO"},
        {"seq", 0},
        {"device_id", id},
        {"product_id", product},
        {"firmware_version", QStringLiteral("1.%1.%2").arg(i % 4 + 1).arg(i * 3 % 10)},
        {"fw_magic", 0x4B583232},
        {"ui", QJsonObject{{"name", QStringLiteral("%1 %2").arg(names[i % 5]).arg(i)}, {"loc", "Hall 1"}, {"memo", ""},
                           {"order", 0}}},
        {"net", QJsonObject{{"static_ip", ""}}},
        {"link_state", QJsonObject{{"rx_bw", 0}, {"tx_bw", 0}, {"bw", 0}}},
        {"rtp", QJsonObject{{"lock", 3}}},
        {"streams", QJsonObject{{"list", QJsonArray{QJsonObject{{"n", "Studio A"}, {"i", "1001"}, {"c", 8}},
                                                    QJsonObject{{"n", "Hall"}, {"i", "1002"}, {"c", 2}}}}}},
        {"stream", stream},
        {"logging", QJsonObject{{"en", false}}},
    };
    // Only the kinds at i % 5 == 3 and 4 get a transmit stream, of 32 channels for product 2001
    // and 8 for the other.
    if (product == 2001 || product == -2147483647) {
        QJsonObject tx{{"enable", false}, {"name", id + " out"}, {"info", ""}, {"ip", "239.69.2.1"},
                       {"samplesize", 24}, {"channel_count", product == 2001 ? 32 : 8}};
        for (int n = 0; n < 8; n++)
            tx.insert(QStringLiteral("ch%1").arg(n), n);
        info.insert("stream_tx", tx);
    }
    return info;
}

QString address_for(int i)
{
    return QStringLiteral("169.254.%1.%2").arg(20 + i / 250).arg(i % 250 + 1);
}


// Nanoseconds as fractional milliseconds, so sub-millisecond times keep their decimals.
double ms(const QElapsedTimer &t)
{
    return double(t.nsecsElapsed()) / 1e6;
}

// Until the event loop has nothing left to do.
void settle()
{
    // Three passes let events that earlier events posted run too; anything posted during the third
    // pass is left queued.
    for (int i = 0; i < 3; i++)
        QApplication::processEvents();
}

} // namespace

int main(int argc, char **argv)
{
    // Before any Gui exists, so every window below already has the program's identity and the
    // quiet message handler.
    set_up_bench_app();
    QApplication app(argc, argv);
    // At least one device: a non-numeric argument reads as 0 and becomes 1; no argument means
    // 5000.
    const int n = argc > 1 ? std::max(1, atoi(argv[1])) : 5000;
    // "start" as second argument: only the start-up, to profile it.
    const bool start_only = argc > 2 && QByteArray(argv[2]) == "start";
    const bool steady = argc > 2 && QByteArray(argv[2]) == "steady";
    const bool file_only = argc > 2 && QByteArray(argv[2]) == "file";
    // Every Gui below gets an empty interface list from this static hook.
    Gui::interface_source = [] { return InterfaceList{}; };
    // Baseline in MB taken before any window, subtracted later for the per-device figure.
    const long rss_before = rss_kb() / 1024;

    QString path;
    {
        // Built and destroyed inside the braces only to learn the cache path.
        Gui probe;
        path = probe.devicecache_path;
    }
    if (steady || file_only) {
        // With no cache file, the window starts empty and every device comes from the messages fed
        // below.
        QFile::remove(path);
        Gui gui;
        // Polls in 10 ms waits until the window reports its cache load done, so that load doesn't
        // overlap the fed devices.
        while (gui.cache_loading())
            QApplication::processEvents(QEventLoop::WaitForMoreEvents, 10);
        for (int i = 1; i <= n; i++)
            gui.handle_device_message(QHostAddress(address_for(i)), info_for(i), false, QString());
        settle();
        QElapsedTimer clock;
        clock.start();
        // Sampled before and after, so only this write's share of the writer thread is counted.
        double writer_cpu = thread_cpu_s("tarnix-cache-wr");
        gui.save_device_cache();
        // Waiting for the writer makes first_write span the GUI thread's part and the writer's.
        gui.cache_writer.flush();
        const double first_write = ms(clock);
        writer_cpu = thread_cpu_s("tarnix-cache-wr") - writer_cpu;
        const QByteArray bytes = [&] {
            QFile f(path);
            return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
        }();
        // A device counts as whole when its cached data still has the "ui" object; other entries
        // are counted in list.size() but not in whole.
        const QJsonArray list = QJsonDocument::fromJson(bytes).object().value("devices").toArray();
        int whole = 0;
        for (const QJsonValue &e : list)
            whole += e.toObject().value("data").toObject().contains("ui");
        // For example, 5000 devices in a 10,000,000-byte file print 10.0 MB and 2000 bytes a
        // device.
        std::printf("devices %d: cache file %.1f MB (%.0f bytes a device), %d devices in it, %d whole; "
                    "written in %.0f ms, writer CPU %.0f ms\n",
                    n, double(bytes.size()) / 1e6, double(bytes.size()) / n, int(list.size()), whole, first_write,
                    writer_cpu * 1000);
        if (steady) {
            // At least 1 second; 60 when no third argument is given.
            const int seconds = argc > 3 ? std::max(1, atoi(argv[3])) : 60;
            const int writes_before = gui.cache_writer.writes();
            const qint64 bytes_before = written_bytes();
            const double writer_before = thread_cpu_s("tarnix-cache-wr");
            const double window_before = thread_cpu_s(QByteArray());
            clock.restart();
            // Round r waits until (r + 1) * 500 ms, so a 60 s run makes about 120 changes to
            // device 1.
            for (int round = 0; clock.elapsed() < seconds * 1000; round++) {
                QJsonObject info = info_for(1);
                QJsonObject ui = info.value("ui").toObject();
                // A new location each round, so every message carries a real change.
                ui.insert("loc", QStringLiteral("Hall %1").arg(round));
                info.insert("ui", ui);
                gui.handle_device_message(QHostAddress(address_for(1)), info, false, QString());
                const qint64 next = qint64(round + 1) * 500;
                while (clock.elapsed() < next)
                    QApplication::processEvents(QEventLoop::WaitForMoreEvents, int(next - clock.elapsed()));
            }
            const double s_run = double(clock.elapsed()) / 1000;
            // Scales the counts to one minute; CPU percentages divide by the same run time: 0.3 s
            // of writer CPU over 60 s prints 0.50 %.
            const double per_minute = 60 / s_run;
            std::printf("steady %d s, one device changing every 500 ms: %.1f MB written a minute, %.1f files a "
                        "minute; CPU writer %.2f %%, window %.2f %%\n",
                        seconds, double(written_bytes() - bytes_before) / 1e6 * per_minute,
                        (gui.cache_writer.writes() - writes_before) * per_minute,
                        (thread_cpu_s("tarnix-cache-wr") - writer_before) * 100 / s_run,
                        (thread_cpu_s(QByteArray()) - window_before) * 100 / s_run);
        }
        // Closing before the read-back means the file read is the one the window left.
        gui.close();
        if (file_only) {
            // Back through the reader the window starts with, bound and all.
            clock.restart();
            // The same reader the window starts with, timed from before start to the end of wait.
            DeviceCacheReader reader;
            reader.start(path);
            const std::vector<CachedDevice> read = reader.wait();
            int read_whole = 0;
            for (const CachedDevice &d : read)
                read_whole += d.data.contains("ui");
            std::printf("read back: %d devices, %d whole, in %.0f ms\n", int(read.size()), read_whole, ms(clock));
        }
        // Removed, so the next run starts without a cache.
        QFile::remove(path);
        return 0;
    }
    {
        // Written by hand in the shape the counting above reads: an object whose "devices" array
        // holds one entry with "data" and "ip" per device.
        QJsonArray list;
        for (int i = 1; i <= n; i++)
            list.append(QJsonObject{{"data", info_for(i)}, {"ip", address_for(i)}});
        QFile f(path);
        // Exit code 1 when the cache path can't be written.
        if (!f.open(QIODevice::WriteOnly))
            return 1;
        f.write(QJsonDocument(QJsonObject{{"devices", list}}).toJson(QJsonDocument::Indented));
        std::printf("devices %d: cache file %.1f MB\n", n, double(f.size()) / 1e6);
    }

    QElapsedTimer clock;
    clock.start();
    // Built after the file exists, so start-up reads N cached devices; built covers the
    // constructor alone.
    Gui gui;
    const double built = ms(clock);
    gui.show();
    settle();
    // The row count here shows how many cached devices were listed before the background load
    // finished.
    std::printf("start-up: constructed %.0f ms, shown and painted %.0f ms, rows %d\n", built, ms(clock),
                gui.model.rowCount());
    while (gui.cache_loading())
        QApplication::processEvents(QEventLoop::WaitForMoreEvents, 10);
    settle();
    std::printf("cached devices listed: %.0f ms, rows %d\n", ms(clock), gui.model.rowCount());
    if (start_only) {
        QFile::remove(path);
        return 0;
    }
    // Timed from the end of the load: the entries' background preparation is over once flush
    // returns.
    clock.restart();
    gui.cache_writer.flush();
    std::printf("cache entries prepared in the background: %.0f ms later; files written %d\n", ms(clock),
                gui.cache_writer.writes());
    // rss_kb is read twice; the per-device figure subtracts the baseline: 60 MB against 10 MB with
    // 5000 devices gives 10.2 KB a device.
    std::printf("resident memory: %ld MB (%.1f KB per device)\n", (rss_kb() / 1024),
                double((rss_kb() / 1024) - rss_before) * 1024 / n);

    // Three rounds, each renaming device 1, so every save follows exactly one changed device.
    for (int round = 0; round < 3; round++) {
        QJsonObject info = info_for(1);
        // The whole "ui" object is replaced by one holding only a name, so that device's loc, memo
        // and order drop out.
        info.insert("ui", QJsonObject{{"name", QStringLiteral("renamed %1").arg(round)}});
        gui.handle_device_message(QHostAddress(address_for(1)), info, false, QString());
        clock.restart();
        // gui_part stops at the call's return; the figure printed after flush adds the writer's
        // time.
        gui.save_device_cache();
        const double gui_part = ms(clock);
        gui.cache_writer.flush();
        std::printf("cache write after one change: GUI thread %.1f ms, written %.0f ms later\n", gui_part,
                    ms(clock));
    }

    clock.restart();
    gui.tree->selectAll();
    const double sel = ms(clock);
    settle();
    std::printf("select all: %.0f ms, with the event loop's work %.0f ms\n", sel, ms(clock));

    QLineEdit *edit = gui.search_combo->lineEdit();
    clock.restart();
    // Sent straight to the combo's line edit while every row is still selected.
    QKeyEvent press(QEvent::KeyPress, Qt::Key_S, Qt::NoModifier, QStringLiteral("S"));
    QKeyEvent release(QEvent::KeyRelease, Qt::Key_S, Qt::NoModifier, QStringLiteral("S"));
    QCoreApplication::sendEvent(edit, &press);
    QCoreApplication::sendEvent(edit, &release);
    // sendEvent delivers synchronously, so typed covers the handling of both events; settle adds
    // the work they queued.
    const double typed = ms(clock);
    settle();
    std::printf("typed search character (all selected): %.0f ms, with the event loop's work %.0f ms\n", typed,
                ms(clock));
    clock.restart();
    // Deletes the typed "S", which leaves the search text empty again.
    QKeyEvent back(QEvent::KeyPress, Qt::Key_Backspace, Qt::NoModifier);
    QCoreApplication::sendEvent(edit, &back);
    settle();
    std::printf("search cleared: %.0f ms\n", ms(clock));
    clock.restart();
    gui.tree->clearSelection();
    settle();
    std::printf("selection cleared: %.0f ms\n", ms(clock));
    std::printf("resident memory: %ld MB\n", (rss_kb() / 1024));
    clock.restart();
    // The printed label counts the cache write as part of this close.
    gui.close();
    std::printf("close (cache written): %.0f ms\n", ms(clock));
    QFile::remove(path);
    return 0;
}
