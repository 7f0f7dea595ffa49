// The receive thread over loopback UDP: order, senders, the socket swap the
// window does when it rebinds, the queue's bound and the stop. Also run under
// ThreadSanitizer (label "threads").
#include "model/clock.h"
#include "model/thread_wake.h"
#include "protocol/receiver.h"
#include "thread_names.h"

#include <sched.h>
#include <sys/resource.h>

#include <QRegularExpression>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QUdpSocket>
#include <QtTest>

#include <arpa/inet.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace
{

const QHostAddress LOCAL(QStringLiteral("127.0.0.1"));

// Pops everything that arrives until n are in, or the time is up.
std::vector<ReceivedDatagram> collect(Receiver &r, size_t n, int timeout_ms = 5000)
{
    std::vector<ReceivedDatagram> got;
    QElapsedTimer t;
    t.start();
    ReceivedDatagram d;
    while (got.size() < n && t.elapsed() < timeout_ms) {
        if (r.pop(&d))
            got.push_back(d);
        else
            QTest::qWait(5);
    }
    return got;
}

QByteArray payload(int i)
{
    return "datagram " + QByteArray::number(i) + ' ' + QByteArray(i % 200, 'x');
}

// A started receiver reading one socket, with room in the system for a burst.
struct ReadingReceiver {
    QUdpSocket in;
    Receiver r;
    bool bound = false;
    ReadingReceiver()
    {
        bound = in.bind(LOCAL, 0);
        in.setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, 1 << 20);
        r.set_socket(0, in.socketDescriptor());
        r.start();
    }
    // Sends the bytes to it from `from`, whole.
    bool send(QUdpSocket &from, const QByteArray &bytes)
    {
        return from.writeDatagram(bytes, LOCAL, in.localPort()) == bytes.size();
    }
};

} // namespace

class TestReceiver : public QObject
{
    Q_OBJECT
private slots:
    void reads_in_order_with_sender();
    void follows_a_socket_swap_under_load();
    void full_queue_counts_what_it_refuses();
    void stop_ends_reading_and_discards();
    void oldest_arrival_counts_what_was_taken();
    void spread_slot_reads_every_sender();
    void spread_needs_a_shared_unicast_socket_data();
    void spread_needs_a_shared_unicast_socket();
    void spread_never_splits_senders_with_another_program_data();
    void spread_never_splits_senders_with_another_program();
    void repeats_share_their_bytes();
    void taken_records_never_change();
    void repeats_never_hold_more_than_the_limit_data();
    void repeats_never_hold_more_than_the_limit();
    void refused_datagrams_cost_nothing();
    void equal_bytes_from_many_senders_share_one_copy();
    void large_datagrams_alike_in_their_samples_keep_their_bytes();
    void past_half_large_newcomers_make_room_for_answers();
    void stops_while_a_flood_keeps_it_awake();
    void standing_repeats_are_counted_in_order();
    void standing_needs_the_newest_record_and_its_owner();
    void standing_count_tells_what_was_read_first();
    void no_nap_while_a_socket_holds_datagrams();
    void short_of_memory_reads_with_small_tables();
    void without_memory_for_any_table_says_why();
};

void TestReceiver::reads_in_order_with_sender()
{
    QUdpSocket a, b;
    QVERIFY(a.bind(LOCAL, 0));
    QVERIFY(b.bind(LOCAL, 0));
    // Room in the kernel for the whole burst, even if the thread is slow to start.
    a.setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, 1 << 20);
    Receiver r;
    QSignalSpy ready(&r, &Receiver::ready);
    r.set_socket(0, a.socketDescriptor());
    r.set_socket(2, b.socketDescriptor());
    r.start();
    QVERIFY(r.running());

    QUdpSocket sender;
    QVERIFY(sender.bind(LOCAL, 0));
    const qint64 before = steady_ms();
    constexpr int N = 200;
    for (int i = 0; i < N; i++)
        QCOMPARE(sender.writeDatagram(payload(i), LOCAL, a.localPort()), qint64(payload(i).size()));
    QVERIFY(sender.writeDatagram(QByteArray(), LOCAL, b.localPort()) == 0);
    QTRY_VERIFY(ready.count() >= 1);

    const std::vector<ReceivedDatagram> got = collect(r, N + 1);
    QCOMPARE(int(got.size()), N + 1);
    int from_a = 0;
    qint64 last_arrival = before;
    for (const ReceivedDatagram &d : got) {
        QCOMPARE(d.sender(), LOCAL);
        QCOMPARE(d.sender_port, sender.localPort());
        QVERIFY(d.arrival_ms >= last_arrival);
        last_arrival = d.arrival_ms;
        if (d.socket == 0) {
            QCOMPARE(d.bytes, payload(from_a)); // one socket's datagrams in arrival order
            from_a++;
        } else {
            QCOMPARE(d.socket, 2);
            QVERIFY(d.bytes.isEmpty()); // an empty datagram is a datagram too
        }
    }
    QCOMPARE(from_a, N);
    QVERIFY(last_arrival <= steady_ms());
    QCOMPARE(r.take_dropped(), quint64(0));
    QCOMPARE(r.oldest_arrival(), qint64(-1));
}

// The window closes and rebinds its first socket while answers arrive: the
// thread lets go of the old descriptor first and reads the new one.
void TestReceiver::follows_a_socket_swap_under_load()
{
    Receiver r;
    auto socket = std::make_unique<QUdpSocket>();
    QVERIFY(socket->bind(LOCAL, 0));
    r.set_socket(0, socket->socketDescriptor());
    r.start();

    std::atomic<quint16> port{socket->localPort()};
    std::atomic<bool> done{false};
    std::thread flood([&] {
        // A plain socket: no Qt object on this thread.
        const int out = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        while (!done.load()) {
            to.sin_port = htons(port.load());
            ::sendto(out, "load", 4, 0, reinterpret_cast<const sockaddr *>(&to), sizeof to);
        }
        ::close(out);
    });

    size_t seen = 0;
    ReceivedDatagram d;
    for (int i = 0; i < 40; i++) {
        r.set_socket(0, -1);
        socket->close();
        socket = std::make_unique<QUdpSocket>();
        QVERIFY(socket->bind(LOCAL, 0));
        port.store(socket->localPort());
        r.set_socket(0, socket->socketDescriptor());
        QTest::qWait(2);
        while (r.pop(&d))
            seen++;
    }
    // The last socket is read.
    QUdpSocket probe;
    QVERIFY(probe.bind(LOCAL, 0));
    done.store(true);
    flood.join();
    // A full system buffer would refuse the last one.
    QTRY_VERIFY(!socket->hasPendingDatagrams());
    while (r.pop(&d)) {
    }
    QVERIFY(probe.writeDatagram("last", LOCAL, socket->localPort()) == 4);
    bool last = false;
    QElapsedTimer t;
    t.start();
    while (!last && t.elapsed() < 3000) {
        if (r.pop(&d))
            last = d.bytes == "last";
        else
            QTest::qWait(5);
    }
    QVERIFY(last);
    QVERIFY(seen > 0);
    r.stop();
}

