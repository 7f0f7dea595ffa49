#include "container_builder.h"
#include "fake_tftp_server.h"
#include "firmware/tftp_transfer.h"
#include "firmware/tftp_uploader.h"
#include "step_clock.h"

#include <QDir>
#include <QElapsedTimer>
#include <QNetworkInterface>
#include <QProcess>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <memory>

#include <poll.h>

// Every test runs in its own network namespace (tests/isolate.sh), so port 69
// on the 127/8 addresses is ours. The uploader sends from 127.0.0.1 to the
// fake device at 127.0.0.2; 127.0.0.3 is a stranger.
namespace
{

using From = FakeTftpServer::From;

const QHostAddress local_addr(QStringLiteral("127.0.0.1"));
const QHostAddress device_addr(QStringLiteral("127.0.0.2"));
const QHostAddress stranger_addr(QStringLiteral("127.0.0.3"));

QByteArray wrq(const QByteArray &name)
{
    return QByteArray("\0\2", 2) + name + QByteArray("\0", 1) + "octet" + QByteArray("\0", 1);
}

QByteArray data_packet(int block, const QByteArray &payload)
{
    const char head[4] = {0, 3, char(block >> 8), char(block & 0xff)};
    return QByteArray(head, 4) + payload;
}

const QString succeeded = QStringLiteral("done(true): Upload succeeded.");

QString failed(const QString &status)
{
    return "done(false): " + status;
}

QList<int> ints(const QSignalSpy &spy)
{
    QList<int> out;
    for (const QList<QVariant> &args : spy)
        out << args.at(0).toInt();
    return out;
}

int count_of(const FakeTftpServer &server, quint16 opcode, int block = -1)
{
    int n = 0;
    for (const FakeTftpServer::Packet &p : server.received)
        if (FakeTftpServer::opcode(p.bytes) == opcode &&
            (block < 0 || FakeTftpServer::block_of(p.bytes) == block))
            n++;
    return n;
}

// One uploader with its signals recorded.
struct Upload {
    Upload(const QByteArray &bytes, int resend_ms, int timeout_ms, const QString &name = "firmware.bin")
        : up(QNetworkInterface::interfaceIndexFromName("lo"), local_addr, device_addr, bytes, name),
          progress(&up, &QTFTPFileUploader::progress), done(&up, &QTFTPFileUploader::done)
    {
        up.set_timing(resend_ms, timeout_ms);
    }
    // Its resends and time-out follow step_clock, from 0 at the start.
    void on_step_clock()
    {
        step_clock::reset();
        up.set_clock(step_clock::read);
    }
    bool wait_done(int ms = 10000) { return done.count() > 0 || done.wait(ms); }
    // Starts and waits for the end, then a little longer, so that a second end would show.
    bool run(int settle_ms)
    {
        up.start();
        if (!wait_done())
            return false;
        QTest::qWait(settle_ms);
        return true;
    }
    // Every done() and the status as one text: a wrong result, a second end
    // and another reason all show in one comparison.
    QString end() const
    {
        QStringList ends;
        for (const QList<QVariant> &args : done)
            ends << (args.at(0).toBool() ? "done(true)" : "done(false)");
        return ends.join(' ') + ": " + up.status_text();
    }
    bool result() const { return done.value(0).value(0).toBool(); }

    QTFTPFileUploader up;
    QSignalSpy progress;
    QSignalSpy done;
};

} // namespace

class TestFirmwareTftp final : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void upload_data();
    void upload();
    void too_large();
    void file_name_data();
    void file_name();
    void resend_every_500ms();
    void stale_acks_keep_the_block_pending();
    void lossy_peer_data();
    void lossy_peer();
    void future_ack();
    void error_packet_data();
    void error_packet();
    void malformed_data();
    void malformed();
    void foreign_senders_data();
    void foreign_senders();
    void timeout();
    void nothing_after_the_end_data();
    void nothing_after_the_end();
    void tftpd_hpa_answers_ignored();
    void driven_transfer_ends_once();

