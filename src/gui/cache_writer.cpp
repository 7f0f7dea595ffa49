#include "gui/cache_writer.h"

#include <chrono>

DeviceCacheWriter::DeviceCacheWriter(qint64 max_bytes) : document_(max_bytes), thread_([this] { run(); }) {}

DeviceCacheWriter::~DeviceCacheWriter()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

void DeviceCacheWriter::write(const QString &path, std::vector<CacheItem> items, bool write)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (pending_) {
            finished_++; // replaced before it was written
            // What was only to be prepared is prepared by any later snapshot.
            write = write || pending_->write;
        }
        pending_ = Job{path, std::move(items), write};
        handed_++;
    }
    wake_.notify_all();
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
        lock.unlock();

        const clock::time_point start = clock::now();
        const std::vector<QByteArray> pieces = document_.update(job.items);
        // A failed write keeps the previous file; the next snapshot tries again.
        const bool written = job.write && write_file_atomically(job.path, pieces);
        job.items.clear(); // the records' data is let go outside the lock
        const clock::time_point end = clock::now();

        lock.lock();
        rest_until = job.write ? end + 3 * (end - start) : end;
        writes_ += written;
        finished_++;
        done_.notify_all();
    }
}
