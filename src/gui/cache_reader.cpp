/*
 * Reads the device cache file on a thread of its own and turns its JSON into a list of cached
 * device_info entries. start() runs once and publishes the list under mutex_, and then either
 * take() polls for it or wait() blocks until it is there. Whichever is called first gets the list,
 * and every later call gets nothing.
 */
#include "gui/cache_reader.h"

#include "gui/cache_file.h"

#include <QHash>
#include <QJsonArray>

namespace
{

// What the message handler takes for a device_info answer.
bool is_device_info(const QJsonObject &data, const QString &id)
{
    const QJsonValue seq = data.value(QStringLiteral("seq"));
    // seq must be the JSON number zero; a string "0" or a missing seq rejects the entry.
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
            // A repeated id keeps the earlier entry's position but takes the later content: ids A,
            // B, A give [A from the third entry, B].
            list[*seen] = std::move(cached);
        } else {
            place.insert(cached.device_id, list.size());
            list.push_back(std::move(cached));
        }
    }
    return list;
}

DeviceCacheReader::~DeviceCacheReader()
{
    if (thread_.joinable())
        thread_.join();
}

void DeviceCacheReader::start(const QString &path, std::function<void()> done)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (started_)
            return;
        started_ = true;
    }
    thread_ = std::thread([this, path, done = std::move(done)] {
        // Only a regular file: anything else there is as unreadable as a missing file.
        const JsonFile file = read_json_file(path, true);
        std::vector<CachedDevice> entries;
        if (file.doc)
            entries = parse_device_cache(*file.doc);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            entries_ = std::move(entries);
            read_ = true;
        }
        finished_.notify_all();
        // done runs on the reader thread after the list is published, so a take() it triggers
        // finds the list.
        if (done)
            done();
    });
}

bool DeviceCacheReader::pending()
{
    std::lock_guard<std::mutex> lock(mutex_);
    // True while reading and after it, until the list has been taken.
    return started_ && !taken_;
}

std::optional<std::vector<CachedDevice>> DeviceCacheReader::take()
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (!read_ || taken_)
        return std::nullopt;
    taken_ = true;
    return std::move(entries_);
}

std::vector<CachedDevice> DeviceCacheReader::wait()
{
    std::unique_lock<std::mutex> lock(mutex_);
    // Returns empty at once if start() was never called, since read_ would otherwise never become
    // true.
    if (!started_ || taken_)
        return {};
    finished_.wait(lock, [this] { return read_; });
    taken_ = true;
    return std::move(entries_);
}
