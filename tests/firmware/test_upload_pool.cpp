// The uploads' worker threads: many transfers at once, each from a port of
// its own, byte-exact; progress a few times a second and the end once; an
// abandoned transfer stops at once. Also run under ThreadSanitizer (label
// "threads").
#include "container_builder.h"
#include "failing_sockets.h"
#include "fake_tftp_server.h"
#include "firmware/tftp_uploader.h"
#include "firmware/upload_pool.h"
#include "thread_names.h"
#include "step_clock.h"

#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QNetworkInterface>
#include <QSignalSpy>
#include <QSocketNotifier>
#include <QtTest>

#include <chrono>
#include <cstring>
#include <future>
#include <map>
#include <memory>
#include <set>
#include <thread>

#include <poll.h>
#include <sys/resource.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace
{

const QHostAddress local_addr(QStringLiteral("127.0.0.1"));
const QHostAddress device_addr(QStringLiteral("127.0.0.2"));
// A device that never answers: a transfer to it holds its place.
const QHostAddress holder_addr(QStringLiteral("127.0.0.3"));

// A device TFTP server for any number of clients at once, told apart by their
// ports: ACKs every request and block, keeps each client's file. A port freed
// by a finished transfer may be bound again by a later one: a request from a
// port whose transfer is complete begins a new client; one from a port whose
// transfer is still open means two transfers share the port at once.
class ManyClientServer final
{
public:
    bool listen()
    {
        fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(69);
        sa.sin_addr.s_addr = htonl(device_addr.toIPv4Address());
        // A large queue: 400 requests may arrive in one burst.
        const int buf = 8 << 20;
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0)
            return false;
        notifier = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
        QObject::connect(notifier.get(), &QSocketNotifier::activated, notifier.get(), [this] { read(); });
        return true;
    }
    ~ManyClientServer()
    {
        notifier.reset();
        if (fd >= 0)
            ::close(fd);
    }

    struct Client {
        int requests = 0;
        int next = 1;
        QByteArray file;
        bool complete = false;
    };
    std::vector<Client> clients;
    int shared_ports = 0; // a request while the port's transfer was open

    // The files of the transfers that completed.
    std::set<QByteArray> whole_files() const
    {
        std::set<QByteArray> files;
        for (const Client &c : clients)
            if (c.complete)
                files.insert(c.file);
        return files;
    }

private:
    void read()
    {
        unsigned char buf[600];
        for (;;) {
            sockaddr_in from{};
            socklen_t len = sizeof from;
            const ssize_t n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &len);
            if (n < 4)
                return;
            const int op = buf[1];
            const int nr = buf[2] << 8 | buf[3];
            auto at = current.find(ntohs(from.sin_port));
            if (op == 2 && (at == current.end() || clients[at->second].complete)) {
                current[ntohs(from.sin_port)] = clients.size();
                clients.emplace_back();
                at = current.find(ntohs(from.sin_port));
            } else if (op == 2 && clients[at->second].next > 1) {
                shared_ports++;
            }
            if (at == current.end())
                continue;
            Client &c = clients[at->second];
            if (op == 2) {
                c.requests++;
                ack(from, 0);
            } else if (op == 3) {
                if (nr == c.next && !c.complete) {
                    c.file.append(reinterpret_cast<const char *>(buf + 4), int(n - 4));
                    c.next++;
                    c.complete = n < 516;
                }
                ack(from, nr);
            }
        }
    }
    void ack(const sockaddr_in &to, int nr)
    {
        const unsigned char a[4] = {0, 4, static_cast<unsigned char>(nr >> 8),
                                    static_cast<unsigned char>(nr)};
        ::sendto(fd, a, 4, 0, reinterpret_cast<const sockaddr *>(&to), sizeof to);
    }

    int fd = -1;
    std::unique_ptr<QSocketNotifier> notifier;
    std::map<quint16, size_t> current; // port: its latest client
};

int lo_index()
{
    return QNetworkInterface::interfaceIndexFromName(QStringLiteral("lo"));
}