private:
    std::unique_ptr<FakeTftpServer> server;
};

void TestFirmwareTftp::initTestCase()
{
    // These tests bind port 69 and create links: only in a namespace of their own.
    const QList<QNetworkInterface> ifs = QNetworkInterface::allInterfaces();
    QVERIFY2(ifs.size() == 1 && ifs[0].name() == "lo",
             "run through tests/isolate.sh (private network namespace)");
}

void TestFirmwareTftp::init()
{
    server = std::make_unique<FakeTftpServer>(device_addr, stranger_addr);
    QVERIFY2(server->listen(), "cannot bind the fake device: not in a private network namespace?");
}

void TestFirmwareTftp::cleanup()
{
    server.reset();
}

void TestFirmwareTftp::upload_data()
{
    QTest::addColumn<int>("size");
    QTest::addColumn<QList<int>>("expected_progress"); // empty: too long to spell out

    QTest::newRow("0") << 0 << QList<int>{0, 0, 99, 100};
    QTest::newRow("511") << 511 << QList<int>{0, 0, 99, 100};
    QTest::newRow("512") << 512 << QList<int>{0, 0, 49, 99, 100};
    QTest::newRow("513") << 513 << QList<int>{0, 0, 49, 99, 100};
    QTest::newRow("1000") << 1000 << QList<int>{0, 0, 49, 99, 100};
    QTest::newRow("5000") << 5000 << QList<int>{0, 0, 9, 19, 29, 39, 49, 59, 69, 79, 89, 99, 100};
    QTest::newRow("65535 blocks") << 33553919 << QList<int>{};
}

// The exact packets on the wire, the stored file, the progress and the end.
void TestFirmwareTftp::upload()
{
    QFETCH(int, size);
    QFETCH(QList<int>, expected_progress);
    const QByteArray bytes = fwbuild::pattern(size, 7);

    // Long resends: this peer loses nothing, so every packet is seen once.
    Upload u(bytes, 5000, 20000);
    u.up.start();
    QVERIFY(u.up.is_active());
    QVERIFY(u.wait_done(120000));
    QCOMPARE(u.end(), succeeded);
    QVERIFY(!u.up.is_active());
    QCOMPARE(u.up.percent(), 100);

    QVERIFY(server->complete);
    QVERIFY(server->file == bytes);
    const int blocks = size / 512 + 1;
    QCOMPARE(int(server->received.size()), blocks + 1);
    QCOMPARE(server->received[0].bytes, wrq("firmware.bin"));
    for (int b = 1; b <= blocks; b++) {
        if (server->received[size_t(b)].bytes != data_packet(b, bytes.mid((b - 1) * 512, 512)))
            QFAIL(qPrintable(QString("DATA block %1 differs").arg(b)));
    }
    QCOMPARE(server->received.back().bytes.size(), 4 + size % 512);

    const QList<int> progress = ints(u.progress);
    if (!expected_progress.isEmpty()) {
        QCOMPARE(progress, expected_progress);
    } else {
        QCOMPARE(progress.size(), blocks + 3);
        QCOMPARE(progress.mid(0, 3), (QList<int>{0, 0, 0}));
        QCOMPARE(progress.mid(progress.size() - 2), (QList<int>{99, 100}));
        QVERIFY(std::is_sorted(progress.begin(), progress.end()));
    }
}

void TestFirmwareTftp::too_large()
{
    Upload u(QByteArray(33553920, 'x'), 50, 1000);
    u.up.start();
    // Reported before start returns.
    QCOMPARE(u.done.count(), 1);
    QVERIFY(!u.result());
    QVERIFY(!u.up.is_active());
    QCOMPARE(u.up.status_text(), QStringLiteral("Error: file size too large"));
    QTest::qWait(150);
    QVERIFY(server->received.empty());
    QVERIFY(u.progress.isEmpty());
    QCOMPARE(u.done.count(), 1);
}

