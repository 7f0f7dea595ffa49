#pragma once

#include "firmware/tftp_transfer.h"
#include "model/thread_wake.h"

#include <QString>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

class QSocketNotifier;
class UploadWorker;

// What a transfer on a worker thread reports to the thread that started it.
// Only the worker writes the report fields, only the owner's thread reads
// them, both under the mutex; the callbacks are the owner's thread's alone.
struct UploadLink {
    std::mutex mutex;
    int percent = -1; // a new percentage not yet delivered, else -1
    bool finished = false;
    bool ok = false;
    QString status;
    bool queued = false; // waiting in the pool's list of news (pool's mutex)

    UploadWorker *worker = nullptr;
    std::function<void(int percent)> on_progress;
    std::function<void(bool ok, const QString &status)> on_done;
};

// A few worker threads (at most one per core) that run TFTP transfers, so
// that a batch of uploads neither waits for the GUI thread nor blocks it.
// Each worker owns the sockets of its transfers. Reports come back to the
// thread that made the pool, at most as often as the transfers are told to
// report, and the end once.
class UploadPool final
{
public:
    // threads 0: one per core, at most four.
    explicit UploadPool(int threads = 0);
    ~UploadPool();
    UploadPool(const UploadPool &) = delete;
    UploadPool &operator=(const UploadPool &) = delete;

    int thread_count() const { return int(workers.size()); }

    // Starts a transfer on the least busy worker. The callbacks run later on
    // this pool's thread; none after abandon().
    std::shared_ptr<UploadLink> run(TftpTransfer::Params params, std::function<void(int)> on_progress,
                                    std::function<void(bool, const QString &)> on_done);
    // The transfer stops at once and reports nothing more.
    void abandon(const std::shared_ptr<UploadLink> &link);

    // From a worker: the link has news for its owner.
    void post(const std::shared_ptr<UploadLink> &link);

private:
    void deliver();

    std::vector<std::unique_ptr<UploadWorker>> workers;
    ThreadWake news_wake; // the owner's thread: news came
    std::unique_ptr<QSocketNotifier> notifier;
    std::mutex mutex;
    std::vector<std::shared_ptr<UploadLink>> news;
};