void TestReceiver::full_queue_counts_what_it_refuses()
{
    QUdpSocket in;
    QVERIFY(in.bind(LOCAL, 0));
    // Room for about ten 100-byte datagrams with their bookkeeping.
    Receiver r(10 * 200);
    r.set_socket(1, in.socketDescriptor());
    r.start();
    QUdpSocket sender;
    QVERIFY(sender.bind(LOCAL, 0));
    constexpr int N = 50;
    for (int i = 0; i < N; i++)
        QVERIFY(sender.writeDatagram(QByteArray(100, char('a' + i % 26)), LOCAL, in.localPort()) == 100);

    QElapsedTimer t;
    t.start();
    quint64 dropped = 0;
    while (dropped < quint64(N - 10) && t.elapsed() < 3000) {
        dropped += r.take_dropped();
        QTest::qWait(5);
    }
    QVERIFY(r.queued_bytes() <= 10 * 200);
    const std::vector<ReceivedDatagram> got = collect(r, N, 300);
    dropped += r.take_dropped();
    QCOMPARE(got.size() + dropped, size_t(N));
    QVERIFY(got.size() >= 9 && got.size() <= 10);
    // Read again once there is room.
    QVERIFY(sender.writeDatagram("after", LOCAL, in.localPort()) == 5);
    const std::vector<ReceivedDatagram> more = collect(r, 1);
    QCOMPARE(int(more.size()), 1);
    QCOMPARE(more[0].bytes, QByteArray("after"));
}

void TestReceiver::stop_ends_reading_and_discards()
{
    QUdpSocket in;
    QVERIFY(in.bind(LOCAL, 0));
    Receiver r;
    r.set_socket(0, in.socketDescriptor());
    r.start();
    QVERIFY(thread_names().contains(QStringLiteral("tarnix-receive")));
    // It runs with what this system lets a thread be given.
    ThreadPriority allowed = ThreadPriority::kept;
    std::thread([&] { allowed = raise_thread_priority(); }).join();
    const QDir tasks(QStringLiteral("/proc/self/task"));
    int policy = -1;
    int nice = 0;
    const auto receive_thread_raised = [&] {
        for (const QString &tid : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
            QFile comm(tasks.filePath(tid + QStringLiteral("/comm")));
            if (comm.open(QIODevice::ReadOnly) && comm.readAll().trimmed() == "tarnix-receive") {
                policy = sched_getscheduler(pid_t(tid.toInt()));
                nice = getpriority(PRIO_PROCESS, id_t(tid.toInt()));
            }
        }
        return allowed != ThreadPriority::realtime || policy == SCHED_FIFO;
    };
    QTRY_VERIFY(receive_thread_raised());
    if (allowed == ThreadPriority::niced)
        QVERIFY(nice < getpriority(PRIO_PROCESS, 0));
    QUdpSocket sender;
    QVERIFY(sender.bind(LOCAL, 0));
    for (int i = 0; i < 20; i++)
        sender.writeDatagram("queued", LOCAL, in.localPort());
    QTRY_VERIFY(r.oldest_arrival() >= 0);
    r.stop();
    QVERIFY(!r.running());
    ReceivedDatagram d;
    QVERIFY(!r.pop(&d));
    QCOMPARE(r.queued_bytes(), size_t(0));
    // Nothing is read after the stop; the socket keeps what comes.
    sender.writeDatagram("late", LOCAL, in.localPort());
    QTRY_VERIFY(in.hasPendingDatagrams());
    QVERIFY(!r.pop(&d));
    // A stopped receiver takes socket changes without waiting for a thread.
    r.set_socket(0, -1);
    r.stop();
}

// The window takes the whole queue at its first pop and hands it out one by
// one: what it has taken and not handed out yet is still queued.
void TestReceiver::oldest_arrival_counts_what_was_taken()
{
    QUdpSocket in;
    QVERIFY(in.bind(LOCAL, 0));
    Receiver r;
    r.set_socket(0, in.socketDescriptor());
    r.start();
    QUdpSocket sender;
    QVERIFY(sender.bind(LOCAL, 0));
    constexpr int N = 3, SIZE = 4000;
    for (int i = 0; i < N; i++)
        QVERIFY(sender.writeDatagram(QByteArray(SIZE, char('a' + i)), LOCAL, in.localPort()) == SIZE);
    // Each costs the queue at least its bytes: all are queued.
    QTRY_VERIFY(r.queued_bytes() >= size_t(N * SIZE));
    ReceivedDatagram d;
    for (int i = 0; i < N; i++) {
        const qint64 oldest = r.oldest_arrival();
        QVERIFY(r.pop(&d));
        QCOMPARE(d.bytes, QByteArray(SIZE, char('a' + i)));
        QCOMPARE(oldest, d.arrival_ms);
    }
    QCOMPARE(r.oldest_arrival(), qint64(-1));
    r.stop();
}

// Sockets on loopback to send from, each a sender of its own (fewer when binding fails).
std::vector<std::unique_ptr<QUdpSocket>> bound_senders(int n)
{
    std::vector<std::unique_ptr<QUdpSocket>> out;
    for (int i = 0; i < n; i++) {
        auto s = std::make_unique<QUdpSocket>();
        if (s->bind(LOCAL, 0))
            out.push_back(std::move(s));
    }
    return out;
}

// A port that was free a moment ago.
quint16 free_port()
{
    QUdpSocket probe;
    return probe.bind(LOCAL, 0) ? probe.localPort() : 0;
}

int small_buffer(QUdpSocket &s)
{
    const int asked = 32 * 1024;
    ::setsockopt(int(s.socketDescriptor()), SOL_SOCKET, SO_RCVBUF, &asked, sizeof asked);
    int granted = 0;
    socklen_t len = sizeof granted;
    ::getsockopt(int(s.socketDescriptor()), SOL_SOCKET, SO_RCVBUF, &granted, &len);
    return granted;
}

