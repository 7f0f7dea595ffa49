// In-process probe of the scale benchmark (bench/scale_bench.sh); not a test.
//
// Built into a copy of the program made from src/app/main.cpp unchanged, it
// starts from the application object's constructor and sees the window only
// through public widget and item-model interfaces: the tree view whose model
// has a "Status" column, the search field, the header's context menu. It
// counts through model signals (reading only the rows they name), so that it
// costs the program little, and a 10 ms timer measures how late the event loop
// runs. Without BENCH_OUT in the environment it does nothing.
//
// Environment: BENCH_OUT (figures, key=value lines), BENCH_DEVICES, BENCH_SECONDS
// (steady state), BENCH_SETTLE (after all are listed), BENCH_LIST_LIMIT (longest
// wait for all to be listed), BENCH_FLEET_PID, BENCH_FLEET_STATUS, BENCH_FLEET_ROUNDS
// (the fleet's line per round), BENCH_LIFETIME (seconds until the process is
// ended by SIGALRM, even while its event loop hangs).

#include <QAbstractItemModel>
#include <QApplication>
#include <QContextMenuEvent>
#include <QDir>
#include <QFile>
#include <QHash>
#include <QHeaderView>
#include <QJsonDocument>
#include <QJsonObject>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMainWindow>
#include <QMenu>
#include <QPointer>
#include <QSet>
#include <QTimer>
#include <QTreeView>

#include <algorithm>
#include <functional>

#include <time.h>
#include <unistd.h>

