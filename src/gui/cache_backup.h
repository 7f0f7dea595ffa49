#pragma once

#include "model/meta.h"

#include <QByteArray>
#include <QHostAddress>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>

#include <map>
#include <optional>
#include <vector>

struct Device;

// Largest cache or backup file that is read at all: anything bigger counts as
// unparsable, so a huge file can neither exhaust memory nor stall the window.
constexpr qint64 MAX_JSON_FILE_BYTES = qint64(64) << 20;

// Writes the bytes to a temporary file beside path and renames it over path;
// on any failure the old file stays as it was. Returns whether it committed;
// on failure, error (when given) gets the reason.
bool write_file_atomically(const QString &path, const QByteArray &bytes, QString *error = nullptr);

// What a JSON file gave: not opened, not JSON (or too big), or a document.
struct JsonFile {
    bool opened = false;
    std::optional<QJsonDocument> doc;
};
// Opened without waiting, so a FIFO without a writer reads as empty instead
// of blocking the window; with regular_only, anything but a regular file
// counts as not opened.
JsonFile read_json_file(const QString &path, bool regular_only = false);

// The cache document of the records, in map order, which read_json_file
// always takes back: when the whole document would be bigger than max_bytes
// or not readable (nested too deep), the largest entries keep only what lists
// their device ("device_id", "product", "product_id", "seq"), and entries that
// even so do not fit are left out, so every other device keeps its data.
QByteArray device_cache_bytes(const std::map<QString, Device *> &devices,
                              qint64 max_bytes = MAX_JSON_FILE_BYTES);

// One entry of a cache document, as handed to the message handler.
struct CachedDevice {
    QHostAddress address;
    QJsonObject data;
    QString interface;
};
std::vector<CachedDevice> parse_device_cache(const QJsonDocument &doc);

// The dummy-device default of a descriptor's type; undefined when it has none.
QJsonValue dummy_default(const PropertyDesc &desc);
// The made-up device_info object of a dummy device of that product.
QJsonObject dummy_device_object(const ProductDesc &product, const QString &device_id);
// 32 lower-case hex digits from the global random generator.
QString random_device_id();