// Many senders answer one shared socket whose buffer is small: the slot gets
// more sockets, every datagram is read and reported as the slot's, each
// sender's in its order; letting go of the slot closes them all.
void TestReceiver::spread_slot_reads_every_sender()
{
    const quint16 port = free_port();
    QVERIFY(port != 0);
    auto socket = std::make_unique<QUdpSocket>();
    QVERIFY(socket->bind(LOCAL, port, QUdpSocket::ReuseAddressHint));
    QCOMPARE(socket->localPort(), port);
    QVERIFY(small_buffer(*socket) < 1024 * 1024);
    Receiver r;
    r.set_spread_socket(0, socket->socketDescriptor());
    QVERIFY(r.sockets_in_slot(0) > 1);
    r.start();

    constexpr int SENDERS = 64, EACH = 20;
    const std::vector<std::unique_ptr<QUdpSocket>> senders = bound_senders(SENDERS);
    QCOMPARE(int(senders.size()), SENDERS);
    QHash<quint16, int> next;
    for (int k = 0; k < EACH; k++) {
        // A round fits the buffers however slow the thread is; it is read
        // whole before the next one is sent.
        for (auto &s : senders)
            QVERIFY(s->writeDatagram(payload(k), LOCAL, port) > 0);
        const std::vector<ReceivedDatagram> got = collect(r, SENDERS);
        QCOMPARE(int(got.size()), SENDERS);
        for (const ReceivedDatagram &d : got) {
            QCOMPARE(d.socket, 0);
            QCOMPARE(d.sender(), LOCAL);
            int &n = next[d.sender_port];
            QCOMPARE(d.bytes, payload(n));
            n++;
        }
    }
    QCOMPARE(next.size(), SENDERS);
    QCOMPARE(r.take_dropped(), quint64(0));

    // Sending still works from the socket the slot was given.
    QVERIFY(socket->writeDatagram("out", LOCAL, senders[0]->localPort()) == 3);
    QTRY_VERIFY(senders[0]->hasPendingDatagrams());

    r.set_socket(0, -1);
    QCOMPARE(r.sockets_in_slot(0), 0);
    socket.reset();
    // Nothing holds the port any more: a socket that shares nothing gets it.
    QUdpSocket alone;
    QVERIFY(alone.bind(LOCAL, port, QUdpSocket::DontShareAddress));
    r.stop();
}

void TestReceiver::spread_needs_a_shared_unicast_socket_data()
{
    QTest::addColumn<bool>("shared");
    QTest::addColumn<bool>("wildcard");
    QTest::addColumn<bool>("small");
    QTest::addColumn<bool>("spreads");
    QTest::newRow("shared, unicast, small buffer") << true << false << true << true;
    QTest::newRow("not shared") << false << false << true << false;
    QTest::newRow("shared on the wildcard address") << true << true << true << false;
    QTest::newRow("large buffer") << true << false << false << false;
}

void TestReceiver::spread_needs_a_shared_unicast_socket()
{
    QFETCH(bool, shared);
    QFETCH(bool, wildcard);
    QFETCH(bool, small);
    QFETCH(bool, spreads);
    const QHostAddress at = wildcard ? QHostAddress(QHostAddress::AnyIPv4) : LOCAL;
    const quint16 port = free_port();
    QUdpSocket socket;
    QVERIFY(socket.bind(at, port, shared ? QUdpSocket::ReuseAddressHint : QUdpSocket::DontShareAddress));
    if (small) {
        small_buffer(socket);
    } else {
        // What the system grants at most may be less than the spread wants;
        // then this row cannot be tried here.
        const int asked = 16 * 1024 * 1024;
        ::setsockopt(int(socket.socketDescriptor()), SOL_SOCKET, SO_RCVBUF, &asked, sizeof asked);
        int granted = 0;
        socklen_t len = sizeof granted;
        ::getsockopt(int(socket.socketDescriptor()), SOL_SOCKET, SO_RCVBUF, &granted, &len);
        if (granted < 16 * 1024 * 1024)
            QSKIP("net.core.rmem_max is below what a large buffer needs");
    }
    Receiver r;
    r.set_spread_socket(1, socket.socketDescriptor());
    QCOMPARE(r.sockets_in_slot(1) > 1, spreads);
    r.set_socket(1, -1);
}

// Pops from both until n datagrams are in, or the time is up.
void collect_both(Receiver &a, Receiver &b, size_t n, QSet<quint16> *heard_a, QSet<quint16> *heard_b)
{
    QElapsedTimer t;
    t.start();
    size_t got = 0;
    ReceivedDatagram d;
    while (got < n && t.elapsed() < 5000) {
        bool any = false;
        for (Receiver *r : {&a, &b}) {
            while (r->pop(&d)) {
                (r == &a ? heard_a : heard_b)->insert(d.sender_port);
                got++;
                any = true;
            }
        }
        if (!any)
            QTest::qWait(5);
    }
}

void TestReceiver::spread_never_splits_senders_with_another_program_data()
{
    QTest::addColumn<bool>("joins_group");
    // Another copy of this program binds the port as this one does.
    QTest::newRow("another program binds the port too") << false;
    // One that spreads without looking joins the group of this one's sockets.
    QTest::newRow("another program joins the spread") << true;
}

