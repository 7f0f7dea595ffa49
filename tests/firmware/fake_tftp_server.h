#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QObject>
#include <QUdpSocket>

#include <functional>
#include <vector>

// A device's TFTP write server: listens on port 69 and, unlike RFC 1350
// servers, answers from port 69 itself. Stores the received file, logs every
// packet, and can misbehave on request. Answers go to the sender of the last
// request. Run it only inside a private network namespace.
class FakeTftpServer final : public QObject
{
    Q_OBJECT

public:
    static constexpr quint16 port = 69;
    static constexpr quint16 other_port = 70;

    // Where an answer comes from: the device (its address, port 69), the
    // device's address but another port, or another host's port 69.
    enum class From { device, other_port, other_host };

    struct Behaviour {
        int drop_every = 0;   // drop every n-th ACK (0: none)
        int repeat = 0;       // send each ACK this many more times
        bool reorder = false; // follow each ACK by a stale ACK of the block before
        int error_at = -1;    // answer this block (0: the WRQ) with error_packet
        QByteArray error_packet;
        From from = From::device; // where every answer comes from
        int silent_from = -1;     // no answers from this block on (0: the WRQ)
    };

    struct Packet {
        QByteArray bytes;
        qint64 at_ms = 0; // monotonic
    };

    // other_host: a second local address for From::other_host (may stay null).
    explicit FakeTftpServer(const QHostAddress &addr, const QHostAddress &other_host = QHostAddress(),
                            QObject *parent = nullptr);

    bool listen();
    void send(const QByteArray &packet, From from = From::device);

    static QByteArray ack(quint16 block);
    static QByteArray error(quint16 code, const QByteArray &msg);
    static quint16 opcode(const QByteArray &packet);
    static quint16 block_of(const QByteArray &packet);

    Behaviour behaviour;
    // Sees every received packet first; returns true when it has answered it
    // itself, so the normal handling is skipped.
    std::function<bool(const QByteArray &)> script;

    std::vector<Packet> received;
    QByteArray file;
    QByteArray file_name;
    QByteArray mode;
    bool complete = false;

signals:
    void file_complete();

private:
    void on_ready_read();
    void handle(const QByteArray &packet);
    void answer(int block_nr, const QByteArray &packet);

    QHostAddress addr;
    QHostAddress other_addr;
    QUdpSocket sock;
    QUdpSocket port_sock;
    QUdpSocket host_sock;
    QHostAddress client_addr;
    quint16 client_port = 0;
    int next_block = 0; // 0 until the WRQ
    int acks_sent = 0;
};
