#include "firmware/tftp_transfer.h"

#include "model/clock.h"

#include <QDebug>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace
{

constexpr int max_datagram = TftpTransfer::block_size + 4;

enum : quint16 { op_wrq = 2, op_data = 3, op_ack = 4, op_error = 5 };

quint16 read_be16(const unsigned char *p)
{
    return quint16(p[0] << 8 | p[1]);
}

void write_be16(unsigned char *p, quint16 v)
{
    p[0] = static_cast<unsigned char>(v >> 8);
    p[1] = static_cast<unsigned char>(v & 0xff);
}

sockaddr_in ipv4(quint32 addr, quint16 port)
{
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(addr);
    sa.sin_port = htons(port);
    return sa;
}

// A socket of its own: no address reuse, so the port bound to 0 is one that
// no other socket holds, and no other transfer can receive our answers.
// A failed bind is only a diagnostic (the send then picks an address itself);
// no socket at all is the caller's failure, with errno set.
int open_bound(quint32 addr)
{
    const int s = TftpTransfer::socket_call(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (s < 0)
        return -1;
    const sockaddr_in sa = ipv4(addr, 0);
    if (::bind(s, reinterpret_cast<const sockaddr *>(&sa), sizeof sa) != 0)
        qDebug() << "Binding TFTP socket failed.";
    return s;
}

} // namespace

int (*TftpTransfer::socket_call)(int, int, int) = ::socket;

TftpTransfer::TftpTransfer(Params params) : p(std::move(params))
{
    if (!p.clock)
        p.clock = steady_ms;
}

TftpTransfer::~TftpTransfer()
{
    if (fd >= 0)
        ::close(fd);
}

int TftpTransfer::tick_ms() const
{
    // Checks for resends and the time-out; a resend is due resend_ms after a send.
    return std::clamp(p.resend_ms / 10, 1, 50);
}

QString TftpTransfer::check(qint64 size, const QByteArray &name)
{
    if (size > max_upload_size)
        return QStringLiteral("file size too large");
    if (name.size() > max_name_bytes)
        return QStringLiteral("filename too long");
    return QString();
}

void TftpTransfer::start()
{
    if (started)
        return; // one transfer per object
    started = true;
    active = true;
    last_activity = now();

    const QString refused = check(p.data.size(), p.name);
    if (!refused.isEmpty()) {
        fail(refused);
        return;
    }
    fd = open_bound(p.local_addr);
    if (fd < 0) {
        // Out of descriptors or buffers: waiting for answers could only time out.
        socket_errno = errno;
        fail(QStringLiteral("cannot open socket: ") + QString::fromLocal8Bit(strerror(socket_errno)));
        return;
    }
    block = 0;
    block_count = int(p.data.size() / block_size + 1);
    last_block_size = int(p.data.size() % block_size);

    // WRQ: opcode, name, 0, "octet", 0; at most 510 bytes.
    unsigned char *w = pending;
    write_be16(w, op_wrq);
    w += 2;
    memcpy(w, p.name.constData(), size_t(p.name.size()));
    w += p.name.size();
    *w++ = 0;
    memcpy(w, "octet", 6);
    w += 6;
    pending_len = int(w - pending);
    send_pending();
    last_percent = 0;
}

void TftpTransfer::send_pending()
{
    if (abandoned || pending_len == 0)
        return;
    last_send = now();
    if (fd < 0)
        return;
    sockaddr_in to = ipv4(p.device_addr, tftp_port);
    iovec iov{pending, size_t(pending_len)};
    msghdr msg{};
    msg.msg_name = &to;
    msg.msg_namelen = sizeof to;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    // Out through the chosen interface, as the device's link may not be the route.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))];
    if (p.if_index > 0) {
        memset(control, 0, sizeof control);
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        cmsghdr *c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = IPPROTO_IP;
        c->cmsg_type = IP_PKTINFO;
        c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
        in_pktinfo info{};
        info.ipi_ifindex = p.if_index;
        memcpy(CMSG_DATA(c), &info, sizeof info);
    }
    // A failure is only a diagnostic: the resend retries.
    if (::sendmsg(fd, &msg, 0) < 0)
        qDebug() << "TFTP socket error" << strerror(errno);
}

void TftpTransfer::tick()
{
    if (!active || abandoned) {
        pending_len = 0;
        return;
    }
    if (pending_len == 0)
        return;
    const qint64 t = now();
    if (t - last_activity > p.timeout_ms) {
        fail(QStringLiteral("timeout"));
        return;
    }
    if (t - last_send >= p.resend_ms)
        send_pending();
}

void TftpTransfer::read_ready()
{
    unsigned char buf[max_datagram];
    for (;;) {
        // After the end the result has been reported; a late or repeated
        // answer must not report it again or change it.
        if (!active || abandoned)
            return;
        sockaddr_in from{};
        socklen_t from_len = sizeof from;
        // A longer datagram is cut to 516 bytes.
        const ssize_t len = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &from_len);
        if (len < 0) {
            if (errno == EINTR)
                continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK)
                qDebug() << "TFTP socket error" << strerror(errno);
            return;
        }
        if (from_len < socklen_t(sizeof from) || from.sin_family != AF_INET ||
            ntohs(from.sin_port) != tftp_port || ntohl(from.sin_addr.s_addr) != p.device_addr)
            continue;
        // One answer per wake-up: lock-step leaves nothing else to read, and
        // the poll wakes again while more is waiting.
        on_datagram(buf, len);
        return;
    }
}