// Two programs on one address and port: the system gives each device's
// answers to one of them. A spread slot must never let it share the devices
// out between the two, each missing some; one hearing them all is plain to see.
void TestReceiver::spread_never_splits_senders_with_another_program()
{
    QFETCH(bool, joins_group);
    const quint16 port = free_port();
    QVERIFY(port != 0);
    QUdpSocket mine;
    QVERIFY(mine.bind(LOCAL, port, QUdpSocket::ReuseAddressHint));
    Receiver a;
    a.set_spread_socket(0, mine.socketDescriptor());
    QVERIFY(a.sockets_in_slot(0) > 1);
    a.start();

    const QRegularExpression said(QStringLiteral("another program shares 127.0.0.1:%1").arg(port));
    Receiver b;
    QUdpSocket theirs;
    int joined = -1;
    if (joins_group) {
        joined = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        const int on = 1;
        ::setsockopt(joined, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        ::setsockopt(joined, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_port = htons(port);
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        QCOMPARE(::bind(joined, reinterpret_cast<const sockaddr *>(&at), sizeof at), 0);
        b.set_socket(0, joined);
    } else {
        QVERIFY(theirs.bind(LOCAL, port, QUdpSocket::ReuseAddressHint));
        QTest::ignoreMessage(QtDebugMsg, said);
        b.set_spread_socket(0, theirs.socketDescriptor());
        QCOMPARE(b.sockets_in_slot(0), 1);
    }
    b.start();
    // The first program notices as it runs, and says so.
    QTest::ignoreMessage(QtDebugMsg, said);
    QTRY_COMPARE_WITH_TIMEOUT(a.sockets_in_slot(0), 1, 10000);

    constexpr int SENDERS = 64;
    const std::vector<std::unique_ptr<QUdpSocket>> senders = bound_senders(SENDERS);
    QCOMPARE(int(senders.size()), SENDERS);
    QSet<quint16> heard_a, heard_b;
    for (int round = 0; round < 3; round++) {
        for (auto &s : senders)
            QVERIFY(s->writeDatagram(payload(round), LOCAL, port) > 0);
        collect_both(a, b, SENDERS, &heard_a, &heard_b);
    }
    QVERIFY2(heard_a.isEmpty() || heard_b.isEmpty(),
             qPrintable(QStringLiteral("%1 and %2 senders").arg(heard_a.size()).arg(heard_b.size())));
    QCOMPARE(heard_a.size() + heard_b.size(), SENDERS);

    if (joins_group) {
        // The other program is gone: the slot spreads again.
        b.set_socket(0, -1);
        ::close(joined);
        QTRY_VERIFY_WITH_TIMEOUT(a.sockets_in_slot(0) > 1, 10000);
    }
    b.stop();
    a.stop();
}

// A sender repeating itself costs the queue one copy of its bytes and a
// record a datagram: every copy is handed over, in order, as it came.
void TestReceiver::repeats_share_their_bytes()
{
    QUdpSocket in;
    QVERIFY(in.bind(LOCAL, 0));
    in.setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, 1 << 20);
    const QByteArray answer(1000, 'a');
    QByteArray other = answer;
    other[999] = 'b';
    // Room for the 45 records and 3 copies: 40 repeats must fit all the same.
    Receiver r(45 * 96 + 3 * 1000);
    r.set_socket(0, in.socketDescriptor());
    r.start();
    QUdpSocket a, b;
    QVERIFY(a.bind(LOCAL, 0));
    QVERIFY(b.bind(LOCAL, 0));
    std::vector<std::pair<QByteArray, quint16>> want;
    auto send = [&](QUdpSocket &from, const QByteArray &bytes) {
        want.emplace_back(bytes, from.localPort());
        return from.writeDatagram(bytes, LOCAL, in.localPort()) == bytes.size();
    };
    const qint64 before = steady_ms();
    for (int i = 0; i < 40; i++)
        QVERIFY(send(a, answer));
    QVERIFY(send(a, other));
    QVERIFY(send(b, answer));
    QVERIFY(send(a, answer));
    QVERIFY(send(a, answer));
    QVERIFY(send(a, other));
    QTRY_COMPARE(r.queued_bytes(), size_t(45 * 96 + 2000));
    const qint64 oldest = r.oldest_arrival();
    const std::vector<ReceivedDatagram> got = collect(r, want.size());
    QCOMPARE(r.take_dropped(), quint64(0));
    QCOMPARE(got.size(), want.size());
    for (size_t i = 0; i < want.size(); i++) {
        QCOMPARE(got[i].bytes, want[i].first);
        QCOMPARE(got[i].sender_port, want[i].second);
        QCOMPARE(got[i].bytes.constData(), (got[i].bytes == answer ? got[0] : got[40]).bytes.constData());
        if (i > 0) {
            QVERIFY(got[i].arrival_ms >= got[i - 1].arrival_ms);
            QVERIFY(got[i].seq > got[i - 1].seq);
        }
    }
    QVERIFY(got[0].arrival_ms >= before);
    QCOMPARE(oldest, got[0].arrival_ms);
    QCOMPARE(r.queued_bytes(), size_t(0));
}

// What the window has taken is its own: copies read afterwards are queued
// after it, and their shared bytes are counted right.
void TestReceiver::taken_records_never_change()
{
    ReadingReceiver f;
    QVERIFY(f.bound);
    QUdpSocket &in = f.in;
    Receiver &r = f.r;
    QUdpSocket a, b;
    QVERIFY(a.bind(LOCAL, 0));
    QVERIFY(b.bind(LOCAL, 0));
    const QByteArray first(3000, 'a'), second(3000, 'c');
    QVERIFY(a.writeDatagram(first, LOCAL, in.localPort()) == 3000);
    QVERIFY(b.writeDatagram(second, LOCAL, in.localPort()) == 3000);
    QTRY_VERIFY(r.queued_bytes() >= 6000);
    QTRY_VERIFY(in.bytesAvailable() == 0);
    // The first pop takes both records: b's waits with the window now.
    ReceivedDatagram d;
    QVERIFY(r.pop(&d));
    QCOMPARE(d.bytes, first);
    const size_t held = r.queued_bytes();
    const ReceivedDatagram *waiting = r.peek(0);
    QVERIFY(waiting);
    QCOMPARE(waiting->bytes, second);
    const quint64 waiting_seq = waiting->seq;
    for (int i = 0; i < 2; i++)
        QVERIFY(b.writeDatagram(second, LOCAL, in.localPort()) == 3000);
    const QByteArray marker(3000, 'm');
    QVERIFY(a.writeDatagram(marker, LOCAL, in.localPort()) == 3000);
    // Two records sharing the waiting one's bytes, and the marker's.
    QTRY_COMPARE(r.queued_bytes(), held + 3 * 96 + 3000);
    QCOMPARE(waiting->seq, waiting_seq);
    const std::vector<ReceivedDatagram> rest = collect(r, 4);
    QCOMPARE(rest.size(), size_t(4));
    for (int i = 0; i < 3; i++) {
        QCOMPARE(rest[size_t(i)].bytes, second);
        QCOMPARE(rest[size_t(i)].bytes.constData(), rest[0].bytes.constData());
    }
    QCOMPARE(rest[3].bytes, marker);
    QCOMPARE(r.oldest_arrival(), qint64(-1));
    QCOMPARE(r.queued_bytes(), size_t(0));
}

// Waits until the thread has queued or refused one more datagram.
bool wait_dealt_with(Receiver &r, size_t *bytes, quint64 *dropped)
{
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < 5000) {
        if (const quint64 n = r.take_dropped()) {
            *dropped += n;
            *bytes = r.queued_bytes();
            return true;
        }
        if (r.queued_bytes() != *bytes) {
            *bytes = r.queued_bytes();
            return true;
        }
        QTest::qWait(1);
    }
    return false;
}

void TestReceiver::repeats_never_hold_more_than_the_limit_data()
{
    QTest::addColumn<bool>("handed_out");
    QTest::newRow("first copies refused by a full queue") << false;
    QTest::newRow("first copies handed out") << true;
}

