/*
 * Hands device-cache snapshots from the window's thread to one writer thread through a single
 * pending slot under mutex; write() replaces any snapshot still waiting, and run() turns the
 * newest into text through document and replaces the file atomically. The counters handed and
 * finished, with dropped snapshots counted as finished, let flush() wait for exactly the snapshots
 * given before it. After a write the thread rests three times as long as it took, unless a flush
 * or the stop cuts the rest short.
 */
#include "gui/cache/cache_writer.h"

#include <chrono>

DeviceCacheWriter::DeviceCacheWriter(qint64 max_bytes)
    : document(max_bytes), thread(start_named_thread("tarnix-cache-wr", [this] { run(); }))
{
}

DeviceCacheWriter::~DeviceCacheWriter()
{
    // Stop only ends the waits; run() returns only when nothing is pending, so a snapshot still
    // waiting is written before the join returns.
    wake.stop();
    thread.join();
}

void DeviceCacheWriter::write(const QString &path, std::vector<CacheItem> items, bool write)
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (closed)
            return;
        if (pending) {
            finished++; // replaced before it was written
            // What was only to be prepared is prepared by any later snapshot.
            write = write || pending->write;
        }
        pending = Job{path, std::move(items), write};
        handed++;
    }
    wake.wake();
}

void DeviceCacheWriter::write_last(const QString &path, std::vector<CacheItem> items)
{
    write(path, std::move(items));
    {
        std::lock_guard<std::mutex> lock(mutex);
        closed = true;
    }
    flush();
}

void DeviceCacheWriter::flush()
{
    std::unique_lock<std::mutex> lock(mutex);
    // Only snapshots handed before this call are waited for: with handed 5 and finished 3, it
    // returns once two more are written, failed or replaced, whatever arrives later.
    const std::uint64_t target = handed;
    flushing++;
    wake.wake();
    caught_up.wait(lock, [&] { return finished >= target; });
    flushing--;
}

int DeviceCacheWriter::writes()
{
    std::lock_guard<std::mutex> lock(mutex);
    return files_written;
}

qint64 DeviceCacheWriter::last_write_ms()
{
    std::lock_guard<std::mutex> lock(mutex);
    return last_write_took_ms;
}

void DeviceCacheWriter::set_write_hook(std::function<void()> hook)
{
    std::lock_guard<std::mutex> lock(mutex);
    write_hook = std::move(hook);
}

bool DeviceCacheWriter::unchanged_since_written(const QString &path, const std::vector<QByteArray> &pieces) const
{
    if (path != written_path || pieces.size() != written_pieces.size())
        return false;
    for (size_t i = 0; i < pieces.size(); i++) {
        const QByteArray &a = pieces[i];
        const QByteArray &b = written_pieces[i];
        // Unchanged entries share their text with the document written.
        if (a.constData() != b.constData() && a != b)
            return false;
    }
    return file_stamp(path) == written_stamp;
}

void DeviceCacheWriter::run()
{
    using clock = std::chrono::steady_clock;
    std::unique_lock<std::mutex> lock(mutex);
    clock::time_point rest_until = clock::now();
    for (;;) {
        while (!pending && !wake.stopping()) {
            lock.unlock();
            wake.wait();
            lock.lock();
        }
        if (!pending)
            return; // stopping with nothing left
        // Resting, unless someone waits for the file.
        bool woken = true;
        // A nonzero flushing skips the rest, so a flush waits only for the write itself; a
        // snapshot arriving meanwhile just replaces the pending one.
        while (woken && !wake.stopping() && flushing == 0) {
            lock.unlock();
            woken = wake.wait_until(rest_until);
            lock.lock();
        }
        Job job = std::move(*pending);
        pending.reset();

        const std::function<void()> hook = job.write ? write_hook : std::function<void()>();
        lock.unlock();

        clock::time_point start = clock::now();
        std::vector<QByteArray> pieces = document.update(job.items);
        bool written = false;
        if (job.write && !unchanged_since_written(job.path, pieces)) {
            if (hook) {
                // What a test holds here is not the write's own time.
                const clock::time_point held = clock::now();
                hook();
                // Moving start past the time held keeps last_write_took_ms and the next rest to
                // the write's own work.
                start += clock::now() - held;
            }
            // A failed write keeps the previous file; the next snapshot tries again.
            written = write_file_atomically(job.path, pieces);
            written_path = written ? job.path : QString();
            written_pieces = written ? std::move(pieces) : std::vector<QByteArray>();
            written_stamp = written ? file_stamp(job.path) : FileStamp();
        }
        job.items.clear(); // the records' data is let go outside the lock
        pieces.clear();
        const clock::time_point end = clock::now();

        lock.lock();
        // Example: a 200 ms write rests until 600 ms after it ended; a prepare-only job does not
        // rest at all.
        rest_until = job.write ? end + 3 * (end - start) : end;
        files_written += written;
        if (written)
            last_write_took_ms = std::chrono::duration_cast<std::chrono::milliseconds>(end - start).count();
        // Counted after the file is replaced or its write failed, so a waiting flush wakes only
        // then.
        finished++;
        caught_up.notify_all();
    }
}