// Many uploaders on one pool, each with a file of its own, their ends counted.
struct Batch {
    Batch(const std::shared_ptr<UploadPool> &pool, int count, int first_size, QObject *context)
    {
        for (int i = 0; i < count; i++) {
            const QByteArray bytes = fwbuild::pattern(first_size + i, quint8(i));
            sent.insert(bytes);
            ups.push_back(std::make_unique<QTFTPFileUploader>(lo_index(), local_addr, device_addr, bytes,
                                                              QStringLiteral("firmware.bin")));
            ups.back()->set_timing(100, 5000);
            ups.back()->set_pool(pool);
            QObject::connect(ups.back().get(), &QTFTPFileUploader::done, context,
                             [this](bool r) { (r ? ok : failed)++; });
        }
        for (auto &up : ups)
            up->start();
    }
    bool ended(int ms)
    {
        return QTest::qWaitFor([this] { return ok + failed == int(ups.size()); }, ms);
    }

    std::vector<std::unique_ptr<QTFTPFileUploader>> ups;
    std::set<QByteArray> sent;
    int ok = 0, failed = 0;
};

// Leaves this process `spare` descriptors: the limit lowered (the hard one
// too, as `ulimit -n` does, unless only_soft) and every other free number
// below it taken; all restored when it goes.
class LowLimit final
{
public:
    LowLimit(int spare, bool only_soft);
    ~LowLimit()
    {
        for (int f : fillers)
            ::close(f);
        setrlimit(RLIMIT_NOFILE, &before);
    }
    bool ok = false;

private:
    rlimit before{};
    std::vector<int> fillers;
};

// One more than the highest descriptor open now.
rlim_t fd_top()
{
    rlim_t top = 0;
    for (const QString &name : QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::Files | QDir::System))
        top = std::max(top, rlim_t(name.toULong()) + 1);
    return top;
}

LowLimit::LowLimit(int spare, bool only_soft)
{
    getrlimit(RLIMIT_NOFILE, &before);
    const rlim_t soft = fd_top() + rlim_t(spare);
    const rlimit low{soft, only_soft ? before.rlim_max : soft};
    ok = setrlimit(RLIMIT_NOFILE, &low) == 0;
    for (int f; ok && (f = ::dup(0)) >= 0;)
        fillers.push_back(f);
    for (int i = 0; i < spare && !fillers.empty(); i++) {
        ::close(fillers.back());
        fillers.pop_back();
    }
}

// A transfer on the pool, straight to a device at addr.
TftpTransfer::Params transfer_to(const QHostAddress &addr, quint8 seed, int timeout_ms)
{
    TftpTransfer::Params p;
    p.if_index = lo_index();
    p.local_addr = local_addr.toIPv4Address();
    p.device_addr = addr.toIPv4Address();
    p.data = fwbuild::pattern(3000, seed);
    p.name = "firmware.bin";
    p.resend_ms = 20;
    p.timeout_ms = timeout_ms;
    return p;
}

// What a transfer's end callback got.
struct End {
    int calls = 0;
    bool ok = false;
    QString status;
};

std::function<void(bool, const QString &)> end_into(End &e)
{
    return [&e](bool ok, const QString &status) {
        e.calls++;
        e.ok = ok;
        e.status = status;
    };
}