// A repeat whose first copy is not in the queue holds bytes nothing else in
// the queue counts: they count against the limit like any others.
void TestReceiver::repeats_never_hold_more_than_the_limit()
{
    QFETCH(bool, handed_out);
    QUdpSocket in;
    QVERIFY(in.bind(LOCAL, 0));
    in.setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, 1 << 20);
    constexpr size_t LIMIT = 40000;
    constexpr int SIZE = 8000, SENDERS = 10;
    Receiver r(LIMIT);
    r.set_socket(0, in.socketDescriptor());
    r.start();
    size_t bytes = 0;
    quint64 dropped = 0;
    if (!handed_out) {
        // Leaves room for records, not for another answer (each blocker
        // small enough to be queued past half the limit).
        QUdpSocket blocker;
        QVERIFY(blocker.bind(LOCAL, 0));
        for (char c : {'x', 'y', 'z'}) {
            QVERIFY(blocker.writeDatagram(QByteArray(12000, c), LOCAL, in.localPort()) > 0);
            QVERIFY(wait_dealt_with(r, &bytes, &dropped));
        }
        QCOMPARE(dropped, quint64(0));
        QVERIFY(bytes + SIZE > LIMIT);
    }
    const std::vector<std::unique_ptr<QUdpSocket>> senders = bound_senders(SENDERS);
    QCOMPARE(int(senders.size()), SENDERS);
    for (int i = 0; i < SENDERS; i++) {
        QVERIFY(senders[size_t(i)]->writeDatagram(QByteArray(SIZE, char('a' + i)), LOCAL, in.localPort()) == SIZE);
        QVERIFY(wait_dealt_with(r, &bytes, &dropped));
        if (handed_out) {
            ReceivedDatagram d;
            QVERIFY(r.pop(&d));
            bytes = r.queued_bytes();
        }
    }
    for (int i = 0; i < SENDERS; i++) {
        QVERIFY(senders[size_t(i)]->writeDatagram(QByteArray(SIZE, char('a' + i)), LOCAL, in.localPort()) == SIZE);
        QVERIFY(wait_dealt_with(r, &bytes, &dropped));
    }
    const size_t counted = r.queued_bytes();
    QVERIFY(counted <= LIMIT);
    // What the queue holds alive: each distinct byte array once.
    std::vector<ReceivedDatagram> held;
    QSet<const char *> seen;
    size_t alive = 0;
    ReceivedDatagram d;
    while (r.pop(&d)) {
        if (!seen.contains(d.bytes.constData())) {
            seen.insert(d.bytes.constData());
            alive += size_t(d.bytes.size());
        }
        held.push_back(d);
    }
    QVERIFY2(alive <= counted, qPrintable(QStringLiteral("%1 bytes alive, %2 counted").arg(alive).arg(counted)));
    QVERIFY(!held.empty());
    QCOMPARE(r.queued_bytes(), size_t(0));
}

// What the filter refuses is never queued, and a sender's refused datagrams
// leave its repeats sharing the bytes they shared.
void TestReceiver::refused_datagrams_cost_nothing()
{
    QUdpSocket in;
    QVERIFY(in.bind(LOCAL, 0));
    in.setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, 1 << 20);
    const QByteArray answer(1000, 'a'), junk(1000, 'x');
    QByteArray last = answer;
    last[999] = 'b';
    // Room for the 41 records and 3 copies: 40 repeats between 40 refused
    // datagrams must fit.
    Receiver r(41 * 96 + 3 * 1000);
    r.set_filter([](const char *data, size_t size) { return size > 0 && data[0] == 'a'; });
    r.set_socket(0, in.socketDescriptor());
    r.start();
    QUdpSocket a;
    QVERIFY(a.bind(LOCAL, 0));
    for (int i = 0; i < 40; i++) {
        QVERIFY(a.writeDatagram(answer, LOCAL, in.localPort()) == 1000);
        QVERIFY(a.writeDatagram(junk, LOCAL, in.localPort()) == 1000);
    }
    QVERIFY(a.writeDatagram(last, LOCAL, in.localPort()) == 1000);
    // The refused ones are never queued; the answers share one copy.
    const std::vector<ReceivedDatagram> got = collect(r, 41);
    QCOMPARE(int(got.size()), 41);
    for (int i = 0; i < 40; i++) {
        QCOMPARE(got[size_t(i)].bytes, answer);
        QCOMPARE(got[size_t(i)].bytes.constData(), got[0].bytes.constData());
    }
    QCOMPARE(got[40].bytes, last);
    QCOMPARE(r.take_dropped(), quint64(0));
    QCOMPARE(r.queued_bytes(), size_t(0));
}

// A thousand senders of one large datagram cost the queue one copy of it:
// every one is handed over, all sharing the bytes, and the count falls back
// to nothing once they are popped.
void TestReceiver::equal_bytes_from_many_senders_share_one_copy()
{
    QUdpSocket in;
    QVERIFY(in.bind(LOCAL, 0));
    in.setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, 1 << 20);
    constexpr int SENDERS = 40, SIZE = 6000;
    const QByteArray flood(SIZE, 'f');
    // Room for three copies and the records.
    Receiver r(3 * SIZE + SENDERS * 200);
    r.set_socket(0, in.socketDescriptor());
    r.start();
    const std::vector<std::unique_ptr<QUdpSocket>> senders = bound_senders(SENDERS);
    QCOMPARE(int(senders.size()), SENDERS);
    for (auto &s : senders)
        QVERIFY(s->writeDatagram(flood, LOCAL, in.localPort()) == SIZE);
    QTRY_VERIFY(in.bytesAvailable() == 0 && r.queued_bytes() >= size_t(SIZE));
    const size_t counted = r.queued_bytes();
    QVERIFY2(counted < size_t(2 * SIZE), qPrintable(QString::number(counted)));
    const std::vector<ReceivedDatagram> got = collect(r, SENDERS);
    QCOMPARE(int(got.size()), SENDERS);
    QSet<quint16> ports;
    for (const ReceivedDatagram &d : got) {
        QCOMPARE(d.bytes, flood);
        QCOMPARE(d.bytes.constData(), got[0].bytes.constData());
        QCOMPARE(d.content_hash, got[0].content_hash);
        QVERIFY(d.source_key != 0);
        ports.insert(d.sender_port);
    }
    QCOMPARE(ports.size(), SENDERS);
    QCOMPARE(r.take_dropped(), quint64(0));
    QCOMPARE(r.queued_bytes(), size_t(0));
    // Different bytes, a hash of their own.
    QVERIFY(senders[0]->writeDatagram(flood + 'x', LOCAL, in.localPort()) == SIZE + 1);
    const std::vector<ReceivedDatagram> other = collect(r, 1);
    QCOMPARE(int(other.size()), 1);
    QVERIFY(other[0].content_hash != got[0].content_hash);
    QVERIFY(other[0].bytes.constData() != got[0].bytes.constData());
}

