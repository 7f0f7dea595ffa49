#include "gui/cache/cache_file.h"

#include "model/json_guard.h"

#include <QDebug>
#include <QFile>
#include <QJsonArray>
#include <QSaveFile>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <numeric>

bool is_special_file(const QString &path)
{
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return false;
    return !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode);
}

FileStamp file_stamp(const QString &path)
{
    struct stat st {};
    FileStamp stamp;
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return stamp;
    stamp.device = quint64(st.st_dev);
    stamp.inode = quint64(st.st_ino);
    stamp.size = qint64(st.st_size);
    stamp.modified_ns = qint64(st.st_mtim.tv_sec) * 1000000000 + qint64(st.st_mtim.tv_nsec);
    return stamp;
}

QString not_regular_reason()
{
    return QStringLiteral("Not a regular file");
}

namespace
{
std::function<void(const QString &)> before_commit;
} // namespace

void set_before_commit_hook(std::function<void(const QString &path)> hook)
{
    before_commit = std::move(hook);
}

bool write_file_atomically(const QString &path, const std::vector<QByteArray> &pieces, QString *error)
{
    QSaveFile file(path);
    auto failed = [&](const QString &reason) {
        if (error)
            *error = reason;
        return false;
    };
    if (is_special_file(path))
        return failed(not_regular_reason());
    if (!file.open(QIODevice::WriteOnly))
        return failed(file.errorString());
    // Qt 5's commit() ignores a failed flush of the last buffered bytes and a
    // short write reports no error, so both are checked here first.
    errno = 0;
    bool written = true;
    for (const QByteArray &bytes : pieces) {
        if (file.write(bytes) != bytes.size()) {
            written = false;
            break;
        }
    }
    if (!written || !file.flush()) {
        // After a short write Qt has no reason of its own; the system's failed call has one.
        const QString reason = errno ? qt_error_string(errno) : file.errorString();
        file.cancelWriting();
        return failed(reason);
    }
    if (before_commit)
        before_commit(path);
    // Whatever took the file's place meanwhile is not replaced either.
    if (is_special_file(path)) {
        file.cancelWriting();
        return failed(not_regular_reason());
    }
    if (!file.commit())
        return failed(file.errorString());
    return true;
}

bool write_file_atomically(const QString &path, const QByteArray &bytes, QString *error)
{
    return write_file_atomically(path, std::vector<QByteArray>{bytes}, error);
}

JsonFile read_json_file(const QString &path, bool regular_only, qint64 max_bytes)
{
    JsonFile result;
    if (regular_only && is_special_file(path))
        return result;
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
    if (file.size() > max_bytes)
        return result;
    // Read in chunks up to one byte past the limit: special files report no
    // size or a wrong one, and read(max) would reserve the whole limit at once.
    QByteArray bytes;
    // A regular file's size is known: reserved at once, it is not copied while it grows.
    if (S_ISREG(st.st_mode) && st.st_size > 0)
        bytes.reserve(int(std::min<qint64>(st.st_size, max_bytes) + 1));
    char chunk[65536];
    while (bytes.size() <= max_bytes) {
        const qint64 n = file.read(chunk, sizeof chunk);
        if (n <= 0)
            break;
        bytes.append(chunk, int(n));
    }
    file.close();
    if (bytes.size() > max_bytes)
        return result;
    result.doc = parse_outside_json(bytes);
    return result;
}

namespace
{

const QByteArray DOCUMENT_HEAD = "{\"devices\":[";
const QByteArray DOCUMENT_TAIL = "]}";
const QByteArray EMPTY_DOCUMENT = "{\"devices\":[]}";
const QByteArray SEPARATOR = ",";
// An entry stands inside the top-level object and the "devices" array.
constexpr int ENTRY_DEPTH = 2;

// The entry as it stands in the whole document.
QByteArray entry_text(const QString &ip, const QJsonObject &data, bool *readable)
{
    QByteArray text = QJsonDocument(QJsonObject{{QStringLiteral("ip"), ip}, {QStringLiteral("data"), data}})
                          .toJson(QJsonDocument::Compact);
    // The reader takes the whole document back only when each entry does
    // at its depth (names cannot repeat in an object the toolkit made).
    *readable = json_text_is_safe(text.constData(), size_t(text.size()), JSON_MAX_DEPTH - ENTRY_DEPTH);
    return text;
}

QJsonObject identity_of(const QJsonObject &data)
{
    QJsonObject identity;
    for (const char *key : {"device_id", "product", "product_id", "seq"}) {
        const QJsonValue v = data.value(QLatin1String(key));
        if (!v.isUndefined() && !v.isArray() && !v.isObject())
            identity.insert(QLatin1String(key), v);
    }
    return identity;
}

std::vector<QByteArray> document_of(const std::vector<QByteArray> &texts)
{
    if (texts.empty())
        return {EMPTY_DOCUMENT};
    std::vector<QByteArray> pieces;
    pieces.reserve(texts.size() * 2 + 1);
    pieces.push_back(DOCUMENT_HEAD);
    for (size_t i = 0; i < texts.size(); i++) {
        if (i > 0)
            pieces.push_back(SEPARATOR);
        pieces.push_back(texts[i]);
    }
    pieces.push_back(DOCUMENT_TAIL);
    return pieces;
}

qint64 entry_size(const QByteArray &text)
{
    return text.size() + SEPARATOR.size();
}

// The document around its entries, less the separator the first entry has not.
qint64 frame_size(size_t entries)
{
    return DOCUMENT_HEAD.size() + DOCUMENT_TAIL.size() - (entries > 0 ? SEPARATOR.size() : 0);
}

} // namespace

