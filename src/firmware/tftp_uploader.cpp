#include "firmware/tftp_uploader.h"

#include "model/clock.h"

#include <QDebug>
#include <QPointer>

#include <algorithm>
#include <cstring>

namespace
{

constexpr int block_size = 512;
constexpr int max_datagram = block_size + 4;
constexpr int max_name_bytes = 501;

enum : quint16 { op_wrq = 2, op_data = 3, op_ack = 4, op_error = 5 };

quint16 read_be16(const unsigned char *p)
{
    return quint16(p[0] << 8 | p[1]);
}

void write_be16(char *p, quint16 v)
{
    p[0] = char(v >> 8);
    p[1] = char(v & 0xff);
}

} // namespace

QTFTPFileUploader::QTFTPFileUploader(int if_index_, const QHostAddress &local_addr_,
                                     const QHostAddress &device_addr_, const QByteArray &data_,
                                     const QString &file_name_, QObject *parent)
    : QObject(parent), if_index(if_index_), local_addr(local_addr_), device_addr(device_addr_),
      file_name(file_name_), data(data_), socket(this), gen_socket(this), resend_timer(this)
{
    connect(&resend_timer, &QTimer::timeout, this, &QTFTPFileUploader::on_resend_timer);
    connect(
        &socket, &QUdpSocket::readyRead, this, [this] { read_all(&socket); }, Qt::DirectConnection);
    connect(
        &gen_socket, &QUdpSocket::readyRead, this, [this] { read_all(&gen_socket); }, Qt::DirectConnection);
    connect(
        &socket, &QAbstractSocket::errorOccurred, this,
        [this](QAbstractSocket::SocketError e) {
            qDebug() << "TFTP socket error" << e << socket.errorString();
        },
        Qt::DirectConnection);
    connect(
        &gen_socket, &QAbstractSocket::errorOccurred, this,
        [this](QAbstractSocket::SocketError e) {
            qDebug() << "TFTP gen socket error" << e << gen_socket.errorString();
        },
        Qt::DirectConnection);
}

QTFTPFileUploader::~QTFTPFileUploader()
{
    resend_timer.stop();
    socket.close();
    gen_socket.close();
}

void QTFTPFileUploader::set_timing(int resend_ms_, int timeout_ms_)
{
    resend_ms = resend_ms_;
    timeout_ms = timeout_ms_;
}

void QTFTPFileUploader::start()
{
    if (!status.isEmpty())
        return; // one transfer per uploader
    active = true;
    last_activity = steady_ms();
    status = QStringLiteral("Initializing...");

    if (!socket.bind(local_addr, 0, QUdpSocket::ReuseAddressHint))
        qDebug() << "Binding TFTP socket failed.";
    if (!gen_socket.bind(QHostAddress::AnyIPv4, 0, QUdpSocket::ReuseAddressHint))
        qDebug() << "Binding TFTP gen socket failed.";

    if (data.size() > max_upload_size) {
        fail(QStringLiteral("file size too large"));
        return;
    }
    block = 0;
    block_count = data.size() / block_size + 1;
    last_block_size = data.size() % block_size;

    const QByteArray name = file_name.toUtf8();
    if (name.size() > max_name_bytes) {
        fail(QStringLiteral("filename too long"));
        return;
    }
    // Every packet goes to the device's port 69, out through the chosen interface.
    pending = QNetworkDatagram(QByteArray(), device_addr, tftp_port);
    if (if_index > 0)
        pending.setInterfaceIndex(uint(if_index));
    QByteArray wrq(2, '\0');
    wrq[1] = char(op_wrq);
    wrq += name;
    wrq += '\0';
    wrq += "octet";
    wrq += '\0';
    send_packet(wrq);
    last_percent = 0;
    emit progress(0);
}

void QTFTPFileUploader::send_packet(const QByteArray &packet)
{
    pending.setData(packet);
    has_pending = true;
    on_resend_timer();
}

void QTFTPFileUploader::on_resend_timer()
{
    if (!active) {
        has_pending = false;
        pending.setData({});
        return;
    }
    if (!has_pending)
        return;
    if (steady_ms() - last_activity > timeout_ms) {
        fail(QStringLiteral("timeout"));
        return;
    }
    socket.writeDatagram(pending); // a failure shows as "TFTP socket error"; the resend retries
    resend_timer.start(resend_ms);
}

void QTFTPFileUploader::read_all(QUdpSocket *sock)
{
    // A done() receiver must delete us later, but don't read freed memory if it doesn't.
    const QPointer<QTFTPFileUploader> alive(this);
    while (alive && sock->hasPendingDatagrams())
        on_datagram(sock);
}

void QTFTPFileUploader::on_datagram(QUdpSocket *sock)
{
    unsigned char buf[max_datagram];
    QHostAddress from;
    quint16 port = 0;
    const qint64 len = sock->readDatagram(reinterpret_cast<char *>(buf), sizeof buf, &from, &port);
    // After the end the result has been reported; a late or repeated answer
    // must not report it again or change it.
    if (!active)
        return;
    if (len < 0 || port != tftp_port || !from.isEqual(device_addr, QHostAddress::ConvertV4MappedToIPv4))
        return;
    if (len < 2) {
        fail(QStringLiteral("bad TFTP packet (size too small)"));
        return;
    }
    last_activity = steady_ms();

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

void QTFTPFileUploader::on_ack(const unsigned char *pkt, qint64 len)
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

    status = QStringLiteral("Uploading...");
    last_percent = block * 99 / block_count;
    emit progress(last_percent);

    if (block == block_count) {
        status = QStringLiteral("Upload succeeded.");
        has_pending = false;
        pending.setData({});
        active = false;
        resend_timer.stop();
        data.clear();
        last_percent = 100;
        emit progress(100);
        emit done(true);
        return;
    }

    block++;
    const int n = int(std::min<qint64>(block_size, data.size() - data_pos));
    if (n != (block == block_count ? last_block_size : block_size)) {
        fail(QStringLiteral("internal TFTP error"));
        return;
    }
    QByteArray packet(n + 4, Qt::Uninitialized);
    write_be16(packet.data(), op_data);
    write_be16(packet.data() + 2, quint16(block));
    memcpy(packet.data() + 4, data.constData() + data_pos, size_t(n));
    data_pos += n;
    // Let the sent part go once it is the larger half: linear in total, and
    // the memory still shrinks as the upload proceeds.
    if (data_pos >= (1 << 20) && data_pos * 2 >= data.size()) {
        data = data.mid(int(data_pos));
        data_pos = 0;
    }
    send_packet(packet);
}

void QTFTPFileUploader::error(const QString &reason)
{
    has_pending = false;
    pending.setData({});
    status = QStringLiteral("Error: ") + reason;
    active = false;
    resend_timer.stop();
    data.clear();
    emit done(false);
}

void QTFTPFileUploader::fail(const QString &reason)
{
    if (active)
        error(reason);
}