// A large datagram is hashed from samples (its first 4 KB, 32 bytes in
// every 512 after them, its last 64): one differing from another only
// between the samples shares its hash, never its bytes.
void TestReceiver::large_datagrams_alike_in_their_samples_keep_their_bytes()
{
    ReadingReceiver f;
    QVERIFY(f.bound);
    QUdpSocket a;
    QVERIFY(a.bind(LOCAL, 0));
    const QByteArray first(6000, 'a');
    QByteArray second = first;
    second[4096 + 512 + 200] = 'b';
    for (const QByteArray &bytes : {first, second, first, second})
        QVERIFY(f.send(a, bytes));
    const std::vector<ReceivedDatagram> got = collect(f.r, 4);
    QCOMPARE(int(got.size()), 4);
    QCOMPARE(got[0].content_hash, got[1].content_hash);
    for (int i = 0; i < 4; i++)
        QCOMPARE(got[size_t(i)].bytes, i % 2 ? second : first);
}

// A count and a record of another source tell which was read first, and
// taking the count keeps the standing only when the count came after it.
void TestReceiver::standing_count_tells_what_was_read_first()
{
    ReadingReceiver f;
    QVERIFY(f.bound);
    Receiver &r = f.r;
    QUdpSocket dev, other;
    QVERIFY(dev.bind(LOCAL, 0));
    QVERIFY(other.bind(LOCAL, 0));
    const QByteArray answer = payload(60);
    QVERIFY(f.send(dev, answer));
    std::vector<ReceivedDatagram> got = collect(r, 1);
    QCOMPARE(got.size(), size_t(1));
    const ReceivedDatagram first = got[0];
    r.stand_repeats(first.source_key, first.seq, 3, first.bytes);
    for (bool count_first : {false, true}) {
        // Read in this order before anything is taken; a marker from
        // elsewhere is read last.
        if (count_first)
            QVERIFY(f.send(dev, answer));
        QVERIFY(f.send(other, payload(61)));
        if (!count_first)
            QVERIFY(f.send(dev, answer));
        QVERIFY(f.send(other, payload(62)));
        got = collect(r, 2);
        QCOMPARE(got.size(), size_t(2));
        const quint64 record = got[0].seq;
        QVERIFY(got[1].seq > record);
        // Counted after the record, it tells so though the offline check took it.
        if (!count_first)
            QCOMPARE(r.take_standing(first.source_key, 3, false).answers, quint32(1));
        const Receiver::StandingAnswers counted = r.take_standing_unless_after(first.source_key, 3, record);
        QCOMPARE(counted.answers, quint32(count_first ? 1 : 0));
        QCOMPARE(counted.newest_seq > record, !count_first);
        QVERIFY(counted.newest_seq < got[1].seq);
        // Kept when it came after the record (the next copy is counted),
        // else ended (the next copy is queued).
        QVERIFY(f.send(dev, answer));
        QVERIFY(f.send(other, payload(63)));
        got = collect(r, count_first ? 2 : 1);
        QCOMPARE(got.size(), size_t(count_first ? 2 : 1));
        QCOMPARE(got[0].sender_port, count_first ? dev.localPort() : other.localPort());
        QCOMPARE(r.take_standing(first.source_key, 3, false).answers, quint32(count_first ? 0 : 1));
    }
}

// Past half its limit the queue refuses large datagrams it holds no copy of,
// so that a flood of them leaves room for the answers; below half, or as a
// repeat of what it holds, a large one is queued. Each sender's datagrams
// keep their order.
void TestReceiver::past_half_large_newcomers_make_room_for_answers()
{
    QUdpSocket in;
    QVERIFY(in.bind(LOCAL, 0));
    in.setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, 4 << 20);
    constexpr size_t LIMIT = 400 * 1000;
    constexpr int LARGE = int(Receiver::LARGE_DATAGRAM) + 1000;
    Receiver r(LIMIT);
    r.set_socket(0, in.socketDescriptor());
    r.start();
    QUdpSocket device, hostile;
    QVERIFY(device.bind(LOCAL, 0));
    QVERIFY(hostile.bind(LOCAL, 0));
    size_t bytes = 0;
    quint64 dropped = 0;
    auto send = [&](QUdpSocket &from, const QByteArray &b) {
        return from.writeDatagram(b, LOCAL, in.localPort()) == b.size() && wait_dealt_with(r, &bytes, &dropped);
    };
    auto large = [](int i) { return QByteArray(LARGE, char('A' + i)); };
    // Below half: large ones are queued.
    int queued_large = 0;
    while (bytes + size_t(LARGE) <= LIMIT / 2) {
        QVERIFY(send(hostile, large(queued_large)));
        queued_large++;
    }
    QCOMPARE(dropped, quint64(0));
    // Answers carry it past half.
    int answers = 0;
    while (bytes <= LIMIT / 2) {
        QVERIFY(send(device, payload(answers)));
        answers++;
    }
    QCOMPARE(dropped, quint64(0));
    // A large newcomer is refused, a repeat of a queued one is not, and the
    // answers go on.
    QVERIFY(send(hostile, large(queued_large)));
    QCOMPARE(dropped, quint64(1));
    QVERIFY(send(hostile, large(0)));
    QCOMPARE(dropped, quint64(1));
    for (int k = 0; k < 20; k++) {
        QVERIFY(send(hostile, large(queued_large + 1 + k)));
        QVERIFY(send(device, payload(answers)));
        answers++;
    }
    QCOMPARE(dropped, quint64(21));

    int next_answer = 0, next_large = 0;
    ReceivedDatagram d;
    while (r.pop(&d)) {
        if (d.sender_port == device.localPort()) {
            QCOMPARE(d.bytes, payload(next_answer));
            next_answer++;
        } else {
            QCOMPARE(d.bytes, large(next_large < queued_large ? next_large : 0));
            next_large++;
        }
    }
    QCOMPARE(next_answer, answers);
    QCOMPARE(next_large, queued_large + 1);
    QCOMPARE(r.queued_bytes(), size_t(0));
}

// However busy the thread is, a stop ends it, and nothing is read after.
void TestReceiver::stops_while_a_flood_keeps_it_awake()
{
    auto in = std::make_unique<QUdpSocket>();
    QVERIFY(in->bind(LOCAL, 0));
    Receiver r;
    r.set_socket(0, in->socketDescriptor());
    r.start();
    const quint16 port = in->localPort();
    std::atomic<bool> done{false};
    std::thread flood([&] {
        const int out = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(port);
        for (unsigned i = 0; !done.load(); i++) {
            const QByteArray b = "flood " + QByteArray::number(i % 64);
            ::sendto(out, b.constData(), size_t(b.size()), 0, reinterpret_cast<const sockaddr *>(&to), sizeof to);
        }
        ::close(out);
    });
    QTRY_VERIFY(r.queued_bytes() > 0);
    r.stop();
    QVERIFY(!r.running());
    ReceivedDatagram d;
    QVERIFY(!r.pop(&d));
    QTRY_VERIFY(in->hasPendingDatagrams());
    QVERIFY(!r.pop(&d));
    done.store(true);
    flood.join();
}