// Waits until the worker has posted the transfer's end, letting the event
// loop deliver nothing meanwhile.
bool end_posted(const std::shared_ptr<UploadLink> &link)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < until) {
        {
            std::lock_guard<std::mutex> lock(link->mutex);
            if (link->finished)
                return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

// The pool's workers stop when the application's destruction has begun
// (its event delivery is gone then): a transfer is running, the application
// object goes, then the pool. Run as a child process of the test.
int pool_after_app(int argc, char **argv)
{
    auto app = std::make_unique<QCoreApplication>(argc, argv);
    // A device that never answers: the transfer keeps resending.
    const int dev = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(69);
    sa.sin_addr.s_addr = htonl(device_addr.toIPv4Address());
    if (dev < 0 || ::bind(dev, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0)
        return 2;
    auto pool = std::make_shared<UploadPool>(2);
    TftpTransfer::Params p;
    p.if_index = lo_index();
    p.local_addr = local_addr.toIPv4Address();
    p.device_addr = device_addr.toIPv4Address();
    p.data = QByteArray(5000, 'x');
    p.name = "firmware.bin";
    p.resend_ms = 10;
    const auto link = pool->run(std::move(p), nullptr, nullptr, nullptr);
    pollfd pfd{dev, POLLIN, 0};
    for (int seen = 0; seen < 3;) { // the transfer is running: requests arrive
        if (::poll(&pfd, 1, 10000) != 1)
            return 3;
        char buf[600];
        if (::recv(dev, buf, sizeof buf, 0) > 0)
            seen++;
    }
    app.reset();
    auto stopped = std::async(std::launch::async, [&] { pool.reset(); });
    if (stopped.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
        fprintf(stderr, "the pool did not stop\n");
        _exit(1);
    }
    ::close(dev);
    return 0;
}

} // namespace

class TestUploadPool final : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void many_at_once_each_own_port();
    void progress_few_times_a_second();
    void failures_reported_once_data();
    void failures_reported_once();
    void abandoned_stops_at_once();
    void stops_after_the_application();
    void socket_failure_said_at_once();
    void batch_leaves_half_the_descriptors();
    void abandoned_after_its_end_reports_nothing();
    void no_descriptor_waits_for_an_end_data();
    void no_descriptor_waits_for_an_end();
    void abandoning_frees_a_place_for_the_waiting();
    // Last: they lower the hard descriptor limit, which a process without
    // CAP_SYS_RESOURCE cannot raise again.
    void batch_beyond_descriptor_limit();
    void batch_beyond_descriptors_left();
};

void TestUploadPool::initTestCase()
{
    const QList<QNetworkInterface> ifs = QNetworkInterface::allInterfaces();
    QVERIFY2(ifs.size() == 1 && ifs[0].name() == "lo",
             "run through tests/isolate.sh (private network namespace)");
}

// 400 uploads at once (with address reuse, ports were shared at this count in
// most runs): every request comes from a port of its own, and every device
// gets its own file whole, with one end reported per upload.
void TestUploadPool::many_at_once_each_own_port()
{
    ManyClientServer server;
    QVERIFY(server.listen());
    auto pool = std::make_shared<UploadPool>(4);
    QCOMPARE(pool->thread_count(), 4);
    for (int n = 1; n <= 4; n++)
        QVERIFY(thread_names().contains(QStringLiteral("tarnix-upload-%1").arg(n)));
    const int count = 400;
    Batch b(pool, count, 1000, this);
    QVERIFY(b.ended(20000));
    QTest::qWait(100); // a second end would show
    QCOMPARE(b.failed, 0);
    QCOMPARE(b.ok, count);
    QCOMPARE(server.shared_ports, 0);
    QCOMPARE(int(server.clients.size()), count);
    QVERIFY(server.whole_files() == b.sent);
    for (auto &up : b.ups) {
        QCOMPARE(up->percent(), 100);
        QCOMPARE(up->status_text(), QStringLiteral("Upload succeeded."));
    }
}

// A transfer of several seconds reports rising percentages a few times a
// second, 100 at its end, and done() once.
void TestUploadPool::progress_few_times_a_second()
{
    FakeTftpServer server(device_addr);
    QVERIFY(server.listen());
    // Slow enough to last: every 2nd ACK lost, resent after 5 ms.
    server.behaviour.drop_every = 2;
    auto pool = std::make_shared<UploadPool>(2);
    const QByteArray bytes = fwbuild::pattern(512 * 300, 5);
    QTFTPFileUploader up(lo_index(), local_addr, device_addr, bytes, QStringLiteral("firmware.bin"));
    up.set_timing(5, 5000);
    up.set_pool(pool, 100);
    QSignalSpy progress(&up, &QTFTPFileUploader::progress);
    QSignalSpy done(&up, &QTFTPFileUploader::done);
    QElapsedTimer clock;
    clock.start();
    up.start();
    QVERIFY(done.wait(20000));
    const qint64 ms = clock.elapsed();
    QTest::qWait(100);
    QCOMPARE(done.count(), 1);
    QVERIFY(done.at(0).at(0).toBool());
    QVERIFY(server.file == bytes);
    QList<int> values;
    for (const QList<QVariant> &args : progress)
        values << args.at(0).toInt();
    QCOMPARE(values.first(), 0);
    QCOMPARE(values.last(), 100);
    QVERIFY(std::is_sorted(values.begin(), values.end()));
    // One report per 100 ms at most, plus the first change, the start and the end.
    QVERIFY2(values.size() <= ms / 100 + 4,
             qPrintable(QStringLiteral("%1 reports in %2 ms").arg(values.size()).arg(ms)));
    QVERIFY2(values.size() >= 3,
             qPrintable(QStringLiteral("%1 reports in %2 ms").arg(values.size()).arg(ms)));
}

void TestUploadPool::failures_reported_once_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<QString>("status");
    QTest::newRow("never answers") << "silent"
                                   << "Error: timeout";
    QTest::newRow("stops half way") << "half"
                                    << "Error: timeout";
    QTest::newRow("TFTP ERROR") << "error"
                                << "Error: got TFTP ERROR packet, code=2, msg='Access violation'";
    QTest::newRow("too large") << "large"
                               << "Error: file size too large";
}