std::vector<QByteArray> CacheDocument::update(const std::vector<CacheItem> &items)
{
    QHash<QString, Entry> kept;
    kept.reserve(int(items.size()));
    std::vector<const Entry *> entries;
    entries.reserve(items.size());
    qint64 total = frame_size(items.size());
    bool all_readable = true;
    for (const CacheItem &item : items) {
        auto old = entries_.find(item.device_id);
        Entry e;
        // Unchanged data is mostly the very same bytes, which compare at once.
        if (old != entries_.end() && old->address == item.address && old->data.same_text(item.data)) {
            e = std::move(*old);
        } else {
            e.address = item.address;
            e.data = item.data;
            e.text = entry_text(item.address.toString(), item.data.object(), &e.readable);
        }
        total += entry_size(e.text);
        all_readable = all_readable && e.readable;
        kept.insert(item.device_id, std::move(e));
    }
    // Devices no longer listed drop out of what is kept.
    entries_ = std::move(kept);
    for (const CacheItem &item : items)
        entries.push_back(&*entries_.constFind(item.device_id));
    if (total <= max_bytes_ && all_readable) {
        std::vector<QByteArray> texts;
        texts.reserve(entries.size());
        for (const Entry *e : entries)
            texts.push_back(e->text);
        return document_of(texts);
    }
    return reduced(items, entries);
}

std::vector<QByteArray> CacheDocument::reduced(const std::vector<CacheItem> &items,
                                               std::vector<const Entry *> &entries)
{
    // A file the reader refuses would lose every device at the next start.
    struct Slot {
        QByteArray text;
        bool reduced = false;
        bool left_out = false;
    };
    std::vector<Slot> parts(entries.size());
    auto reduce = [&](size_t i) {
        bool readable = true;
        parts[i].text =
            entry_text(items[i].address.toString(), identity_of(items[i].data.object()), &readable);
        parts[i].reduced = true;
        parts[i].left_out = !readable;
    };
    qint64 total = frame_size(entries.size());
    for (size_t i = 0; i < entries.size(); i++) {
        parts[i].text = entries[i]->text;
        if (!entries[i]->readable)
            reduce(i);
        total += parts[i].left_out ? 0 : entry_size(parts[i].text);
    }
    std::vector<size_t> order(parts.size());
    std::iota(order.begin(), order.end(), size_t(0));
    const auto largest_first = [&](size_t a, size_t b) {
        return parts[a].text.size() > parts[b].text.size();
    };
    std::stable_sort(order.begin(), order.end(), largest_first);
    for (size_t i : order) {
        if (total <= max_bytes_)
            break;
        if (parts[i].reduced || parts[i].left_out)
            continue;
        total -= entry_size(parts[i].text);
        reduce(i);
        total += parts[i].left_out ? 0 : entry_size(parts[i].text);
    }
    std::stable_sort(order.begin(), order.end(), largest_first);
    for (size_t i : order) {
        if (total <= max_bytes_)
            break;
        if (!parts[i].left_out) {
            parts[i].left_out = true;
            total -= entry_size(parts[i].text);
        }
    }
    int reduced_count = 0;
    int left_out = 0;
    std::vector<QByteArray> texts;
    for (const Slot &s : parts) {
        reduced_count += s.reduced && !s.left_out;
        left_out += s.left_out;
        if (!s.left_out)
            texts.push_back(s.text);
    }
    qWarning() << "device cache too big or too deep:" << reduced_count << "devices cached without their data,"
               << left_out << "left out";
    return document_of(texts);
}