void TestFirmwareTftp::file_name_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("ok");
    const QString euros(167, QChar(0x20AC)); // 3 bytes each in UTF-8
    QTest::newRow("501 bytes") << euros << true;
    QTest::newRow("502 bytes") << euros + "a" << false;
    QTest::newRow("lpi.bin") << "lpi.bin" << true;
}

void TestFirmwareTftp::file_name()
{
    QFETCH(QString, name);
    QFETCH(bool, ok);
    Upload u({}, 50, 1000, name);
    u.up.start();
    if (!ok) {
        QCOMPARE(u.done.count(), 1);
        QVERIFY(!u.result());
        QCOMPARE(u.up.status_text(), QStringLiteral("Error: filename too long"));
        QTest::qWait(150);
        QVERIFY(server->received.empty());
        return;
    }
    QVERIFY(u.wait_done());
    QVERIFY(u.result());
    QCOMPARE(server->received[0].bytes, wrq(name.toUtf8()));
    QCOMPARE(server->received[0].bytes.size(), name.toUtf8().size() + 9);
    QCOMPARE(server->file_name, name.toUtf8());
    QCOMPARE(server->mode, QByteArray("octet"));
}

// The product's timings: the request goes out at once and every 500 ms.
void TestFirmwareTftp::resend_every_500ms()
{
    server->behaviour.silent_from = 0;
    Upload u({}, QTFTPFileUploader::default_resend_ms, QTFTPFileUploader::default_timeout_ms);
    u.on_step_clock();
    u.up.start();
    QTRY_COMPARE(count_of(*server, 2), 1);
    for (int k = 1; k <= 3; k++) {
        QVERIFY(step_clock::set(500 * k - 1));
        QCOMPARE(count_of(*server, 2), k); // not yet
        QVERIFY(step_clock::set(500 * k));
        QTRY_COMPARE(count_of(*server, 2), k + 1);
    }
    QVERIFY(u.done.isEmpty());
    for (const FakeTftpServer::Packet &p : server->received)
        QCOMPARE(p.bytes, wrq("firmware.bin"));
}

// An ACK of the block before changes nothing but the activity time: the
// pending block keeps being resent, and the transfer does not time out.
void TestFirmwareTftp::stale_acks_keep_the_block_pending()
{
    bool answer_data1 = false;
    server->script = [&](const QByteArray &p) {
        if (FakeTftpServer::opcode(p) == 3 && FakeTftpServer::block_of(p) == 1 && !answer_data1) {
            server->send(FakeTftpServer::ack(0));
            return true;
        }
        return false;
    };
    const QByteArray bytes = fwbuild::pattern(600);
    Upload u(bytes, 50, 400);
    u.on_step_clock();
    u.up.start();
    QTRY_COMPARE(count_of(*server, 3, 1), 1);
    // Three time-outs' worth of stale ACKs: block 1 goes out at every resend.
    for (int k = 1; k <= 24; k++) {
        QVERIFY(step_clock::set(50 * k));
        QTRY_COMPARE(count_of(*server, 3, 1), k + 1);
    }
    QVERIFY(u.done.isEmpty());
    QCOMPARE(ints(u.progress), (QList<int>{0, 0}));
    answer_data1 = true;
    QVERIFY(step_clock::set(1250));
    QVERIFY(u.wait_done());
    QVERIFY(u.result());
    QCOMPARE(ints(u.progress), (QList<int>{0, 0, 49, 99, 100}));
    QVERIFY(server->file == bytes);
}

void TestFirmwareTftp::lossy_peer_data()
{
    QTest::addColumn<int>("size");
    QTest::addColumn<int>("drop_every");
    QTest::addColumn<int>("repeat");
    QTest::addColumn<bool>("reorder");

    QTest::newRow("every 2nd ACK lost") << 5000 << 2 << 0 << false;
    QTest::newRow("every 3rd ACK lost, ends with an empty block") << 5120 << 3 << 0 << false;
    QTest::newRow("every ACK thrice") << 5000 << 0 << 2 << false;
    QTest::newRow("stale ACK after each ACK") << 5000 << 0 << 0 << true;
    QTest::newRow("all at once") << 5120 << 4 << 1 << true;
}

