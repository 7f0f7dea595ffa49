/*
 * Drives a Python fake fleet that runs in a network namespace of its own, joined to the test's
 * namespace by veth links made with `ip` and `nsenter`. Commands go to the child's stdin as
 * one-line JSON objects, each tagged with an increasing id. The child's stdout lines are parsed as
 * JSON events and become received or sent records, the ready flag, or answers keyed by id. Every
 * wait polls a condition while running a short event loop, so QProcess output keeps being read
 * during it. The constructor runs setup and keeps the result in `ok_`, with the last failure's
 * text in `error_`.
 */
#include "netlab.h"

#include <QCoreApplication>
#include <QDebug>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFileInfo>
#include <QJsonDocument>
#include <QNetworkInterface>
#include <QTimer>

#include <unistd.h>
#include <zlib.h>

namespace
{

// Upper bound in ms for each setup step: starting the fleet, its ready event, each external
// command and an interface coming up.
constexpr int step_timeout_ms = 10000;

// Prefers the script in the tree named by TARNIX_SOURCE_DIR when that file exists there; otherwise
// uses the path built in as TARNIX_FAKEFLEET.
QString fleet_script()
{
    const QString source_dir = qEnvironmentVariable("TARNIX_SOURCE_DIR");
    const QString in_source = source_dir + QStringLiteral("/tests/support/fakefleet.py");
    if (!source_dir.isEmpty() && QFileInfo::exists(in_source))
        return in_source;
    return QStringLiteral(TARNIX_FAKEFLEET);
}

// The distribution's interpreter first: a per-user one may depend on HOME,
// which the test runner replaces.
QString python()
{
    return QFileInfo::exists(QStringLiteral("/usr/bin/python3")) ? QStringLiteral("/usr/bin/python3")
                                                                 : QStringLiteral("python3");
}

// The identity of a process's network namespace, e.g. "net:[4026532281]".
QString net_namespace(const QString &pid)
{
    // readlink does not add a terminator, so one byte is kept spare and the returned length is
    // used. An empty result means the link could not be read, and callers treat that as failure.
    char target[64] = {};
    const QByteArray path = QStringLiteral("/proc/%1/ns/net").arg(pid).toLocal8Bit();
    const ssize_t n = ::readlink(path.constData(), target, sizeof(target) - 1);
    return n > 0 ? QString::fromLatin1(target, static_cast<int>(n)) : QString();
}

void split_endpoint(const QString &text, QHostAddress *address, quint16 *port)
{
    const int colon = text.lastIndexOf(QLatin1Char(':'));
    *address = QHostAddress(text.left(colon));
    *port = static_cast<quint16>(text.mid(colon + 1).toUInt());
}

// A null result is turned into a non-null empty array. This lets send_control's callers tell a
// failed command (null) from an answer with an empty payload.
QByteArray hex_bytes(const QJsonValue &hex)
{
    const QByteArray bytes = QByteArray::fromHex(hex.toString().toLatin1());
    return bytes.isNull() ? QByteArray("") : bytes;
}

} // namespace

// Scans from `from` (negatives clamp to 0) and keeps `next` across polls, so each record is tested
// once even as read_stdout appends more during the wait. Returns the index of the first match, or
// -1 when the timeout passes first.
template <typename T>
int FakeFleet::wait_for_record(const QList<T> &records, const std::function<bool(const T &)> &match,
                               int timeout_ms, int from)
{
    int next = qMax(from, 0);
    int found = -1;
    wait_until(
        [&] {
            for (; next < records.size() && found < 0; ++next) {
                if (match(records.at(next)))
                    found = next;
            }
            return found >= 0;
        },
        timeout_ms);
    return found;
}

// Appends "\n//#" and the CRC-32 of the data as lowercase hex padded to 8 digits; a CRC of 0x1a2b
// gives "//#00001a2b".
QByteArray with_crc_trailer(const QByteArray &data)
{
    const uLong crc =
        crc32(0L, reinterpret_cast<const Bytef *>(data.constData()), static_cast<uInt>(data.size()));
    return data + "\n//#" + QByteArray::number(static_cast<quint32>(crc), 16).rightJustified(8, '0');
}

