#include "receiver.h"

#include "model/clock.h"
#include "model/thread_wake.h"
#include "protocol/huge_pages.h"
#include "protocol/linear_probe.h"

#include <QSocketNotifier>
#include <QTimer>
#include <QtDebug>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <limits>
#include <mutex>
#include <random>
#include <system_error>
#include <thread>
#include <vector>

namespace
{

// Bytes a queued datagram is charged with beyond its own: the record and the
// array header, roughly.
constexpr size_t RECORD_OVERHEAD = 96;
constexpr int BATCH = 32;
// Whole datagrams: the largest a UDP datagram can be.
constexpr size_t MAX_DATAGRAM = 65536;
// The read buffers lie this far apart, not a power of two: at 64 KiB apart
// every buffer's n-th line falls in the same cache set, and a batch of
// answers would push itself out of the cache between the read, the hash and
// the compare.
constexpr size_t BUFFER_STRIDE = MAX_DATAGRAM + 17 * 64;
// Of remembered bytes about to be compared, fetched ahead this much: the
// start of each, and the processor's own prefetching follows the compare
// (fetching all of each stalls on the processor's few outstanding misses).
constexpr size_t PREFETCH_BYTES = 256;
// Reads of one socket before the others and the control are looked at.
constexpr int BATCHES_PER_CALL = 8;
// After a datagram the thread keeps reading this long before it sleeps.
constexpr qint64 BURST_IDLE_NS = 2 * 1000 * 1000;
// Its nap between looks while awake: long enough that each read takes a
// batch, short enough that no buffer fills meanwhile (see next_nap).
constexpr qint64 MIN_NAP_NS = 200 * 1000;
constexpr qint64 MAX_NAP_NS = 5 * 1000 * 1000;
// What a datagram of n bytes costs the buffer of its socket, at most: the
// system counts the memory it took, headers, fragments and rounding included.
constexpr size_t buffer_cost(size_t n)
{
    return 2 * n + 1024;
}
// Memory of the contents last read: two generations, each of this much.
// One generation holds every device's answer of a network of 50,000; most
// of the bytes are those the window keeps as the devices' last answers.
constexpr size_t CONTENT_MAX_ENTRIES = 65536;
constexpr size_t CONTENT_MAX_BYTES = size_t(32) * 1024 * 1024;
// When memory is short: the tables are only a memory of repeats, and a
// smaller one costs copies, not answers.
constexpr size_t CONTENT_SMALL_ENTRIES = 2048;
static_assert((CONTENT_MAX_ENTRIES & (CONTENT_MAX_ENTRIES - 1)) == 0, "a table of twice that many cells is masked");
static_assert((CONTENT_SMALL_ENTRIES & (CONTENT_SMALL_ENTRIES - 1)) == 0, "a table of twice that many cells is masked");
// A spread slot gets sockets until their buffers hold this much together.
constexpr int SPREAD_BYTES = 16 * 1024 * 1024;
constexpr int SPREAD_MAX_SOCKETS = 32;
// How often a spread slot looks whether another program came to share its port.
constexpr int SHARE_CHECK_MS = 1000;


qint64 steady_ns()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void set_sender(ReceivedDatagram &d, const sockaddr_storage &sa)
{
    if (sa.ss_family == AF_INET) {
        const auto &in = reinterpret_cast<const sockaddr_in &>(sa);
        d.sender_port = ntohs(in.sin_port);
        d.sender_ipv4 = ntohl(in.sin_addr.s_addr);
        d.ipv4 = true;
    } else if (sa.ss_family == AF_INET6) {
        const auto &in6 = reinterpret_cast<const sockaddr_in6 &>(sa);
        d.sender_port = ntohs(in6.sin6_port);
        // An IPv4 sender on a dual-stack socket reads as IPv4, as Qt gives it.
        if (IN6_IS_ADDR_V4MAPPED(&in6.sin6_addr)) {
            quint32 v4 = 0;
            std::memcpy(&v4, in6.sin6_addr.s6_addr + 12, 4);
            d.sender_ipv4 = ntohl(v4);
            d.ipv4 = true;
        } else {
            std::memcpy(d.sender_ipv6.c, in6.sin6_addr.s6_addr, 16);
            d.ipv6 = true;
        }
    }
}

__extension__ typedef unsigned __int128 u128;

quint64 mix(quint64 a, quint64 b)
{
    const u128 r = u128(a) * b;
    return quint64(r) ^ quint64(r >> 64);
}

quint64 load64(const char *p)
{
    quint64 v;
    std::memcpy(&v, p, 8);
    return v;
}

quint64 hash_words(const char *p, size_t n, quint64 a, quint64 b, size_t stride)
{
    constexpr quint64 K0 = 0xa0761d6478bd642full, K1 = 0xe7037ed1a0b428dbull, K2 = 0x8ebc6af09c88c6e3ull;
    size_t i = 0;
    for (; i + 32 <= n; i += stride) {
        a = mix(load64(p + i) ^ K1, load64(p + i + 8) ^ a);
        b = mix(load64(p + i + 16) ^ K2, load64(p + i + 24) ^ b);
    }
    for (; i + 8 <= n; i += 8)
        a = mix(load64(p + i) ^ K1, a ^ K2);
    if (i < n) {
        quint64 t = 0;
        std::memcpy(&t, p + i, n - i);
        a = mix(t ^ K2, a ^ K1 ^ (n - i));
    }
    return mix(a ^ K0 ^ n, b ^ K2);
}

// A fast hash that finds the content in the memory of what was read, where
// a full compare then decides. Answers are hashed whole; of a large
// datagram only its start, its end and a sample between, so a flood of
// 60 KB ones costs little more than the compare. Large datagrams differing
// only elsewhere share a hash and so no copy, which costs only the sharing.
quint64 content_hash(const char *p, size_t n, quint64 seed)
{
    constexpr size_t WHOLE = 4096, SAMPLE_STRIDE = 512, TAIL = 64;
    constexpr quint64 K0 = 0xa0761d6478bd642full, K1 = 0xe7037ed1a0b428dbull;
    if (n <= WHOLE + TAIL)
        return hash_words(p, n, seed ^ K0, seed ^ K1 ^ n, 32);
    const quint64 head = hash_words(p, WHOLE, seed ^ K0, seed ^ K1 ^ n, 32);
    const quint64 middle = hash_words(p + WHOLE, n - WHOLE - TAIL, head, seed, SAMPLE_STRIDE);
    return hash_words(p + n - TAIL, TAIL, middle, head ^ n, 32);
}

bool bound_ipv4(int fd, sockaddr_in *out)
{
    sockaddr_storage sa{};
    socklen_t len = sizeof sa;
    if (::getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &len) != 0 || sa.ss_family != AF_INET)
        return false;
    std::memcpy(out, &sa, sizeof *out);
    return true;
}