// Repeats the owner let stand are counted, not queued; anything else from
// there ends the standing and is queued with what follows, in order.
void TestReceiver::standing_repeats_are_counted_in_order()
{
    ReadingReceiver f;
    QVERIFY(f.bound);
    Receiver &r = f.r;
    QUdpSocket dev, other;
    QVERIFY(dev.bind(LOCAL, 0));
    QVERIFY(other.bind(LOCAL, 0));
    const QByteArray answer = payload(40), changed = payload(41);
    auto send = [&](QUdpSocket &from, const QByteArray &bytes) { QVERIFY(f.send(from, bytes)); };
    send(dev, answer);
    std::vector<ReceivedDatagram> got = collect(r, 1);
    QCOMPARE(got.size(), size_t(1));
    const ReceivedDatagram first = got[0];
    QVERIFY(first.source_key && first.seq);
    r.stand_repeats(first.source_key, first.seq, 7, first.bytes);

    const qint64 before = steady_ms();
    for (int i = 0; i < 3; i++)
        send(dev, answer);
    // Another source's same bytes are its own: queued.
    send(other, answer);
    got = collect(r, 1);
    QCOMPARE(got.size(), size_t(1));
    QCOMPARE(got[0].sender_port, other.localPort());
    ReceivedDatagram d;
    QVERIFY(!r.pop(&d));
    Receiver::StandingAnswers counted = r.take_standing(first.source_key, 7, false);
    QCOMPARE(counted.answers, quint32(3));
    QVERIFY(counted.newest_ms >= before);
    QCOMPARE(r.take_standing(first.source_key, 7, false).answers, quint32(0));

    // New bytes end it: they and the old ones after them are queued, in order.
    send(dev, changed);
    send(dev, answer);
    got = collect(r, 2);
    QCOMPARE(got.size(), size_t(2));
    QCOMPARE(got[0].bytes, changed);
    QCOMPARE(got[1].bytes, answer);
    QCOMPARE(r.take_standing(first.source_key, 7, false).answers, quint32(0));

    // Standing again, then forgotten by the owner: queued again, and what
    // was counted before the forgetting is still there to take.
    r.stand_repeats(got[1].source_key, got[1].seq, 7, got[1].bytes);
    // Each counted once the other source's marker behind it is read.
    send(dev, answer);
    send(other, changed);
    QCOMPARE(collect(r, 1).size(), size_t(1));
    QCOMPARE(r.take_standing(first.source_key, 7, false).answers, quint32(1));
    send(dev, answer);
    send(other, changed);
    QCOMPARE(collect(r, 1).size(), size_t(1));
    r.forget_standing();
    send(dev, answer);
    got = collect(r, 1);
    QCOMPARE(got.size(), size_t(1));
    QCOMPARE(got[0].sender_port, dev.localPort());
    QCOMPARE(r.take_standing(first.source_key, 7, true).answers, quint32(1));
}

// The owner's leave holds only while its record is the source's newest, and
// only for that owner.
void TestReceiver::standing_needs_the_newest_record_and_its_owner()
{
    ReadingReceiver f;
    QVERIFY(f.bound);
    Receiver &r = f.r;
    QUdpSocket dev;
    QVERIFY(dev.bind(LOCAL, 0));
    const QByteArray answer = payload(50);
    auto send = [&](const QByteArray &bytes) { QVERIFY(f.send(dev, bytes)); };
    send(answer);
    std::vector<ReceivedDatagram> got = collect(r, 1);
    QCOMPARE(got.size(), size_t(1));
    const ReceivedDatagram first = got[0];
    // Queued again before the owner let the first stand: too late.
    send(payload(51));
    QTRY_VERIFY(r.queued_bytes() > 0);
    r.stand_repeats(first.source_key, first.seq, 1, first.bytes);
    send(answer);
    got = collect(r, 2);
    QCOMPARE(got.size(), size_t(2));
    QCOMPARE(got[1].bytes, answer);
    QCOMPARE(r.take_standing(first.source_key, 1, false).answers, quint32(0));

    // Standing for owner 1; owner 2 gets nothing of it, and taking it over
    // starts the count anew.
    r.stand_repeats(got[1].source_key, got[1].seq, 1, got[1].bytes);
    // Each counted once another source's marker behind it is read.
    QUdpSocket other;
    QVERIFY(other.bind(LOCAL, 0));
    auto counted = [&] {
        send(answer);
        QVERIFY(f.send(other, answer));
        QCOMPARE(collect(r, 1).size(), size_t(1));
    };
    counted();
    QCOMPARE(r.take_standing(first.source_key, 1, false).answers, quint32(1));
    counted();
    QCOMPARE(r.take_standing(first.source_key, 2, false).answers, quint32(0));
    // Owner 1 has not taken its answer yet: owner 2 must wait for that.
    // Taken for both at once (and for no source at all) as for each alone.
    r.stand_repeats(got[1].source_key, got[1].seq, 2, got[1].bytes);
    counted();
    std::vector<Receiver::StandingTake> takes{{first.source_key, 2, {}}, {first.source_key, 1, {}}, {0, 1, {}}};
    r.take_standing(takes);
    QCOMPARE(takes[0].got.answers, quint32(0));
    QCOMPARE(takes[1].got.answers, quint32(2));
    QVERIFY(takes[1].got.newest_ms >= 0);
    QCOMPARE(takes[2].got.answers, quint32(0));
    QCOMPARE(r.take_standing(first.source_key, 1, false).answers, quint32(0));
    r.stand_repeats(got[1].source_key, got[1].seq, 2, got[1].bytes);
    counted();
    QCOMPARE(r.take_standing(first.source_key, 2, true).answers, quint32(1));
    QCOMPARE(r.take_standing(first.source_key, 1, false).answers, quint32(0));
    // Forgotten: queued again.
    send(answer);
    QCOMPARE(collect(r, 1).size(), size_t(1));
}

namespace
{

// What the system counts for a socket: SK_MEMINFO_* entries.
std::array<quint32, SK_MEMINFO_VARS> meminfo(int fd)
{
    std::array<quint32, SK_MEMINFO_VARS> m{};
    socklen_t len = sizeof m;
    ::getsockopt(fd, SOL_SOCKET, SO_MEMINFO, m.data(), &len);
    return m;
}

} // namespace

