#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QNetworkDatagram>
#include <QObject>
#include <QString>
#include <QTimer>
#include <QUdpSocket>

// Uploads one block of bytes to a device as a TFTP write transfer (octet mode,
// lock-step 512-byte blocks). The devices' TFTP server answers from port 69
// itself, so only datagrams from the device's address and port 69 count.
// One uploader serves one transfer: start() once, delete (later) after done().
class QTFTPFileUploader final : public QObject
{
    Q_OBJECT

public:
    static constexpr quint16 tftp_port = 69;
    static constexpr int default_resend_ms = 500;
    static constexpr int default_timeout_ms = 20000;
    // Block numbers are 16 bits: 65,535 blocks at most, the last one shorter
    // than 512 bytes.
    static constexpr qint64 max_upload_size = 65534LL * 512 + 511;

    QTFTPFileUploader(int if_index, const QHostAddress &local_addr, const QHostAddress &device_addr,
                      const QByteArray &data, const QString &file_name, QObject *parent = nullptr);
    ~QTFTPFileUploader() override;
    Q_DISABLE_COPY(QTFTPFileUploader)

    // Only before start(); the defaults are the devices' protocol timings.
    void set_timing(int resend_ms, int timeout_ms);

    void start();
    bool is_active() const { return active; }
    int percent() const { return last_percent; }
    // "Initializing...", "Uploading...", "Upload succeeded." or "Error: " + reason.
    const QString &status_text() const { return status; }

signals:
    void progress(int percent);
    void done(bool ok);

private:
    void send_packet(const QByteArray &packet);
    void on_resend_timer();
    void on_datagram(QUdpSocket *sock);
    void on_ack(const unsigned char *pkt, qint64 len);
    void error(const QString &reason);
    void fail(const QString &reason);
    void read_all(QUdpSocket *sock);

    QString status;
    int if_index = 0;
    QHostAddress local_addr;
    QHostAddress device_addr;
    QString file_name;
    // The upload; bytes before data_pos have been sent. Consumed blocks are
    // dropped from the front now and then, not per block, to stay linear.
    QByteArray data;
    qint64 data_pos = 0;
    QUdpSocket socket;
    QUdpSocket gen_socket;
    int block_count = 0;
    int last_block_size = 0;
    int block = 0;
    bool active = false;
    bool has_pending = false;
    QNetworkDatagram pending;
    QTimer resend_timer;
    // Monotonic ms, so a step of the wall clock can neither fake nor hide a timeout.
    qint64 last_activity = 0;
    int last_percent = 0;
    int resend_ms = default_resend_ms;
    int timeout_ms = default_timeout_ms;
};
