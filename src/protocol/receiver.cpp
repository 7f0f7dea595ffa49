#include "receiver.h"

#include "model/clock.h"

#include <QSocketNotifier>
#include <QUdpSocket>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace
{

// Bytes a queued datagram is charged with beyond its own: the record and the
// array header, roughly.
constexpr size_t RECORD_OVERHEAD = 96;


void signal_fd(int fd)
{
    const quint64 one = 1;
    // A full counter still wakes the reader; nothing to do about a failure.
    [[maybe_unused]] ssize_t r = ::write(fd, &one, sizeof one);
}

void drain_fd(int fd)
{
    quint64 value = 0;
    [[maybe_unused]] ssize_t r = ::read(fd, &value, sizeof value);
}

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

bool bind_shared(QUdpSocket &socket, const QHostAddress &address, quint16 port, QAbstractSocket::BindMode fallback)
{
    bool v4 = false;
    const quint32 ip = address.toIPv4Address(&v4);
    if (v4 && port != 0 && address.protocol() == QAbstractSocket::IPv4Protocol) {
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_port = htons(port);
        at.sin_addr.s_addr = htonl(ip);
        const int fd = open_shared_socket(at, 0);
        if (fd >= 0) {
            if (socket.setSocketDescriptor(fd, QAbstractSocket::BoundState))
                return true;
            ::close(fd);
        }
    }
    return socket.bind(address, port, fallback);
}

std::vector<int> Receiver::open_siblings(qintptr descriptor)
{
    std::vector<int> out;
    const int fd = int(descriptor);
    int shared = 0;
    socklen_t len = sizeof shared;
    if (::getsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &shared, &len) != 0 || !shared)
        return out;
    // Only a unicast address: a group on the wildcard address would see
    // every broadcast once per socket.
    sockaddr_in at{};
    if (!bound_ipv4(fd, &at) || at.sin_addr.s_addr == htonl(INADDR_ANY) || at.sin_port == 0)
        return out;
    int granted = 0;
    len = sizeof granted;
    if (::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &granted, &len) != 0 || granted <= 0)
        return out;
    const int wanted = std::min(SPREAD_MAX_SOCKETS, (SPREAD_BYTES + granted - 1) / granted);
    for (int i = 1; i < wanted; i++) {
        // The system doubles what is asked for; ask for what the first got.
        const int s = open_shared_socket(at, granted / 2);
        if (s < 0)
            break;
        out.push_back(s);
    }
    return out;
}

int Receiver::sockets_in_slot(int slot) const
{
    if (slot < 0 || slot >= SLOTS)
        return 0;
    std::lock_guard<std::mutex> lock(mutex);
    const size_t s = size_t(slot);
    return (sockets[s] >= 0 ? 1 : 0) + int(siblings[s].size());
}

std::vector<Receiver::Source> Receiver::sources_locked() const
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

Receiver::Receiver(size_t limit_bytes, QObject *parent) : QObject(parent), limit(limit_bytes)
{
    control_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    ready_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    ready_notifier = new QSocketNotifier(ready_fd, QSocketNotifier::Read, this);
    connect(ready_notifier, &QSocketNotifier::activated, this, &Receiver::on_wake);
}

Receiver::~Receiver()
{
    stop();
    for (auto &list : siblings)
        for (int fd : list)
            ::close(fd);
    delete ready_notifier;
    ::close(control_fd);
    ::close(ready_fd);
}

void Receiver::set_socket(int slot, qintptr descriptor, bool spread)
{
    if (slot < 0 || slot >= SLOTS)
        return;
    std::vector<int> added;
    if (spread && descriptor >= 0)
        added = open_siblings(descriptor);
    std::vector<int> old;
    {
        std::unique_lock<std::mutex> lock(mutex);
        sockets[size_t(slot)] = descriptor;
        old.swap(siblings[size_t(slot)]);
        siblings[size_t(slot)] = std::move(added);
        ++generation;
        if (thread.joinable()) {
            signal_fd(control_fd);
            const unsigned wanted = generation;
            acked.wait(lock, [&] { return seen_generation == wanted || stopping; });
        } else {
            seen_generation = generation;
        }
    }
    // The thread no longer reads them.
    for (int fd : old)
        ::close(fd);
}