// Both readers are connected before setup, because setup waits for the ready event, and that event
// only arrives through read_stdout. Standard error is logged line by line and never parsed.
FakeFleet::FakeFleet(const LabOptions &options, QObject *parent) : QObject(parent), options_(options)
{
    connect(&process_, &QProcess::readyReadStandardOutput, this, &FakeFleet::read_stdout);
    connect(&process_, &QProcess::readyReadStandardError, this, [this] {
        const QList<QByteArray> lines = process_.readAllStandardError().split('\n');
        for (const QByteArray &line : lines) {
            if (!line.isEmpty())
                qInfo().noquote() << "fakefleet:" << QString::fromUtf8(line);
        }
    });
    ok_ = setup();
    if (!ok_)
        qWarning().noquote() << "network lab:" << error_;
}

FakeFleet::~FakeFleet()
{
    // Links first, synchronously: a dying namespace frees its veth ends only
    // later, and a new lab may want the same names at once.
    for (auto it = links_.crbegin(); it != links_.crend(); ++it)
        run_ip({QStringLiteral("link"), QStringLiteral("del"), *it});
    // Asks the fleet to quit and closes its stdin. If it has not finished within 3 s, it is killed
    // and waited for again.
    if (process_.state() != QProcess::NotRunning) {
        process_.write("{\"cmd\":\"quit\"}\n");
        process_.closeWriteChannel();
        if (!process_.waitForFinished(3000)) {
            process_.kill();
            process_.waitForFinished(3000);
        }
    }
}

// Returns false so callers can write `return fail(...)`. A later failure overwrites the earlier
// message.
bool FakeFleet::fail(const QString &message)
{
    error_ = message;
    return false;
}

bool FakeFleet::setup()
{
    // Compares this process's namespace with that of pid 1. An unreadable or matching namespace
    // stops setup before any link or address is made.
    const QString own_ns = net_namespace(QStringLiteral("self"));
    if (own_ns.isEmpty() || own_ns == net_namespace(QStringLiteral("1")))
        return fail(QStringLiteral("refusing to work in the machine's own network namespace"));

    const QStringList cidr = options_.app_cidr.split(QLatin1Char('/'));
    bool prefix_ok = false;
    const int prefix = cidr.value(1).toInt(&prefix_ok);
    app_address_ = QHostAddress(cidr.value(0));
    if (app_address_.protocol() != QAbstractSocket::IPv4Protocol || !prefix_ok || prefix < 1 || prefix > 30)
        return fail(QStringLiteral("bad app address ") + options_.app_cidr);
    const quint32 mask = ~0u << (32 - prefix);
    broadcast_ = QHostAddress(app_address_.toIPv4Address() | ~mask);

    // unshare without --fork execs the fleet inside the new namespace, so the
    // pid QProcess reports is the namespace's.
    process_.start(QStringLiteral("unshare"),
                   {QStringLiteral("--net"), QStringLiteral("--"), python(), QStringLiteral("-u"),
                    fleet_script(), QStringLiteral("--iface"), options_.fleet_iface, QStringLiteral("--peer"),
                    app_address_.toString()});
    if (!process_.waitForStarted(step_timeout_ms))
        return fail(QStringLiteral("cannot start the fleet: ") + process_.errorString());
    // Stops waiting early when the process exits; the second `ready_` test tells that exit apart
    // from readiness.
    if (!wait_until([this] { return ready_ || process_.state() == QProcess::NotRunning; }, step_timeout_ms) ||
        !ready_)
        return fail(QStringLiteral("the fleet did not get ready"));
    pid_ = process_.processId();
    // The fleet's pid is read only after it is ready, and its namespace must differ from ours, or
    // no link is made.
    const QString fleet_ns = net_namespace(QString::number(pid_));
    if (fleet_ns.isEmpty() || fleet_ns == own_ns)
        return fail(QStringLiteral("the fleet is not in a namespace of its own"));

    // Brings up loopback inside the fleet, then makes the main veth pair with the app address on
    // our side.
    return run_fleet_ip(
               {QStringLiteral("link"), QStringLiteral("set"), QStringLiteral("lo"), QStringLiteral("up")}) &&
           add_link(options_.app_iface, {options_.app_cidr}, options_.fleet_iface);
}

