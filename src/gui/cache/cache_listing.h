#pragma once

#include "gui/cache/cache_reader.h"
#include "gui/roles.h"

#include <QObject>
#include <QString>
#include <QTimer>

#include <functional>
#include <vector>

// The devices of the device cache on their way into the window at start:
// read and parsed off the window's thread (DeviceCacheReader), then handed to
// the window a slice at a time between its other events, so that a cache of
// thousands of devices holds up neither the window's first show nor the
// answers of live devices. Until the last one is listed, the devices still to
// come are kept here as read, for cache writes meanwhile to keep them; a
// write asked for while the file is still being read would lose them all,
// and is held until the read ends. Everything but the reading runs on the
// window's thread.
class CacheListing final : public QObject
{
public:
    // What the listing does to the window.
    struct Window {
        // Lists one cached device (the window skips one that answered meanwhile).
        std::function<void(const CachedDevice &)> list;
        // The read ended with nothing to list (read_any false), or the last
        // device read was listed.
        std::function<void(bool read_any)> listed;
        // A write held while the file was read; the read has ended.
        std::function<void()> save;
    };

    CacheListing() = default;
    Q_DISABLE_COPY(CacheListing)

    // Starts reading the file at path; once read, its devices are listed.
    void start(const QString &path, Window window);
    // Whether the file is still being read. Takes the entries once read, and
    // starts listing them.
    bool still_reading();
    // Whether cached devices are still being read or listed.
    bool loading();
    // A write wants the cached devices: whether it must wait for the read to
    // end (it is then asked for again once the entries are taken).
    bool hold_save();
    // Calls f for each cached device read and not yet listed.
    void for_each_unlisted(const std::function<void(const CachedDevice &)> &f) const;
    // Lists no more: waits for a read still going on and keeps every device
    // it read as not listed, until release().
    void stop();
    void release();

    // How many devices the file gave, and how many of them are listed.
    size_t count() const { return entries_.size(); }
    size_t listed_count() const { return next_; }
    // Longest slice; tests shorten it (0 lists one device a slice).
    qint64 slice_ns = CACHE_LIST_SLICE_NS;

private:
    void on_read();
    void list_slice();
    void end();

    Window window_;
    // The cached devices not yet listed, from next_ on.
    std::vector<CachedDevice> entries_;
    size_t next_ = 0;
    QTimer timer_;
    bool save_held_ = false;
    bool stopped_ = false;
    // Last, so that its thread has ended before anything else here goes.
    DeviceCacheReader reader_;
};