// A failed transfer on a worker ends once, with its reason.
void TestUploadPool::failures_reported_once()
{
    QFETCH(QString, fault);
    QFETCH(QString, status);
    FakeTftpServer server(device_addr);
    QVERIFY(server.listen());
    QByteArray bytes = fwbuild::pattern(5000, 1);
    if (fault == "silent")
        server.behaviour.silent_from = 0;
    else if (fault == "half")
        server.behaviour.silent_from = 5;
    else if (fault == "error")
        server.behaviour.error_at = 3,
        server.behaviour.error_packet = FakeTftpServer::error(2, "Access violation");
    else
        bytes = QByteArray(int(QTFTPFileUploader::max_upload_size) + 1, 'x');
    auto pool = std::make_shared<UploadPool>(1);
    QTFTPFileUploader up(lo_index(), local_addr, device_addr, bytes, QStringLiteral("firmware.bin"));
    up.set_timing(20, 300);
    up.set_pool(pool);
    QSignalSpy done(&up, &QTFTPFileUploader::done);
    up.start();
    QVERIFY(done.count() == 1 || done.wait(5000));
    QTest::qWait(100);
    QCOMPARE(done.count(), 1);
    QVERIFY(!done.at(0).at(0).toBool());
    QCOMPARE(up.status_text(), status);
    QVERIFY(!up.is_active());
    QVERIFY(up.percent() < 100);
}

// Deleting a running uploader stops its transfer at once: no more packets,
// no end reported.
void TestUploadPool::abandoned_stops_at_once()
{
    FakeTftpServer server(device_addr);
    QVERIFY(server.listen());
    server.behaviour.silent_from = 2; // keeps resending block 2
    auto pool = std::make_shared<UploadPool>(1);
    auto up = std::make_unique<QTFTPFileUploader>(lo_index(), local_addr, device_addr,
                                                  fwbuild::pattern(5000, 2), QStringLiteral("firmware.bin"));
    up->set_timing(10, 5000);
    up->set_pool(pool);
    int ends = 0;
    connect(up.get(), &QTFTPFileUploader::done, this, [&] { ends++; });
    up->start();
    QTRY_VERIFY(server.received.size() >= 6);
    up.reset();
    QTest::qWait(30); // what was already on its way
    const size_t seen = server.received.size();
    QTest::qWait(200);
    QCOMPARE(server.received.size(), seen);
    QCOMPARE(ends, 0);
}

void TestUploadPool::stops_after_the_application()
{
    QProcess child;
    child.setProcessChannelMode(QProcess::ForwardedChannels);
    child.start(QCoreApplication::applicationFilePath(), {"--pool-after-app"});
    QVERIFY(child.waitForStarted());
    QVERIFY(child.waitForFinished(120000));
    QCOMPARE(child.exitStatus(), QProcess::NormalExit);
    QCOMPARE(child.exitCode(), 0);
}