// Succeeds only on a normal exit with code 0 within the step timeout. The failure text joins the
// command line, its trimmed stderr and QProcess's error string.
bool FakeFleet::run(const QString &program, const QStringList &args)
{
    QProcess process;
    process.start(program, args);
    if (!process.waitForFinished(step_timeout_ms) || process.exitStatus() != QProcess::NormalExit ||
        process.exitCode() != 0) {
        return fail(program + QLatin1Char(' ') + args.join(QLatin1Char(' ')) + QStringLiteral(": ") +
                    QString::fromLocal8Bit(process.readAllStandardError()).trimmed() + process.errorString());
    }
    return true;
}

bool FakeFleet::run_ip(const QStringList &args)
{
    return run(QStringLiteral("ip"), args);
}

bool FakeFleet::run_fleet_ip(const QStringList &args)
{
    // Enters the fleet's namespace through its /proc path, so this needs a live pid from setup.
    if (pid_ <= 0 || process_.state() != QProcess::Running)
        return fail(QStringLiteral("the fleet is not running"));
    return run(QStringLiteral("nsenter"),
               QStringList{QStringLiteral("--net=/proc/%1/ns/net").arg(pid_), QStringLiteral("ip")} + args);
}

bool FakeFleet::add_app_address(const QString &cidr, const QString &iface)
{
    // "broadcast +" has ip derive the broadcast address from the prefix. An empty iface means the
    // main app interface.
    return run_ip({QStringLiteral("addr"), QStringLiteral("add"), cidr, QStringLiteral("broadcast"),
                   QStringLiteral("+"), QStringLiteral("dev"), iface.isEmpty() ? options_.app_iface : iface});
}

// Creates the veth pair and moves the peer end straight into the fleet's namespace by pid.
bool FakeFleet::add_link(const QString &app_iface, const QStringList &app_cidrs, const QString &fleet_iface,
                         bool fleet_up)
{
    if (pid_ <= 0)
        return fail(QStringLiteral("the fleet is not running"));
    if (!run_ip({QStringLiteral("link"), QStringLiteral("add"), app_iface, QStringLiteral("type"),
                 QStringLiteral("veth"), QStringLiteral("peer"), QStringLiteral("name"), fleet_iface,
                 QStringLiteral("netns"), QString::number(pid_)}))
        return false;
    // Recorded right after creation, so the destructor deletes the link even when a later step
    // here fails.
    links_ << app_iface;
    for (const QString &cidr : app_cidrs) {
        if (!add_app_address(cidr, app_iface))
            return false;
    }
    if (!set_link_up(app_iface, true) || (fleet_up && !set_link_up(fleet_iface, true, true)))
        return false;
    // With the fleet end left down, the app end gets no carrier, so there is nothing to wait for.
    if (!fleet_up)
        return true;
    const bool running = wait_until(
        [&] {
            // IsRunning needs carrier, which the app end only gets once the fleet's end is up too.
            const auto flags = QNetworkInterface::interfaceFromName(app_iface).flags();
            return flags.testFlag(QNetworkInterface::IsUp) && flags.testFlag(QNetworkInterface::IsRunning);
        },
        step_timeout_ms);
    return running || fail(app_iface + QStringLiteral(" does not come up"));
}

bool FakeFleet::set_link_up(const QString &iface, bool up, bool fleet_side)
{
    const QStringList args{QStringLiteral("link"), QStringLiteral("set"), iface,
                           up ? QStringLiteral("up") : QStringLiteral("down")};
    return fleet_side ? run_fleet_ip(args) : run_ip(args);
}

// Output may stop mid-line, so bytes are buffered and only complete lines are parsed. A trailing
// partial line stays for the next read.
void FakeFleet::read_stdout()
{
    stdout_buffer_ += process_.readAllStandardOutput();
    int end;
    while ((end = stdout_buffer_.indexOf('\n')) >= 0) {
        const QByteArray line = stdout_buffer_.left(end);
        stdout_buffer_.remove(0, end + 1);
        QJsonParseError parse_error;
        const QJsonDocument doc = QJsonDocument::fromJson(line, &parse_error);
        if (doc.isObject())
            handle_event(doc.object());
        else
            qWarning().noquote() << "fakefleet said:" << QString::fromUtf8(line);
    }
}

