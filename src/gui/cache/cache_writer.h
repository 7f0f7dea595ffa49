#pragma once

#include "gui/cache/cache_file.h"
#include "model/thread_wake.h"

#include <QString>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

// Writes the device cache on a thread of its own, so a write of thousands of
// devices never holds up the window. It is handed snapshots (the items share
// their data with the records, so taking one costs a reference per device)
// and writes the newest: a snapshot still waiting when a newer one comes is
// dropped. After each write it rests three times as long as the write took,
// so however often values change the writes take at most a quarter of its
// time; flush() and the destructor cut the rest short. A document the same
// as the one it last wrote, to a file still as it left it, is not written
// again: a close that follows a save under way writes the file once.
class DeviceCacheWriter final
{
public:
    explicit DeviceCacheWriter(qint64 max_bytes = MAX_CACHE_FILE_BYTES);
    // Writes what was handed over and not yet written, then stops.
    ~DeviceCacheWriter();
    DeviceCacheWriter(const DeviceCacheWriter &) = delete;
    DeviceCacheWriter &operator=(const DeviceCacheWriter &) = delete;

    // Returns at once; the file at path is replaced atomically later. With
    // write false the entries are only prepared (made into text) for the
    // next write, as after reading the cache at start-up.
    void write(const QString &path, std::vector<CacheItem> items, bool write = true);
    // Waits until every snapshot handed over so far is written (or its write failed).
    void flush();
    // Writes the last snapshot and waits for the file; every write handed
    // over after it is dropped, so nothing replaces what it wrote.
    void write_last(const QString &path, std::vector<CacheItem> items);
    // Files written so far.
    int writes();
    // How long the last write took (making its text and writing the file).
    qint64 last_write_ms();
    // Runs on the writing thread before each file write; tests hold a write
    // there to close the window while it is under way.
    void set_write_hook(std::function<void()> hook);

private:
    struct Job {
        QString path;
        std::vector<CacheItem> items;
        bool write = true;
    };
    void run();
    // Whether the file at path still holds the document last written there.
    bool unchanged_since_written(const QString &path, const std::vector<QByteArray> &pieces) const;

    std::mutex mutex;
    ThreadWake wake; // the thread's: a snapshot, a flush or the end
    std::condition_variable caught_up;
    std::optional<Job> pending;
    std::uint64_t handed = 0;   // snapshots handed over
    std::uint64_t finished = 0; // snapshots written or dropped for a newer one
    int files_written = 0;
    qint64 last_write_took_ms = 0;
    int flushing = 0;
    bool closed = false; // the last snapshot was handed over
    std::function<void()> write_hook;
    CacheDocument document; // the thread's alone, as are the three below
    QString written_path;
    std::vector<QByteArray> written_pieces;
    FileStamp written_stamp;
    std::thread thread;
};