// With no descriptor left, an upload ends at once with what went wrong. The
// transfer's clock stands still: a time-out could not end it.
void TestUploadPool::socket_failure_said_at_once()
{
    FakeTftpServer server(device_addr);
    QVERIFY(server.listen());
    auto pool = std::make_shared<UploadPool>(1, 4);
    const QString status = QStringLiteral("Error: cannot open socket: ") + QString::fromLocal8Bit(strerror(EMFILE));
    {
        // None left (and a limit the event loops' poll() still accepts).
        LowLimit limit(0, true);
        QVERIFY(limit.ok);
        QTFTPFileUploader up(lo_index(), local_addr, device_addr, fwbuild::pattern(3000, 3),
                             QStringLiteral("firmware.bin"));
        up.set_clock(step_clock::read);
        up.set_pool(pool);
        QSignalSpy done(&up, &QTFTPFileUploader::done);
        up.start();
        QVERIFY(done.count() == 1 || done.wait(20000));
        QCOMPARE(up.status_text(), status);
        QVERIFY(!done.at(0).at(0).toBool());
    }
    QVERIFY(server.received.empty());
}

// A batch of many more uploads than the descriptors left allow at once: they
// take turns (the rest waiting, nothing sent for them yet) and all complete,
// each device getting its own file once.
void TestUploadPool::batch_beyond_descriptor_limit()
{
    ManyClientServer server;
    QVERIFY(server.listen());
    const int count = 150;
    LowLimit limit(40, false);
    QVERIFY(limit.ok);
    auto pool = std::make_shared<UploadPool>(2);
    Batch b(pool, count, 3000, this);
    QVERIFY(pool->open_limit() < count);
    QVERIFY(b.ups.back()->is_waiting());
    QVERIFY(!b.ups.front()->is_waiting());
    QVERIFY(b.ended(60000));
    QCOMPARE(b.failed, 0);
    QCOMPARE(server.shared_ports, 0);
    QCOMPARE(int(server.clients.size()), count);
    QVERIFY(server.whole_files() == b.sent);
}

// More transfers allowed at once than descriptors are left (others took
// them since the bound was set): those that find none take their turn again
// once another ends, and the whole batch completes.
void TestUploadPool::batch_beyond_descriptors_left()
{
    ManyClientServer server;
    QVERIFY(server.listen());
    const int count = 80;
    auto pool = std::make_shared<UploadPool>(2, 30);
    LowLimit limit(6, false);
    QVERIFY(limit.ok);
    Batch b(pool, count, 2000, this);
    QVERIFY(b.ended(60000));
    QCOMPARE(b.failed, 0);
    QCOMPARE(server.shared_ports, 0);
    QCOMPARE(int(server.clients.size()), count);
    QVERIFY(server.whole_files() == b.sent);
}

// A batch takes half of the descriptors free when it begins: with 40 spare,
// 20 transfers hold sockets at once and 20 descriptors stay free for
// discovery, the cache and the file dialog while it runs.
void TestUploadPool::batch_leaves_half_the_descriptors()
{
    FakeTftpServer server(holder_addr);
    QVERIFY(server.listen());
    server.behaviour.silent_from = 0;
    step_clock::reset();
    auto pool = std::make_shared<UploadPool>(2);
    std::vector<std::shared_ptr<UploadLink>> links;
    {
        LowLimit limit(40, true); // the pool raised its limit when it was made
        QVERIFY(limit.ok);
        QCOMPARE(UploadPool::free_descriptors(), 40);
        for (int i = 0; i < 60; i++) {
            TftpTransfer::Params p = transfer_to(holder_addr, quint8(i), 5000);
            p.clock = step_clock::read; // no resend, no time-out: each holds its socket
            links.push_back(pool->run(std::move(p), nullptr, nullptr, nullptr));
        }
        QCOMPARE(pool->open_limit(), 20);
        QTRY_COMPARE(int(server.received.size()), 20); // their requests
        QVERIFY(links[19] && !links[19]->waiting && links[20]->waiting);
        const int left = UploadPool::free_descriptors();
        QVERIFY2(left >= 18, qPrintable(QStringLiteral("%1 descriptors left").arg(left)));
        for (const auto &link : links)
            pool->abandon(link);
    }
}

