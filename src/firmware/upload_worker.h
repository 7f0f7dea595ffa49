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

// One thread of UploadPool: runs its transfers in a poll loop of its own
// (epoll over their sockets and a wake-up descriptor), not in a Qt event
// loop, so that stopping it needs no event delivery: it also stops once the
// application's destruction has begun. Transfers are made, driven and
// deleted on this thread; other threads only hand it work through the inbox.
// A plain std::thread, so that starting and joining it are visible to
// ThreadSanitizer.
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

    // False once the worker is told to stop.
    bool take_requests(std::vector<std::unique_ptr<Job>> &jobs);
    void reap(std::vector<std::unique_ptr<Job>> &jobs);

    UploadPool *pool;
    ThreadWake wake; // the thread's: requests in the inbox, or the end
    int epoll_fd = -1;
    std::mutex mutex;
    std::vector<Request> inbox;
    std::atomic<int> jobs_running{0};
    std::thread thread;
};