// A peer that loses, repeats or reorders ACKs still gets the file intact, and
// the progress and the end are reported once.
void TestFirmwareTftp::lossy_peer()
{
    QFETCH(int, size);
    QFETCH(int, drop_every);
    QFETCH(int, repeat);
    QFETCH(bool, reorder);
    server->behaviour.drop_every = drop_every;
    server->behaviour.repeat = repeat;
    server->behaviour.reorder = reorder;
    const QByteArray bytes = fwbuild::pattern(size, 3);

    Upload u(bytes, 20, 3000);
    QVERIFY(u.run(150)); // late repeats of the last ACK must change nothing
    QCOMPARE(u.end(), succeeded);
    QVERIFY(server->file == bytes);
    const QList<int> tail = size == 5000 ? QList<int>{9, 19, 29, 39, 49, 59, 69, 79, 89, 99, 100}
                                         : QList<int>{9, 18, 27, 36, 45, 54, 63, 72, 81, 90, 99, 100};
    QCOMPARE(ints(u.progress), (QList<int>{0, 0} + tail));
    QCOMPARE(u.up.percent(), 100);
}

void TestFirmwareTftp::future_ack()
{
    server->script = [&](const QByteArray &p) {
        if (FakeTftpServer::opcode(p) == 3 && FakeTftpServer::block_of(p) == 3) {
            server->send(FakeTftpServer::ack(5));
            return true;
        }
        return false;
    };
    Upload u(fwbuild::pattern(5000), 50, 3000);
    QVERIFY(u.run(150));
    QCOMPARE(u.end(), failed(QStringLiteral("Error: bad TFTP ACK sequence NR (expected 3 got 5")));
    QCOMPARE(count_of(*server, 3, 3), 1); // nothing resent after the failure
    QCOMPARE(count_of(*server, 3, 4), 0);
}

void TestFirmwareTftp::error_packet_data()
{
    QTest::addColumn<int>("at_block");
    QTest::addColumn<QByteArray>("packet");
    QTest::addColumn<QString>("status");

    QTest::newRow("code 1") << 0 << FakeTftpServer::error(1, "File not found")
                            << "Error: got TFTP ERROR packet, code=1, msg='File not found'";
    QTest::newRow("big-endian code") << 0 << FakeTftpServer::error(0x0102, "x")
                                     << "Error: got TFTP ERROR packet, code=258, msg='x'";
    QTest::newRow("UTF-8 text, mid-transfer")
        << 2 << FakeTftpServer::error(3, "Speicher voll \xE2\x82\xAC \xC3\xBC")
        << QString::fromUtf8(
               "Error: got TFTP ERROR packet, code=3, msg='Speicher voll \xE2\x82\xAC \xC3\xBC'");
    QTest::newRow("text up to its first 0")
        << 0 << QByteArray("\0\5\0\4abc\0def\0", 12) << "Error: got TFTP ERROR packet, code=4, msg='abc'";
    QTest::newRow("empty text") << 0 << FakeTftpServer::error(0, "")
                                << "Error: got TFTP ERROR packet, code=0, msg=''";
    QTest::newRow("4 bytes") << 0 << QByteArray("\0\5\0\1", 4) << "Error: bad TFTP ERROR packet";
    QTest::newRow("no final 0") << 0 << QByteArray("\0\5\0\1abc", 7) << "Error: bad TFTP ERROR packet";
    QTest::newRow("cut at 516 bytes")
        << 0 << FakeTftpServer::error(1, QByteArray(600, 'x')) << "Error: bad TFTP ERROR packet";
}

