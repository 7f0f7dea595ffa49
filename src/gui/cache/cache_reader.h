#pragma once

#include "model/device_data.h"

#include <QHostAddress>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>

#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

// One device of a cache document, as handed to the message handler.
struct CachedDevice {
    QString device_id;
    QHostAddress address;
    QJsonObject data;
    // data as a device record keeps it, made here off the window's thread:
    // what a cache write takes for a device not listed yet.
    DeviceData kept;
    QString interface;
};

// The device_info entries of a cache document, in the order of their first
// appearance; an id listed twice keeps its last entry, as applying every
// entry one after the other would leave it. Entries that the message handler
// would not take for a device_info answer are left out.
std::vector<CachedDevice> parse_device_cache(const QJsonDocument &doc);

// Reads and parses the device cache on a thread of its own, so that the
// window shows while tens of megabytes of JSON are parsed. It shares nothing
// with the window but the entries it hands over once.
class DeviceCacheReader final
{
public:
    DeviceCacheReader() = default;
    // Waits for a read still going on.
    ~DeviceCacheReader();
    DeviceCacheReader(const DeviceCacheReader &) = delete;
    DeviceCacheReader &operator=(const DeviceCacheReader &) = delete;

    // Starts reading the file at path (a missing, unreadable or unparsable
    // file gives no entries); done runs on the reading thread once the
    // entries can be taken. Once per reader.
    void start(const QString &path, std::function<void()> done = {});
    // Started and its entries not yet taken.
    bool pending();
    // The entries once read, else nothing; they are handed over only once.
    std::optional<std::vector<CachedDevice>> take();
    // Waits for the read to end and takes the entries (none when they were
    // taken already or nothing was started).
    std::vector<CachedDevice> wait();

private:
    std::mutex mutex;
    bool started = false;
    bool read = false;
    bool taken = false;
    std::vector<CachedDevice> entries;
    std::thread thread; // ends once the entries are read
};