void Receiver::start()
{
    if (thread.joinable())
        return;
    {
        std::lock_guard<std::mutex> lock(mutex);
        stopping = false;
        seen_generation = generation - 1; // the thread picks the sockets up first
    }
    ready_notifier->setEnabled(true);
    thread = std::thread(&Receiver::run, this);
}

void Receiver::stop()
{
    if (!thread.joinable())
        return;
    {
        std::lock_guard<std::mutex> lock(mutex);
        stopping = true;
        signal_fd(control_fd);
    }
    thread.join();
    ready_notifier->setEnabled(false);
    drain_fd(ready_fd);
    std::lock_guard<std::mutex> lock(mutex);
    queue.clear();
    taken.clear();
    bytes = 0;
    wake_posted = false;
}

void Receiver::expect_burst()
{
    std::lock_guard<std::mutex> lock(mutex);
    if (!thread.joinable())
        return;
    burst_expected = true;
    signal_fd(control_fd);
}

bool Receiver::running() const
{
    return thread.joinable();
}

bool Receiver::pop(ReceivedDatagram *out)
{
    if (taken.empty()) {
        std::lock_guard<std::mutex> lock(mutex);
        if (queue.empty()) {
            wake_posted = false;
            return false;
        }
        taken.swap(queue);
    }
    *out = std::move(taken.front());
    taken.pop_front();
    bytes -= out->charge;
    return true;
}

qint64 Receiver::oldest_arrival() const
{
    if (!taken.empty())
        return taken.front().arrival_ms;
    std::lock_guard<std::mutex> lock(mutex);
    return queue.empty() ? -1 : queue.front().arrival_ms;
}

quint64 Receiver::take_dropped()
{
    std::lock_guard<std::mutex> lock(mutex);
    const quint64 n = dropped;
    dropped = 0;
    return n;
}

size_t Receiver::queued_bytes() const
{
    return bytes;
}

void Receiver::on_wake()
{
    drain_fd(ready_fd);
    emit ready();
}

void Receiver::run()
{
    buffers.resize(BATCH * MAX_DATAGRAM);
    msgs.resize(BATCH);
    iov.resize(BATCH);
    addrs.resize(BATCH);
    batch.reserve(BATCH);
    last_from.clear();
    last_from_bytes = 0;
    std::vector<Source> sources;
    std::vector<pollfd> p;

    while (true) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (stopping)
                return;
            if (seen_generation != generation) {
                sources = sources_locked();
                seen_generation = generation;
                acked.notify_all();
            }
        }
        p.clear();
        p.push_back({control_fd, POLLIN, 0});
        for (const Source &src : sources)
            p.push_back({src.fd, POLLIN, 0});
        if (::poll(p.data(), nfds_t(p.size()), -1) < 0)
            continue; // EINTR; the descriptors are ours to keep valid
        // A burst has begun, or is about to: keep reading without sleeping
        // until the sockets stay empty for a while, so that a buffer the
        // system keeps small (net.core.rmem_max) never waits for this thread
        // to be woken first.
        qint64 idle_since = steady_ms();
        qint64 idle_limit = BURST_IDLE_MS;
        if (p[0].revents) {
            drain_fd(control_fd);
            std::lock_guard<std::mutex> lock(mutex);
            if (!burst_expected)
                continue;
            burst_expected = false;
            idle_limit = BURST_WAIT_MS;
        }
        // The first pass reads what the wait above found.
        bool polled = true;
        do {
            // One call tells which sockets hold something, and whether the
            // owner wants the thread, instead of a read of every socket.
            if (!polled) {
                for (pollfd &x : p)
                    x.revents = 0;
                int ready = ::poll(p.data(), nfds_t(p.size()), 0);
                // Nothing yet: a short nap rather than a spin, which would
                // cost a core for as long as datagrams keep coming; the
                // buffers hold far more than arrives meanwhile, and the
                // next read takes all of it in one go.
                if (ready == 0) {
                    std::this_thread::sleep_for(std::chrono::microseconds(BURST_NAP_US));
                    ready = ::poll(p.data(), nfds_t(p.size()), 0);
                }
                if (ready < 0)
                    continue;
            }
            polled = false;
            if (p[0].revents) {
                std::lock_guard<std::mutex> lock(mutex);
                if (stopping || seen_generation != generation)
                    break;
                drain_fd(control_fd);
                if (burst_expected) {
                    burst_expected = false;
                    idle_since = steady_ms();
                    idle_limit = std::max(idle_limit, BURST_WAIT_MS);
                }
            }
            bool got_any = false;
            for (size_t i = 1; i < p.size(); i++) {
                if (p[i].revents && drain_socket(p[i].fd, sources[i - 1].slot))
                    got_any = true;
            }
            if (got_any) {
                idle_since = steady_ms();
                idle_limit = BURST_IDLE_MS;
            }
        } while (steady_ms() - idle_since < idle_limit);
    }
}

