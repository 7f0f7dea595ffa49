#pragma once

#include <QByteArray>
#include <QHash>
#include <QHostAddress>
#include <QObject>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include <sys/socket.h>

class QSocketNotifier;

// One datagram as the receive thread read it.
struct ReceivedDatagram {
    QByteArray bytes;
    QHostAddress sender;
    quint16 sender_port = 0;
    int socket = 0;        // slot of the socket it came from
    qint64 arrival_ms = 0; // steady_ms() when it was read
};

// Where a datagram came from: sender address and port, and the socket.
struct DatagramSource {
    QHostAddress address;
    quint16 port = 0;
    int socket = 0;
    bool operator==(const DatagramSource &o) const
    {
        return port == o.port && socket == o.socket && address == o.address;
    }
};
struct DatagramSourceHash {
    size_t operator()(const DatagramSource &s) const
    {
        return size_t(qHash(s.address, uint(s.port) * 3u + uint(s.socket)));
    }
};

// Reads up to three UDP sockets on a thread of its own that does nothing but
// drain them into a bounded queue, so that answers are read while the window
// is busy. The window takes them from the queue on its own thread (pop) when
// ready() tells it there are some. The sockets stay the caller's: it hands
// over their descriptors and takes one back (set_socket) before closing it.
class Receiver final : public QObject
{
    Q_OBJECT
public:
    static constexpr int SLOTS = 3;
    static constexpr size_t DEFAULT_LIMIT = size_t(64) * 1024 * 1024;

    explicit Receiver(size_t limit_bytes = DEFAULT_LIMIT, QObject *parent = nullptr);
    ~Receiver() override;
    Q_DISABLE_COPY(Receiver)

    // Reads the socket with this descriptor in the slot (-1: none). Returns
    // when the thread no longer touches the previous one, which may then be
    // closed. Works before start() and after stop() too.
    void set_socket(int slot, qintptr descriptor);
    void start();
    // Ends the thread and discards what is queued; nothing is read after.
    void stop();
    bool running() const;
    // Answers to a broadcast are about to arrive at once: the thread waits
    // for them awake (up to BURST_WAIT_MS) rather than asleep.
    void expect_burst();

    // The oldest queued datagram; false when the queue is empty (ready() is
    // then emitted again for the next one).
    bool pop(ReceivedDatagram *out);
    // Arrival time of the oldest queued datagram, or -1 when none is queued.
    qint64 oldest_arrival() const;
    // Datagrams refused because the queue was full, since the last call.
    quint64 take_dropped();
    size_t queued_bytes() const;

signals:
    // Datagrams are waiting (on the thread of this object).
    void ready();

private:
    static constexpr int BATCH = 32;
    // Whole datagrams: the largest a UDP datagram can be.
    static constexpr size_t MAX_DATAGRAM = 65536;
    // Reads of one socket before the others and the control are looked at.
    static constexpr int BATCHES_PER_CALL = 8;
    // After a datagram the thread keeps reading this long before it sleeps.
    static constexpr qint64 BURST_IDLE_MS = 2;
    // How long it waits awake for the first answer of an expected burst.
    static constexpr qint64 BURST_WAIT_MS = 20;

    void run();
    // Reads what the socket holds (some of it, when it is a lot) into the
    // queue; true when it read anything.
    bool drain_socket(int fd, int slot);
    void on_wake();
    void post_wake();

    const size_t limit;
    mutable std::mutex mutex;
    std::condition_variable acked;
    std::deque<ReceivedDatagram> queue;
    // What the owner took from the queue in one go and has not popped yet:
    // one lock for a whole batch, so the reading thread is seldom held up.
    std::deque<ReceivedDatagram> taken;
    // Bytes queued or taken and not yet popped; the thread adds, the owner subtracts.
    std::atomic<size_t> bytes{0};
    quint64 dropped = 0;
    bool wake_posted = false;
    bool stopping = false;
    bool burst_expected = false;
    std::array<qintptr, SLOTS> sockets{{-1, -1, -1}};
    unsigned generation = 0;      // bumped by every set_socket
    unsigned seen_generation = 0; // what the thread works with
    std::thread thread;
    // The thread's own read buffers.
    std::vector<char> buffers;
    std::vector<mmsghdr> msgs;
    std::vector<iovec> iov;
    std::vector<sockaddr_storage> addrs;
    std::vector<ReceivedDatagram> batch;
    int control_fd = -1; // wakes the thread: a socket changed, or stop
    int ready_fd = -1;   // wakes the owner's thread: datagrams queued
    QSocketNotifier *ready_notifier = nullptr;
};