void TftpTransfer::on_datagram(const unsigned char *buf, qint64 len)
{
    if (len < 2) {
        fail(QStringLiteral("bad TFTP packet (size too small)"));
        return;
    }
    last_activity = now();

    switch (read_be16(buf)) {
    case op_ack:
        on_ack(buf, len);
        break;
    case op_error: {
        if (len < 5 || buf[len - 1] != 0) {
            fail(QStringLiteral("bad TFTP ERROR packet"));
            break;
        }
        const auto *msg = reinterpret_cast<const char *>(buf + 4);
        const int msg_len = int(strnlen(msg, size_t(len - 4)));
        fail(QStringLiteral("got TFTP ERROR packet, code=%1, msg='%2'")
                 .arg(read_be16(buf + 2))
                 .arg(QString::fromUtf8(msg, msg_len)));
        break;
    }
    default:
        qDebug() << "ignoring packet with unknown TFTP opcode";
        break;
    }
}

void TftpTransfer::on_ack(const unsigned char *pkt, qint64 len)
{
    if (len < 4) {
        fail(QStringLiteral("bad TFTP ACK packet (size too small)"));
        return;
    }
    const int nr = read_be16(pkt + 2);
    if (nr < block)
        return; // a late or repeated ACK: the pending block keeps being resent
    if (nr > block) {
        fail(QStringLiteral("bad TFTP ACK sequence NR (expected %1 got %2").arg(block).arg(nr));
        return;
    }

    last_percent = block * 99 / block_count;
    report_progress();
    if (!active || abandoned)
        return;
    if (block == block_count) {
        pending_len = 0;
        active = false;
        p.data.clear();
        last_percent = 100;
        if (on_done && !abandoned)
            on_done(true, QStringLiteral("Upload succeeded."));
        return;
    }

    block++;
    const int n = int(std::min<qint64>(block_size, p.data.size() - data_pos));
    if (n != (block == block_count ? last_block_size : block_size)) {
        fail(QStringLiteral("internal TFTP error"));
        return;
    }
    write_be16(pending, op_data);
    write_be16(pending + 2, quint16(block));
    memcpy(pending + 4, p.data.constData() + data_pos, size_t(n));
    data_pos += n;
    pending_len = n + 4;
    send_pending();
}

void TftpTransfer::report_progress()
{
    if (!on_progress || abandoned)
        return;
    if (p.report_ms > 0) {
        if (last_percent == reported_percent)
            return;
        const qint64 t = now();
        if (last_report >= 0 && t - last_report < p.report_ms)
            return;
        last_report = t;
    }
    reported_percent = last_percent;
    on_progress(last_percent);
}

void TftpTransfer::fail(const QString &reason)
{
    if (!active)
        return;
    pending_len = 0;
    active = false;
    p.data.clear();
    if (on_done && !abandoned)
        on_done(false, QStringLiteral("Error: ") + reason);
}
