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
#include <QSaveFile>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <vector>

namespace {

const QString BACKUP_FILTER = QStringLiteral("Device backups (*.vbk)");

} // namespace

bool write_file_atomically(const QString &path, const QByteArray &bytes, QString *error)
{
    QSaveFile file(path);
    auto failed = [&](const QString &reason) {
        if (error)
            *error = reason;
        return false;
    };
    if (!file.open(QIODevice::WriteOnly))
        return failed(file.errorString());
    // Qt 5's commit() ignores a failed flush of the last buffered bytes and a
    // short write reports no error, so both are checked here first.
    errno = 0;
    if (file.write(bytes) != bytes.size() || !file.flush()) {
        // After a short write Qt has no reason of its own; the system's failed call has one.
        const QString reason = errno ? qt_error_string(errno) : file.errorString();
        file.cancelWriting();
        return failed(reason);
    }
    if (!file.commit())
        return failed(file.errorString());
    return true;
}

JsonFile read_json_file(const QString &path, bool regular_only)
{
    JsonFile result;
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return result;
    struct stat st {};
    QFile file;
    if (fstat(fd, &st) != 0 || (regular_only && !S_ISREG(st.st_mode)) ||
        !file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        return result;
    }
    result.opened = true;
    if (file.size() > MAX_JSON_FILE_BYTES)
        return result;
    // Read in chunks up to one byte past the limit: special files report no
    // size or a wrong one, and read(max) would reserve the whole limit at once.
    QByteArray bytes;
    char chunk[65536];
    while (bytes.size() <= MAX_JSON_FILE_BYTES) {
        const qint64 n = file.read(chunk, sizeof chunk);
        if (n <= 0)
            break;
        bytes.append(chunk, int(n));
    }
    file.close();
    if (bytes.size() > MAX_JSON_FILE_BYTES)
        return result;
    result.doc = parse_outside_json(bytes);
    return result;
}

namespace {

struct CacheEntry {
    QString ip;
    QJsonObject data;
    qint64 size = 0; // of a document holding only this entry: at least its share
    bool reduced = false;
    bool left_out = false;
};

QByteArray cache_document(const std::vector<CacheEntry> &entries)
{
    QJsonArray list;
    for (const CacheEntry &e : entries) {
        if (!e.left_out)
            list.append(QJsonObject{{QStringLiteral("ip"), e.ip}, {QStringLiteral("data"), e.data}});
    }
    return QJsonDocument(QJsonObject{{QStringLiteral("devices"), list}}).toJson(QJsonDocument::Indented);
}

// Measures the entry alone; false when even that could not be read back.
bool measure(CacheEntry &e)
{
    const QByteArray alone = cache_document({e});
    e.size = alone.size();
    return json_text_is_safe(alone.constData(), size_t(alone.size()));
}

void reduce_to_identity(CacheEntry &e)
{
    QJsonObject identity;
    for (const char *key : {"device_id", "product", "product_id", "seq"}) {
        const QJsonValue v = e.data.value(QLatin1String(key));
        if (!v.isUndefined() && !v.isArray() && !v.isObject())
            identity.insert(QLatin1String(key), v);
    }
    e.data = identity;
    e.reduced = true;
    e.left_out = !measure(e);
}

} // namespace

QByteArray device_cache_bytes(const std::map<QString, Device *> &devices, qint64 max_bytes)
{
    std::vector<CacheEntry> entries;
    entries.reserve(devices.size());
    for (const auto &entry : devices)
        entries.push_back({entry.second->address.toString(), entry.second->data});
    const QByteArray whole = cache_document(entries);
    if (whole.size() <= max_bytes && json_text_is_safe(whole.constData(), size_t(whole.size())))
        return whole;

    // A file the reader refuses would lose every device at the next start.
    qint64 total = 0;
    for (CacheEntry &e : entries) {
        if (!measure(e))
            reduce_to_identity(e);
        total += e.left_out ? 0 : e.size;
    }
    std::vector<size_t> order(entries.size());
    for (size_t i = 0; i < order.size(); i++)
        order[i] = i;
    const auto largest_first = [&](size_t a, size_t b) { return entries[a].size > entries[b].size; };
    std::stable_sort(order.begin(), order.end(), largest_first);
    for (size_t i : order) {
        if (total <= max_bytes)
            break;
        CacheEntry &e = entries[i];
        if (e.reduced || e.left_out)
            continue;
        total -= e.size;
        reduce_to_identity(e);
        total += e.left_out ? 0 : e.size;
    }
    std::stable_sort(order.begin(), order.end(), largest_first);
    for (size_t i : order) {
        if (total <= max_bytes)
            break;
        if (!entries[i].left_out) {
            entries[i].left_out = true;
            total -= entries[i].size;
        }
    }
    int reduced = 0;
    int left_out = 0;
    for (const CacheEntry &e : entries) {
        reduced += e.reduced && !e.left_out;
        left_out += e.left_out;
    }
    qWarning() << "device cache too big or too deep:" << reduced << "devices cached without their data,"
               << left_out << "left out";
    return cache_document(entries);
}

std::vector<CachedDevice> parse_device_cache(const QJsonDocument &doc)
{
    std::vector<CachedDevice> list;
    const QJsonArray entries = doc.object().value(QStringLiteral("devices")).toArray();
    for (const QJsonValue &element : entries) {
        const QJsonObject entry = element.toObject();
        CachedDevice cached;
        // An entry without a usable "ip" keeps the null address.
        cached.address.setAddress(entry.value(QStringLiteral("ip")).toString());
        cached.data = entry.value(QStringLiteral("data")).toObject();
        cached.interface = entry.value(QStringLiteral("interface")).toString();
        list.push_back(std::move(cached));
    }
    return list;
}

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

void Gui::save_device_cache()
{
    // A failed write keeps the previous cache; the next trigger tries again.
    write_file_atomically(devicecache_path, device_cache_bytes(devices));
}

void Gui::read_device_cache()
{
    // Only a regular file: anything else there is as unreadable as a missing file.
    const JsonFile file = read_json_file(devicecache_path, true);
    if (!file.doc)
        return;
    for (const CachedDevice &cached : parse_device_cache(*file.doc))
        handle_device_message(cached.address, cached.data, false, cached.interface);
    // Sorted before the window first shows.
    refresh_list();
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
    QString reason;
    // Renaming a new file over a FIFO or a device node would replace it.
    const QFileInfo target(name);
    if (target.exists() && !target.isFile() && !target.isDir()) {
        QMessageBox::warning(this, QStringLiteral("Save error"),
                             QStringLiteral("Could not save the backup to %1: Not a regular file.").arg(name),
                             QMessageBox::Ok);
        return;
    }
    if (!write_file_atomically(name, QJsonDocument(it->second->data).toJson(QJsonDocument::Indented),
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
    const JsonFile file = read_json_file(name);
    if (!file.opened)
        return;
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
