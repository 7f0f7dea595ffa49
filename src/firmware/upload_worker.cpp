#include "firmware/upload_worker.h"

#include "firmware/upload_pool.h"

#include <QEventLoop>
#include <QSocketNotifier>
#include <QTimer>

#include <algorithm>
#include <cstdint>

#include <sys/eventfd.h>
#include <unistd.h>

UploadWorker::UploadWorker(UploadPool *pool_)
    : pool(pool_), wake_fd(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)), thread([this] { run(); })
{
}

UploadWorker::~UploadWorker()
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        stopping = true;
    }
    wake();
    thread.join();
    if (wake_fd >= 0)
        ::close(wake_fd);
}

void UploadWorker::wake()
{
    const uint64_t one = 1;
    if (::write(wake_fd, &one, sizeof one) < 0) {
        // Only a counter at its limit fails, and that is already readable.
    }
}

void UploadWorker::add(TftpTransfer::Params params, std::shared_ptr<UploadLink> link)
{
    jobs_running++;
    {
        std::lock_guard<std::mutex> lock(mutex);
        inbox.push_back(Request{std::move(link), std::move(params), false});
    }
    wake();
}

void UploadWorker::abandon(std::shared_ptr<UploadLink> link)
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        inbox.push_back(Request{std::move(link), {}, true});
    }
    wake();
}

void UploadWorker::take_requests(std::vector<Job> &jobs, QEventLoop &loop)
{
    std::vector<Request> requests;
    bool stop_now = false;
    {
        std::lock_guard<std::mutex> lock(mutex);
        requests.swap(inbox);
        stop_now = stopping;
    }
    for (Request &r : requests) {
        if (r.abandon) {
            for (Job &j : jobs)
                if (j.link == r.link)
                    j.transfer->abandon();
            continue;
        }
        auto t = std::make_unique<TftpTransfer>(std::move(r.params));
        std::shared_ptr<UploadLink> link = r.link;
        UploadPool *to = pool;
        t->on_progress = [to, link](int percent) {
            {
                std::lock_guard<std::mutex> lock(link->mutex);
                link->percent = percent;
            }
            to->post(link);
        };
        t->on_done = [to, link](bool ok, const QString &status) {
            {
                std::lock_guard<std::mutex> lock(link->mutex);
                link->finished = true;
                link->ok = ok;
                link->status = status;
            }
            to->post(link);
        };
        t->start();
        jobs.push_back(Job{std::move(r.link), std::move(t)});
    }
    reap(jobs);
    if (stop_now)
        loop.quit();
}

void UploadWorker::reap(std::vector<Job> &jobs)
{
    // Ended or abandoned transfers go here, on their own thread.
    const size_t before = jobs.size();
    jobs.erase(
        std::remove_if(jobs.begin(), jobs.end(),
                       [](const Job &j) { return j.transfer->finished() || j.transfer->is_abandoned(); }),
        jobs.end());
    jobs_running -= int(before - jobs.size());
}

bool UploadWorker::stopping_now()
{
    std::lock_guard<std::mutex> lock(mutex);
    return stopping;
}

void UploadWorker::run()
{
    std::vector<Job> jobs;
    {
        QEventLoop loop;
        QSocketNotifier wake_notifier(wake_fd, QSocketNotifier::Read);
        QObject::connect(&wake_notifier, &QSocketNotifier::activated, &wake_notifier, [&] {
            uint64_t n = 0;
            if (::read(wake_fd, &n, sizeof n) < 0) {
                // Spurious wake-up: nothing to take.
            }
            take_requests(jobs, loop);
        });
        QTimer reaper;
        QObject::connect(&reaper, &QTimer::timeout, &reaper, [&] { reap(jobs); });
        reaper.start(100);
        take_requests(jobs, loop);
        // Stopped before the loop ran: quit() had no loop to end.
        if (!stopping_now())
            loop.exec();
        jobs.clear();
    }
}
