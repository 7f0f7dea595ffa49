// The firmware update of the selected devices: choice of file, the image for
// each device's firmware magic, and one TFTP upload per device.
#include "firmware/gui_update.h"

#include "firmware/firmware.h"
#include "firmware/tftp_uploader.h"
#include "firmware/update_file_reader.h"
#include "firmware/upload_pool.h"
#include "gui/gui.h"
#include "model/check.h"
#include "model/device.h"
#include "protocol/netif.h"

#include <QDebug>
#include <QElapsedTimer>
#include <QFile>
#include <QFileDialog>
#include <QScopeGuard>
#include <QTimer>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

const QString firmware_name = QStringLiteral("firmware.bin");
const QString too_large = QStringLiteral("file size too large");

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

// An image is read once into fresh memory, on the GUI thread: faulting its
// pages in one at a time took most of the time (55 ms of 60 for 16 MiB on a
// VM). Asked for huge pages, all at once, the read takes a few ms.
void prepare_buffer(char *p, size_t n)
{
#ifndef MADV_POPULATE_WRITE
    constexpr int MADV_POPULATE_WRITE = 23; // Linux 5.14
#endif
    const auto page = uintptr_t(sysconf(_SC_PAGESIZE));
    const uintptr_t lo = (uintptr_t(p) + page - 1) & ~(page - 1);
    const uintptr_t hi = (uintptr_t(p) + n) & ~(page - 1);
    if (n < (1u << 20) || hi <= lo)
        return;
    // Advice only, within our own block: where refused, the read faults as before.
    madvise(reinterpret_cast<void *>(lo), hi - lo, MADV_HUGEPAGE);
    madvise(reinterpret_cast<void *>(lo), hi - lo, MADV_POPULATE_WRITE);
}

// The interfaces, listed once for a whole batch: listing them costs a
// netlink dump, most of what starting one upload cost.
const InterfaceList *batch_interfaces = nullptr;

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
    case FIRMWARE_ERR_READ:
        return QStringLiteral("cannot read file");
    default:
        return QStringLiteral("unknown");
    }
}

UpdateFile::UpdateFile(const QByteArray &bytes_) : bytes(bytes_), size(bytes.size()) {}

UpdateFile::~UpdateFile()
{
    if (fd >= 0)
        ::close(fd);
}