// A flood of several read passes waits in the socket when the thread
// starts; only once it has read all of it may it nap. A test holds that
// first nap as long as a loaded machine might, while a second flood as large
// comes: it fits, as the first was read whole, and the system drops nothing.
void TestReceiver::no_nap_while_a_socket_holds_datagrams()
{
    const int in = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int out = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    QVERIFY(in >= 0 && out >= 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t at_len = sizeof at;
    QVERIFY(::bind(in, reinterpret_cast<const sockaddr *>(&at), sizeof at) == 0);
    QVERIFY(::getsockname(in, reinterpret_cast<sockaddr *>(&at), &at_len) == 0);
    int sent = 0;
    auto send_one = [&] {
        const QByteArray b = "answer " + QByteArray::number(sent++);
        return ::sendto(out, b.constData(), size_t(b.size()), 0, reinterpret_cast<const sockaddr *>(&at), sizeof at) ==
               b.size();
    };
    // What one datagram costs the buffer, then a buffer for about 2000 of them:
    // far more than a read pass takes (256), and less than two floods of 70 %.
    QVERIFY(send_one());
    const quint32 cost = meminfo(in)[SK_MEMINFO_RMEM_ALLOC];
    char scratch[64];
    QVERIFY(::recv(in, scratch, sizeof scratch, 0) > 0);
    QVERIFY(cost > 0);
    const int asked = int(cost * 1000);
    QVERIFY(::setsockopt(in, SOL_SOCKET, SO_RCVBUF, &asked, sizeof asked) == 0);
    const int room = int(meminfo(in)[SK_MEMINFO_RCVBUF] / cost);
    QVERIFY2(room > 1500, qPrintable(QStringLiteral("room for %1 datagrams").arg(room)));
    const int flood = room * 7 / 10;

    std::mutex mutex;
    std::condition_variable cv;
    bool held = false, released = false;
    Receiver r;
    r.set_socket(0, in);
    r.set_nap_hook([&] {
        std::unique_lock<std::mutex> lock(mutex);
        if (held)
            return;
        held = true;
        cv.notify_all();
        cv.wait_for(lock, std::chrono::seconds(20), [&] { return released; });
    });
    auto release = [&] {
        {
            std::lock_guard<std::mutex> lock(mutex);
            released = true;
        }
        cv.notify_all();
    };
    const auto released_at_the_end = qScopeGuard(release); // also when a check fails
    for (int i = 0; i < flood; i++)
        QVERIFY(send_one());
    QCOMPARE(meminfo(in)[SK_MEMINFO_DROPS], quint32(0));
    r.start();
    {
        std::unique_lock<std::mutex> lock(mutex);
        QVERIFY(cv.wait_for(lock, std::chrono::seconds(20), [&] { return held; }));
    }
    for (int i = 0; i < flood; i++)
        QVERIFY(send_one());
    const quint32 dropped = meminfo(in)[SK_MEMINFO_DROPS];
    release();
    QCOMPARE(dropped, quint32(0));
    QCOMPARE(int(collect(r, size_t(2 * flood), 20000).size()), 2 * flood);
    r.stop();
    ::close(in);
    ::close(out);
}

// Too little memory for the large tables: the receiver starts with small
// ones and reads every datagram; a table that cannot grow on the thread
// (more sources than it first holds) stays as it is, never ends the program.
void TestReceiver::short_of_memory_reads_with_small_tables()
{
    constexpr size_t ROOM = size_t(1) << 20;
    std::atomic<int> refused{0};
    std::atomic<int> refused_on_thread{0};
    const std::thread::id owner = std::this_thread::get_id();
    QUdpSocket in;
    QVERIFY(in.bind(LOCAL, 0));
    in.setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, 1 << 20);
    Receiver r;
    r.set_socket(0, in.socketDescriptor());
    r.set_allocation_hook([&](size_t bytes) {
        if (bytes <= ROOM)
            return;
        refused++;
        if (std::this_thread::get_id() != owner)
            refused_on_thread++;
        throw std::bad_alloc();
    });
    QTest::ignoreMessage(QtWarningMsg, "too little memory for the receive tables; smaller ones are used (slower)");
    r.start();
    QVERIFY(r.running());
    QCOMPARE(refused.load(), 1);

    // More sources than the first table of standing repeats holds, in rounds
    // the socket's buffer takes whole; each sender once, then one repeat.
    constexpr int SOURCES = 5000, ROUND = 250;
    QSet<quint16> heard;
    for (int first = 0; first < SOURCES; first += ROUND) {
        std::vector<std::unique_ptr<QUdpSocket>> senders = bound_senders(ROUND);
        QCOMPARE(int(senders.size()), ROUND);
        for (int i = 0; i < ROUND; i++)
            QVERIFY(senders[size_t(i)]->writeDatagram(payload(first + i), LOCAL, in.localPort()) > 0);
        QVERIFY(senders[0]->writeDatagram(payload(first), LOCAL, in.localPort()) > 0);
        const std::vector<ReceivedDatagram> got = collect(r, ROUND + 1);
        QCOMPARE(int(got.size()), ROUND + 1);
        for (int i = 0; i < ROUND; i++) {
            QCOMPARE(got[size_t(i)].bytes, payload(first + i));
            QCOMPARE(got[size_t(i)].sender_port, senders[size_t(i)]->localPort());
            heard.insert(got[size_t(i)].sender_port);
        }
        QCOMPARE(got.back().bytes, got.front().bytes);
        QCOMPARE(got.back().bytes.constData(), got.front().bytes.constData()); // repeats still share
    }
    QVERIFY(heard.size() > 2048);
    QVERIFY(refused_on_thread.load() >= 1);
    QVERIFY(r.running());
    QCOMPARE(r.take_dropped(), quint64(0));
    r.stop();
}

// Without memory even for the small tables the receiver says why and does
// not start; it can still be stopped and destroyed.
void TestReceiver::without_memory_for_any_table_says_why()
{
    QUdpSocket in;
    QVERIFY(in.bind(LOCAL, 0));
    Receiver r;
    r.set_socket(0, in.socketDescriptor());
    r.set_allocation_hook([](size_t) { throw std::bad_alloc(); });
    QTest::ignoreMessage(QtWarningMsg, "too little memory for the receive tables; smaller ones are used (slower)");
    QTest::ignoreMessage(QtCriticalMsg, "too little memory to receive answers: no device will be found");
    r.start();
    QVERIFY(!r.running());
    ReceivedDatagram d;
    QVERIFY(!r.pop(&d));
    r.stop();
    r.set_socket(0, -1);
}

QTEST_GUILESS_MAIN(TestReceiver)
#include "test_receiver.moc"
