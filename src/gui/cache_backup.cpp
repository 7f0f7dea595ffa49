#include "gui/cache_backup.h"

#include "gui/gui.h"
#include "gui/roles.h"
#include "model/check.h"
#include "model/device.h"
#include "model/json_guard.h"
#include "model/json_values.h"
#include "widgets/modified_combo_box.h"

#include <QDebug>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QJsonArray>
#include <QMessageBox>
#include <QPushButton>
#include <QRandomGenerator>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <vector>

namespace {

const QString BACKUP_FILTER = QStringLiteral("Device backups (*.vbk)");

// Why a chosen backup cannot be read, or empty. A FIFO gives nothing without
// a writer, which would read as a file of no JSON.
QString unreadable_reason(const QString &name)
{
    const int fd = ::open(QFile::encodeName(name).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return qt_error_string(errno);
    struct stat st {};
    QString reason;
    if (fstat(fd, &st) != 0)
        reason = qt_error_string(errno);
    else if (S_ISDIR(st.st_mode))
        reason = qt_error_string(EISDIR);
    else if (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode))
        reason = QStringLiteral("Not a regular file");
    ::close(fd);
    return reason;
}

} // namespace

QJsonValue dummy_default(const PropertyDesc &desc)
{
    switch (desc.type) {
    case PROP_STRING:
        return QString();
    case PROP_BOOL:
        return false;
    case PROP_INT:
    case PROP_DOUBLE:
    case PROP_CLOCK:
        return std::isfinite(desc.min) ? desc.min : 0.0;
    case PROP_IPV4:
        return QStringLiteral("0.0.0.0");
    case PROP_CHOICE:
        if (desc.choices.empty())
            return QJsonValue(QJsonValue::Undefined);
        return QJsonValue::fromVariant(desc.choices.front().value);
    default:
        return QJsonValue(QJsonValue::Undefined);
    }
}

QJsonObject dummy_device_object(const ProductDesc &product, const QString &device_id)
{
    QJsonObject obj{{QStringLiteral("product"), QStringLiteral("TELRO")},
                    {QStringLiteral("seq"), 0},
                    {QStringLiteral("api_version"), 6}};
    for (const auto &entry : product.descs) {
        const PropertyDesc &desc = entry.second;
        if (desc.type == PROP_DUMMY)
            continue;
        const QJsonValue value = dummy_default(desc);
        if (!value.isUndefined())
            json_set_path(obj, desc.path, value);
    }
    obj.insert(QStringLiteral("product_id"), product.id);
    json_set_path(obj, {"ui", "name"}, QStringLiteral("Offline dummy device"));
    obj.insert(QStringLiteral("device_id"), device_id);
    return obj;
}

QString random_device_id()
{
    QByteArray bytes;
    for (int i = 0; i < 4; i++) {
        const quint32 n = QRandomGenerator::global()->generate();
        for (int b = 0; b < 4; b++)
            bytes.append(char((n >> (8 * b)) & 0xFF));
    }
    return QString::fromLatin1(bytes.toHex());
}

std::vector<CacheItem> Gui::cache_snapshot()
{
    // Cached devices not listed yet are kept as they were read, in the
    // same order by id as the records.
    std::map<QString, const CachedDevice *> unlisted;
    cache_listing.for_each_unlisted([&](const CachedDevice &cached) {
        if (devices.count(cached.device_id) == 0)
            unlisted.emplace(cached.device_id, &cached);
    });
    std::vector<CacheItem> items;
    items.reserve(devices.size() + unlisted.size());
    auto d = devices.begin();
    auto u = unlisted.begin();
    while (d != devices.end() || u != unlisted.end()) {
        if (u == unlisted.end() || (d != devices.end() && d->first < u->first)) {
            items.push_back({d->first, d->second->address, d->second->data});
            ++d;
        } else {
            items.push_back({u->first, u->second->address, u->second->kept});
            ++u;
        }
    }
    return items;
}

void Gui::save_device_cache()
{
    // Until the cache is read, a write would lose the devices in it.
    if (cache_listing.hold_save())
        return;
    // Written off this thread; a failed write keeps the previous cache and
    // the next trigger tries again.
    cache_writer.write(devicecache_path, cache_snapshot());
    cache_changed_ms = -1;
    cache_timer.stop();
}

void Gui::note_cache_change()
{
    if (cache_changed_ms < 0)
        cache_changed_ms = clock_ms();
    if (!cache_timer.isActive())
        cache_timer.start(CACHE_SAVE_MS);
}

void Gui::on_cache_timer()
{
    if (cache_changed_ms < 0)
        return;
    // Room for the write: twice the last one (another may be under way), at
    // least a second; at most half the time, so that however slow the disk
    // the changes of 5 s still share a write.
    const qint64 room = std::clamp<qint64>(2 * cache_writer.last_write_ms(), 1000, CACHE_SAVE_WITHIN_MS / 2);
    if (clock_ms() - cache_changed_ms >= CACHE_SAVE_WITHIN_MS - room)
        save_device_cache(); // when held, the listing asks for it once read
    else
        cache_timer.start(CACHE_SAVE_MS);
}

