#include "receiver.h"

#include "model/clock.h"
#include "model/thread_wake.h"

#include <QSocketNotifier>
#include <QTimer>
#include <QtDebug>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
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
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

namespace
{

// Bytes a queued datagram is charged with beyond its own: the record and the
// array header, roughly.
constexpr size_t RECORD_OVERHEAD = 96;
constexpr int BATCH = 32;
// Whole datagrams: the largest a UDP datagram can be.
constexpr size_t MAX_DATAGRAM = 65536;
// Reads of one socket before the others and the control are looked at.
constexpr int BATCHES_PER_CALL = 8;
// After a datagram the thread keeps reading this long before it sleeps.
constexpr qint64 BURST_IDLE_MS = 2;
// Its nap between looks while awake.
constexpr int BURST_NAP_US = 200;
// A spread slot gets sockets until their buffers hold this much together.
constexpr int SPREAD_BYTES = 16 * 1024 * 1024;
constexpr int SPREAD_MAX_SOCKETS = 32;
// How often a spread slot looks whether another program came to share its port.
constexpr int SHARE_CHECK_MS = 1000;


QHostAddress sender_of(const sockaddr_storage &sa, quint16 *port)
{
    if (sa.ss_family == AF_INET) {
        const auto &in = reinterpret_cast<const sockaddr_in &>(sa);
        *port = ntohs(in.sin_port);
        return QHostAddress(quint32(ntohl(in.sin_addr.s_addr)));
    }
    if (sa.ss_family == AF_INET6) {
        const auto &in6 = reinterpret_cast<const sockaddr_in6 &>(sa);
        *port = ntohs(in6.sin6_port);
        // An IPv4 sender on a dual-stack socket reads as IPv4, as Qt gives it.
        if (IN6_IS_ADDR_V4MAPPED(&in6.sin6_addr)) {
            quint32 v4 = 0;
            std::memcpy(&v4, in6.sin6_addr.s6_addr + 12, 4);
            return QHostAddress(quint32(ntohl(v4)));
        }
        return QHostAddress(in6.sin6_addr.s6_addr);
    }
    *port = 0;
    return QHostAddress();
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
};

} // namespace

// Bytes that queued datagrams share, counted once while any of them holds them.
struct SharedCount {
    explicit SharedCount(size_t bytes) : size(bytes) {}
    const size_t size;
    std::atomic<int> holders{1};
};

// What the owner's thread and the receive thread share, then the owner's
// own. The mutex guards the shared part but the byte count and the two
// wakes, which any thread may use; the sockets change only on the owner's
// thread, which reads them without it.
struct Receiver::State {
    explicit State(size_t limit_bytes) : limit(limit_bytes) {}

    const size_t limit;
    mutable std::mutex mutex;
    std::condition_variable acked;
    std::deque<ReceivedDatagram> queue;
    // Bytes queued or taken and not yet popped; the thread adds, the owner subtracts.
    std::atomic<size_t> bytes{0};
    quint64 dropped = 0;
    bool wake_posted = false;
    std::array<qintptr, SLOTS> sockets{{-1, -1, -1}};
    std::array<std::vector<int>, SLOTS> siblings; // ours to close
    unsigned generation = 0;      // bumped by every set_socket
    unsigned seen_generation = 0; // what the thread works with
    ThreadWake control;           // the thread's: a socket changed, or stop
    ThreadWake ready;             // the owner's thread's: datagrams queued
    Receiver::Filter filter = nullptr; // set before the thread starts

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

// The receive thread: one loop that sleeps in poll until a socket or the
// control descriptor has something, then keeps reading without sleeping
// while datagrams keep coming, so that a buffer the system keeps small
// (net.core.rmem_max) never waits for this thread to be woken first.
class Receiver::Reader
{
public:
    explicit Reader(State &shared) : s(shared)
    {
        buffers.resize(BATCH * MAX_DATAGRAM);
        msgs.resize(BATCH);
        iov.resize(BATCH);
        addrs.resize(BATCH);
        batch.reserve(BATCH);
        origins.reserve(BATCH);
    }
    void run();

private:
    enum class Control { Go, NewSockets, Stop };
    // What the owner asked for through the control descriptor.
    Control take_control();
    // Reads what the socket holds (some of it, when it is a lot) into the
    // queue; true when it read anything.
    bool drain_socket(int fd, int slot);
    struct LastFrom;
    // Fills the record from what was read into buf, with its sender's last
    // datagram (null when it has none) and whether it repeats that; false,
    // leaving them, when the filter refuses the bytes.
    bool take_datagram(ReceivedDatagram &d, const char *buf, size_t len, const sockaddr_storage &from, int slot,
                       LastFrom **last, bool *repeat);
    // Queues what was read, or refuses what does not fit.
    void queue_batch();

