// The firmware update of the selected devices: choice of file, the image for
// each device's firmware magic, and one TFTP upload per device.
#include "firmware/gui_update.h"

#include "firmware/firmware.h"
#include "firmware/tftp_uploader.h"
#include "gui/gui.h"
#include "model/check.h"
#include "model/device.h"

#include <QDebug>
#include <QFile>
#include <QFileDialog>

#include <cstdlib>
#include <limits>

namespace
{

const QString firmware_name = QStringLiteral("firmware.bin");

QStringList run_file_dialog(QWidget *parent)
{
    QFileDialog dialog(parent);
    dialog.setOption(QFileDialog::ReadOnly);
    if (dialog.exec() != QDialog::Accepted)
        return {};
    return dialog.selectedFiles();
}

// Drops the window's handlers of the uploader (their context is the uploader).
void detach_uploader(QTFTPFileUploader *up)
{
    QObject::disconnect(up, &QTFTPFileUploader::progress, up, nullptr);
    QObject::disconnect(up, &QTFTPFileUploader::done, up, nullptr);
}

} // namespace

QString update_error_text(int firmware_err)
{
    switch (firmware_err) {
    case FIRMWARE_ERR_INVALID_IMAGE:
        return QStringLiteral("invalid image");
    case FIRMWARE_ERR_NOT_SUPPORTED:
        return QStringLiteral("device not supported by image");
    case FIRMWARE_ERR_NO_MEMORY:
        return QStringLiteral("out of memory");
    default:
        return QStringLiteral("unknown");
    }
}

bool read_update_file(const QString &path, QByteArray &out)
{
    out.clear();
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly) || file.isSequential())
        return false;
    const qint64 size = file.size();
    // A QByteArray holds a little less than 2 GiB; readAll would give an
    // empty array for more.
    if (size >= std::numeric_limits<int>::max() - 1024)
        return false;
    out = file.readAll();
    if (out.size() != size || file.error() != QFileDevice::NoError) {
        out.clear();
        return false;
    }
    return true;
}

void Gui::update_firmware_clicked()
{
    choose_and_update(firmware_name);
}

void Gui::update_lpi_clicked()
{
    choose_and_update(QStringLiteral("lpi.bin"));
}

void Gui::choose_and_update(const QString &remote_name)
{
    const QStringList files = choose_firmware_file ? choose_firmware_file() : run_file_dialog(this);
    if (files.size() != 1)
        return;
    QByteArray bytes;
    if (!read_update_file(files.front(), bytes))
        return;
    for (Device *dev : selected_devices())
        update_device(dev, bytes, remote_name);
}

void Gui::update_device(Device *dev, const QByteArray &file, const QString &remote_name)
{
    dev->update_error.clear();
    // A result of an earlier upload must not pass for this attempt's.
    dev->update_ok = false;
    if (!dev->online) {
        dev->update_error = QStringLiteral("not updating");
    } else if (dev->fw_magic == 0) {
        dev->update_error = QStringLiteral("unknown device");
    } else if (remote_name != firmware_name) {
        start_upload(dev, file, remote_name);
    } else {
        unsigned char *image = nullptr;
        size_t size = 0;
        const firmware_err err =
            firmware_extract_image(file.constData(), size_t(file.size()), dev->fw_magic, &image, &size);
        if (err == FIRMWARE_ERR_OK) {
            TARNIX_CHECK(image && size <= size_t(file.size()));
            const QByteArray bytes(reinterpret_cast<const char *>(image), int(size));
            free(image);
            start_upload(dev, bytes, remote_name);
        } else {
            dev->update_error = update_error_text(err);
        }
    }
    update_device_row(dev);
}

void Gui::start_upload(Device *dev, const QByteArray &bytes, const QString &remote_name)
{
    dev->update_ok = false;
    // A running upload is abandoned; deleted with it, its connections report nothing.
    delete dev->uploader;
    dev->uploader = nullptr;

    int index = -1;
    QHostAddress broadcast, local;
    find_network(dev->interface, index, broadcast, local);
    if (index < 0) {
        qDebug() << "attempting update to unknown network" << dev->interface;
        index = -1;
        local = QHostAddress();
    }
    auto *up = new QTFTPFileUploader(index, local, dev->address, bytes, remote_name, this);
    if (upload_resend_ms > 0 || upload_timeout_ms > 0)
        up->set_timing(upload_resend_ms > 0 ? upload_resend_ms : QTFTPFileUploader::default_resend_ms,
                       upload_timeout_ms > 0 ? upload_timeout_ms : QTFTPFileUploader::default_timeout_ms);
    dev->uploader = up;
    connect(
        up, &QTFTPFileUploader::progress, up, [this, dev](int) { on_upload_progress(dev); }, Qt::DirectConnection);
    connect(
        up, &QTFTPFileUploader::done, up, [this, dev, up](bool ok) { on_upload_done(dev, up, ok); },
        Qt::DirectConnection);
    // At window close the records go before the window's children: from the
    // record's end on, the uploader reports to nobody.
    connect(
        &dev->meter, &QObject::destroyed, up,
        [up] { detach_uploader(up); }, Qt::DirectConnection);
    up->start();
}

void Gui::on_upload_progress(Device *dev)
{
    update_device_row(dev);
}

void Gui::on_upload_done(Device *dev, QTFTPFileUploader *uploader, bool ok)
{
    // Still inside the uploader's done(): it may only go later. Detached
    // first: nothing of it reaches the record again.
    uploader->deleteLater();
    detach_uploader(uploader);
    TARNIX_CHECK(dev->uploader == uploader);
    dev->uploader = nullptr;
    dev->update_ok = ok;
    update_device_row(dev);
}