void TestFirmwareTftp::error_packet()
{
    QFETCH(int, at_block);
    QFETCH(QByteArray, packet);
    QFETCH(QString, status);
    server->behaviour.error_at = at_block;
    server->behaviour.error_packet = packet;

    Upload u(fwbuild::pattern(3000), 50, 3000);
    QVERIFY(u.run(150));
    QCOMPARE(u.end(), failed(status));
    QVERIFY(!u.up.is_active());
    // Nothing is resent after the failure.
    QCOMPARE(int(server->received.size()), at_block + 1);
}

void TestFirmwareTftp::malformed_data()
{
    QTest::addColumn<QByteArray>("packet");
    QTest::addColumn<QString>("status"); // "" : ignored, the upload goes on

    QTest::newRow("empty datagram") << QByteArray() << "Error: bad TFTP packet (size too small)";
    QTest::newRow("1 byte") << QByteArray(1, '\0') << "Error: bad TFTP packet (size too small)";
    QTest::newRow("ACK of 2 bytes") << QByteArray("\0\4", 2) << "Error: bad TFTP ACK packet (size too small)";
    QTest::newRow("ACK of 3 bytes") << QByteArray("\0\4\0", 3)
                                    << "Error: bad TFTP ACK packet (size too small)";
    QTest::newRow("ACK with extra bytes") << FakeTftpServer::ack(0) + "junk"
                                          << "";
    QTest::newRow("ACK longer than 516 bytes") << FakeTftpServer::ack(0) + QByteArray(1000, 'j') << "";
    QTest::newRow("opcode 3") << QByteArray("\0\3\0\1", 4) << "";
    QTest::newRow("opcode 0x0104") << QByteArray("\1\4\0\0", 4) << "";
    QTest::newRow("opcode 6") << QByteArray("\0\6blksize\0", 10) << "";
}

// Malformed answers to the write request, each followed by the real ACK:
// fatal ones end the transfer, unknown opcodes are skipped.
void TestFirmwareTftp::malformed()
{
    QFETCH(QByteArray, packet);
    QFETCH(QString, status);
    server->script = [&](const QByteArray &p) {
        if (FakeTftpServer::opcode(p) == 2 && server->received.size() == 1)
            server->send(packet);
        return false;
    };
    const QByteArray bytes = fwbuild::pattern(700);
    Upload u(bytes, 5000, 10000);
    QVERIFY(u.run(50));
    if (status.isEmpty()) {
        QCOMPARE(u.end(), succeeded);
        QCOMPARE(ints(u.progress), (QList<int>{0, 0, 49, 99, 100}));
    } else {
        QCOMPARE(u.end(), failed(status));
    }
}

void TestFirmwareTftp::foreign_senders_data()
{
    QTest::addColumn<int>("from");
    QTest::addColumn<bool>("as_error");
    QTest::newRow("ACKs from another port") << int(From::other_port) << false;
    QTest::newRow("ACKs from another host") << int(From::other_host) << false;
    QTest::newRow("ERROR from another port") << int(From::other_port) << true;
    QTest::newRow("ERROR from another host") << int(From::other_host) << true;
}

// Answers that do not come from the device's port 69 are ignored and do not
// count as activity: the transfer times out although answers keep coming.
void TestFirmwareTftp::foreign_senders()
{
    QFETCH(int, from);
    QFETCH(bool, as_error);
    server->behaviour.from = From(from);
    if (as_error) {
        server->behaviour.error_at = 0;
        server->behaviour.error_packet = FakeTftpServer::error(2, "go away");
    }
    Upload u(fwbuild::pattern(100), 50, 600);
    u.on_step_clock();
    u.up.start();
    // The request keeps being resent: nothing it got counts as an answer...
    for (int k = 0; k <= 12; k++) {
        QVERIFY(step_clock::set(50 * k));
        QTRY_COMPARE(count_of(*server, 2), k + 1);
    }
    QVERIFY(u.done.isEmpty());
    // ...nor as activity: the time-out counts from the start.
    step_clock::now_ms += 1;
    QVERIFY(u.wait_done());
    QTest::qWait(100); // a second end would show
    QCOMPARE(u.end(), failed(QStringLiteral("Error: timeout")));
    QCOMPARE(ints(u.progress), QList<int>{0});
    QCOMPARE(count_of(*server, 3), 0);
}

