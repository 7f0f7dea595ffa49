/*
 * Plays a TFTP receiver over UDP for the transfer tests. Each datagram on the main socket is
 * timestamped in `received`, its sender becomes the reply target, and it goes to `handle`. An
 * optional `script` may consume a packet first; otherwise only write requests and data blocks are
 * acted on. Replies pass through `answer`, which applies the configured `Behaviour` faults, and
 * `send` picks one of three sockets, so replies can come from the bound port, a second port or a
 * second host.
 */
#include "fake_tftp_server.h"

#include <chrono>

namespace
{

qint64 now_ms()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

} // namespace

FakeTftpServer::FakeTftpServer(const QHostAddress &addr_, const QHostAddress &other_host, QObject *parent)
    : QObject(parent), addr(addr_), other_addr(other_host), sock(this), port_sock(this), host_sock(this)
{
    connect(&sock, &QUdpSocket::readyRead, this, &FakeTftpServer::on_ready_read);
}

bool FakeTftpServer::listen()
{
    // The main and second-port sockets share one address; the host socket binds only when a second
    // host was given.
    if (!sock.bind(addr, port) || !port_sock.bind(addr, other_port))
        return false;
    return other_addr.isNull() || host_sock.bind(other_addr, port);
}

QByteArray FakeTftpServer::ack(quint16 block)
{
    const char b[4] = {0, 4, char(block >> 8), char(block & 0xff)};
    return QByteArray(b, 4);
}

QByteArray FakeTftpServer::error(quint16 code, const QByteArray &msg)
{
    const char b[4] = {0, 5, char(code >> 8), char(code & 0xff)};
    return QByteArray(b, 4) + msg + '\0';
}

quint16 FakeTftpServer::opcode(const QByteArray &packet)
{
    // The opcode is the first two bytes, big-endian; packets too short to hold one read as 0 and
    // are ignored.
    return packet.size() < 2 ? 0 : quint16(quint8(packet[0]) << 8 | quint8(packet[1]));
}

quint16 FakeTftpServer::block_of(const QByteArray &packet)
{
    return packet.size() < 4 ? 0 : quint16(quint8(packet[2]) << 8 | quint8(packet[3]));
}

void FakeTftpServer::send(const QByteArray &packet, From from)
{
    QUdpSocket &s = from == From::device ? sock : from == From::other_port ? port_sock : host_sock;
    s.writeDatagram(packet, client_addr, client_port);
}

void FakeTftpServer::on_ready_read()
{
    char buf[1 << 16];
    while (sock.hasPendingDatagrams()) {
        QHostAddress from;
        quint16 from_port = 0;
        const qint64 n = sock.readDatagram(buf, sizeof buf, &from, &from_port);
        if (n < 0)
            continue;
        client_addr = from;
        client_port = from_port;
        const QByteArray packet(buf, int(n));
        received.push_back({packet, now_ms()});
        handle(packet);
    }
}

void FakeTftpServer::handle(const QByteArray &packet)
{
    if (script && script(packet))
        return;
    switch (opcode(packet)) {
    case 2: { // WRQ; a repeat before any data restarts the transfer
        // Once a data block has arrived, a repeated request no longer restarts the transfer.
        if (next_block > 1)
            return;
        // The request carries the file name and mode as NUL-terminated fields after the opcode.
        const QList<QByteArray> fields = packet.mid(2).split('\0');
        file_name = fields.value(0);
        mode = fields.value(1);
        file.clear();
        complete = false;
        next_block = 1;
        answer(0, ack(0));
        return;
    }
    case 3: {
        const int nr = block_of(packet);
        // Data before any write request is ignored.
        if (next_block == 0 || packet.size() < 4)
            return;
        if (nr == next_block && !complete) {
            file += packet.mid(4);
            next_block++;
            answer(nr, ack(quint16(nr)));
            // A full block is 4 header bytes plus 512 data bytes; anything shorter ends the file.
            if (packet.size() < 4 + 512) {
                complete = true;
                emit file_complete();
            }
        } else if (nr == next_block - 1) {
            answer(nr, ack(quint16(nr))); // our ACK got lost
        }
        return;
    }
    default:
        return;
    }
}

void FakeTftpServer::answer(int block_nr, const QByteArray &packet)
{
    const Behaviour &b = behaviour;
    // Silence covers the request's ACK too when `silent_from` is 0.
    if (b.silent_from >= 0 && block_nr >= b.silent_from)
        return;
    if (block_nr == b.error_at) {
        send(b.error_packet, b.from);
        return;
    }
    // `acks_sent` counts only replies that got past the silence and error checks. With
    // `drop_every` 3, the third, sixth and so on are dropped.
    if (b.drop_every > 0 && ++acks_sent % b.drop_every == 0)
        return;
    // `repeat` 0 sends the packet once.
    for (int i = 0; i <= b.repeat; i++)
        send(packet, b.from);
    // A stale ACK for the previous block follows the real one.
    if (b.reorder && block_nr > 0)
        send(ack(quint16(block_nr - 1)), b.from);
}