int open_shared_socket(const sockaddr_in &at, int rcvbuf)
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    const int on = 1;
    bool ok = ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0 &&
              ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) == 0;
    if (ok && rcvbuf > 0)
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    ok = ok && ::bind(fd, reinterpret_cast<const sockaddr *>(&at), sizeof at) == 0;
    if (!ok) {
        ::close(fd);
        return -1;
    }
    return fd;
}

} // namespace

namespace
{

// Where the socket could be spread: its unicast IPv4 address and port, when
// other sockets may bind them too (address reuse) and its buffer is small.
// Only a unicast address: a group on the wildcard address would see every
// broadcast once per socket.
bool spread_point(qintptr descriptor, sockaddr_in *at, int *granted)
{
    const int fd = int(descriptor);
    int reuse = 0;
    socklen_t len = sizeof reuse;
    if (::getsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, &len) != 0 || !reuse)
        return false;
    if (!bound_ipv4(fd, at) || at->sin_addr.s_addr == htonl(INADDR_ANY) || at->sin_port == 0)
        return false;
    len = sizeof *granted;
    if (::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, granted, &len) != 0 || *granted <= 0)
        return false;
    return *granted < SPREAD_BYTES;
}

// Sockets bound to the address and port that are none of ours (the system's
// list of this network namespace; a list that cannot be read counts as shared).
bool held_elsewhere(const sockaddr_in &at, const std::vector<int> &ours)
{
    std::vector<ino_t> own;
    for (int fd : ours) {
        struct stat st {};
        if (::fstat(fd, &st) == 0)
            own.push_back(st.st_ino);
    }
    FILE *f = std::fopen("/proc/net/udp", "re");
    if (!f)
        return true;
    bool held = false;
    char line[512];
    // The header line, then one line a socket: "sl local rem st ... inode ...".
    bool header = true;
    while (!held && std::fgets(line, sizeof line, f)) {
        if (header) {
            header = false;
            continue;
        }
        unsigned addr = 0, port = 0;
        unsigned long inode = 0;
        if (std::sscanf(line, " %*u: %8X:%4X %*8X:%*4X %*2X %*8X:%*8X %*2X:%*8X %*8X %*u %*d %lu", &addr, &port,
                        &inode) != 3)
            continue;
        if (addr != at.sin_addr.s_addr || port != ntohs(at.sin_port))
            continue;
        held = std::find(own.begin(), own.end(), ino_t(inode)) == own.end();
    }
    std::fclose(f);
    return held;
}

// Sockets bound alongside the one at the point, to share its senders among
// them: they form a group of their own (SO_REUSEPORT), and being bound after
// it they take its unicast datagrams.
std::vector<int> open_siblings(const sockaddr_in &at, int granted)
{
    std::vector<int> out;
    const int wanted = std::min(SPREAD_MAX_SOCKETS, (SPREAD_BYTES + granted - 1) / granted);
    for (int i = 0; i < wanted; i++) {
        // The system doubles what is asked for; ask for what the first got.
        const int s = open_shared_socket(at, granted / 2);
        if (s < 0)
            break;
        out.push_back(s);
    }
    return out;
}

struct Source {
    int fd;
    int slot;
    size_t buffer = 0; // what the system grants its receive buffer
};

quint64 source_key_of(const ReceivedDatagram &d, int slot)
{
    return d.ipv4 ? quint64(d.sender_ipv4) | quint64(d.sender_port) << 32 | quint64(quint16(slot + 1)) << 48 : 0;
}

quint64 source_key_of(const sockaddr_storage &from, int slot)
{
    ReceivedDatagram d;
    set_sender(d, from);
    return source_key_of(d, slot);
}

// Sources at which the owner lets repeats stand (Receiver::stand_repeats),
// and the newest record each source queued, which says whether the owner's
// leave is still current. Only the receive thread adds sources or moves
// cells, always under the shared mutex; the owner only changes what a
// source's cell holds, under it too.
struct StandingTable {
    struct Cell {
        quint64 key = 0; // 0: free
        quint64 last_seq = 0;
        quint64 owner = 0;
        qint64 newest_ms = -1;
        quint64 newest_seq = 0; // the read order of the newest counted (ReceivedDatagram::seq)
        QByteArray bytes; // what stands; null when nothing does
        const char *data = nullptr; // of bytes, read without touching their header
        size_t size = 0;
        quint32 answers = 0;
        void stand(const QByteArray &b)
        {
            bytes = b;
            data = bytes.constData();
            size = size_t(bytes.size());
        }
        void end(QByteArray *released = nullptr)
        {
            if (released)
                released->swap(bytes);
            bytes = QByteArray();
            data = nullptr;
            size = 0;
        }
    };
    static constexpr size_t MIN_CELLS = 4096;
    static constexpr size_t MAX_CELLS = size_t(1) << 18;
    using Cells = HugePageVector<Cell>;
    Cells cells = Cells(MIN_CELLS);
    size_t used = 0;
    // For tests: runs before the table grows, with the bytes it would take.
    std::function<void(size_t)> allocation_hook;

