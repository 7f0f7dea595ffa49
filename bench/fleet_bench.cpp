// Driver of the fleet update benchmark (bench/fleet_bench.sh); not a test.
//
// The program's window (offscreen, through the Gui API) lists N devices on a
// real interface, all selected, and updates them at once from one firmware
// file; the devices' TFTP servers (bench/tftp_fleet.cpp) run in another
// network namespace. Devices keep answering discovery (each every 500 ms)
// except one whose fault is "offline", which stops at half its upload.
// Prints key=value lines: wall time, program CPU, memory, the longest
// event-loop block during the batch, and each device's final status text.
//
//   fleet_bench IFACE FIRMWARE_FILE MAGIC[,MAGIC...] ADDR[:FAULT]...
//   (the magics go to the devices in turn)
//   (also: fleet_bench --make-image SIZE MAGIC OUT: a plain firmware file of
//   one image of SIZE bytes, header included, random payload; and
//   fleet_bench --make-empty BYTES OUT IMAGE...: BYTES of empty images of
//   another magic, then the IMAGE files)
// Env: BENCH_SERVER_PID (for the servers' CPU).
#include "gui/gui.h"
#include "gui/status_text.h"
#include "model/crc32.h"
#include "model/device.h"

#include "firmware/tftp_uploader.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkInterface>
#include <QRandomGenerator>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <set>
#include <vector>

#include <sys/resource.h>
#include <unistd.h>

namespace
{

double cpu_s()
{
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) * 1e-6;
}

double proc_cpu_s(const QByteArray &pid)
{
    QFile f("/proc/" + pid + "/stat");
    if (pid.isEmpty() || !f.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray s = f.readAll();
    const QList<QByteArray> fields = s.mid(s.lastIndexOf(')') + 2).split(' ');
    if (fields.size() < 13)
        return -1;
    // utime, stime of all its threads
    return double(fields[11].toLongLong() + fields[12].toLongLong()) / double(sysconf(_SC_CLK_TCK));
}

long status_kb(const char *key)
{
    QFile f(QStringLiteral("/proc/self/status"));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : f.readAll().split('\n'))
        if (line.startsWith(key))
            return line.mid(int(strlen(key))).trimmed().split(' ').front().toLong();
    return -1;
}

int make_image(qint64 size, quint32 magic, const char *out)
{
    QByteArray b(int(size), Qt::Uninitialized);
    QRandomGenerator rng(42);
    rng.fillRange(reinterpret_cast<quint32 *>(b.data()), int(size / 4));
    memset(b.data(), 0, 128);
    auto le32 = [&](int at, quint32 v) {
        for (int i = 0; i < 4; i++)
            b[at + i] = char(v >> (8 * i));
    };
    le32(0, magic);
    le32(44, quint32(size - 128));
    le32(4, crc32_update(0, b.constData(), 128));
    QFile f(QString::fromLocal8Bit(out));
    return f.open(QIODevice::WriteOnly) && f.write(b) == size ? 0 : 1;
}

QByteArray header(quint32 magic, quint32 data_len)
{
    QByteArray b(128, '\0');
    auto le32 = [&](int at, quint32 v) {
        for (int i = 0; i < 4; i++)
            b[at + i] = char(v >> (8 * i));
    };
    le32(0, magic);
    le32(44, data_len);
    le32(4, crc32_update(0, b.constData(), 128));
    return b;
}

int make_empty(qint64 bytes, const char *out, char **images, int n)
{
    QFile f(QString::fromLocal8Bit(out));
    if (!f.open(QIODevice::WriteOnly))
        return 1;
    const QByteArray chunk = header(0x454D5054, 0).repeated(8192); // 1 MiB
    for (qint64 done = 0; done < bytes; done += chunk.size())
        if (f.write(chunk) != chunk.size())
            return 1;
    for (int i = 0; i < n; i++) {
        QFile in(QString::fromLocal8Bit(images[i]));
        if (!in.open(QIODevice::ReadOnly) || f.write(in.readAll()) != in.size())
            return 1;
    }
    return 0;
}

struct Target {
    QString id;
    QHostAddress addr;
    QString fault;
    double magic = 0;
    Device *dev = nullptr;
    bool silenced = false;
};

} // namespace

