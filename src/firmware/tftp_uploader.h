#pragma once

#include "firmware/tftp_transfer.h"

#include <QByteArray>
#include <QHostAddress>
#include <QObject>
#include <QString>

#include <memory>

class UploadPool;
struct UploadLink;

// Uploads one block of bytes to a device as a TFTP write transfer (octet mode,
// lock-step 512-byte blocks). The devices' TFTP server answers from port 69
// itself, so only datagrams from the device's address and port 69 count.
// One uploader serves one transfer: start() once, delete (later) after done().
//
// The uploader lives on its owner's thread. The transfer itself (TftpTransfer)
// runs on a worker of an UploadPool: the one set, reporting the progress at
// most every report_ms, or else one of its own, reporting every ACK.
class QTFTPFileUploader final : public QObject
{
    Q_OBJECT

public:
    static constexpr quint16 tftp_port = TftpTransfer::tftp_port;
    static constexpr int default_resend_ms = 500;
    static constexpr int default_timeout_ms = 20000;
    static constexpr int default_report_ms = 250;
    static constexpr qint64 max_upload_size = TftpTransfer::max_upload_size;

    QTFTPFileUploader(int if_index, const QHostAddress &local_addr, const QHostAddress &device_addr,
                      const QByteArray &data, const QString &file_name, QObject *parent = nullptr);
    ~QTFTPFileUploader() override;
    Q_DISABLE_COPY(QTFTPFileUploader)

    // Only before start(); the defaults are the devices' protocol timings.
    void set_timing(int resend_ms, int timeout_ms);
    // Only before start(): run the transfer on one of the pool's threads, made
    // on this uploader's thread.
    void set_pool(std::shared_ptr<UploadPool> pool, int report_ms = default_report_ms);

    // Only before start(): the clock of the transfer's resends and time-out.
    void set_clock(qint64 (*clock_ms)()) { clock = clock_ms; }

    void start();
    bool is_active() const { return active; }
    // Started, and waiting in the pool for its turn: nothing sent yet.
    bool is_waiting() const;
    int percent() const { return last_percent; }
    // "Initializing...", "Uploading...", "Upload succeeded." or "Error: " + reason.
    const QString &status_text() const { return status; }

signals:
    void progress(int percent);
    void done(bool ok);

private:
    void on_transfer_progress(int percent);
    void on_transfer_done(bool ok, const QString &end_status);

    QString status;
    int if_index = 0;
    QHostAddress local_addr;
    QHostAddress device_addr;
    QString file_name;
    QByteArray data; // until start hands it to the transfer
    bool active = false;
    int last_percent = 0;
    int resend_ms = default_resend_ms;
    int timeout_ms = default_timeout_ms;
    int report_ms = 0; // set_pool's, else every ACK
    qint64 (*clock)() = nullptr;

    std::shared_ptr<UploadPool> pool;
    std::shared_ptr<UploadLink> link; // on a worker of the pool
};