    static size_t start(quint64 key) { return size_t((key * 0x9E3779B97F4A7C15ull) >> 22); }
    const Cell *cell_start(quint64 key) const { return &cells[start(key) & (cells.size() - 1)]; }
    Cell &at(quint64 key)
    {
        return linear_probe(cells, start(key), [key](const Cell &c) { return !c.key || c.key == key; });
    }
    Cell *find(quint64 key)
    {
        Cell &c = at(key);
        return c.key == key ? &c : nullptr;
    }
    // The source queued its record seq: whatever stood there ends, as it
    // would be counted ahead of that record.
    void queued(quint64 key, quint64 seq)
    {
        Cell *c = find(key);
        if (!c) {
            if (2 * (used + 1) > cells.size() && !make_room())
                return;
            c = &at(key);
            c->key = key;
            used++;
        }
        c->last_seq = seq;
        c->end();
    }
    // Grows the table, or else forgets the sources that nothing stands at
    // and nothing was counted for; false when that frees nothing.
    bool make_room()
    {
        bool grow = cells.size() < MAX_CELLS;
        Cells was;
        try {
            if (grow && allocation_hook)
                allocation_hook(2 * cells.size() * sizeof(Cell));
            was = Cells(grow ? 2 * cells.size() : cells.size());
        } catch (const std::bad_alloc &) {
            // Short of memory: the table stays as large as it is.
            if (!grow)
                return false;
            grow = false;
            try {
                was = Cells(cells.size());
            } catch (const std::bad_alloc &) {
                return false; // the source goes untracked: its repeats are queued
            }
        }
        was.swap(cells);
        used = 0;
        for (Cell &c : was) {
            if (!c.key || (!grow && !c.data && c.answers == 0))
                continue;
            at(c.key) = std::move(c);
            used++;
        }
        return 2 * (used + 1) <= cells.size();
    }
};

// Takes what was counted at the cell for the owner into out; false when
// the cell is none or another owner's.
bool take_counted(StandingTable::Cell *c, quint64 owner, Receiver::StandingAnswers &out)
{
    out = Receiver::StandingAnswers();
    if (!c || c->owner != owner)
        return false;
    out.answers = c->answers;
    out.newest_ms = c->newest_ms;
    out.newest_seq = c->newest_seq;
    c->answers = 0;
    return true;
}

} // namespace

// Bytes that queued datagrams share, counted once while any of them holds them.
struct SharedCount {
    explicit SharedCount(size_t bytes) : size(bytes) {}
    const size_t size;
    // Queued datagrams holding them: who takes it from 0 to 1 adds the
    // size to the queue's bytes, who takes it back to 0 subtracts it.
    std::atomic<int> holders{0};
};

// What the owner's thread and the receive thread share, then the owner's
// own. The mutex guards the shared part but the byte count and the two
// wakes, which any thread may use; the sockets change only on the owner's
// thread, which reads them without it.
struct Receiver::State {
    explicit State(size_t limit_bytes) : limit(limit_bytes), hash_seed(std::random_device()()) {}

    const size_t limit;
    const quint64 hash_seed;
    mutable std::mutex mutex;
    std::condition_variable acked;
    std::deque<ReceivedDatagram> queue;
    // Bytes queued or taken and not yet popped; the thread adds, the owner subtracts.
    std::atomic<size_t> bytes{0};
    quint64 dropped = 0;
    bool wake_posted = false;
    StandingTable standing;
    // Of the newest datagram read: every datagram read gets the next, queued
    // or not, so that a count and a record tell which was read first. The
    // thread's alone.
    quint64 last_seq = 0;
    std::array<qintptr, SLOTS> sockets{{-1, -1, -1}};
    std::array<std::vector<int>, SLOTS> siblings; // ours to close
    unsigned generation = 0;      // bumped by every set_socket
    unsigned seen_generation = 0; // what the thread works with
    ThreadWake control;           // the thread's: a socket changed, or stop
    ThreadWake ready;             // the owner's thread's: datagrams queued
    Receiver::Filter filter = nullptr; // set before the thread starts
    std::function<void()> nap_hook;    // the same
    std::function<void(size_t)> allocation_hook; // the same

    // The owner's own.
    std::array<bool, SLOTS> spread{};      // the slot is spread when it may be
    std::array<bool, SLOTS> sharing_said{}; // the log was told the port is shared
    QTimer *share_check = nullptr;

    // What it took from the queue in one go and has not popped yet: one
    // lock for a whole batch, so the reading thread is seldom held up.
    std::deque<ReceivedDatagram> taken;
    std::thread thread;
    QSocketNotifier *ready_notifier = nullptr;

    // Every socket the slots read.
    std::vector<int> descriptors() const
    {
        std::vector<int> out;
        for (const Source &src : sources_locked())
            out.push_back(src.fd);
        return out;
    }
    std::vector<Source> sources_locked() const
    {
        std::vector<Source> out;
        for (int s = 0; s < SLOTS; s++) {
            if (sockets[size_t(s)] < 0)
                continue;
            out.push_back({int(sockets[size_t(s)]), s});
            for (int fd : siblings[size_t(s)])
                out.push_back({fd, s});
        }
        return out;
    }
};

