/*
 * Turns one upload into a TftpTransfer on an UploadPool and turns that transfer's reports into
 * this object's status text, percent and signals. start() builds the transfer's Params, hands the
 * bytes over, and runs them on the pool set with set_pool or on a one-thread pool of its own. The
 * pool's callbacks come back on this thread, and the active flag lets done() be emitted only once,
 * with nothing after it. The destructor abandons the link, so no callback can reach a deleted
 * uploader.
 */
#include "firmware/tftp_uploader.h"

#include "firmware/upload_pool.h"

QTFTPFileUploader::QTFTPFileUploader(int if_index_, const QHostAddress &local_addr_,
                                     const QHostAddress &device_addr_, const QByteArray &data_,
                                     const QString &file_name_, QObject *parent)
    : QObject(parent), if_index(if_index_), local_addr(local_addr_), device_addr(device_addr_),
      file_name(file_name_), data(data_)
{
}

QTFTPFileUploader::~QTFTPFileUploader()
{
    // The pool's callbacks capture this; abandoning drops them before the object goes.
    if (link)
        pool->abandon(link);
}

void QTFTPFileUploader::set_timing(int resend_ms_, int timeout_ms_)
{
    resend_ms = resend_ms_;
    timeout_ms = timeout_ms_;
}

void QTFTPFileUploader::set_pool(std::shared_ptr<UploadPool> pool_, int report_ms_)
{
    pool = std::move(pool_);
    report_ms = report_ms_;
}

bool QTFTPFileUploader::is_waiting() const
{
    return active && link && link->waiting;
}

void QTFTPFileUploader::start()
{
    // start() sets status at once, so it is empty only before the first start.
    if (!status.isEmpty())
        return; // one transfer per uploader
    active = true;
    status = QStringLiteral("Initializing...");

    TftpTransfer::Params p;
    p.if_index = if_index;
    bool ok = false;
    // A null or IPv6 local address leaves ok false; 0 then binds to any address.
    p.local_addr = local_addr.toIPv4Address(&ok);
    if (!ok)
        p.local_addr = 0;
    p.device_addr = device_addr.toIPv4Address();
    p.data = data;
    p.name = file_name.toUtf8();
    p.resend_ms = resend_ms;
    p.timeout_ms = timeout_ms;
    p.clock = clock;
    // From here on the Params hold the bytes.
    data.clear();

    // Refused before anything is sent, and reported before start returns.
    const QString refused = TftpTransfer::check(p.data.size(), p.name);
    if (!refused.isEmpty()) {
        // done() is emitted before start() returns; link stays null, so the destructor does not
        // touch the pool.
        on_transfer_done(false, QStringLiteral("Error: ") + refused);
        return;
    }
    if (!pool)
        pool = std::make_shared<UploadPool>(1);
    p.report_ms = report_ms;
    // Leaving the waiting list is news for the row: 0 % from then on.
    link = pool->run(
        std::move(p), [this] { on_transfer_progress(0); }, [this](int percent) { on_transfer_progress(percent); },
        [this](bool result, const QString &end_status) { on_transfer_done(result, end_status); });
    last_percent = 0;
    // Sent even when the transfer is queued, so the row shows 0 % from the start.
    emit progress(0);
}

void QTFTPFileUploader::on_transfer_progress(int percent)
{
    if (!active)
        return;
    status = QStringLiteral("Uploading...");
    last_percent = percent;
    emit progress(percent); // the receiver may delete us later, not now
}

void QTFTPFileUploader::on_transfer_done(bool ok, const QString &end_status)
{
    // Any late report after the end is dropped.
    if (!active)
        return;
    active = false;
    status = end_status;
    if (ok) {
        last_percent = 100;
        emit progress(100);
    }
    emit done(ok);
}
