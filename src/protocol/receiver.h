#pragma once

#include <QByteArray>
#include <QHash>
#include <QHostAddress>
#include <QObject>

#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

struct SharedCount;

// One datagram as the receive thread read it. Cheap to move: the window
// takes tens of thousands a second, so the sender is plain numbers and its
// QHostAddress (an allocation) is built only when asked for.
struct ReceivedDatagram {
    QByteArray bytes;
    quint32 sender_ipv4 = 0;  // when ipv4
    Q_IPV6ADDR sender_ipv6{}; // when ipv6
    bool ipv4 = false;
    bool ipv6 = false;
    quint16 sender_port = 0;
    int socket = 0;        // slot of the socket it came from
    // steady_ms() when it was read.
    qint64 arrival_ms = 0;
    // Where it came from as one number (IPv4 sender, port and slot); 0 for
    // any other sender.
    quint64 source_key = 0;
    // Equal bytes have an equal hash (within one Receiver).
    quint64 content_hash = 0;
    // Order of reading among every datagram read, queued or not (0: never
    // queued); rises in the order of the queue.
    quint64 seq = 0;
    // What the queue counts for it beyond shared bytes: its record (and
    // its bytes when they are not shared).
    size_t charge = 0;
    // Bytes it shares with other queued datagrams: identical datagrams,
    // whoever sent them, cost the queue one copy.
    std::shared_ptr<SharedCount> shared_count;

    QHostAddress sender() const
    {
        if (ipv4)
            return QHostAddress(sender_ipv4);
        return ipv6 ? QHostAddress(sender_ipv6) : QHostAddress();
    }
};

// Reads up to three UDP sockets on a thread of its own that does nothing but
// drain them into a bounded queue, so that answers are read while the window
// is busy and a burst of them never waits in a small system buffer for the
// window to get round to it. The window takes them from the queue on its own
// thread (pop) when ready() tells it there are some. The sockets stay the
// caller's: it hands over their descriptors and takes one back (set_socket)
// before closing it. The thread's buffers and bookkeeping live in the source
// file; this header is read by much of the window's code.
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
    // The same, and when the socket is bound to a unicast address and port
    // that others may bind too (address reuse) and its receive buffer is
    // small, more sockets are bound alongside it and read as the same slot,
    // so that the system spreads the senders over their buffers: a burst of
    // answers then fits however small net.core.rmem_max keeps each buffer.
    // They are closed with the slot. Never while another program holds a
    // socket on that address and port (looked at again every second): the
    // system would share the senders out between the two programs.
    void set_spread_socket(int slot, qintptr descriptor);
    // Sockets read for the slot: its own and those bound alongside it.
    int sockets_in_slot(int slot) const;
    // Datagrams for which this says false are dropped as they are read, never
    // queued (none: every datagram is queued). Set before start().
    using Filter = bool (*)(const char *data, size_t size);
    void set_filter(Filter keep);
    // For tests: runs on the thread before each of its naps between looks
    // (a test holds it there as a long nap). Set before start().
    void set_nap_hook(std::function<void()> hook);
    // For tests: runs before each of the thread's large tables is made, with
    // the bytes it would take, and may throw std::bad_alloc for it (on either
    // thread). Set before start().
    void set_allocation_hook(std::function<void(size_t bytes)> hook);
    void start();
    // Ends the thread and discards what is queued; nothing is read after.
    void stop();
    bool running() const;

    // The oldest queued datagram; false when the queue is empty (ready() is
    // then emitted again for the next one).
    bool pop(ReceivedDatagram *out);
    // What pop will hand out after `ahead` more, when that is known already
    // (taken from the queue); null otherwise. For fetching ahead.
    const ReceivedDatagram *peek(size_t ahead) const;
    // Arrival time of the oldest datagram queued and not yet popped, or -1
    // when none is queued.
    qint64 oldest_arrival() const;
    // Datagrams refused because the queue was full, since the last call.
    // Once it holds half its limit, it also refuses datagrams larger than
    // this whose bytes it does not hold already: a flood of large ones then
    // leaves room for the small answers, and nothing queued changes order.
    static constexpr size_t LARGE_DATAGRAM = 16 * 1024;
    quint64 take_dropped();
    size_t queued_bytes() const;

    // Standing repeats: most of what a large network sends is each device
    // repeating its last answer word for word, and the owner's handling of
    // such a repeat is only noting when it came. After the owner handled
    // the record `seq` from the source `key` (ReceivedDatagram::source_key)
    // and would take those bytes again from there as such a repeat, the
    // thread counts them instead of queueing them, for `owner` (a number
    // the caller never gives another), until take_standing forgets them or
    // anything else comes from there (which is queued, in order). Nothing
    // happens when something newer from there was queued meanwhile, or
    // while another owner has not taken what was counted for it there.
    void stand_repeats(quint64 key, quint64 seq, quint64 owner, const QByteArray &bytes);
    struct StandingAnswers {
        quint32 answers = 0;  // counted since the last take
        qint64 newest_ms = -1; // steady_ms() when the newest of them was read
        // Where the newest of them was read among all datagrams, as
        // ReceivedDatagram::seq numbers them: after the records of lower ones.
        quint64 newest_seq = 0;
    };
    // What was counted at the key for the owner since the last take (none
    // when another owner stands there now); with forget the counting ends.
    StandingAnswers take_standing(quint64 key, quint64 owner, bool forget);
    // The same, forgetting unless the newest counted there (taken before or
    // not) was read after the record `seq`: what that record brings from
    // elsewhere is then the older.
    StandingAnswers take_standing_unless_after(quint64 key, quint64 owner, quint64 seq);
    struct StandingTake {
        quint64 key = 0;
        quint64 owner = 0;
        StandingAnswers got; // filled in
    };
    // The same without forgetting, for many at once: a lock for each few.
    void take_standing(std::vector<StandingTake> &takes);
    // Ends all counting; what was counted stays for take_standing.
    void forget_standing();

signals:
    // Datagrams are waiting (on the thread of this object).
    void ready();

private:
    struct State;
    class Reader;
    void put_socket(int slot, qintptr descriptor, bool spread);
    std::vector<int> siblings_for(int slot, qintptr descriptor);
    void check_sharing();
    // Gives the thread the slot's sockets; returns when it no longer reads the old ones.
    void hand_over(int slot, qintptr descriptor, std::vector<int> added);
    std::unique_ptr<State> state;
};
