#pragma once

#include <QAbstractSocket>
#include <QByteArray>
#include <QHash>
#include <QHostAddress>
#include <QObject>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include <sys/socket.h>

class QSocketNotifier;
class QUdpSocket;

// Binds the socket to address:port so that more sockets may share them
// (SO_REUSEPORT), as Receiver::set_socket does when asked to spread a slot.
// Falls back to Qt's own bind with the hint when that is not possible.
bool bind_shared(QUdpSocket &socket, const QHostAddress &address, quint16 port,
                 QAbstractSocket::BindMode fallback);

// One datagram as the receive thread read it.
struct ReceivedDatagram {
    QByteArray bytes;
    QHostAddress sender;
    quint16 sender_port = 0;
    int socket = 0;        // slot of the socket it came from
    qint64 arrival_ms = 0; // steady_ms() when it was read
    // What the queue counted it as: a datagram equal to the last one from
    // its sender shares that one's bytes and costs only its record.
    size_t charge = 0;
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
        bool v4 = false;
        const quint32 ip = s.address.toIPv4Address(&v4);
        if (v4)
            return std::hash<quint64>()(quint64(ip) | quint64(s.port) << 32 | quint64(s.socket) << 48);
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
    // spread: when the socket shares its unicast address and port
    // (bind_shared) and its receive buffer is small, more sockets are bound
    // alongside it and read as the same slot, so that the system spreads the
    // senders over their buffers: a burst of answers then fits however small
    // net.core.rmem_max keeps each buffer. They are closed with the slot.
    void set_socket(int slot, qintptr descriptor, bool spread = false);
    // Sockets read for the slot: its own and those bound alongside it.
    int sockets_in_slot(int slot) const;
    // Datagrams for which this says false are dropped as they are read, never
    // queued (none: every datagram is queued). Set before start().
    using Filter = bool (*)(const char *data, size_t size);
    void set_filter(Filter keep) { filter = keep; }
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
    // Its nap between looks while awake.
    static constexpr int BURST_NAP_US = 200;
    // How long it waits awake for the first answer of an expected burst.
    static constexpr qint64 BURST_WAIT_MS = 20;
    // A spread slot gets sockets until their buffers hold this much together.
    static constexpr int SPREAD_BYTES = 16 * 1024 * 1024;
    static constexpr int SPREAD_MAX_SOCKETS = 32;

    struct Source {
        int fd;
        int slot;
    };
    // The sockets bound alongside the one in descriptor (none when it cannot
    // be shared or its buffer is large enough).
    static std::vector<int> open_siblings(qintptr descriptor);
    std::vector<Source> sources_locked() const;

    void run();
    // Reads what the socket holds (some of it, when it is a lot) into the
    // queue; true when it read anything.
    bool drain_socket(int fd, int slot);
    void on_wake();
    void post_wake();

    // The last datagram of each IPv4 sender (address, port and slot), so an
    // equal one shares its bytes: a device repeating its answer costs the
    // queue no copy, and a burst of them fits however far behind the window is.
    struct LastFrom {
        QByteArray bytes;
        QHostAddress address;
    };
    // Bounds of that memory (a flood of senders must not grow it for ever).
    static constexpr size_t LAST_FROM_MAX_SENDERS = 65536;
    static constexpr size_t LAST_FROM_MAX_BYTES = size_t(32) * 1024 * 1024;
    std::unordered_map<quint64, LastFrom> last_from; // the thread's own
    size_t last_from_bytes = 0;
    Filter filter = nullptr;
    // Fills the record from what was read into buf; false, leaving it,
    // when the filter refuses the bytes.
    bool take_datagram(ReceivedDatagram &d, const char *buf, size_t len, const sockaddr_storage &from, int slot);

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
    std::array<std::vector<int>, SLOTS> siblings; // ours to close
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
