#pragma once

#include "firmware/tftp_transfer.h"
#include "model/thread_wake.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

class UploadPool;
struct UploadLink;

class QEventLoop;

// One thread of UploadPool: runs its transfers in an event loop of its own.
// Transfers are made, driven and deleted on this thread; other threads only
// hand it work through the inbox. A plain std::thread, so that starting and
// joining it are visible to ThreadSanitizer.
class UploadWorker final
{
public:
    // number: its place in the pool, in the thread's name.
    UploadWorker(UploadPool *pool, int number);
    ~UploadWorker(); // stops the thread and joins it
    UploadWorker(const UploadWorker &) = delete;
    UploadWorker &operator=(const UploadWorker &) = delete;

    // Any thread.
    void add(TftpTransfer::Params params, std::shared_ptr<UploadLink> link);
    void abandon(std::shared_ptr<UploadLink> link);
    int load() const { return jobs_running.load(); }

private:
    void run();
    struct Job {
        std::shared_ptr<UploadLink> link;
        std::unique_ptr<TftpTransfer> transfer;
    };
    struct Request {
        std::shared_ptr<UploadLink> link;
        TftpTransfer::Params params;
        bool abandon = false;
    };

    void take_requests(std::vector<Job> &jobs, QEventLoop &loop);
    void reap(std::vector<Job> &jobs);

    UploadPool *pool;
    ThreadWake wake; // the thread's: requests in the inbox, or the end
    std::mutex mutex;
    std::vector<Request> inbox;
    std::atomic<int> jobs_running{0};
    std::thread thread;
};