QString UpdateFile::open(const QString &path)
{
    const QString cannot = update_error_text(FIRMWARE_ERR_READ) + QStringLiteral(": ");
    const auto reason = [&](int err) { return cannot + QString::fromLocal8Bit(strerror(err)); };
    // Non-blocking: opening a FIFO for reading would otherwise wait for a writer.
    fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return reason(errno);
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return reason(errno);
    if (S_ISDIR(st.st_mode))
        return reason(EISDIR);
    if (!S_ISREG(st.st_mode))
        return cannot + QStringLiteral("not a regular file");
    size = st.st_size;
    opened_mtime_ns = qint64(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    if (size == 0) {
        // Files of /proc report 0 bytes and have content.
        char probe = 0;
        const ssize_t got = ::pread(fd, &probe, 1, 0);
        if (got < 0)
            return reason(errno);
        if (got != 0)
            return cannot + QStringLiteral("its size is unknown");
    }
    return QString();
}

void UpdateFile::prepare(const std::vector<quint32> &magics)
{
    std::vector<quint32> todo;
    for (quint32 m : magics)
        if (images.count(m) == 0 && std::find(todo.begin(), todo.end(), m) == todo.end())
            todo.push_back(m);
    if (todo.empty())
        return;
    const firmware_source src{this, uint64_t(size), read_at};
    std::vector<firmware_location> locs(todo.size());
    std::vector<firmware_err> errs(todo.size());
    firmware_locate_images(&src, todo.data(), todo.size(), locs.data(), errs.data());
    for (size_t i = 0; i < todo.size(); i++)
        cut(todo[i], &src, locs[i], errs[i]);
    window.clear();
    for (quint32 m : todo) {
        auto &result = images[m];
        const QString error = checked(result.first);
        if (error != result.first)
            result = {error, QByteArray()};
    }
}

QString UpdateFile::read_trouble() const
{
    if (fd < 0)
        return QString();
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return QString::fromLocal8Bit(strerror(errno));
    if (st.st_size < size)
        return QStringLiteral("it was cut short");
    if (st.st_size != size || qint64(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec != opened_mtime_ns)
        return QStringLiteral("it changed while it was read");
    if (read_errno)
        return QString::fromLocal8Bit(strerror(read_errno));
    return read_short ? QStringLiteral("it was cut short") : QString();
}

QString UpdateFile::checked(const QString &error) const
{
    const QString trouble = read_trouble();
    if (trouble.isEmpty())
        return error;
    return update_error_text(FIRMWARE_ERR_READ) + QStringLiteral(": ") + trouble;
}

void UpdateFile::cut(quint32 magic, const firmware_source *src, const firmware_location &loc, firmware_err err)
{
    QString error;
    QByteArray image;
    if (err == FIRMWARE_ERR_OK && loc.len > size_t(QTFTPFileUploader::max_upload_size)) {
        error = too_large;
    } else if (err == FIRMWARE_ERR_OK) {
        image = QByteArray(int(loc.len), Qt::Uninitialized);
        prepare_buffer(image.data(), size_t(image.size()));
        err = firmware_copy_located(src, &loc, reinterpret_cast<unsigned char *>(image.data()));
    }
    if (err != FIRMWARE_ERR_OK) {
        error = update_error_text(err);
        image.clear();
    }
    images.emplace(magic, std::make_pair(error, image));
}

bool UpdateFile::read_file(uint64_t offset, char *dst, size_t n)
{
    if (read_hook)
        read_hook();
    while (n > 0) {
        const ssize_t got = ::pread(fd, dst, n, off_t(offset));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0) {
            // A file that shrank, or failed.
            if (got < 0)
                read_errno = errno;
            else
                read_short = true;
            return false;
        }
        dst += got;
        offset += uint64_t(got);
        n -= size_t(got);
    }
    return true;
}

bool UpdateFile::read_at(const void *ctx, uint64_t offset, void *dst, size_t n)
{
    auto *self = const_cast<UpdateFile *>(static_cast<const UpdateFile *>(ctx));
    if (self->stop && *self->stop)
        return false;
    if (self->fd < 0) {
        memcpy(dst, self->bytes.constData() + offset, n);
        return true;
    }
    constexpr qint64 window_size = 64 * 1024;
    if (n >= size_t(window_size))
        return self->read_file(offset, static_cast<char *>(dst), n);
    const qint64 at = qint64(offset);
    if (at < self->window_at || at + qint64(n) > self->window_at + self->window.size()) {
        const qint64 len = std::min(window_size, self->size - at);
        self->window.resize(int(len));
        self->window_at = at;
        if (!self->read_file(offset, self->window.data(), size_t(len))) {
            self->window.clear();
            return false;
        }
    }
    memcpy(dst, self->window.constData() + (at - self->window_at), n);
    return true;
}

QString UpdateFile::image_for(quint32 magic, QByteArray &out)
{
    auto it = images.find(magic);
    if (it == images.end()) {
        const firmware_source src{this, uint64_t(size), read_at};
        firmware_location loc;
        const firmware_err err = firmware_locate_image(&src, magic, &loc);
        cut(magic, &src, loc, err);
        window.clear(); // only needed while cutting
        it = images.find(magic);
        const QString error = checked(it->second.first);
        if (error != it->second.first)
            it->second = {error, QByteArray()};
    }
    out = it->second.second;
    return it->second.first;
}

QString UpdateFile::whole_file(QByteArray &out)
{
    out.clear();
    if (size > QTFTPFileUploader::max_upload_size)
        return too_large;
    if (fd >= 0 && !whole_read && size > 0) {
        whole_read = true;
        QByteArray all(int(size), Qt::Uninitialized);
        prepare_buffer(all.data(), size_t(all.size()));
        if ((stop && *stop) || !read_file(0, all.data(), size_t(size)))
            whole_error = update_error_text(FIRMWARE_ERR_READ);
        else
            bytes = all;
        whole_error = checked(whole_error);
        if (!whole_error.isEmpty())
            bytes.clear();
    }
    out = bytes;
    return whole_error;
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
    auto file = std::make_unique<UpdateFile>();
    const std::vector<Device *> devs = selected_devices();
    const QString cannot = file->open(files.front());
    if (!cannot.isEmpty()) {
        // Said in every row the user meant to update, as an image's fault is.
        for (Device *dev : devs) {
            dev->update_read = 0;
            dev->update_error = cannot;
            dev->upload_error.clear();
            update_device_row(dev);
        }
        return;
    }
    // The file is read once for the whole batch, off this thread (a file of
    // many empty images takes seconds); its rows say so meanwhile.
    const quint64 batch = ++last_read_batch;
    std::vector<quint32> magics;
    for (Device *dev : devs) {
        if (!dev->online || dev->fw_magic == 0) {
            update_device(dev, *file, remote_name); // says why not, reading nothing
            continue;
        }
        magics.push_back(dev->fw_magic);
        // A running upload gives way to the new one at once, as it would
        // without the read.
        delete dev->uploader;
        dev->uploader = nullptr;
        dev->update_ok = false;
        dev->update_read = batch;
        dev->update_error.clear();
        dev->upload_error.clear();
        update_device_row(dev);
    }
    if (magics.empty())
        return;
    file_readers[batch] = std::make_shared<UpdateFileReader>(
        std::move(file), std::move(magics), remote_name != firmware_name,
        [this, batch, remote_name](std::unique_ptr<UpdateFile> read) {
            update_file_read(batch, std::shared_ptr<UpdateFile>(std::move(read)), remote_name);
        });
}

void Gui::update_file_read(quint64 batch, std::shared_ptr<UpdateFile> file, const QString &remote_name)
{
    // Called by the reader itself: it goes once that call has returned.
    auto it = file_readers.find(batch);
    if (it != file_readers.end()) {
        QTimer::singleShot(0, this, [reader = it->second] { Q_UNUSED(reader) });
        file_readers.erase(it);
    }
    UploadStarts starts;
    starts.batch = batch;
    starts.file = std::move(file);
    starts.remote_name = remote_name;
    for (const auto &entry : devices)
        if (entry.second->update_read == batch)
            starts.device_ids.push_back(entry.first);
    upload_starts.push_back(std::move(starts));
    start_uploads_slice();
}

void Gui::start_uploads_slice()
{
    upload_start_slices++;
    const InterfaceList interfaces = interface_source();
    batch_interfaces = &interfaces;
    const auto end_slice = qScopeGuard([] { batch_interfaces = nullptr; });
    QElapsedTimer clock;
    clock.start();
    bool started = false;
    while (!upload_starts.empty()) {
        UploadStarts &starts = upload_starts.front();
        if (starts.next == starts.device_ids.size()) {
            upload_starts.pop_front();
            continue;
        }
        if (started && clock.nsecsElapsed() >= upload_start_slice_ns) {
            upload_start_timer.start(0);
            return;
        }
        // Looked up again: a device deleted or given another batch meanwhile
        // is left alone.
        auto it = devices.find(starts.device_ids[starts.next++]);
        if (it != devices.end() && it->second->update_read == starts.batch) {
            update_device(it->second, *starts.file, starts.remote_name);
            started = true;
        }
    }
}

void Gui::update_device(Device *dev, const QByteArray &file, const QString &remote_name)
{
    UpdateFile source(file);
    update_device(dev, source, remote_name);
}

void Gui::update_device(Device *dev, UpdateFile &file, const QString &remote_name)
{
    dev->update_read = 0; // an earlier batch still being read leaves it alone
    dev->update_error.clear();
    dev->upload_error.clear();
    // A result of an earlier upload must not pass for this attempt's.
    dev->update_ok = false;
    if (!dev->online) {
        dev->update_error = QStringLiteral("not updating");
    } else if (dev->fw_magic == 0) {
        dev->update_error = QStringLiteral("unknown device");
    } else {
        QByteArray bytes;
        const QString error =
            remote_name == firmware_name ? file.image_for(dev->fw_magic, bytes) : file.whole_file(bytes);
        if (error.isEmpty())
            start_upload(dev, bytes, remote_name);
        else
            dev->update_error = error;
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
    if (batch_interfaces) {
        const NetworkLookup found = find_network_in(*batch_interfaces, dev->interface);
        index = found.index;
        local = found.local;
    } else {
        find_network(dev->interface, index, broadcast, local);
    }
    if (index < 0) {
        qDebug() << "attempting update to unknown network" << dev->interface;
        index = -1;
        local = QHostAddress();
    }
    auto *up = new QTFTPFileUploader(index, local, dev->address, bytes, remote_name, this);
    if (upload_resend_ms > 0 || upload_timeout_ms > 0)
        up->set_timing(upload_resend_ms > 0 ? upload_resend_ms : QTFTPFileUploader::default_resend_ms,
                       upload_timeout_ms > 0 ? upload_timeout_ms : QTFTPFileUploader::default_timeout_ms);
    up->set_clock(upload_clock);
    if (!upload_pool)
        upload_pool = std::make_shared<UploadPool>();
    up->set_pool(upload_pool);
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
    if (!ok) {
        // Shown until the next update of the device: the reason without the
        // uploader's "Error: " prefix.
        QString reason = uploader->status_text();
        if (reason.startsWith(QLatin1String("Error: ")))
            reason.remove(0, 7);
        dev->upload_error = reason.isEmpty() ? QStringLiteral("unknown") : reason;
    }
    update_device_row(dev);
}
