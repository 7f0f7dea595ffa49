#pragma once

#include "firmware/tftp_transfer.h"

#include <QThread>

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

class UploadPool;
struct UploadLink;

// One thread of UploadPool: runs its transfers in an event loop of its own.
// Transfers are made, driven and deleted on this thread; other threads only
// hand it work through the inbox.
class UploadWorker final : public QThread
{
public:
    explicit UploadWorker(UploadPool *pool);
    ~UploadWorker() override;
    Q_DISABLE_COPY(UploadWorker)

    // Any thread.
    void add(TftpTransfer::Params params, std::shared_ptr<UploadLink> link);
    void abandon(std::shared_ptr<UploadLink> link);
    void stop();
    int load() const { return jobs_running.load(); }

protected:
    void run() override;

private:
    struct Job {
        std::shared_ptr<UploadLink> link;
        std::unique_ptr<TftpTransfer> transfer;
    };
    struct Request {
        std::shared_ptr<UploadLink> link;
        TftpTransfer::Params params;
        bool abandon = false;
    };

    void wake();
    void take_requests(std::vector<Job> &jobs);
    void reap(std::vector<Job> &jobs);

    UploadPool *pool;
    int wake_fd = -1;
    std::mutex mutex;
    std::vector<Request> inbox;
    bool stopping = false;
    std::atomic<int> jobs_running{0};
};
