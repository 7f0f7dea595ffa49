#pragma once

#include "firmware/tftp_transfer.h"
#include "model/thread_wake.h"

#include <QString>

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

class QSocketNotifier;
class UploadWorker;

// What a transfer on a worker thread reports to the thread that started it.
// Only the worker writes the report fields, only the owner's thread reads
// them, both under the mutex; the callbacks and the waiting state are the
// owner's thread's alone.
struct UploadLink {
    std::mutex mutex;
    // New percentages not yet delivered, in order: a transfer that reports
    // every ACK has each one shown.
    std::vector<int> percents;
    bool finished = false;
    bool ok = false;
    QString status;
    bool no_descriptor = false; // its socket failed for want of a descriptor
    bool queued = false; // waiting in the pool's list of news (pool's mutex)

    bool waiting = false; // for its turn: not yet handed to a worker
    bool counted = false; // holds one of the pool's open places
    UploadWorker *worker = nullptr;
    TftpTransfer::Params params; // for another try
    int ends_before = 0;         // the pool's ends when it was handed out
    std::function<void()> on_start; // when it leaves the waiting list
    std::function<void(int percent)> on_progress;
    std::function<void(bool ok, const QString &status)> on_done;
};

// A few worker threads (at most one per core) that run TFTP transfers, so
// that a batch of uploads neither waits for the GUI thread nor blocks it.
// Each worker owns the sockets of its transfers. Reports come back to the
// thread that made the pool, at most as often as the transfers are told to
// report, and the end once.
//
// A transfer holds a descriptor while it runs, so only so many run at once:
// half of what the descriptor limit leaves free when a batch begins, so that
// the rest of the program (discovery, the cache, dialogs) always finds its
// own. The others wait their turn, in the order they came. Other parts of
// the program may still take descriptors meanwhile: a transfer that finds
// none goes back to the head of the line, and fewer run at once, as long as
// another transfer ended since it tried or is still running to free one.
class UploadPool final
{
public:
    // threads 0: one per core, at most four. max_open 0: from the
    // descriptor limit at the start of each batch.
    explicit UploadPool(int threads = 0, int max_open = 0);
    ~UploadPool();
    UploadPool(const UploadPool &) = delete;
    UploadPool &operator=(const UploadPool &) = delete;

    int thread_count() const { return int(workers.size()); }
    // Transfers running at once at most, in the current batch.
    int open_limit() const { return limit; }
    static constexpr int max_open_cap = 256;

    // Starts a transfer on the least busy worker, or queues it. The callbacks
    // run later on this pool's thread; none after abandon().
    std::shared_ptr<UploadLink> run(TftpTransfer::Params params, std::function<void()> on_start,
                                    std::function<void(int)> on_progress,
                                    std::function<void(bool, const QString &)> on_done);
    // The transfer stops at once and reports nothing more.
    void abandon(const std::shared_ptr<UploadLink> &link);

    // From a worker: the link has news for its owner.
    void post(const std::shared_ptr<UploadLink> &link);

    // Raises this process's soft descriptor limit to the hard one.
    static void raise_file_limit();
    // Descriptors this process may still open.
    static int free_descriptors();

private:
    void deliver();
    void hand_out(const std::shared_ptr<UploadLink> &link, TftpTransfer::Params params);
    void release(const std::shared_ptr<UploadLink> &link);
    void start_waiting();
    bool retry_later(const std::shared_ptr<UploadLink> &link);

    std::vector<std::unique_ptr<UploadWorker>> workers;
    int fixed_limit = 0;
    int limit = 1;
    int open = 0;
    int ends = 0; // transfers that ended having had a socket
    struct Waiting {
        std::shared_ptr<UploadLink> link;
        TftpTransfer::Params params;
    };
    std::deque<Waiting> waiting;
    ThreadWake news_wake; // the owner's thread: news came
    std::unique_ptr<QSocketNotifier> notifier;
    std::mutex mutex;
    std::vector<std::shared_ptr<UploadLink>> news;
};