// The receive thread: one loop that sleeps in epoll until a socket or the
// control descriptor has something, then, while datagrams keep coming,
// naps between looks instead of sleeping until the next one, so that a
// buffer the system keeps small (net.core.rmem_max) never waits for this
// thread to be woken first, and each read takes a batch.
class Receiver::Reader
{
public:
    // Entries: of each generation of the memory of contents.
    Reader(State &shared, size_t entries) : s(shared), young(entries), old(entries)
    {
        buffers.resize(BATCH * BUFFER_STRIDE);
        msgs.resize(BATCH);
        iov.resize(BATCH);
        addrs.resize(BATCH);
        batch.reserve(BATCH);
        hashes.resize(BATCH);
        keys.resize(BATCH);
        cells.resize(BATCH);
        stood.resize(BATCH);
        seqs.resize(BATCH);
    }
    ~Reader()
    {
        if (epoll_fd >= 0)
            ::close(epoll_fd);
    }
    // What the memory of contents takes at that many entries.
    static size_t table_bytes(size_t entries) { return 2 * 2 * entries * sizeof(Content); }
    Reader(const Reader &) = delete;
    Reader &operator=(const Reader &) = delete;
    void run();

private:
    enum class Control { Go, NewSockets, Stop };
    // What the owner asked for through the control descriptor.
    Control take_control();
    // What one read of a socket took.
    struct Drained {
        size_t cost = 0;    // of its buffer, at most (buffer_cost)
        bool more = false;  // it still holds some
    };
    // Reads what the socket holds (some of it, when it is a lot) into the queue.
    Drained drain_socket(int fd, int slot);
    // Fills the record from what was read into buf; false when the filter
    // refuses the bytes.
    bool take_datagram(ReceivedDatagram &d, const char *buf, size_t len, quint64 hash, const sockaddr_storage &from,
                       int slot);
    // Hashes what one read took and fetches the memory each look-up will
    // touch ahead of it: a burst's answers are spread over the table, and
    // a miss each costs more than all the rest of their handling.
    // Counts the datagrams of one read that repeat what stands at their
    // source (stood), under one lock; what else came from such a source
    // ends its standing before it is queued.
    void count_standing(int got, int slot, qint64 now);
    void hash_batch(int got);
    // Queues what was read, or refuses what does not fit.
    void queue_batch();
    // The nap after a look that read datagrams.
    qint64 next_nap(qint64 since_last_look_ns) const;

    State &s;
    std::vector<Source> sources;
    int epoll_fd = -1; // the control descriptor (0) and the sources (1 + index)
    std::vector<epoll_event> events;
    // What the last look read from each source.
    std::vector<Drained> drained;
    // Until then the thread naps between looks (steady_ns) instead of sleeping.
    qint64 awake_until = 0;
    qint64 nap_ns = MIN_NAP_NS;
    bool said_out_of_memory = false;

    std::vector<char> buffers;
    char *buffer(int k) { return buffers.data() + size_t(k) * BUFFER_STRIDE; }
    std::vector<mmsghdr> msgs;
    std::vector<iovec> iov;
    std::vector<sockaddr_storage> addrs;
    std::vector<ReceivedDatagram> batch;
    std::vector<quint64> hashes; // of the datagrams of one read
    std::vector<quint64> keys;   // their sources
    std::vector<StandingTable::Cell *> cells;
    std::vector<char> stood;     // counted as standing repeats
    std::vector<quint64> seqs;   // their read order (State::last_seq)

    // The contents last read, whoever sent them, so that equal bytes share
    // one copy: a device repeating its answer, or a thousand senders of one
    // large datagram, cost the queue one copy, and a burst of them fits
    // however far behind the window is. Two generations: when the young one
    // is full the old one is forgotten, and what is read again moves young.
    // Open addressing: a look-up is one cache miss, then the bytes.
    struct Content {
        quint64 hash = 0;
        QByteArray bytes;
        const char *data = nullptr; // of bytes, read without touching their header
        size_t size = 0;
        // How those bytes are counted while queued datagrams hold them; null: a free slot.
        std::shared_ptr<SharedCount> count;
    };
    struct ContentTable {
        explicit ContentTable(size_t max) : cells(2 * max), max_entries(max) {}
        HugePageVector<Content> cells;
        size_t max_entries;
        size_t entries = 0;
        size_t bytes = 0;
        // Where a look-up for the hash starts.
        Content &slot_start(quint64 hash) { return cells[size_t(hash) & (cells.size() - 1)]; }
        // The slot with this hash, or the free one where it would go.
        Content &slot(quint64 hash)
        {
            return linear_probe(cells, size_t(hash), [hash](const Content &c) { return !c.count || c.hash == hash; });
        }
        bool full(size_t more) const
        {
            return entries >= max_entries || bytes + more > CONTENT_MAX_BYTES;
        }
        void clear()
        {
            for (Content &c : cells)
                c = Content();
            entries = bytes = 0;
        }
        void put(Content &at, quint64 hash, const QByteArray &b, const std::shared_ptr<SharedCount> &count)
        {
            if (at.count) {
                bytes -= size_t(at.bytes.size());
            } else {
                entries++;
            }
            bytes += size_t(b.size());
            at.hash = hash;
            at.bytes = b;
            at.data = b.constData();
            at.size = size_t(b.size());
            at.count = count;
        }
    };
    ContentTable young, old;

    // The content with these bytes, or null.
    const Content *find_content(quint64 hash, const char *buf, size_t len);
    const Content &add_content(quint64 hash, const char *buf, size_t len);
    void turn_generation();
};