// No answer at all: the request goes out at start and at every resend, about
// timeout / resend times, then the transfer fails.
void TestFirmwareTftp::timeout()
{
    server->behaviour.silent_from = 0;
    Upload u({}, 50, 2000);
    u.on_step_clock();
    u.up.start();
    for (int k = 0; k <= 40; k++) {
        QVERIFY(step_clock::set(50 * k));
        QTRY_COMPARE(count_of(*server, 2), k + 1);
    }
    QVERIFY(u.done.isEmpty()); // 2000 ms without an answer is not more than 2000
    step_clock::now_ms += 1;
    QVERIFY(u.wait_done());
    QCOMPARE(u.end(), failed(QStringLiteral("Error: timeout")));
    QTest::qWait(200);
    QCOMPARE(count_of(*server, 2), 41); // nothing after the end
}

void TestFirmwareTftp::nothing_after_the_end_data()
{
    QTest::addColumn<QString>("end");
    QTest::newRow("success") << "success";
    QTest::newRow("timeout") << "timeout";
    QTest::newRow("ERROR") << "error";
    QTest::newRow("bad sequence") << "sequence";
}

// Once the result is reported, datagrams are read and dropped: a repeated or
// late final ACK, or an ERROR, must not report a second, different result.
void TestFirmwareTftp::nothing_after_the_end()
{
    QFETCH(QString, end);
    if (end == "timeout") {
        server->behaviour.silent_from = 1; // the WRQ is acknowledged, block 1 never
    } else if (end == "error") {
        server->behaviour.error_at = 1;
        server->behaviour.error_packet = FakeTftpServer::error(3, "disk full");
    } else if (end == "sequence") {
        server->script = [&](const QByteArray &p) {
            if (FakeTftpServer::opcode(p) != 3)
                return false;
            server->send(FakeTftpServer::ack(2));
            return true;
        };
    }
    Upload u({}, 30, 300); // one empty block: its ACK ends the transfer
    u.up.start();
    QVERIFY(u.wait_done());
    const bool ok = u.result();
    const QString status = u.up.status_text();
    const QList<int> progress = ints(u.progress);
    const int percent = u.up.percent();
    QCOMPARE(ok, end == "success");

    for (int i = 0; i < 3; i++) {
        server->send(FakeTftpServer::ack(1));
        server->send(FakeTftpServer::ack(0));
    }
    server->send(FakeTftpServer::error(1, "late"));
    server->send(QByteArray(1, '\0'));
    QTest::qWait(200);
    QCOMPARE(u.done.count(), 1);
    QCOMPARE(u.result(), ok);
    QCOMPARE(u.up.status_text(), status);
    QCOMPARE(ints(u.progress), progress);
    QCOMPARE(u.up.percent(), percent);
    QVERIFY(!u.up.is_active());
}

