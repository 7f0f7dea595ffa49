/*
 * Reads the device cache on a thread started once per reader, and keeps only device_info entries
 * from the parsed document, one per id. The thread stores the list and sets read under the mutex,
 * then runs done. take hands the list over once it is read, and wait first joins the thread.
 * Either one sets taken, after which both return nothing and pending is false.
 */
#include "gui/cache/cache_reader.h"

#include "gui/cache/cache_file.h"
#include "model/thread_wake.h"

#include <QHash>
#include <QJsonArray>

namespace
{

// What the message handler takes for a device_info answer.
bool is_device_info(const QJsonObject &data, const QString &id)
{
    const QJsonValue seq = data.value(QStringLiteral("seq"));
    // An entry counts only with product TELRO, a non-empty device_id and a numeric seq equal to 0.
    return data.value(QStringLiteral("product")).toString() == QLatin1String("TELRO") && !id.isEmpty() &&
           seq.isDouble() && seq.toDouble() == 0;
}

} // namespace

std::vector<CachedDevice> parse_device_cache(const QJsonDocument &doc)
{
    std::vector<CachedDevice> list;
    QHash<QString, size_t> place;
    const QJsonArray entries = doc.object().value(QStringLiteral("devices")).toArray();
    list.reserve(size_t(entries.size()));
    place.reserve(entries.size());
    for (const QJsonValue &element : entries) {
        const QJsonObject entry = element.toObject();
        CachedDevice cached;
        cached.data = entry.value(QStringLiteral("data")).toObject();
        cached.device_id = cached.data.value(QStringLiteral("device_id")).toString();
        if (!is_device_info(cached.data, cached.device_id))
            continue;
        // An entry without a usable "ip" keeps the null address.
        cached.address.setAddress(entry.value(QStringLiteral("ip")).toString());
        cached.interface = entry.value(QStringLiteral("interface")).toString();
        auto seen = place.constFind(cached.device_id);
        if (seen != place.constEnd()) {
            // A repeated id replaces the earlier entry at its first place: ids A, B, A give the
            // last A, then B.
            list[*seen] = std::move(cached);
        } else {
            place.insert(cached.device_id, list.size());
            list.push_back(std::move(cached));
        }
    }
    // Built after duplicates are dropped, so each kept device is converted only once, on the
    // reading thread.
    for (CachedDevice &cached : list)
        cached.kept = DeviceData(cached.data);
    return list;
}

DeviceCacheReader::~DeviceCacheReader()
{
    if (thread.joinable())
        thread.join();
}

void DeviceCacheReader::start(const QString &path, std::function<void()> done)
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (started)
            return;
        started = true;
    }
    thread = start_named_thread("tarnix-cache-rd", [this, path, done = std::move(done)] {
        // Only a regular file: anything else there is as unreadable as a missing file.
        const JsonFile file = read_json_file(path, true, MAX_CACHE_FILE_BYTES);
        std::vector<CachedDevice> parsed;
        if (file.doc)
            parsed = parse_device_cache(*file.doc);
        {
            std::lock_guard<std::mutex> lock(mutex);
            entries = std::move(parsed);
            read = true;
        }
        if (done)
            done();
    });
}

bool DeviceCacheReader::pending()
{
    std::lock_guard<std::mutex> lock(mutex);
    return started && !taken;
}

std::optional<std::vector<CachedDevice>> DeviceCacheReader::take()
{
    std::lock_guard<std::mutex> lock(mutex);
    // Before the thread has stored the entries, this returns nothing instead of waiting.
    if (!read || taken)
        return std::nullopt;
    taken = true;
    return std::move(entries);
}

std::vector<CachedDevice> DeviceCacheReader::wait()
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (!started || taken)
            return {};
    }
    // The thread ends once it has read: no other news to wait for.
    if (thread.joinable())
        thread.join();
    std::lock_guard<std::mutex> lock(mutex);
    taken = true;
    return std::move(entries);
}
