/*
 * Runs one writer thread that takes the newest snapshot from pending_, makes it into text with
 * document_ and replaces the file atomically, while callers only fill that slot and return.
 * handed_ and finished_ count snapshots given and done (written, failed or replaced), and flush()
 * waits on done_ until finished_ reaches the count it saw. wake_ carries new snapshots, flushes
 * and the stop to run(), which rests after each write unless a flush or the stop is pending.
 */
#include "gui/cache_writer.h"

#include <chrono>

DeviceCacheWriter::DeviceCacheWriter(qint64 max_bytes) : document_(max_bytes), thread_([this] { run(); }) {}

DeviceCacheWriter::~DeviceCacheWriter()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Set under the lock so run() cannot check its predicate and then miss the notify.
        stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

void DeviceCacheWriter::write(const QString &path, std::vector<CacheItem> items, bool write)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (closed_)
            return;
        if (pending_) {
            // Replaced snapshots still count as finished, so a flush targeting them is not left
            // waiting forever.
            finished_++; // replaced before it was written
            // What was only to be prepared is prepared by any later snapshot.
            write = write || pending_->write;
        }
        pending_ = Job{path, std::move(items), write};
        handed_++;
    }
    wake_.notify_all();
}

void DeviceCacheWriter::write_last(const QString &path, std::vector<CacheItem> items)
{
    write(path, std::move(items));
    {
        std::lock_guard<std::mutex> lock(mutex_);
        closed_ = true;
    }
    flush();
}

void DeviceCacheWriter::flush()
{
    std::unique_lock<std::mutex> lock(mutex_);
    const std::uint64_t target = handed_;
    flushing_++;
    wake_.notify_all();
    done_.wait(lock, [&] { return finished_ >= target; });
    flushing_--;
}

int DeviceCacheWriter::writes()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return writes_;
}

void DeviceCacheWriter::set_write_hook(std::function<void()> hook)
{
    std::lock_guard<std::mutex> lock(mutex_);
    write_hook_ = std::move(hook);
}

bool DeviceCacheWriter::unchanged_since_written(const QString &path, const std::vector<QByteArray> &pieces) const
{
    if (path != written_path_ || pieces.size() != written_pieces_.size())
        return false;
    for (size_t i = 0; i < pieces.size(); i++) {
        const QByteArray &a = pieces[i];
        const QByteArray &b = written_pieces_[i];
        // Unchanged entries share their text with the document written.
        if (a.constData() != b.constData() && a != b)
            return false;
    }
    return file_stamp(path) == written_stamp_;
}

void DeviceCacheWriter::run()
{
    using clock = std::chrono::steady_clock;
    std::unique_lock<std::mutex> lock(mutex_);
    clock::time_point rest_until = clock::now();
    for (;;) {
        wake_.wait(lock, [&] { return pending_ || stopping_; });
        if (!pending_)
            return; // stopping with nothing left
        // Resting, unless someone waits for the file.
        wake_.wait_until(lock, rest_until, [&] { return stopping_ || flushing_ > 0; });
        Job job = std::move(*pending_);
        pending_.reset();

        const std::function<void()> hook = job.write ? write_hook_ : std::function<void()>();
        lock.unlock();

        const clock::time_point start = clock::now();
        std::vector<QByteArray> pieces = document_.update(job.items);
        bool written = false;
        // Prepare-only jobs still update document_, so the next real write finds their text ready.
        if (job.write && !unchanged_since_written(job.path, pieces)) {
            if (hook)
                hook();
            // A failed write keeps the previous file; the next snapshot tries again.
            written = write_file_atomically(job.path, pieces);
            // After a failure the record is cleared, so the next snapshot is never taken as
            // unchanged.
            written_path_ = written ? job.path : QString();
            written_pieces_ = written ? std::move(pieces) : std::vector<QByteArray>();
            written_stamp_ = written ? file_stamp(job.path) : FileStamp();
        }
        job.items.clear(); // the records' data is let go outside the lock
        pieces.clear();
        const clock::time_point end = clock::now();

        lock.lock();
        // Example: a 200 ms write rests until 600 ms after it ended, so writes fill at most a
        // quarter of the time.
        rest_until = job.write ? end + 3 * (end - start) : end;
        writes_ += written;
        finished_++;
        done_.notify_all();
    }
}