// Debian's tftpd-hpa answers from a new transfer port, as RFC 1350 servers
// do. The devices do not, and such answers are ignored: the upload times out.
void TestFirmwareTftp::tftpd_hpa_answers_ignored()
{
    server.reset(); // tftpd-hpa takes the device's port 69
    QString tftpd = QStandardPaths::findExecutable("in.tftpd", {"/usr/sbin", "/sbin"});
    QVERIFY2(!tftpd.isEmpty(), "in.tftpd not found: install tftpd-hpa (scripts/deps.sh)");
    // tftpd-hpa looks its bind address up with AI_ADDRCONFIG, which wants a
    // configured non-loopback address: give this namespace one on a veth pair.
    const auto ip = [](const QStringList &args) { return QProcess::execute("ip", args) == 0; };
    QVERIFY(ip({"link", "add", "fw-a", "type", "veth", "peer", "name", "fw-b"}));
    const auto drop_link = qScopeGuard([&] { ip({"link", "del", "fw-a"}); });
    QVERIFY(ip({"addr", "add", "192.0.2.1/24", "dev", "fw-a"}));

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QDir(dir.path()).mkdir("root");
    const QString root = dir.filePath("root");

    QProcess proc;
    proc.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    proc.start(tftpd, {"-L", "-c", "-s", "-u", "root", "-T", "200000", "--address",
                       device_addr.toString() + ":69", "-P", dir.filePath("pid"), root});
    QVERIFY(proc.waitForStarted());
    QTest::qWait(300);
    QCOMPARE(proc.state(), QProcess::Running);

    Upload u(fwbuild::pattern(2000), 50, 1000);
    u.up.start();
    QVERIFY(u.wait_done(5000));
    QCOMPARE(u.end(), failed(QStringLiteral("Error: timeout")));
    QCOMPARE(ints(u.progress), QList<int>{0});
    // tftpd-hpa did accept the request (and acknowledged it from its new port).
    QVERIFY(QFile::exists(root + "/firmware.bin"));
    QCOMPARE(QFileInfo(root + "/firmware.bin").size(), 0);

    // Stop the server and the transfer processes it forked, by their ids.
    const qint64 main_pid = proc.processId();
    for (const QString &entry : QDir("/proc").entryList(QDir::Dirs)) {
        QFile stat("/proc/" + entry + "/stat");
        if (!entry.toInt() || !stat.open(QIODevice::ReadOnly))
            continue;
        const QByteArray s = stat.readAll();
        const QList<QByteArray> fields = s.mid(s.lastIndexOf(')') + 2).split(' ');
        if (fields.value(1).toLongLong() == main_pid)
            kill(pid_t(entry.toInt()), SIGTERM);
    }
    proc.kill();
    proc.waitForFinished();
}

// Driven by its owner as on an upload worker, a transfer whose last ACK
// comes again reports its end once and nothing after it: the repeats left in
// the socket after the end neither end it again nor report progress.
void TestFirmwareTftp::driven_transfer_ends_once()
{
    server->behaviour.repeat = 3;
    TftpTransfer::Params p;
    p.if_index = QNetworkInterface::interfaceIndexFromName("lo");
    p.local_addr = local_addr.toIPv4Address();
    p.device_addr = device_addr.toIPv4Address();
    p.data = fwbuild::pattern(1500, 4);
    p.name = "firmware.bin";
    p.resend_ms = 50;
    TftpTransfer t(p);
    QStringList ends, reports;
    t.on_done = [&](bool ok, const QString &status) {
        ends << QString::number(ok) + " " + status;
        reports << "end";
    };
    t.on_progress = [&](int percent) { reports << QString::number(percent); };
    t.start();
    QVERIFY(t.socket() >= 0);
    const auto readable = [&] {
        pollfd pfd{t.socket(), POLLIN, 0};
        return ::poll(&pfd, 1, 0) == 1;
    };
    QVERIFY(QTest::qWaitFor([&] {
        if (readable())
            t.read_ready();
        t.tick();
        return !ends.isEmpty();
    }, 10000));
    QCOMPARE(ends, QStringList{"1 Upload succeeded."});
    QVERIFY(server->file == p.data);
    const QStringList at_end = reports;
    QCOMPARE(at_end.last(), QStringLiteral("end"));
    QTRY_VERIFY(readable()); // the repeated last ACKs
    for (int i = 0; i < 4; i++) {
        t.read_ready();
        t.tick();
    }
    QCOMPARE(ends, QStringList{"1 Upload succeeded."});
    QCOMPARE(reports, at_end);
}

QTEST_GUILESS_MAIN(TestFirmwareTftp)
#include "test_firmware_tftp.moc"
