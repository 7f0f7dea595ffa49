#include "firmware/upload_worker.h"

#include "firmware/upload_pool.h"

#include <QEventLoop>
#include <QSocketNotifier>
#include <QTimer>

#include <algorithm>
#include <string>

UploadWorker::UploadWorker(UploadPool *pool_, int number)
    : pool(pool_), thread(start_named_thread("tarnix-upload-" + std::to_string(number), [this] { run(); }))
{
}

UploadWorker::~UploadWorker()
{
    wake.stop();
    thread.join();
}

void UploadWorker::add(TftpTransfer::Params params, std::shared_ptr<UploadLink> link)
{
    jobs_running++;
    {
        std::lock_guard<std::mutex> lock(mutex);
        inbox.push_back(Request{std::move(link), std::move(params), false});
    }
    wake.wake();
}

void UploadWorker::abandon(std::shared_ptr<UploadLink> link)
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        inbox.push_back(Request{std::move(link), {}, true});
    }
    wake.wake();
}

void UploadWorker::take_requests(std::vector<Job> &jobs, QEventLoop &loop)
{
    std::vector<Request> requests;
    const bool stop_now = wake.stopping();
    {
        std::lock_guard<std::mutex> lock(mutex);
        requests.swap(inbox);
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

void UploadWorker::run()
{
    std::vector<Job> jobs;
    {
        QEventLoop loop;
        QSocketNotifier wake_notifier(wake.fd(), QSocketNotifier::Read);
        QObject::connect(&wake_notifier, &QSocketNotifier::activated, &wake_notifier, [&] {
            wake.clear();
            take_requests(jobs, loop);
        });
        QTimer reaper;
        QObject::connect(&reaper, &QTimer::timeout, &reaper, [&] { reap(jobs); });
        reaper.start(100);
        take_requests(jobs, loop);
        // Stopped before the loop ran: quit() had no loop to end.
        if (!wake.stopping())
            loop.exec();
        jobs.clear();
    }
}