// A transfer abandoned once its end is posted, before it is delivered: no
// callback of it runs.
void TestUploadPool::abandoned_after_its_end_reports_nothing()
{
    auto pool = std::make_shared<UploadPool>(1);
    TftpTransfer::Params p = transfer_to(device_addr, 1, 5000);
    p.name = QByteArray(600, 'n'); // refused at once, on the worker
    End abandoned, later;
    int progress = 0;
    const auto link = pool->run(p, nullptr, [&](int) { progress++; }, end_into(abandoned));
    QVERIFY(end_posted(link));
    pool->abandon(link);
    // Its news was posted first: once this end is delivered, so was its.
    pool->run(p, nullptr, nullptr, end_into(later));
    QTRY_COMPARE(later.calls, 1);
    QCOMPARE(later.status, QStringLiteral("Error: filename too long"));
    QCOMPARE(abandoned.calls, 0);
    QCOMPARE(progress, 0);
}

void TestUploadPool::no_descriptor_waits_for_an_end_data()
{
    QTest::addColumn<int>("error");
    QTest::newRow("process out of descriptors (EMFILE)") << EMFILE;
    QTest::newRow("system table full (ENFILE)") << ENFILE;
}

// Room for three at once, but only the first finds a descriptor: the other
// two wait for it to end (not tried again meanwhile, each try would fail the
// same), then take their turn and complete.
void TestUploadPool::no_descriptor_waits_for_an_end()
{
    QFETCH(int, error);
    FakeTftpServer holder(holder_addr);
    QVERIFY(holder.listen());
    holder.behaviour.silent_from = 0;
    ManyClientServer server;
    QVERIFY(server.listen());
    auto pool = std::make_shared<UploadPool>(1, 3);
    FailingSockets sockets(error);
    End first, second, third;
    int tries_at_first_end = -1;
    pool->run(transfer_to(holder_addr, 0, 300), nullptr, nullptr, [&](bool ok, const QString &status) {
        end_into(first)(ok, status);
        tries_at_first_end = FailingSockets::calls;
        FailingSockets::failing = false;
    });
    pool->run(transfer_to(device_addr, 1, 5000), nullptr, nullptr, end_into(second));
    pool->run(transfer_to(device_addr, 2, 5000), nullptr, nullptr, end_into(third));
    QTRY_VERIFY_WITH_TIMEOUT(second.calls == 1 && third.calls == 1, 20000);
    QCOMPARE(first.status, QStringLiteral("Error: timeout"));
    QCOMPARE(tries_at_first_end, 3);
    QVERIFY2(second.ok, qPrintable(second.status));
    QVERIFY2(third.ok, qPrintable(third.status));
    QCOMPARE(FailingSockets::calls.load(), 5);
    QCOMPARE(server.whole_files().size(), size_t(2));
}

// A transfer that found no descriptor while one other ran: abandoning that
// other one frees its socket, so the waiting one takes its turn and completes.
void TestUploadPool::abandoning_frees_a_place_for_the_waiting()
{
    FakeTftpServer holder(holder_addr);
    QVERIFY(holder.listen());
    holder.behaviour.silent_from = 0;
    ManyClientServer server;
    QVERIFY(server.listen());
    auto pool = std::make_shared<UploadPool>(1, 2);
    FailingSockets sockets(EMFILE);
    End first, second;
    const auto running = pool->run(transfer_to(holder_addr, 0, 20000), nullptr, nullptr, end_into(first));
    const auto without = pool->run(transfer_to(device_addr, 1, 20000), nullptr, nullptr, end_into(second));
    QVERIFY(end_posted(without)); // not yet delivered
    FailingSockets::failing = false;
    pool->abandon(running);
    QTRY_VERIFY_WITH_TIMEOUT(second.calls == 1, 20000);
    QVERIFY2(second.ok, qPrintable(second.status));
    QCOMPARE(first.calls, 0);
    QCOMPARE(FailingSockets::calls.load(), 3);
}

int main(int argc, char **argv)
{
    if (argc > 1 && strcmp(argv[1], "--pool-after-app") == 0)
        return pool_after_app(argc, argv);
    QCoreApplication app(argc, argv);
    TestUploadPool test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}
#include "test_upload_pool.moc"