namespace {

// Reads the given clock as seconds in a double, with nanoseconds scaled by 1e-9, so 2 s and
// 500,000,000 ns give 2.5.
double clock_s(clockid_t id)
{
    timespec ts{};
    clock_gettime(id, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

// Every timestamp the probe compares (shown, all_listed, phase ends, snapshot times, action
// timings) is on this one monotonic clock, so the differences are unaffected by changes to wall
// time.
double mono()
{
    return clock_s(CLOCK_MONOTONIC);
}

// Gives an empty array when the file cannot be opened, so each parser below finds no lines and
// falls back to its own default (0, -1 or an empty list).
QByteArray read_file(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Fields of /proc/PID/stat from the state on (field 3 is index 0).
QList<QByteArray> stat_fields(const QString &proc)
{
    const QByteArray s = read_file(proc + QStringLiteral("/stat"));
    // The command name in parentheses may itself hold spaces or ')', so splitting starts after the
    // last ')'; skipping it and the following space puts the state letter at index 0. No ')' at
    // all, as with an unreadable file, gives an empty list.
    const int close = s.lastIndexOf(')');
    return close < 0 ? QList<QByteArray>() : s.mid(close + 2).simplified().split(' ');
}

double cpu_seconds(const QString &proc)
{
    const QList<QByteArray> f = stat_fields(proc);
    if (f.size() < 13)
        return -1;
    // Indices 11 and 12 are stat fields 14 and 15, user and system time in clock ticks. Example:
    // 250 + 50 ticks at 100 ticks per second is 3.0 s. A short or missing file gives -1.
    return double(f[11].toLongLong() + f[12].toLongLong()) / double(sysconf(_SC_CLK_TCK));
}

// The Udp line of /proc/PID/net/snmp, which is that process's network namespace.
QHash<QByteArray, qint64> udp_counters(const QString &proc)
{
    QHash<QByteArray, qint64> out;
    QList<QByteArray> names;
    // The file holds two "Udp: " lines, first the counter names and then their values; the first
    // fills names, the second is paired with it, and the loop stops there.
    for (const QByteArray &line : read_file(proc + QStringLiteral("/net/snmp")).split('\n')) {
        if (!line.startsWith("Udp: "))
            continue;
        const QList<QByteArray> words = line.mid(5).simplified().split(' ');
        if (names.isEmpty()) {
            names = words;
        } else {
            // Pairs names with values only up to the shorter list; a counter that is absent later
            // reads as 0 through QHash::value in report.
            for (int i = 0; i < names.size() && i < words.size(); i++)
                out.insert(names[i], words[i].toLongLong());
            break;
        }
    }
    return out;
}

// Receive and send drop counters of one interface in /proc/PID/net/dev.
std::pair<qint64, qint64> iface_drops(const QString &proc, const QByteArray &iface)
{
    for (const QByteArray &line : read_file(proc + QStringLiteral("/net/dev")).split('\n')) {
        const int colon = line.indexOf(':');
        // The part before the colon, trimmed of the padding, must equal the interface name
        // exactly; the header lines and other interfaces are skipped.
        if (colon < 0 || line.left(colon).trimmed() != iface)
            continue;
        const QList<QByteArray> f = line.mid(colon + 1).simplified().split(' ');
        // After the colon come eight receive columns and then the transmit ones, so index 3 is
        // receive drops and index 11 is transmit drops. An interface that is not found gives {0,
        // 0}.
        if (f.size() >= 12)
            return {f[3].toLongLong(), f[11].toLongLong()};
    }
    return {0, 0};
}

// Packets dropped because a CPU's input backlog was full; machine-wide.
qint64 backlog_drops()
{
    qint64 sum = 0;
    for (const QByteArray &line : read_file(QStringLiteral("/proc/net/softnet_stat")).split('\n')) {
        // Each line is one CPU, and its second column is the drop count written in hex, hence base
        // 16; the empty last line splits to a single field and is skipped.
        const QList<QByteArray> f = line.simplified().split(' ');
        if (f.size() >= 2)
            sum += f[1].toLongLong(nullptr, 16);
    }
    return sum;
}

// CPU seconds of this process's threads with that name.
double thread_cpu_seconds(const QByteArray &name)
{
    double sum = 0;
    const QDir tasks(QStringLiteral("/proc/self/task"));
    for (const QString &tid : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        const QString task = tasks.filePath(tid);
        // comm ends in a newline, hence the trim before the exact match. A thread that exits
        // between listing and reading makes cpu_seconds return -1, which is clamped to 0 so it
        // adds nothing.
        if (read_file(task + QStringLiteral("/comm")).trimmed() == name)
            sum += std::max(0.0, cpu_seconds(task));
    }
    return sum;
}

// A thread's scheduling policy as chrt names it, with the real-time priority.
QString sched_policy(const QString &proc)
{
    const QList<QByteArray> f = stat_fields(proc);
    if (f.size() < 39)
        return QStringLiteral("?");
    // Indices 37 and 38 are stat fields 40 and 41, the real-time priority and the policy. Only
    // fifo and rr carry the priority, e.g. "fifo50"; an unlisted policy shows as its bare number.
    const int policy = f[38].toInt();
    const QString prio = f[37];
    switch (policy) {
    case 0:
        return QStringLiteral("other");
    case 1:
        return QStringLiteral("fifo") + prio;
    case 2:
        return QStringLiteral("rr") + prio;
    case 3:
        return QStringLiteral("batch");
    case 5:
        return QStringLiteral("idle");
    case 6:
        return QStringLiteral("deadline");
    default:
        return QString::number(policy);
    }
}

// Every policy among this process's threads, so that one real-time thread shows.
QString own_policies()
{
    QStringList seen;
    const QDir tasks(QStringLiteral("/proc/self/task"));
    for (const QString &tid : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        const QString p = sched_policy(tasks.filePath(tid));
        // Keeps each distinct policy once, in the order first met, e.g. "other,fifo10" when a
        // single thread runs real-time.
        if (!seen.contains(p))
            seen << p;
    }
    return seen.join(QLatin1Char(','));
}

double vm_hwm_mb()
{
    for (const QByteArray &line : read_file(QStringLiteral("/proc/self/status")).split('\n')) {
        if (line.startsWith("VmHWM:"))
            return double(line.mid(6).simplified().split(' ').value(0).toLongLong()) / 1024.0;
    }
    return -1;
}

double env_number(const char *name, double fallback)
{
    bool ok = false;
    const double v = qEnvironmentVariable(name).toDouble(&ok);
    // An unset or non-numeric variable fails the conversion and yields the fallback; "0" converts
    // and is returned as 0, which for BENCH_LIFETIME means no alarm.
    return ok ? v : fallback;
}

// Counters taken at one instant; report only uses the difference between the snapshot at the start
// of steady state and the one at its end, turned into rates and CPU percentages. Fleet fields stay
// zero or empty without BENCH_FLEET_PID.
struct Snapshot {
    double at = 0;
    double cpu = 0;
    double fleet_cpu = 0;
    QHash<QByteArray, qint64> app_udp;
    QHash<QByteArray, qint64> fleet_udp;
    // Pairs are {receive drops, send drops}: the application's interface here, the fleet's below.
    std::pair<qint64, qint64> app_veth;
    std::pair<qint64, qint64> fleet_veth;
    qint64 backlog = 0;
    qint64 requests = 0;
    qint64 flood_sent = 0;
    double window_cpu = 0;  // the main thread's share of cpu
    double receive_cpu = 0; // the receive thread's
};

// The fleet's rounds from its first request up to a time: the longest wait of
// a request before the fleet read it, the longest burst of answers, and the
// longest a device can have been silent (from one round's start to the next
// round's end, answers leaving in any order).
struct FleetRounds {
    int rounds = 0;
    double late_max = 0, burst_max = 0, silence_max = 0;
};

// Each line reads "at late_ms burst_ms count"; rounds with fewer than devices requests are
// skipped, and the first round after until ends the scan, so the file is taken to be in time
// order. Silence example: a previous round at 10.0 s and this one at 10.5 s with a 200 ms burst
// give 0.7 s.
FleetRounds fleet_rounds(const QString &path, int devices, double until)
{
    FleetRounds r;
    double last_at = -1;
    for (const QByteArray &line : read_file(path).split('\n')) {
        const QList<QByteArray> f = line.simplified().split(' ');
        if (f.size() < 4 || f[3].toLongLong() < devices)
            continue; // one device asked on its own
        const double at = f[0].toDouble(), late = f[1].toDouble() / 1000, burst = f[2].toDouble() / 1000;
        if (at > until)
            break;
        r.rounds++;
        r.late_max = std::max(r.late_max, late);
        r.burst_max = std::max(r.burst_max, burst);
        if (last_at >= 0)
            r.silence_max = std::max(r.silence_max, at + burst - last_at);
        last_at = at;
    }
    return r;
}

class Probe final : public QObject
{
public:
    // Reads all settings once. The output is appended to and unbuffered, so each put reaches the
    // file at once and the figures written so far are kept when _exit or SIGALRM ends the process.
    explicit Probe(QObject *parent) : QObject(parent)
    {
        out.setFileName(qEnvironmentVariable("BENCH_OUT"));
        out.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Unbuffered);
        devices = int(env_number("BENCH_DEVICES", 0));
        seconds = env_number("BENCH_SECONDS", 60);
        settle = env_number("BENCH_SETTLE", 3);
        list_limit = env_number("BENCH_LIST_LIMIT", 30);
        const QString fleet_pid = qEnvironmentVariable("BENCH_FLEET_PID");
        fleet_proc = fleet_pid.isEmpty() ? QString() : QStringLiteral("/proc/") + fleet_pid;
        fleet_status = qEnvironmentVariable("BENCH_FLEET_STATUS");
        fleet_rounds_path = qEnvironmentVariable("BENCH_FLEET_ROUNDS");
        // Process start on the monotonic clock: the boot-time clock minus the start tick.
        const QList<QByteArray> f = stat_fields(QStringLiteral("/proc/self"));
        // Index 19 is stat field 22, the start time in ticks since boot. Example: boot clock 1000
        // s, start 990 s, monotonic 800 s give process_start = 790 s, so shown_s counts from the
        // process start.
        const double started = f.size() > 19 ? double(f[19].toLongLong()) / double(sysconf(_SC_CLK_TCK)) : 0;
        process_start = mono() - (clock_s(CLOCK_BOOTTIME) - started);
        put("pid", QString::number(getpid()));
        // alarm takes whole seconds, so 2.9 becomes 2; the default SIGALRM action ends the process
        // even while the event loop is stuck.
        if (const double lifetime = env_number("BENCH_LIFETIME", 0); lifetime > 0)
            alarm(unsigned(lifetime));
        // A filter on the application sees the events of every object, so the window and its menus
        // are found without any hook inside the program.
        qApp->installEventFilter(this);
    }

protected:
    // Never consumes an event (always returns false). Until the first paint it looks for a
    // top-level QMainWindow: the first one seen is attached, and its first Paint sets shown. After
    // that it only watches for the first QMenu paint while open_menu waits.
    bool eventFilter(QObject *obj, QEvent *e) override
    {
        if ((e->type() != QEvent::Paint && e->type() != QEvent::Show) || !obj->isWidgetType())
            return false;
        if (!window || shown == 0) {
            // Show comes from the window's show(), before any event is handled, so
            // the rows then are what the program lists at start; Paint is when it shows.
            auto *w = qobject_cast<QMainWindow *>(obj);
            if (w && w->isWindow() && (!window || w == window)) {
                if (!window)
                    attach(w);
                if (e->type() == QEvent::Paint) {
                    shown = mono();
                    put("shown_s", shown - process_start, 3);
                }
            }
        } else if (menu_wanted && e->type() == QEvent::Paint) {
            if (auto *m = qobject_cast<QMenu *>(obj)) {
                menu_wanted = false;
                menu_shown = mono();
                QPointer<QMenu> menu(m);
                // Closing is deferred through a zero timer so this paint completes first; the
                // QPointer makes the lambda do nothing if the menu has already been deleted.
                QTimer::singleShot(0, this, [menu] {
                    if (menu)
                        menu->close();
                });
            }
        }
        return false;
    }

private:
    enum Phase { WAIT_LIST, SETTLE, STEADY, ACTIONS };

    void put(const char *key, const QString &value)
    {
        // Each figure is one key=value line; keys can repeat, as "error" does.
        out.write(QByteArray(key) + '=' + value.toUtf8() + '\n');
    }
    void put(const char *key, double value, int decimals = 1)
    {
        // Fixed decimals: 12.345 with the default of 1 is written as "12.3".
        put(key, QString::number(value, 'f', decimals));
    }

    void attach(QMainWindow *w)
    {
        window = w;
        // Takes the first tree view whose model has both a "Status" and an "IP" caption; tree is
        // cleared after each miss so a non-matching view is not kept.
        for (QTreeView *t : w->findChildren<QTreeView *>()) {
            tree = t;
            if (find_columns())
                break;
            tree = nullptr;
        }
        // The last line edit whose placeholder contains "Search" wins; with none, search stays
        // null and type_search reports an error.
        for (QLineEdit *e : w->findChildren<QLineEdit *>()) {
            if (e->placeholderText().contains(QStringLiteral("Search")))
                search = e;
        }
        if (!tree) {
            put("error", QStringLiteral("no device list with a Status column"));
            // With no tree, no model is watched and the timer never starts, so no figures follow
            // and the run only ends through BENCH_LIFETIME or from outside.
            return;
        }
        watch_model();
        // Runs while the window's first Show is handled, before the event loop handles anything
        // else, so these counts are the rows present at start.
        put("listed_at_show", QString::number(model->rowCount()));
        int offline = 0;
        for (const char s : state)
            offline += s == OFFLINE;
        put("offline_at_show", QString::number(offline));
        last_tick = mono();
        // A precise 10 ms timer; on_tick counts how much later than 10 ms each timeout arrives, as
        // a measure of how long the event loop was busy.
        tick.setTimerType(Qt::PreciseTimer);
        tick.setInterval(10);
        connect(&tick, &QTimer::timeout, this, &Probe::on_tick);
        tick.start();
    }

    bool find_columns()
    {
        QAbstractItemModel *m = tree->model();
        // Both are reset first, so a model that loses a caption after a reset leaves read_rows
        // returning at once.
        status_col = ip_col = -1;
        for (int c = 0; m && c < m->columnCount(); c++) {
            const QString caption = m->headerData(c, Qt::Horizontal).toString();
            if (caption == QLatin1String("Status"))
                status_col = c;
            else if (caption == QLatin1String("IP"))
                ip_col = c;
        }
        return status_col >= 0 && ip_col >= 0;
    }

    void watch_model()
    {
        // Drops the connections to a previous model so that no signal is counted twice.
        if (model)
            disconnect(model, nullptr, this, nullptr);
        model = tree->model();
        find_columns();
        connect(model, &QAbstractItemModel::rowsInserted, this, [this](const QModelIndex &parent, int first, int last) {
            // Only top-level rows are devices; inserts under a parent row are ignored.
            if (!parent.isValid())
                read_rows(first, last);
        });
        connect(model, &QAbstractItemModel::dataChanged, this,
                [this](const QModelIndex &tl, const QModelIndex &br, const QVector<int> &roles) {
                    // An empty role list means every role changed, so it is read too; otherwise
                    // only changes to the display role pass.
                    if (!roles.isEmpty() && !roles.contains(Qt::DisplayRole))
                        return;
                    const bool status = tl.column() <= status_col && status_col <= br.column();
                    const bool ip = tl.column() <= ip_col && ip_col <= br.column();
                    if (status || ip)
                        read_rows(tl.row(), br.row());
                });
        connect(model, &QAbstractItemModel::modelReset, this, [this] {
            find_columns();
            // With no rows this calls read_rows(0, -1), which reads nothing and adds 0 to
            // rows_read.
            read_rows(0, model->rowCount() - 1);
        });
        read_rows(0, model->rowCount() - 1);
    }

    // UNKNOWN is 0, so state[key] for a new device default-inserts UNKNOWN.
    enum : char { UNKNOWN, ONLINE, OFFLINE };

    void read_rows(int first, int last)
    {
        if (status_col < 0 || ip_col < 0)
            return;
        // Counts every row a signal named, including rows later skipped for an empty IP, as the
        // measure of how much the probe read.
        rows_read += last - first + 1;
        for (int r = first; r <= last; r++) {
            const QString key = model->index(r, ip_col).data().toString();
            if (key.isEmpty())
                continue;
            const QString status = model->index(r, status_col).data().toString();
            // A status starting with "Offline" is offline, an empty one unknown, and any other
            // text online.
            const char now = status.startsWith(QLatin1String("Offline")) ? OFFLINE
                             : status.isEmpty()                           ? UNKNOWN
                                                                          : ONLINE;
            char &was = state[key];
            if (now == was)
                continue;
            // online counts devices now ONLINE and changes once per transition. Only ONLINE to
            // OFFLINE is recorded, and the set counts each device once however often it drops;
            // drops during the actions phase are left out.
            if (was == ONLINE) {
                online--;
                if (now == OFFLINE && phase != ACTIONS)
                    went_offline.insert(key);
            }
            if (now == ONLINE) {
                online++;
                // Set once, the first time online reaches devices; with BENCH_DEVICES unset (0),
                // the first device to come online sets it.
                if (online >= devices && all_listed == 0)
                    all_listed = mono();
            }
            was = now;
        }
    }

    Snapshot snapshot() const
    {
        Snapshot s;
        s.at = mono();
        s.cpu = cpu_seconds(QStringLiteral("/proc/self"));
        s.app_udp = udp_counters(QStringLiteral("/proc/self"));
        s.app_veth = iface_drops(QStringLiteral("/proc/self"), "veth-app");
        if (!fleet_proc.isEmpty()) {
            s.fleet_cpu = cpu_seconds(fleet_proc);
            s.fleet_udp = udp_counters(fleet_proc);
            s.fleet_veth = iface_drops(fleet_proc, "veth-dev");
        }
        s.backlog = backlog_drops();
        // An unreadable or malformed status file parses to an empty object, so requests and
        // flood_sent read as 0.
        const QJsonObject fleet = QJsonDocument::fromJson(read_file(fleet_status)).object();
        s.requests = fleet.value(QStringLiteral("requests")).toInt();
        s.flood_sent = qint64(fleet.value(QStringLiteral("flood_sent")).toDouble());
        // The task whose id equals the process id is the main thread, the one that runs the event
        // loop.
        s.window_cpu = cpu_seconds(QStringLiteral("/proc/self/task/%1").arg(getpid()));
        s.receive_cpu = thread_cpu_seconds("tarnix-receive");
        return s;
    }

    void on_tick()
    {
        const double now = mono();
        // Lateness beyond the 10 ms period: a timeout 35 ms after the previous one counts as a 25
        // ms block.
        const double block = now - last_tick - 0.010;
        last_tick = now;
        // last_tick is still updated above, so the first block counted after the paint spans only
        // one period.
        if (shown == 0)
            return; // blocks count from the window's first paint on
        // During ACTIONS the event loop is blocked on purpose by the timed actions, so those gaps
        // are kept out of both maxima.
        if (phase != ACTIONS) {
            max_block = std::max(max_block, block);
            if (phase == STEADY)
                max_block_steady = std::max(max_block_steady, block);
        }
        switch (phase) {
        case WAIT_LIST:
            // The list wait ends when all devices are online or list_limit seconds after the first
            // paint. With the defaults and everything listed 5 s after the paint, steady state
            // runs from 8 s to 68 s.
            if (shown > 0 && (all_listed > 0 || now - shown > list_limit)) {
                phase = SETTLE;
                phase_end = now + settle;
            }
            break;
        case SETTLE:
            if (now >= phase_end) {
                start = snapshot();
                phase = STEADY;
                phase_end = start.at + seconds;
            }
            break;
        case STEADY:
            if (now >= phase_end) {
                phase = ACTIONS;
                report(snapshot());
                // The actions start from a zero timer, after this tick has returned, so the
                // report's own work is not timed with them.
                QTimer::singleShot(0, this, &Probe::select_all);
            }
            break;
        case ACTIONS:
            break;
        }
    }

    void report(const Snapshot &end)
    {
        const double dt = end.at - start.at;
        // Every rate is the counter's difference divided by the steady-state seconds; a UDP
        // counter missing from either snapshot reads as 0.
        auto rate = [dt](qint64 a, qint64 b) { return double(b - a) / dt; };
        auto udp = [&](const QHash<QByteArray, qint64> &a, const QHash<QByteArray, qint64> &b, const char *k) {
            return rate(a.value(k), b.value(k));
        };
        const QJsonObject fleet = QJsonDocument::fromJson(read_file(fleet_status)).object();
        put("steady_s", dt);
        put("requests_per_s", rate(start.requests, end.requests), 2);
        put("sent_per_s", udp(start.fleet_udp, end.fleet_udp, "OutDatagrams"));
        put("read_per_s", udp(start.app_udp, end.app_udp, "InDatagrams"));
        put("rcvbuf_drops_per_s", udp(start.app_udp, end.app_udp, "RcvbufErrors"));
        // InErrors minus RcvbufErrors, so receive-buffer drops are not counted twice.
        put("other_in_errors_per_s", udp(start.app_udp, end.app_udp, "InErrors") -
                                         udp(start.app_udp, end.app_udp, "RcvbufErrors"));
        put("fleet_sndbuf_drops_per_s", udp(start.fleet_udp, end.fleet_udp, "SndbufErrors"));
        // Application receive drops plus fleet send drops, the two ends of the link the packets
        // cross.
        put("veth_drops_per_s", rate(start.app_veth.first + start.fleet_veth.second,
                                     end.app_veth.first + end.fleet_veth.second));
        put("backlog_drops_per_s", rate(start.backlog, end.backlog));
        put("cpu_pct", 100 * (end.cpu - start.cpu) / dt);
        put("window_cpu_pct", 100 * (end.window_cpu - start.window_cpu) / dt);
        put("receive_cpu_pct", 100 * (end.receive_cpu - start.receive_cpu) / dt);
        put("app_sched", own_policies());
        if (!fleet_proc.isEmpty())
            put("fleet_sched", sched_policy(fleet_proc));
        if (!fleet_rounds_path.isEmpty()) {
            const FleetRounds r = fleet_rounds(fleet_rounds_path, devices, end.at);
            put("fleet_rounds", QString::number(r.rounds));
            put("fleet_late_max_ms", 1000 * r.late_max);
            put("fleet_round_max_ms", 1000 * r.burst_max);
            put("fleet_silence_max_ms", 1000 * r.silence_max, 0);
        }
        put("flood_per_s", rate(start.flood_sent, end.flood_sent));
        put("fleet_cpu_pct", 100 * (end.fleet_cpu - start.fleet_cpu) / dt);
        put("fleet_burst_max_ms", fleet.value(QStringLiteral("burst_max_ms")).toDouble());
        put("fleet_send_errors", QString::number(fleet.value(QStringLiteral("errors")).toInt()));
        put("rss_mb", vm_hwm_mb(), 0);
        put("online_end", QString::number(online));
        const double first_request = fleet.value(QStringLiteral("first_request")).toDouble();
        // Written only when all devices came online and the fleet reported a first request; the
        // fleet's value is subtracted from the probe's monotonic reading as it is.
        if (all_listed > 0 && first_request > 0)
            put("listed_s", all_listed - first_request, 2);
        put("offline_ever", QString::number(went_offline.size()));
        put("max_block_ms", 1000 * max_block, 0);
        put("max_block_steady_ms", 1000 * max_block_steady, 0);
        put("probe_rows_read", QString::number(rows_read));
    }

    // Runs f once the event loop has handled what the action left queued (repaints included).
    void when_idle(const std::function<void()> &f)
    {
        // Two nested zero timers: the outer one runs after the events already queued, the inner
        // one after those that this pass posted in turn, such as repaints.
        QTimer::singleShot(0, this, [this, f] { QTimer::singleShot(0, this, f); });
    }

    void select_all()
    {
        // The actions run in a chain, select_all then type_search then open_menu, each timed from
        // its start until when_idle fires.
        const double t0 = mono();
        tree->selectAll();
        when_idle([this, t0] {
            put("select_all_ms", 1000 * (mono() - t0), 0);
            type_search();
        });
    }

    void type_search()
    {
        if (!search) {
            put("error", QStringLiteral("no search field"));
            open_menu();
            return;
        }
        const double t0 = mono();
        QKeyEvent press(QEvent::KeyPress, Qt::Key_S, Qt::NoModifier, QStringLiteral("S"));
        QKeyEvent release(QEvent::KeyRelease, Qt::Key_S, Qt::NoModifier, QStringLiteral("S"));
        // Delivered synchronously to the field, without focus or the event queue, as if an "S" had
        // been typed.
        QCoreApplication::sendEvent(search, &press);
        QCoreApplication::sendEvent(search, &release);
        when_idle([this, t0] {
            put("search_ms", 1000 * (mono() - t0), 0);
            open_menu();
        });
    }

    void open_menu()
    {
        QHeaderView *header = tree->header();
        // A point 20 px in and halfway down the header, in viewport coordinates; the global
        // position is mapped from it for the event.
        const QPoint pos(20, header->height() / 2);
        QContextMenuEvent ev(QContextMenuEvent::Mouse, pos, header->viewport()->mapToGlobal(pos));
        // Closes a menu that never painted, so that the run still ends.
        QTimer::singleShot(5000, this, [] {
            if (QWidget *popup = QApplication::activePopupWidget())
                popup->close();
        });
        menu_wanted = true;
        menu_shown = 0;
        const double t0 = mono();
        QCoreApplication::sendEvent(header->viewport(), &ev); // returns when the menu closes
        menu_wanted = false;
        // menu_shown was set by the event filter on the menu's first paint; zero means no menu
        // ever painted.
        if (menu_shown > 0)
            put("menu_ms", 1000 * (menu_shown - t0), 0);
        else
            put("error", QStringLiteral("the column menu did not show"));
        put("rss_end_mb", vm_hwm_mb(), 0);
        put("done", QStringLiteral("1"));
        // Closed before _exit, which skips destructors and Qt's shutdown.
        out.close();
        // The figures are out; closing the window would only add the shutdown's work.
        _exit(0);
    }

    QFile out;
    int devices = 0;
    double seconds = 60;
    double settle = 3;
    double list_limit = 30;
    QString fleet_proc;
    QString fleet_status;
    QString fleet_rounds_path;
    double process_start = 0;

    QPointer<QMainWindow> window;
    QPointer<QTreeView> tree;
    QPointer<QLineEdit> search;
    QPointer<QAbstractItemModel> model;
    int status_col = -1;
    int ip_col = -1;

    QHash<QString, char> state;
    QSet<QString> went_offline;
    int online = 0;
    qint64 rows_read = 0;
    double shown = 0;
    double all_listed = 0;

    QTimer tick;
    double last_tick = 0;
    double max_block = 0;
    double max_block_steady = 0;
    Phase phase = WAIT_LIST;
    double phase_end = 0;
    Snapshot start;

    bool menu_wanted = false;
    double menu_shown = 0;
};

void start_probe()
{
    // Called while the application object is constructed, through Q_COREAPP_STARTUP_FUNCTION; the
    // probe is a child of that object, and nothing is created without BENCH_OUT.
    if (qEnvironmentVariableIsSet("BENCH_OUT"))
        new Probe(QCoreApplication::instance());
}

} // namespace

Q_COREAPP_STARTUP_FUNCTION(start_probe)