// Only "ok" or "error" events with a numeric id count as answers for control. An "ok" without an
// id is dropped, while an "error" without one falls through and is logged.
void FakeFleet::handle_event(const QJsonObject &event)
{
    const QString kind = event.value(QStringLiteral("event")).toString();
    if (kind == QLatin1String("rx")) {
        Received r;
        r.device = event.value(QStringLiteral("device")).toString();
        split_endpoint(event.value(QStringLiteral("src")).toString(), &r.src, &r.src_port);
        r.dst = QHostAddress(event.value(QStringLiteral("dst")).toString());
        r.dst_port = static_cast<quint16>(event.value(QStringLiteral("dst_port")).toInt());
        r.bytes = hex_bytes(event.value(QStringLiteral("hex")));
        r.time = event.value(QStringLiteral("t")).toDouble();
        received_ << r;
    } else if (kind == QLatin1String("tx")) {
        Sent s;
        s.device = event.value(QStringLiteral("device")).toString();
        s.why = event.value(QStringLiteral("why")).toString();
        split_endpoint(event.value(QStringLiteral("dst")).toString(), &s.dst, &s.dst_port);
        s.bytes = hex_bytes(event.value(QStringLiteral("hex")));
        sent_ << s;
    } else if (kind == QLatin1String("ready")) {
        ready_ = true;
    } else if ((kind == QLatin1String("ok") || kind == QLatin1String("error")) &&
               event.value(QStringLiteral("id")).isDouble()) {
        answers_.insert(event.value(QStringLiteral("id")).toInt(), event);
    } else if (kind == QLatin1String("ok")) {
        // the answer to a raw line or to the destructor's quit
    } else {
        qInfo().noquote() << "fakefleet:" << QJsonDocument(event).toJson(QJsonDocument::Compact);
    }
}

// Writes the line without adding an id, so any answer lands in the silent "ok" branch of
// handle_event.
void FakeFleet::write_control_line(const QByteArray &line)
{
    process_.write(line + '\n');
}

// Every failure returns an empty object after setting `error_`. The bool wrappers below test for
// exactly that.
QJsonObject FakeFleet::control(QJsonObject command, int timeout_ms)
{
    if (process_.state() != QProcess::Running) {
        fail(QStringLiteral("the fleet is not running"));
        return {};
    }
    const int id = next_id_++;
    command.insert(QStringLiteral("id"), id);
    write_control_line(QJsonDocument(command).toJson(QJsonDocument::Compact));
    const bool answered = wait_until(
        [&] { return answers_.contains(id) || process_.state() != QProcess::Running; }, timeout_ms);
    // take removes the answer, so answers_ does not grow. An answer that arrives after a timeout
    // is left there and never read.
    const QJsonObject answer = answers_.take(id);
    if (!answered || answer.isEmpty()) {
        fail(QStringLiteral("no answer from the fleet to ") +
             command.value(QStringLiteral("cmd")).toString());
        return {};
    }
    if (answer.value(QStringLiteral("event")).toString() != QLatin1String("ok")) {
        fail(command.value(QStringLiteral("cmd")).toString() + QStringLiteral(": ") +
             answer.value(QStringLiteral("message")).toString());
        return {};
    }
    return answer;
}

QJsonObject FakeFleet::device_control(const QString &cmd, const QString &id, QJsonObject members)
{
    members.insert(QStringLiteral("cmd"), cmd);
    members.insert(QStringLiteral("device"), id);
    return control(members);
}

// Returns a null array on failure and otherwise the "hex" bytes of the answer, which may be empty
// but are not null.
QByteArray FakeFleet::send_control(const QString &cmd, const QString &id, QJsonObject members)
{
    const QJsonObject answer = device_control(cmd, id, std::move(members));
    return answer.isEmpty() ? QByteArray() : hex_bytes(answer.value(QStringLiteral("hex")));
}

bool FakeFleet::add_device(const QString &id, const QString &addr, const QJsonObject &options)
{
    QJsonObject members = options;
    members.insert(QStringLiteral("addr"), addr);
    return !device_control(QStringLiteral("add"), id, members).isEmpty();
}

