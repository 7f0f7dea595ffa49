#include "firmware/upload_pool.h"

#include "firmware/upload_worker.h"

#include <QSocketNotifier>
#include <QThread>

#include <algorithm>

UploadPool::UploadPool(int threads)
{
    if (threads <= 0)
        threads = std::clamp(QThread::idealThreadCount(), 1, 4);
    for (int i = 0; i < threads; i++)
        workers.push_back(std::make_unique<UploadWorker>(this, i + 1));
    notifier = std::make_unique<QSocketNotifier>(news_wake.fd(), QSocketNotifier::Read);
    QObject::connect(notifier.get(), &QSocketNotifier::activated, notifier.get(), [this] { deliver(); });
}

UploadPool::~UploadPool()
{
    // The workers end first: none posts to a pool that is going.
    workers.clear();
    notifier.reset();
}

std::shared_ptr<UploadLink> UploadPool::run(TftpTransfer::Params params, std::function<void(int)> on_progress,
                                            std::function<void(bool, const QString &)> on_done)
{
    auto link = std::make_shared<UploadLink>();
    link->on_progress = std::move(on_progress);
    link->on_done = std::move(on_done);
    UploadWorker *w = workers.front().get();
    for (const auto &candidate : workers)
        if (candidate->load() < w->load())
            w = candidate.get();
    link->worker = w;
    w->add(std::move(params), link);
    return link;
}

void UploadPool::abandon(const std::shared_ptr<UploadLink> &link)
{
    link->on_progress = nullptr;
    link->on_done = nullptr;
    if (link->worker)
        link->worker->abandon(link);
}

void UploadPool::post(const std::shared_ptr<UploadLink> &link)
{
    bool first = false;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (link->queued)
            return;
        link->queued = true;
        first = news.empty();
        news.push_back(link);
    }
    if (first)
        news_wake.wake();
}

void UploadPool::deliver()
{
    news_wake.clear();
    std::vector<std::shared_ptr<UploadLink>> links;
    {
        std::lock_guard<std::mutex> lock(mutex);
        links.swap(news);
        for (const auto &link : links)
            link->queued = false;
    }
    for (const auto &link : links) {
        int percent = -1;
        bool finished = false, ok = false;
        QString status;
        {
            std::lock_guard<std::mutex> lock(link->mutex);
            percent = link->percent;
            link->percent = -1;
            finished = link->finished;
            ok = link->ok;
            status = link->status;
        }
        // A handler may abandon this link or another one: look again each time.
        if (percent >= 0 && !finished && link->on_progress)
            link->on_progress(percent);
        if (finished && link->on_done) {
            auto done = std::move(link->on_done);
            link->on_done = nullptr;
            link->on_progress = nullptr;
            done(ok, status);
        }
    }
}
