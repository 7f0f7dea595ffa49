#include "receiver.h"

#include "model/clock.h"

#include <QSocketNotifier>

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

size_t cost(const ReceivedDatagram &d)
{
    return size_t(d.bytes.size()) + RECORD_OVERHEAD;
}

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

} // namespace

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
    delete ready_notifier;
    ::close(control_fd);
    ::close(ready_fd);
}

void Receiver::set_socket(int slot, qintptr descriptor)
{
    if (slot < 0 || slot >= SLOTS)
        return;
    std::unique_lock<std::mutex> lock(mutex);
    sockets[size_t(slot)] = descriptor;
    ++generation;
    if (!thread.joinable()) {
        seen_generation = generation;
        return;
    }
    signal_fd(control_fd);
    const unsigned wanted = generation;
    acked.wait(lock, [&] { return seen_generation == wanted || stopping; });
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
    bytes -= cost(*out);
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
    std::array<qintptr, SLOTS> fds{};

    while (true) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (stopping)
                return;
            if (seen_generation != generation) {
                fds = sockets;
                seen_generation = generation;
                acked.notify_all();
            }
        }
        pollfd p[SLOTS + 1];
        int slot_of[SLOTS + 1];
        nfds_t n = 0;
        p[n] = {control_fd, POLLIN, 0};
        slot_of[n++] = -1;
        for (int s = 0; s < SLOTS; s++) {
            if (fds[size_t(s)] >= 0) {
                p[n] = {int(fds[size_t(s)]), POLLIN, 0};
                slot_of[n++] = s;
            }
        }
        if (::poll(p, n, -1) < 0)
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
        while (steady_ms() - idle_since < idle_limit) {
            {
                std::lock_guard<std::mutex> lock(mutex);
                if (stopping || seen_generation != generation)
                    break;
            }
            bool got_any = false;
            for (nfds_t i = 1; i < n; i++) {
                if (drain_socket(p[i].fd, slot_of[i]))
                    got_any = true;
            }
            if (got_any) {
                idle_since = steady_ms();
                idle_limit = BURST_IDLE_MS;
            }
        }
    }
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
            d.bytes = QByteArray(buffers.data() + size_t(k) * MAX_DATAGRAM, int(len));
            d.sender = sender_of(addrs[size_t(k)], &d.sender_port);
            d.socket = slot;
            d.arrival_ms = now;
            batch.push_back(std::move(d));
        }
        bool wake = false;
        {
            std::lock_guard<std::mutex> lock(mutex);
            for (ReceivedDatagram &d : batch) {
                const size_t c = cost(d);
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