bool Receiver::take_datagram(ReceivedDatagram &d, const char *buf, size_t len, const sockaddr_storage &from, int slot)
{
    d.socket = slot;
    d.charge = RECORD_OVERHEAD;
    if (from.ss_family != AF_INET) {
        if (filter && !filter(buf, len))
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
        const QByteArray &last = it->second.bytes;
        if (size_t(last.size()) == len && std::memcmp(last.constData(), buf, len) == 0) {
            d.sender = it->second.address;
            d.bytes = last; // shared: no copy
            return true;
        }
    }
    // What the owner would throw away costs no copy, no queue space and no
    // wake, and leaves the sender's last datagram as it was.
    if (filter && !filter(buf, len))
        return false;
    if (it != last_from.end())
        last_from_bytes -= size_t(it->second.bytes.size());
    if ((it == last_from.end() && last_from.size() >= LAST_FROM_MAX_SENDERS) ||
        last_from_bytes + len > LAST_FROM_MAX_BYTES) {
        last_from.clear();
        last_from_bytes = 0;
        it = last_from.end();
    }
    if (it == last_from.end()) {
        quint16 port = 0;
        it = last_from.emplace(key, LastFrom{QByteArray(), sender_of(from, &port)}).first;
    }
    d.sender = it->second.address;
    d.bytes = QByteArray(buf, int(len));
    d.charge += len;
    it->second.bytes = d.bytes;
    last_from_bytes += len;
    return true;
}

bool Receiver::drain_socket(int fd, int slot)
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
        for (int k = 0; k < got; k++) {
            ReceivedDatagram d;
            const size_t len = std::min<size_t>(msgs[size_t(k)].msg_len, MAX_DATAGRAM);
            if (!take_datagram(d, buffers.data() + size_t(k) * MAX_DATAGRAM, len, addrs[size_t(k)], slot))
                continue;
            d.arrival_ms = now;
            batch.push_back(std::move(d));
        }
        bool wake = false;
        {
            std::lock_guard<std::mutex> lock(mutex);
            for (ReceivedDatagram &d : batch) {
                const size_t c = d.charge;
                if (bytes + c > limit) {
                    dropped++;
                    continue;
                }
                bytes += c;
                queue.push_back(std::move(d));
            }
            if (!wake_posted && !queue.empty()) {
                wake_posted = true;
                wake = true;
            }
        }
        if (wake)
            signal_fd(ready_fd);
        if (got < BATCH)
            break;
    }
    return got_any;
}