int Receiver::sockets_in_slot(int slot) const
{
    if (slot < 0 || slot >= SLOTS)
        return 0;
    std::lock_guard<std::mutex> lock(state->mutex);
    const size_t i = size_t(slot);
    return (state->sockets[i] >= 0 ? 1 : 0) + int(state->siblings[i].size());
}

Receiver::Receiver(size_t limit_bytes, QObject *parent) : QObject(parent), state(std::make_unique<State>(limit_bytes))
{
    state->ready_notifier = new QSocketNotifier(state->ready.fd(), QSocketNotifier::Read, this);
    connect(state->ready_notifier, &QSocketNotifier::activated, this, [this] {
        state->ready.clear();
        emit ready();
    });
    state->share_check = new QTimer(this);
    state->share_check->setInterval(SHARE_CHECK_MS);
    connect(state->share_check, &QTimer::timeout, this, &Receiver::check_sharing);
}

Receiver::~Receiver()
{
    stop();
    for (auto &list : state->siblings)
        for (int fd : list)
            ::close(fd);
    delete state->ready_notifier;
}

void Receiver::set_socket(int slot, qintptr descriptor)
{
    put_socket(slot, descriptor, false);
}

void Receiver::set_spread_socket(int slot, qintptr descriptor)
{
    put_socket(slot, descriptor, true);
}

void Receiver::put_socket(int slot, qintptr descriptor, bool spread)
{
    if (slot < 0 || slot >= SLOTS)
        return;
    const size_t i = size_t(slot);
    state->spread[i] = spread && descriptor >= 0;
    state->sharing_said[i] = false;
    hand_over(slot, descriptor, spread ? siblings_for(slot, descriptor) : std::vector<int>());
    if (state->spread[i] && !state->share_check->isActive())
        state->share_check->start();
}

std::vector<int> Receiver::siblings_for(int slot, qintptr descriptor)
{
    sockaddr_in at{};
    int granted = 0;
    if (descriptor < 0 || !spread_point(descriptor, &at, &granted))
        return {};
    std::vector<int> ours = state->descriptors();
    ours.push_back(int(descriptor));
    if (held_elsewhere(at, ours)) {
        // Spread, the system would share the senders out between this
        // program and the other: each would miss some devices.
        if (!state->sharing_said[size_t(slot)]) {
            char ip[INET_ADDRSTRLEN] = {};
            ::inet_ntop(AF_INET, &at.sin_addr, ip, sizeof ip);
            qDebug("another program shares %s:%d; its answers are read by one socket", ip, int(ntohs(at.sin_port)));
            state->sharing_said[size_t(slot)] = true;
        }
        return {};
    }
    state->sharing_said[size_t(slot)] = false;
    return open_siblings(at, granted);
}

void Receiver::check_sharing()
{
    for (int slot = 0; slot < SLOTS; slot++) {
        const size_t i = size_t(slot);
        if (!state->spread[i])
            continue;
        const qintptr descriptor = state->sockets[i];
        const bool spread_now = !state->siblings[i].empty();
        sockaddr_in at{};
        int granted = 0;
        if (!spread_point(descriptor, &at, &granted))
            continue;
        if (spread_now) {
            if (held_elsewhere(at, state->descriptors()))
                hand_over(slot, descriptor, siblings_for(slot, descriptor));
        } else {
            std::vector<int> added = siblings_for(slot, descriptor);
            if (!added.empty())
                hand_over(slot, descriptor, std::move(added));
        }
    }
}

void Receiver::hand_over(int slot, qintptr descriptor, std::vector<int> added)
{
    std::vector<int> old;
    {
        State &st = *state;
        std::unique_lock<std::mutex> lock(st.mutex);
        st.sockets[size_t(slot)] = descriptor;
        old.swap(st.siblings[size_t(slot)]);
        st.siblings[size_t(slot)] = std::move(added);
        ++st.generation;
        if (st.thread.joinable()) {
            st.control.wake();
            const unsigned wanted = st.generation;
            st.acked.wait(lock, [&] { return st.seen_generation == wanted || st.control.stopping(); });
        } else {
            st.seen_generation = st.generation;
        }
    }
    // The thread no longer reads them.
    for (int fd : old)
        ::close(fd);
}

void Receiver::set_filter(Filter keep)
{
    state->filter = keep;
}

void Receiver::set_nap_hook(std::function<void()> hook)
{
    state->nap_hook = std::move(hook);
}

void Receiver::set_allocation_hook(std::function<void(size_t bytes)> hook)
{
    state->allocation_hook = hook;
    state->standing.allocation_hook = std::move(hook);
}

void Receiver::start()
{
    State &st = *state;
    if (st.thread.joinable())
        return;
    {
        std::lock_guard<std::mutex> lock(st.mutex);
        st.control.reset();
        st.seen_generation = st.generation - 1; // the thread picks the sockets up first
    }
    // Its tables are made here, where too little memory can be answered:
    // thrown on the thread, it would end the program.
    std::shared_ptr<Reader> reader;
    for (size_t entries : {CONTENT_MAX_ENTRIES, CONTENT_SMALL_ENTRIES}) {
        try {
            if (st.allocation_hook)
                st.allocation_hook(Reader::table_bytes(entries));
            reader = std::make_shared<Reader>(st, entries);
            break;
        } catch (const std::bad_alloc &) {
            if (entries == CONTENT_MAX_ENTRIES)
                qWarning("too little memory for the receive tables; smaller ones are used (slower)");
        }
    }
    if (!reader) {
        qCritical("too little memory to receive answers: no device will be found");
        return;
    }
    try {
        st.thread = start_named_thread("tarnix-receive", [&st, reader] {
            // Starved beside busy programs, it left the answers to the kernel's drops.
            raise_thread_priority();
            reader->run();
        });
    } catch (const std::system_error &e) {
        qCritical("cannot start the receive thread (%s): no device will be found", e.what());
        return;
    }
    st.ready_notifier->setEnabled(true);
}

