#pragma once

#include <QByteArray>
#include <QHash>
#include <QHostAddress>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <functional>

// The datagram followed by the CRC trailer: "\n//#" and the CRC-32 of the
// datagram in eight lower-case hex digits. Computed with zlib, not with the
// program's own routine, so that it can serve as the reference.
QByteArray with_crc_trailer(const QByteArray &data);

// One datagram the fleet received.
struct Received {
    QString device; // the device whose socket got it; empty for the wildcard socket (broadcasts)
    QHostAddress src;
    quint16 src_port = 0;
    QHostAddress dst; // destination address of the IP header
    quint16 dst_port = 0;
    QByteArray bytes;
    double time = 0; // when the fleet's kernel received it, in seconds
};

// One datagram the fleet sent.
struct Sent {
    QString device;
    QString why; // "info" (device_info answer), "reply" (command reply) or "send" (told to)
    QHostAddress dst;
    quint16 dst_port = 0;
    QByteArray bytes;
};

struct LabOptions {
    QString app_iface = QStringLiteral("veth-app");
    QString app_cidr = QStringLiteral("169.254.10.1/16");
    QString fleet_iface = QStringLiteral("veth-dev");
};

// How long a test waits for what must come. The waits end as soon as it
// does, so this only bounds a failing test; a loaded machine under a
// sanitizer can take seconds for what takes milliseconds on a quiet one.
constexpr int LAB_WAIT_MS = 20000;

// A fleet of fake devices (tests/support/fakefleet.py) in a network namespace
// of its own, joined to the caller's by a veth pair. Meant for a test process
// that already runs in a private namespace (tests/isolate.sh); it refuses to
// work in the machine's own one. Construction blocks until the lab is up; the
// destructor removes the links and stops the fleet, whose namespace dies with it.
//
// Everything that waits spins the caller's event loop, so sockets of the code
// under test in the same thread keep working. Methods that fail return false
// (or a null byte array) and leave the reason in error().
class FakeFleet final : public QObject
{
    Q_OBJECT
public:
    explicit FakeFleet(const LabOptions &options = LabOptions(), QObject *parent = nullptr);
    ~FakeFleet() override;

    bool ok() const { return ok_; }
    QString error() const { return error_; }

    QString app_interface() const { return options_.app_iface; }
    QHostAddress app_address() const { return app_address_; }
    QHostAddress broadcast_address() const { return broadcast_; }
    QString fleet_interface() const { return options_.fleet_iface; }
    qint64 fleet_pid() const { return pid_; }

    // Sends one control object (see fakefleet.py) and waits for its answer:
    // the fleet's "ok" object, or an empty object on failure.
    QJsonObject control(QJsonObject command, int timeout_ms = 5000);

    // options: any member of the "add" control, e.g. product_id, name, loc, lock,
    // fw_magic, crc (true/false/"upper"), discovery, replies, reply_port, iface,
    // info (merged into its device_info object), omit (member names to drop).
    bool add_device(const QString &id, const QString &addr, const QJsonObject &options = {});
    bool set_device(const QString &id, const QJsonObject &options);
    bool remove_device(const QString &id);
    bool move_device(const QString &id, const QString &addr);
    bool set_silent(const QString &id, bool silent = true);
    bool set_replies(const QString &id, bool reply); // false: withhold them (broken net)
    QJsonObject device_state(const QString &id);     // "info", "addr", flags, "commands"

    // Unsolicited datagrams from the device's address, by default to port 7054
    // of the app address (options "to", "port", "crc", "json" as in fakefleet.py).
    // Each returns the exact bytes sent, or a null array on failure.
    QByteArray send_device_info(const QString &id, const QJsonObject &options = {});
    // pos < 0: continue where the device's last log text ended.
    QByteArray send_raw_log(const QString &id, const QByteArray &text, qint64 pos = -1,
                            const QJsonObject &options = {});
    QByteArray send_broadcast_info(const QString &id, const QJsonArray &peaks, const QJsonArray &overdrive,
                                   const QJsonObject &options = {});
    QByteArray send_bytes(const QString &id, const QByteArray &bytes, quint16 port = 7054,
                          const QJsonObject &options = {});
    // kind: bad_crc, not_json, array, truncated_tail, short_tail, huge_numbers,
    // huge (64 KB), empty, nul, trailer_only, deep_nesting, bad_utf8, nan,
    // repeated_names (56 KB), repeated_nested, repeated_strings.
    QByteArray send_hostile(const QString &id, const QString &kind, const QJsonObject &options = {});

    // Round trip through the fleet's control input. Once it returns, the fleet
    // has answered every datagram it reported receiving before the call: an
    // answer it has not sent by then, it does not send.
    bool sync();
    // One raw line to the fleet's control input, for testing the fleet itself.
    void write_control_line(const QByteArray &line);

    const QList<Received> &received() const { return received_; }
    const QList<Sent> &sent() const { return sent_; }
    void clear();

    // Index of the first record at or after from that matches, or -1 after the time-out.
    int wait_for_rx(const std::function<bool(const Received &)> &match, int timeout_ms = LAB_WAIT_MS, int from = 0);
    int wait_for_tx(const std::function<bool(const Sent &)> &match, int timeout_ms = LAB_WAIT_MS, int from = 0);
    // Spins the event loop until the condition holds; false after the time-out.
    static bool wait_until(const std::function<bool()> &condition, int timeout_ms);

    // More networks on the app side, for choosing between them.
    bool add_app_address(const QString &cidr, const QString &iface = QString());
    // A further veth pair: app_iface here with the given addresses, fleet_iface
    // in the fleet's namespace (give devices {"iface": fleet_iface}). A veth is
    // up and running only while both ends are up: with fleet_up false the toolkit
    // reports it neither up nor running until set_link_up(fleet_iface, true, true).
    bool add_link(const QString &app_iface, const QStringList &app_cidrs, const QString &fleet_iface,
                  bool fleet_up = true);
    bool set_link_up(const QString &iface, bool up, bool fleet_side = false);

    bool run_ip(const QStringList &args);       // in the caller's namespace
    bool run_fleet_ip(const QStringList &args); // in the fleet's namespace

private:
    bool setup();
    bool fail(const QString &message);
    bool run(const QString &program, const QStringList &args);
    QJsonObject device_control(const QString &cmd, const QString &id, QJsonObject members);
    QByteArray send_control(const QString &cmd, const QString &id, QJsonObject members);
    template <typename T>
    static int wait_for_record(const QList<T> &records, const std::function<bool(const T &)> &match,
                               int timeout_ms, int from);
    void read_stdout();
    void handle_event(const QJsonObject &event);

    LabOptions options_;
    QHostAddress app_address_;
    QHostAddress broadcast_;
    QProcess process_;
    qint64 pid_ = 0;
    bool ok_ = false;
    bool ready_ = false;
    QString error_;
    QByteArray stdout_buffer_;
    int next_id_ = 1;
    QHash<int, QJsonObject> answers_;
    QList<Received> received_;
    QList<Sent> sent_;
    QStringList links_;
};