    State &s;
    std::vector<Source> sources;
    std::vector<pollfd> polled; // the control descriptor, then the sources
    // Until then the thread reads without sleeping (steady_ms).
    qint64 awake_until = 0;

    std::vector<char> buffers;
    std::vector<mmsghdr> msgs;
    std::vector<iovec> iov;
    std::vector<sockaddr_storage> addrs;
    std::vector<ReceivedDatagram> batch;
    struct Origin {
        LastFrom *last;
        bool repeat;
    };
    std::vector<Origin> origins; // of the batch's datagrams

    // The last datagram of each IPv4 sender (address, port and slot), so an
    // equal one shares its bytes: a device repeating its answer costs the
    // queue no copy, and a burst of them fits however far behind the window is.
    struct LastFrom {
        QByteArray bytes;
        QHostAddress address;
        // How those bytes are counted while queued datagrams hold them.
        std::shared_ptr<SharedCount> count;
    };
    // Bounds of that memory (a flood of senders must not grow it for ever).
    static constexpr size_t LAST_FROM_MAX_SENDERS = 65536;
    static constexpr size_t LAST_FROM_MAX_BYTES = size_t(32) * 1024 * 1024;
    std::unordered_map<quint64, LastFrom> last_from;
    size_t last_from_bytes = 0;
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
    st.ready_notifier->setEnabled(true);
    st.thread = start_named_thread("tarnix-receive", [&st] { Reader(st).run(); });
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

qint64 Receiver::oldest_arrival() const
{
    const State &st = *state;
    if (!st.taken.empty())
        return st.taken.front().arrival_ms;
    std::lock_guard<std::mutex> lock(st.mutex);
    return st.queue.empty() ? -1 : st.queue.front().arrival_ms;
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
    while (true) {
        for (pollfd &x : polled)
            x.revents = 0;
        // Awake, the call only tells which sockets hold something, and
        // whether the owner wants the thread, instead of a read of each.
        const int timeout = steady_ms() < awake_until ? 0 : -1;
        const int ready = ::poll(polled.data(), nfds_t(polled.size()), timeout);
        if (ready < 0)
            continue; // EINTR; the descriptors are ours to keep valid
        if (ready == 0) {
            // Awake and nothing yet: a short nap rather than a spin, which
            // would cost a core for as long as datagrams keep coming. The
            // buffers hold far more than arrives meanwhile, and the next
            // look takes all of it in one go.
            std::this_thread::sleep_for(std::chrono::microseconds(BURST_NAP_US));
            continue;
        }
        if (polled[0].revents) {
            const Control c = take_control();
            if (c == Control::Stop)
                return;
            if (c == Control::NewSockets)
                continue; // what the call saw was of the old ones
        }
        bool got_any = false;
        for (size_t i = 1; i < polled.size(); i++) {
            if (polled[i].revents && drain_socket(polled[i].fd, sources[i - 1].slot))
                got_any = true;
        }
        if (got_any)
            awake_until = steady_ms() + BURST_IDLE_MS;
    }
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
    polled.clear();
    polled.push_back({s.control.fd(), POLLIN, 0});
    for (const Source &src : sources)
        polled.push_back({src.fd, POLLIN, 0});
    s.seen_generation = s.generation;
    s.acked.notify_all();
    return Control::NewSockets;
}

bool Receiver::Reader::take_datagram(ReceivedDatagram &d, const char *buf, size_t len, const sockaddr_storage &from,
                                     int slot, LastFrom **last, bool *repeat)
{
    d.socket = slot;
    d.charge = RECORD_OVERHEAD;
    *last = nullptr;
    *repeat = false;
    if (from.ss_family != AF_INET) {
        if (s.filter && !s.filter(buf, len))
            return false;
        d.bytes = QByteArray(buf, int(len));
        d.sender = sender_of(from, &d.sender_port);
        d.charge += len;
        return true;
    }
    const auto &in = reinterpret_cast<const sockaddr_in &>(from);
    d.sender_port = ntohs(in.sin_port);
    const quint64 key = quint64(ntohl(in.sin_addr.s_addr)) | quint64(d.sender_port) << 32 | quint64(slot) << 48;
    auto it = last_from.find(key);
    if (it != last_from.end()) {
        const QByteArray &last_bytes = it->second.bytes;
        if (size_t(last_bytes.size()) == len && std::memcmp(last_bytes.constData(), buf, len) == 0) {
            d.sender = it->second.address;
            d.bytes = last_bytes; // shared: no copy
            *last = &it->second;
            *repeat = true;
            return true;
        }
    }
    // What the owner would throw away costs no copy, no queue space and no
    // wake, and leaves the sender's last datagram as it was.
    if (s.filter && !s.filter(buf, len))
        return false;
    if (it == last_from.end()) {
        quint16 port = 0;
        it = last_from.emplace(key, LastFrom{QByteArray(), sender_of(from, &port), nullptr}).first;
    } else {
        last_from_bytes -= size_t(it->second.bytes.size());
    }
    d.sender = it->second.address;
    d.bytes = QByteArray(buf, int(len));
    it->second.bytes = d.bytes;
    last_from_bytes += len;
    *last = &it->second;
    return true;
}

void Receiver::Reader::queue_batch()
{
    if (batch.empty())
        return;
    bool wake = false;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        for (size_t k = 0; k < batch.size(); k++) {
            ReceivedDatagram &d = batch[k];
            LastFrom *last = origins[k].last;
            if (!last) {
                if (s.bytes + d.charge > s.limit) {
                    s.dropped++;
                    continue;
                }
                s.bytes += d.charge;
                s.queue.push_back(std::move(d));
                continue;
            }
            // The bytes are counted already while a queued datagram holds them.
            const size_t size = size_t(d.bytes.size());
            bool counted = false;
            if (!origins[k].repeat)
                last->count.reset(); // new bytes
            else if (last->count) {
                int n = last->count->holders.load();
                while (n > 0 && !last->count->holders.compare_exchange_weak(n, n + 1)) {
                }
                counted = n > 0;
            }
            const size_t c = d.charge + (counted ? 0 : size);
            if (s.bytes + c > s.limit) {
                s.dropped++;
                if (counted && last->count->holders.fetch_sub(1) == 1)
                    s.bytes -= size; // the owner let go of the others meanwhile
                continue;
            }
            if (!counted)
                last->count = std::make_shared<SharedCount>(size);
            s.bytes += c;
            d.shared_count = last->count;
            s.queue.push_back(std::move(d));
        }
        if (!s.wake_posted && !s.queue.empty()) {
            s.wake_posted = true;
            wake = true;
        }
    }
    if (wake)
        s.ready.wake();
}

bool Receiver::Reader::drain_socket(int fd, int slot)
{
    bool got_any = false;
    for (int round = 0; round < BATCHES_PER_CALL; round++) {
        for (int k = 0; k < BATCH; k++) {
            iov[size_t(k)] = {buffers.data() + size_t(k) * MAX_DATAGRAM, MAX_DATAGRAM};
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
            break;
        }
        got_any = got_any || got > 0;
        const qint64 now = steady_ms();
        batch.clear();
        origins.clear();
        for (int k = 0; k < got; k++) {
            ReceivedDatagram d;
            const size_t len = std::min<size_t>(msgs[size_t(k)].msg_len, MAX_DATAGRAM);
            if (last_from.size() >= LAST_FROM_MAX_SENDERS || last_from_bytes + len > LAST_FROM_MAX_BYTES) {
                // What was read so far points into it.
                queue_batch();
                batch.clear();
                origins.clear();
                last_from.clear();
                last_from_bytes = 0;
            }
            LastFrom *last = nullptr;
            bool repeat = false;
            if (!take_datagram(d, buffers.data() + size_t(k) * MAX_DATAGRAM, len, addrs[size_t(k)], slot, &last,
                               &repeat))
                continue;
            d.arrival_ms = now;
            batch.push_back(std::move(d));
            origins.push_back({last, repeat});
        }
        queue_batch();
        if (got < BATCH)
            break;
    }
    return got_any;
}