void Receiver::stop()
{
    State &st = *state;
    if (!st.thread.joinable())
        return;
    st.control.stop();
    st.thread.join();
    st.ready_notifier->setEnabled(false);
    st.ready.clear();
    std::lock_guard<std::mutex> lock(st.mutex);
    st.queue.clear();
    st.taken.clear();
    st.bytes = 0;
    st.wake_posted = false;
}

bool Receiver::running() const
{
    return state->thread.joinable();
}

bool Receiver::pop(ReceivedDatagram *out)
{
    State &st = *state;
    if (st.taken.empty()) {
        std::lock_guard<std::mutex> lock(st.mutex);
        if (st.queue.empty()) {
            st.wake_posted = false;
            return false;
        }
        st.taken.swap(st.queue);
    }
    *out = std::move(st.taken.front());
    st.taken.pop_front();
    st.bytes -= out->charge;
    if (out->shared_count) {
        if (out->shared_count->holders.fetch_sub(1) == 1)
            st.bytes -= out->shared_count->size;
        out->shared_count.reset();
    }
    return true;
}

const ReceivedDatagram *Receiver::peek(size_t ahead) const
{
    return ahead < state->taken.size() ? &state->taken[ahead] : nullptr;
}

qint64 Receiver::oldest_arrival() const
{
    const State &st = *state;
    if (!st.taken.empty())
        return st.taken.front().arrival_ms;
    std::lock_guard<std::mutex> lock(st.mutex);
    return st.queue.empty() ? -1 : st.queue.front().arrival_ms;
}

void Receiver::stand_repeats(quint64 key, quint64 seq, quint64 owner, const QByteArray &bytes)
{
    if (!key || !seq || bytes.isNull())
        return;
    std::lock_guard<std::mutex> lock(state->mutex);
    StandingTable::Cell *c = state->standing.find(key);
    if (!c || c->last_seq != seq)
        return;
    if (c->owner != owner) {
        // Another device's answers from there are its until it takes them.
        if (c->answers)
            return;
        c->owner = owner;
        c->newest_ms = -1;
        c->newest_seq = 0;
    }
    c->stand(bytes);
}

Receiver::StandingAnswers Receiver::take_standing(quint64 key, quint64 owner, bool forget)
{
    // Every count was read before the last number there will ever be, none before 0.
    return take_standing_unless_after(key, owner, forget ? std::numeric_limits<quint64>::max() : 0);
}

Receiver::StandingAnswers Receiver::take_standing_unless_after(quint64 key, quint64 owner, quint64 seq)
{
    StandingAnswers out;
    if (!key)
        return out;
    QByteArray released; // freed outside the lock
    std::lock_guard<std::mutex> lock(state->mutex);
    StandingTable::Cell *c = state->standing.find(key);
    if (take_counted(c, owner, out) && out.newest_seq < seq)
        c->end(&released);
    return out;
}

void Receiver::take_standing(std::vector<StandingTake> &takes)
{
    // A few at a time, so that the receive thread never waits long for the lock.
    constexpr size_t PER_LOCK = 64;
    StandingTable &table = state->standing;
    for (size_t first = 0; first < takes.size(); first += PER_LOCK) {
        const size_t last = std::min(takes.size(), first + PER_LOCK);
        std::lock_guard<std::mutex> lock(state->mutex);
        for (size_t i = first; i < last; i++) {
            if (takes[i].key)
                __builtin_prefetch(table.cell_start(takes[i].key));
        }
        for (size_t i = first; i < last; i++) {
            StandingTake &t = takes[i];
            take_counted(t.key ? table.find(t.key) : nullptr, t.owner, t.got);
        }
    }
}

void Receiver::forget_standing()
{
    std::vector<QByteArray> released;
    std::lock_guard<std::mutex> lock(state->mutex);
    for (StandingTable::Cell &c : state->standing.cells) {
        if (c.data) {
            released.emplace_back();
            c.end(&released.back());
        }
    }
}

quint64 Receiver::take_dropped()
{
    std::lock_guard<std::mutex> lock(state->mutex);
    const quint64 n = state->dropped;
    state->dropped = 0;
    return n;
}

size_t Receiver::queued_bytes() const
{
    return state->bytes;
}