void Gui::read_device_cache()
{
    CacheListing::Window window;
    window.list = [this](const CachedDevice &cached) {
        // A device that answered meanwhile keeps its own values.
        if (devices.count(cached.device_id) != 0)
            return;
        // What was read needs no writing back: listing it starts no save.
        const bool save_due = cache_changed_ms >= 0;
        handle_device_message(cached.address, cached.data, false, cached.interface);
        if (!save_due) {
            cache_changed_ms = -1;
            cache_timer.stop();
        }
    };
    window.listed = [this](bool read_any) {
        // Its entries are made into text meanwhile, so that the first write
        // after a change is quick.
        if (read_any)
            cache_writer.write(devicecache_path, cache_snapshot(), false);
        refresh_list_later(); // a sort held while reading or listing
    };
    window.save = [this] { save_device_cache(); };
    cache_listing.start(devicecache_path, std::move(window));
}

QString Gui::backup_file_dialog(const QString &title, bool save)
{
    if (save)
        return QFileDialog::getSaveFileName(this, title, QString(), BACKUP_FILTER);
    return QFileDialog::getOpenFileName(this, title, QString(), BACKUP_FILTER);
}

void Gui::save_backup()
{
    const std::vector<Device *> list = selected_devices();
    if (list.size() != 1)
        return;
    // The record may be gone when the modal dialog returns: look it up again.
    const QString device_id = list.front()->device_id;
    const QString name = choose_backup_file(QStringLiteral("Save backup"), true);
    if (name.isEmpty())
        return;
    auto it = devices.find(device_id);
    if (it == devices.end())
        return;
    // A FIFO or a device node there is refused, not replaced.
    QString reason;
    if (!write_file_atomically(name, QJsonDocument(it->second->data.object()).toJson(QJsonDocument::Indented),
                               &reason))
        QMessageBox::warning(this, QStringLiteral("Save error"),
                             QStringLiteral("Could not save the backup to %1: %2.").arg(name, reason),
                             QMessageBox::Ok);
}

void Gui::load_backup(int mask)
{
    const QString name = choose_backup_file(QStringLiteral("Load backup"), false);
    if (name.isEmpty())
        return;
    QString reason = unreadable_reason(name);
    const JsonFile file = reason.isEmpty() ? read_json_file(name) : JsonFile();
    if (!file.opened) {
        if (reason.isEmpty())
            reason = qt_error_string(errno);
        QMessageBox::warning(this, QStringLiteral("Load error"),
                             QStringLiteral("Could not load the backup from %1: %2.").arg(name, reason),
                             QMessageBox::Ok);
        return;
    }
    if (!file.doc) {
        QMessageBox::warning(this, QStringLiteral("Load error"), QStringLiteral("File doesn't seem to contain JSON data."),
                             QMessageBox::Ok);
        return;
    }
    const QJsonObject backup = file.doc->object();
    if (!is_platform_product(backup)) {
        QMessageBox::warning(this, QStringLiteral("Load error"), QStringLiteral("File doesn't seem to be a device backup."),
                             QMessageBox::Ok);
        return;
    }
    apply_backup(backup, mask);
}

void Gui::apply_backup(const QJsonObject &backup, int mask)
{
    set_editing(true);
    for (const std::string &path : property_paths) {
        PropRow *row = find_prop(path);
        if (!row || !(row->desc.flags & quint32(mask)))
            continue;
        const QVariant value = json_to_value(backup, row->desc);
        if (!value.isValid())
            continue;
        set_editor_value(row, value, true);
        // A choice the panel does not offer is shown, and reported at Confirm
        // like a number past its range.
        if (row->combo && row->combo->currentIndex() == int(row->desc.choices.size()))
            row->combo->setItemData(row->combo->currentIndex(), true, ROLE_NOT_OFFERED);
        on_editor_changed(row);
    }
}

void Gui::build_backup_buttons(PropRow *row)
{
    const int mask = row->desc.user_data.toInt();
    auto add_button = [&](const QString &text) {
        auto *button = new QPushButton(text, this);
        row->layout->addSpacing(10);
        row->layout->addWidget(button);
        row->buttons.push_back(button);
        return button;
    };
    connect(add_button(QStringLiteral("Save")), &QPushButton::clicked, this, &Gui::save_backup);
    connect(add_button(QStringLiteral("Load")), &QPushButton::clicked, this, [this, mask] { load_backup(mask); });
}

void Gui::add_dummy_device()
{
    TARNIX_CHECK(product_table.size() > 1);
    const ProductDesc product = product_table[1];
    const QJsonObject obj = dummy_device_object(product, random_device_id());
    qDebug() << "Adding dummy device" << obj;
    handle_device_message(QHostAddress(), obj, false, QString());
}