bool FakeFleet::set_device(const QString &id, const QJsonObject &options)
{
    return !device_control(QStringLiteral("set"), id, options).isEmpty();
}

bool FakeFleet::remove_device(const QString &id)
{
    return !device_control(QStringLiteral("remove"), id, {}).isEmpty();
}

bool FakeFleet::move_device(const QString &id, const QString &addr)
{
    return !device_control(QStringLiteral("move"), id, {{QStringLiteral("addr"), addr}}).isEmpty();
}

bool FakeFleet::set_silent(const QString &id, bool silent)
{
    return set_device(id, {{QStringLiteral("silent"), silent}});
}

bool FakeFleet::set_replies(const QString &id, bool reply)
{
    return set_device(id, {{QStringLiteral("replies"), reply}});
}

QJsonObject FakeFleet::device_state(const QString &id)
{
    return device_control(QStringLiteral("state"), id, {});
}

QByteArray FakeFleet::send_device_info(const QString &id, const QJsonObject &options)
{
    return send_control(QStringLiteral("info"), id, options);
}

QByteArray FakeFleet::send_raw_log(const QString &id, const QByteArray &text, qint64 pos,
                                   const QJsonObject &options)
{
    QJsonObject members = options;
    members.insert(QStringLiteral("text_hex"), QString::fromLatin1(text.toHex()));
    // A negative pos leaves the member out, so the fleet receives no position.
    if (pos >= 0)
        members.insert(QStringLiteral("pos"), pos);
    return send_control(QStringLiteral("raw_log"), id, members);
}

QByteArray FakeFleet::send_broadcast_info(const QString &id, const QJsonArray &peaks,
                                          const QJsonArray &overdrive, const QJsonObject &options)
{
    QJsonObject members = options;
    members.insert(QStringLiteral("peaks"), peaks);
    members.insert(QStringLiteral("overdrive"), overdrive);
    return send_control(QStringLiteral("broadcast_info"), id, members);
}

QByteArray FakeFleet::send_bytes(const QString &id, const QByteArray &bytes, quint16 port,
                                 const QJsonObject &options)
{
    QJsonObject members = options;
    members.insert(QStringLiteral("hex"), QString::fromLatin1(bytes.toHex()));
    members.insert(QStringLiteral("port"), port);
    return send_control(QStringLiteral("send"), id, members);
}

QByteArray FakeFleet::send_hostile(const QString &id, const QString &kind, const QJsonObject &options)
{
    QJsonObject members = options;
    members.insert(QStringLiteral("kind"), kind);
    return send_control(QStringLiteral("hostile"), id, members);
}

// Answers arrive on the same ordered stdout as events, so when this returns, every event line the
// fleet wrote before its answer has been recorded.
bool FakeFleet::sync()
{
    return !control({{QStringLiteral("cmd"), QStringLiteral("ping")}}).isEmpty();
}

// Indices returned earlier by wait_for_rx or wait_for_tx no longer refer to the same records after
// this.
void FakeFleet::clear()
{
    received_.clear();
    sent_.clear();
}

// The condition is tested before the clock, so a condition that already holds returns true even
// with a timeout of 0. Each nested 5 ms event loop lets QProcess deliver its output signals
// between tests.
bool FakeFleet::wait_until(const std::function<bool()> &condition, int timeout_ms)
{
    QElapsedTimer timer;
    timer.start();
    while (!condition()) {
        if (timer.elapsed() >= timeout_ms)
            return false;
        QEventLoop loop;
        QTimer::singleShot(5, &loop, &QEventLoop::quit);
        loop.exec();
    }
    return true;
}

// Returns an index into received_. Passing that index plus 1 as `from` looks for a later record.
int FakeFleet::wait_for_rx(const std::function<bool(const Received &)> &match, int timeout_ms, int from)
{
    return wait_for_record(received_, match, timeout_ms, from);
}

int FakeFleet::wait_for_tx(const std::function<bool(const Sent &)> &match, int timeout_ms, int from)
{
    return wait_for_record(sent_, match, timeout_ms, from);
}