void Receiver::Reader::run()
{
    if (take_control() == Control::Stop)
        return;
    qint64 last_look_ns = steady_ns();
    while (true) {
        const bool awake = last_look_ns < awake_until;
        if (awake && nap_ns > 0) {
            // A nap rather than a spin or a wake per datagram: the buffers
            // hold far more than arrives meanwhile, and the next look takes
            // all of it in one go. The owner is heard meanwhile.
            if (s.nap_hook)
                s.nap_hook();
            pollfd control{s.control.fd(), POLLIN, 0};
            const timespec nap{0, long(nap_ns)};
            ::ppoll(&control, 1, &nap, nullptr);
        }
        const int ready = ::epoll_wait(epoll_fd, events.data(), int(events.size()), awake ? 0 : -1);
        if (ready < 0)
            continue; // EINTR; the descriptors are ours to keep valid
        if (!awake)
            nap_ns = MIN_NAP_NS; // a burst begins: its rate is not known yet
        bool control = false;
        for (int k = 0; k < ready; k++)
            control = control || events[size_t(k)].data.u64 == 0;
        if (control) {
            const Control c = take_control();
            if (c == Control::Stop)
                return;
            if (c == Control::NewSockets)
                continue; // what the call saw was of the old ones
        }
        bool got_any = false;
        std::fill(drained.begin(), drained.end(), Drained());
        for (int k = 0; k < ready; k++) {
            const quint64 i = events[size_t(k)].data.u64;
            if (i == 0)
                continue;
            const Source &src = sources[size_t(i - 1)];
            try {
                drained[size_t(i - 1)] = drain_socket(src.fd, src.slot);
            } catch (const std::bad_alloc &) {
                // What this read took is lost; the next read goes on.
                batch.clear();
                {
                    std::lock_guard<std::mutex> lock(s.mutex);
                    s.dropped++;
                }
                if (!said_out_of_memory)
                    qWarning("out of memory: received datagrams were dropped");
                said_out_of_memory = true;
                drained[size_t(i - 1)].more = true;
            }
            got_any = got_any || drained[size_t(i - 1)].cost > 0;
        }
        const qint64 now_ns = steady_ns();
        if (got_any) {
            awake_until = now_ns + BURST_IDLE_NS;
            nap_ns = next_nap(now_ns - last_look_ns);
        }
        last_look_ns = now_ns;
    }
}

qint64 Receiver::Reader::next_nap(qint64 since_last_look_ns) const
{
    // What came in since the last look came at a rate that fills a buffer
    // in some time; the nap is a quarter of the shortest, so the fastest
    // can grow fourfold before a buffer would overflow. It at most doubles
    // from one look to the next, as a rate is known only once it has been
    // seen.
    qint64 nap = std::min(2 * nap_ns, MAX_NAP_NS);
    const double span = double(std::max<qint64>(since_last_look_ns, 1000));
    for (size_t i = 0; i < drained.size(); i++) {
        if (drained[i].more)
            return 0;
        if (drained[i].cost == 0)
            continue;
        const double fill_ns = span * double(sources[i].buffer) / double(drained[i].cost);
        nap = std::min(nap, qint64(fill_ns / 4));
    }
    return std::max(nap, MIN_NAP_NS);
}

Receiver::Reader::Control Receiver::Reader::take_control()
{
    // Drained before the look, so that a request made after it wakes the next call.
    s.control.clear();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.control.stopping())
        return Control::Stop;
    if (s.seen_generation == s.generation)
        return Control::Go;
    sources = s.sources_locked();
    // A set of its own for every change: none of the old sockets stays in it.
    if (epoll_fd >= 0)
        ::close(epoll_fd);
    epoll_fd = ::epoll_create1(EPOLL_CLOEXEC);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = 0;
    ::epoll_ctl(epoll_fd, EPOLL_CTL_ADD, s.control.fd(), &ev);
    for (size_t i = 0; i < sources.size(); i++) {
        ev.data.u64 = i + 1;
        ::epoll_ctl(epoll_fd, EPOLL_CTL_ADD, sources[i].fd, &ev);
        int granted = 0;
        socklen_t len = sizeof granted;
        if (::getsockopt(sources[i].fd, SOL_SOCKET, SO_RCVBUF, &granted, &len) != 0 || granted <= 0)
            granted = 212992; // a stock buffer
        sources[i].buffer = size_t(granted);
    }
    events.resize(sources.size() + 1);
    drained.assign(sources.size(), Drained());
    s.seen_generation = s.generation;
    s.acked.notify_all();
    return Control::NewSockets;
}

const Receiver::Reader::Content *Receiver::Reader::find_content(quint64 hash, const char *buf, size_t len)
{
    auto same = [&](const Content &c) {
        return c.count && c.size == len && std::memcmp(c.data, buf, len) == 0;
    };
    Content &y = young.slot(hash);
    if (y.count)
        return same(y) ? &y : nullptr;
    const Content &o = old.slot(hash);
    if (!same(o))
        return nullptr;
    if (young.full(len))
        return &o; // stays old until the young one turns
    // A copy: the old one goes as a whole when the young one turns.
    young.put(y, hash, o.bytes, o.count);
    return &y;
}

void Receiver::Reader::turn_generation()
{
    std::swap(old, young);
    young.clear();
}

const Receiver::Reader::Content &Receiver::Reader::add_content(quint64 hash, const char *buf, size_t len)
{
    // Other bytes with the same hash are replaced: the newest wins, and
    // datagrams queued with the others keep them and their count.
    if (!young.slot(hash).count && young.full(len))
        turn_generation();
    Content &at = young.slot(hash);
    young.put(at, hash, QByteArray(buf, int(len)), std::make_shared<SharedCount>(len));
    return at;
}

void Receiver::Reader::count_standing(int got, int slot, qint64 now)
{
    StandingTable &table = s.standing;
    // Only this thread moves the cells: they are fetched ahead unlocked.
    for (int k = 0; k < got; k++) {
        keys[size_t(k)] = source_key_of(addrs[size_t(k)], slot);
        if (keys[size_t(k)])
            __builtin_prefetch(table.cell_start(keys[size_t(k)]));
    }
    std::lock_guard<std::mutex> lock(s.mutex);
    for (int k = 0; k < got; k++) {
        StandingTable::Cell *c = keys[size_t(k)] ? table.find(keys[size_t(k)]) : nullptr;
        // What is compared was read half a second ago: fetched ahead.
        if (c && c->data) {
            const size_t len = std::min<size_t>(msgs[size_t(k)].msg_len, PREFETCH_BYTES);
            for (size_t at = 0; at < len; at += 64)
                __builtin_prefetch(c->data + at);
        }
        cells[size_t(k)] = c;
    }
    for (int k = 0; k < got; k++) {
        stood[size_t(k)] = false;
        StandingTable::Cell *c = cells[size_t(k)];
        if (!c || !c->data)
            continue;
        const size_t len = std::min<size_t>(msgs[size_t(k)].msg_len, MAX_DATAGRAM);
        if (c->size != len || std::memcmp(c->data, buffer(k), len) != 0) {
            // Something else from there: queued, and what stood ends, in order.
            c->end();
            continue;
        }
        if (c->answers < std::numeric_limits<quint32>::max())
            c->answers++;
        c->newest_ms = now;
        c->newest_seq = seqs[size_t(k)];
        stood[size_t(k)] = true;
    }
}

