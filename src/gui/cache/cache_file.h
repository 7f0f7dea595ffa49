#pragma once

#include "model/device_data.h"

#include <QByteArray>
#include <QHash>
#include <QHostAddress>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>

#include <functional>
#include <optional>
#include <vector>

// Largest backup file that is read at all: anything bigger counts as
// unparsable, so a huge file can neither exhaust memory nor stall the window.
constexpr qint64 MAX_JSON_FILE_BYTES = qint64(64) << 20;
// The same for the device cache: room for 100,000 devices of about 1.3 KB of
// compact text each (the scale lab's take 510-830 bytes). Reading a file
// takes several times its size in memory for a moment (text and document).
constexpr qint64 MAX_CACHE_FILE_BYTES = qint64(128) << 20;

// Whether path, links followed, names a FIFO, a device node or a socket. Such
// a file is never opened blocking and never replaced: opening a FIFO waits
// for a writer, and renaming a new file over a node (as root) would replace
// it. Directories and missing files are not special.
bool is_special_file(const QString &path);
// What a write over a special file fails with.
QString not_regular_reason();

// Which file a path names and when it last changed: a file replaced or
// written since has another stamp. A missing file has the null stamp.
struct FileStamp {
    quint64 device = 0;
    quint64 inode = 0;
    qint64 size = -1;
    qint64 modified_ns = 0;
    bool operator==(const FileStamp &o) const
    {
        return device == o.device && inode == o.inode && size == o.size && modified_ns == o.modified_ns;
    }
};
FileStamp file_stamp(const QString &path);

// Writes the bytes (the pieces one after the other) to a temporary file beside
// path and renames it over path; on any failure the old file stays as it was.
// A special file at path is refused. Returns whether it committed; on
// failure, error (when given) gets the reason.
bool write_file_atomically(const QString &path, const std::vector<QByteArray> &pieces,
                           QString *error = nullptr);
bool write_file_atomically(const QString &path, const QByteArray &bytes, QString *error = nullptr);
// For tests: runs between the write and the commit, where another program
// may put something else at the path. Set while no write runs.
void set_before_commit_hook(std::function<void(const QString &path)> hook);

// What a JSON file gave: not opened, not JSON (or over max_bytes), or a document.
struct JsonFile {
    bool opened = false;
    std::optional<QJsonDocument> doc;
};
// Opened without waiting, so a FIFO without a writer reads as empty instead
// of blocking the window; with regular_only, anything but a regular file
// counts as not opened, and is not even opened.
JsonFile read_json_file(const QString &path, bool regular_only = false, qint64 max_bytes = MAX_JSON_FILE_BYTES);

// One device as the cache keeps it; the writer makes its "ip" text (empty
// for a null address).
struct CacheItem {
    QString device_id;
    QHostAddress address;
    DeviceData data;
};

// The device cache document as compact JSON text, which read_json_file always
// takes back: a third of the indented layout's size, and the whole file is
// written again for the changes of every few seconds. Each entry's text is
// kept and made again only when the entry changed, so a document after a few
// changes costs a few entries. When the whole document would be bigger than
// max_bytes, or an entry nests too deep, the largest entries keep only what
// lists their device ("device_id", "product", "product_id", "seq"), and
// entries that even so do not fit are left out, so every other device keeps
// its data.
class CacheDocument final
{
public:
    explicit CacheDocument(qint64 max_bytes = MAX_CACHE_FILE_BYTES) : max_bytes_(max_bytes) {}

    // The document of the items (in the order given) as pieces to be written
    // one after the other.
    std::vector<QByteArray> update(const std::vector<CacheItem> &items);

private:
    struct Entry {
        QHostAddress address;
        DeviceData data;
        QByteArray text; // as it stands in the document, without the separator
        bool readable = true;
    };

    std::vector<QByteArray> reduced(const std::vector<CacheItem> &items, std::vector<const Entry *> &entries);

    qint64 max_bytes_;
    QHash<QString, Entry> entries_;
};