int main(int argc, char **argv)
{
    if (argc == 5 && strcmp(argv[1], "--make-image") == 0)
        return make_image(atoll(argv[2]), quint32(strtoul(argv[3], nullptr, 0)), argv[4]);
    if (argc >= 5 && strcmp(argv[1], "--make-empty") == 0)
        return make_empty(atoll(argv[2]), argv[3], argv + 4, argc - 4);
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    if (argc < 5) {
        fprintf(stderr, "usage: fleet_bench IFACE FIRMWARE_FILE MAGIC ADDR[:FAULT]...\n");
        return 2;
    }
    const QString network =
        QNetworkInterface::interfaceFromName(QString::fromLocal8Bit(argv[1])).humanReadableName();
    const QString file = QString::fromLocal8Bit(argv[2]);
    std::vector<double> magics;
    for (const QString &m : QString::fromLocal8Bit(argv[3]).split(','))
        magics.push_back(double(m.toUInt(nullptr, 0)));
    const QByteArray server_pid = qgetenv("BENCH_SERVER_PID");

    Gui gui;
    gui.show();
    gui.choose_firmware_file = [file] { return QStringList{file}; };

    std::vector<Target> targets;
    for (int i = 4; i < argc; i++) {
        const QString arg = QString::fromLocal8Bit(argv[i]);
        Target t;
        t.addr = QHostAddress(arg.section(':', 0, 0));
        t.fault = arg.section(':', 1);
        t.id = QStringLiteral("FB%1").arg(i - 4, 4, 10, QLatin1Char('0'));
        t.magic = magics[size_t(i - 4) % magics.size()];
        targets.push_back(t);
    }
    auto answer = [&](Target &t) {
        const QJsonObject info{{"product", "TELRO"},
                               {"seq", 0},
                               {"device_id", t.id},
                               {"product_id", 1000},
                               {"fw_magic", t.magic},
                               {"firmware_version", "1.0.0"},
                               {"ui", QJsonObject{{"name", t.id}, {"loc", ""}, {"memo", ""}, {"order", 0}}}};
        // As the datagram path hands it over, so that a repeated answer is
        // recognised as such.
        gui.incoming_datagram = QJsonDocument(info).toJson(QJsonDocument::Compact);
        gui.handle_device_message(t.addr, info, true, network);
        gui.incoming_datagram.clear();
    };
    for (Target &t : targets) {
        answer(t);
        t.dev = gui.devices.at(t.id);
    }
    // A tenth of the devices every 50 ms, as answers trickle in through the
    // receive path: a burst of thousands at once would itself block the loop.
    QTimer keep_alive;
    size_t next_answer = 0;
    QObject::connect(&keep_alive, &QTimer::timeout, &app, [&] {
        const size_t n = (targets.size() + 9) / 10;
        for (size_t k = 0; k < n; k++, next_answer++) {
            Target &t = targets[next_answer % targets.size()];
            if (t.fault == "offline" && t.dev->uploader && t.dev->uploader->percent() >= 25)
                t.silenced = true;
            if (!t.silenced)
                answer(t);
        }
    });
    keep_alive.start(50);

    // Settle: the window painted, the rows made.
    QElapsedTimer settle;
    settle.start();
    while (settle.elapsed() < 1500)
        app.processEvents(QEventLoop::AllEvents, 50);
    gui.tree->selectAll();
    app.processEvents();

    const long rss_before = status_kb("VmRSS:");
    // Peak RSS from here on.
    if (FILE *c = fopen("/proc/self/clear_refs", "w")) {
        fputs("5", c);
        fclose(c);
    }
    double max_block = 0;
    QElapsedTimer clock;
    qint64 last_tick = 0;
    QTimer probe;
    probe.setTimerType(Qt::PreciseTimer);
    QObject::connect(&probe, &QTimer::timeout, &app, [&] {
        const qint64 now = clock.nsecsElapsed();
        max_block = std::max(max_block, double(now - last_tick) / 1e6 - 10);
        last_tick = now;
    });
    // Healthy devices the list showed "Offline" at some moment of the batch.
    std::set<QString> false_offline;
    QTimer offline_check;
    QObject::connect(&offline_check, &QTimer::timeout, &app, [&] {
        for (const Target &t : targets)
            if (t.fault != "offline" && !t.dev->online)
                false_offline.insert(t.id);
    });
    double wall = 0;
    QTimer finish;
    QObject::connect(&finish, &QTimer::timeout, &app, [&] {
        for (const Target &t : targets)
            if (t.dev->uploader || t.dev->update_read != 0)
                return; // uploading, or its file still being read
        wall = double(clock.nsecsElapsed()) / 1e9;
        app.quit();
    });

    const double cpu0 = cpu_s();
    const double server0 = proc_cpu_s(server_pid);
    clock.start();
    probe.start(10);
    offline_check.start(50);
    gui.update_firmware_clicked();
    const double click_ms = double(clock.nsecsElapsed()) / 1e6;
    finish.start(5);
    app.exec();
    const double cpu = cpu_s() - cpu0;
    const double server_cpu = proc_cpu_s(server_pid) - server0;
    const long peak = status_kb("VmHWM:");

    printf("wall_s=%.3f\n", wall);
    printf("cpu_pct=%.0f\n", 100 * cpu / wall);
    printf("server_cpu_pct=%.0f\n", server_pid.isEmpty() ? -1.0 : 100 * server_cpu / wall);
    printf("rss_before_mb=%.0f\n", double(rss_before) / 1024);
    printf("rss_peak_mb=%.0f\n", double(peak) / 1024);
    printf("max_block_ms=%.0f\n", max_block);
    printf("click_ms=%.0f\n", click_ms);
    printf("false_offline=%d\n", int(false_offline.size()));
    for (const Target &t : targets)
        printf("status %s %s %s\n", qPrintable(t.addr.toString()),
               t.fault.isEmpty() ? "-" : qPrintable(t.fault), qPrintable(status_text(*t.dev)));
    fflush(stdout);
    _exit(0);
}