void Receiver::Reader::hash_batch(int got)
{
    for (int k = 0; k < got; k++) {
        if (stood[size_t(k)])
            continue;
        const size_t len = std::min<size_t>(msgs[size_t(k)].msg_len, MAX_DATAGRAM);
        const quint64 h = content_hash(buffer(k), len, s.hash_seed);
        hashes[size_t(k)] = h;
        __builtin_prefetch(&young.slot_start(h));
    }
    // The compare and the sharing that follow touch what was read half a
    // second ago, long out of the cache: fetched ahead.
    for (int k = 0; k < got; k++) {
        if (stood[size_t(k)])
            continue;
        const Content &c = young.slot_start(hashes[size_t(k)]);
        if (!c.count || c.hash != hashes[size_t(k)])
            continue;
        for (size_t at = 0; at < std::min<size_t>(c.size, PREFETCH_BYTES); at += 64)
            __builtin_prefetch(c.data + at);
        __builtin_prefetch(const_cast<QByteArray &>(c.bytes).data_ptr());
        __builtin_prefetch(c.count.get());
    }
}

bool Receiver::Reader::take_datagram(ReceivedDatagram &d, const char *buf, size_t len, quint64 hash,
                                     const sockaddr_storage &from, int slot)
{
    const Content *c = find_content(hash, buf, len);
    // What the owner would throw away costs no copy, no queue space and no wake.
    if (!c && s.filter && !s.filter(buf, len))
        return false;
    if (!c)
        c = &add_content(hash, buf, len);
    d.bytes = c->bytes; // shared: no copy
    d.shared_count = c->count;
    d.content_hash = hash;
    d.socket = slot;
    d.charge = RECORD_OVERHEAD;
    set_sender(d, from);
    d.source_key = source_key_of(d, slot);
    return true;
}

void Receiver::Reader::queue_batch()
{
    if (batch.empty())
        return;
    bool wake = false;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        const size_t half = s.limit / 2;
        for (ReceivedDatagram &d : batch) {
            // The bytes are counted already while a queued datagram holds them.
            const size_t size = size_t(d.bytes.size());
            const bool counted = d.shared_count->holders.fetch_add(1) > 0;
            const size_t c = d.charge + (counted ? 0 : size);
            const size_t after = s.bytes + c;
            if (after > s.limit || (!counted && size > LARGE_DATAGRAM && after > half)) {
                s.dropped++;
                if (d.shared_count->holders.fetch_sub(1) == 1 && counted)
                    s.bytes -= size; // the owner let go of the others meanwhile
                continue;
            }
            try {
                s.queue.push_back(std::move(d));
            } catch (const std::bad_alloc &) {
                if (d.shared_count->holders.fetch_sub(1) == 1 && counted)
                    s.bytes -= size;
                throw;
            }
            s.bytes += c;
            if (s.queue.back().source_key)
                s.standing.queued(s.queue.back().source_key, s.queue.back().seq);
        }
        if (!s.wake_posted && !s.queue.empty()) {
            s.wake_posted = true;
            wake = true;
        }
    }
    batch.clear();
    if (wake)
        s.ready.wake();
}

Receiver::Reader::Drained Receiver::Reader::drain_socket(int fd, int slot)
{
    Drained out;
    for (int round = 0; round < BATCHES_PER_CALL; round++) {
        for (int k = 0; k < BATCH; k++) {
            iov[size_t(k)] = {buffer(k), MAX_DATAGRAM};
            msgs[size_t(k)] = {};
            msgs[size_t(k)].msg_hdr.msg_name = &addrs[size_t(k)];
            msgs[size_t(k)].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
            msgs[size_t(k)].msg_hdr.msg_iov = &iov[size_t(k)];
            msgs[size_t(k)].msg_hdr.msg_iovlen = 1;
        }
        const int got = ::recvmmsg(fd, msgs.data(), BATCH, MSG_DONTWAIT, nullptr);
        if (got < 0) {
            // An ICMP error reported on the socket; the next read goes on.
            if (errno == EINTR || errno == ECONNREFUSED)
                continue;
            return out;
        }
        const qint64 now = steady_ms();
        batch.clear();
        for (int k = 0; k < got; k++)
            seqs[size_t(k)] = ++s.last_seq;
        count_standing(got, slot, now);
        hash_batch(got);
        for (int k = 0; k < got; k++) {
            ReceivedDatagram d;
            const size_t len = std::min<size_t>(msgs[size_t(k)].msg_len, MAX_DATAGRAM);
            out.cost += buffer_cost(len);
            if (stood[size_t(k)])
                continue;
            if (!take_datagram(d, buffer(k), len, hashes[size_t(k)], addrs[size_t(k)],
                               slot))
                continue;
            d.arrival_ms = now;
            d.seq = seqs[size_t(k)];
            batch.push_back(std::move(d));
        }
        queue_batch();
        if (got < BATCH)
            return out;
    }
    out.more = true;
    return out;
}
