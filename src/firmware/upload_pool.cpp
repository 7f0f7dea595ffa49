/*
 * Runs TFTP transfers on worker threads and limits how many hold a socket at once. run() hands a
 * transfer to the least loaded worker or queues it behind the others. Workers post links with
 * news, and each post wakes news_wake, whose notifier calls deliver() on the pool's thread.
 * deliver() passes on percentages and results, frees places, sends transfers that found no
 * descriptor back to the head of the line, and starts waiting ones. The counters, the waiting list
 * and the callbacks belong to the pool's thread alone; only the news list is shared, under the
 * mutex.
 */
#include "firmware/upload_pool.h"

#include "firmware/upload_worker.h"

#include <QSocketNotifier>
#include <QThread>

#include <algorithm>

#include <dirent.h>
#include <sys/resource.h>

void UploadPool::raise_file_limit()
{
    rlimit lim{};
    if (getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur >= lim.rlim_max)
        return;
    // An unlimited hard limit: more than a batch can use.
    lim.rlim_cur = lim.rlim_max == RLIM_INFINITY ? std::max<rlim_t>(lim.rlim_cur, 65536) : lim.rlim_max;
    // If this fails, the soft limit stays as it was; free_descriptors reads it afresh.
    setrlimit(RLIMIT_NOFILE, &lim);
}

int UploadPool::free_descriptors()
{
    rlimit lim{};
    if (getrlimit(RLIMIT_NOFILE, &lim) != 0)
        return 0;
    int used = 0;
    if (DIR *d = opendir("/proc/self/fd")) {
        while (const dirent *e = readdir(d))
            used += e->d_name[0] != '.';
        closedir(d);
        used--; // the directory's own
    } else {
        used = 64; // no /proc: a guess of what a window holds
    }
    // Capped so that an unlimited soft limit still fits an int. For example, a soft limit of 1024
    // with 30 in use gives 994.
    const rlim_t cur = std::min<rlim_t>(lim.rlim_cur, 1 << 20);
    return std::max(0, int(cur) - used);
}

UploadPool::UploadPool(int threads, int max_open)
    : fixed_limit(max_open), limit(std::max(1, max_open))
{
    raise_file_limit();
    if (threads <= 0)
        threads = std::clamp(QThread::idealThreadCount(), 1, 4);
    for (int i = 0; i < threads; i++)
        workers.push_back(std::make_unique<UploadWorker>(this, i + 1));
    notifier = std::make_unique<QSocketNotifier>(news_wake.fd(), QSocketNotifier::Read);
    // The notifier belongs to the constructing thread, so deliver runs there.
    QObject::connect(notifier.get(), &QSocketNotifier::activated, notifier.get(), [this] { deliver(); });
}

UploadPool::~UploadPool()
{
    // The workers end first: none posts to a pool that is going.
    workers.clear();
    notifier.reset();
}

std::shared_ptr<UploadLink> UploadPool::run(TftpTransfer::Params params, std::function<void()> on_start,
                                            std::function<void(int)> on_progress,
                                            std::function<void(bool, const QString &)> on_done)
{
    auto link = std::make_shared<UploadLink>();
    link->on_start = std::move(on_start);
    link->on_progress = std::move(on_progress);
    link->on_done = std::move(on_done);
    // Only abandoned entries at the front are dropped, so that a list holding nothing live counts
    // as empty below.
    while (!waiting.empty() && !waiting.front().link->waiting)
        waiting.pop_front(); // abandoned while waiting
    if (open == 0 && waiting.empty()) {
        // A new batch: its share of what is free now.
        limit = fixed_limit > 0 ? fixed_limit : std::clamp(free_descriptors() / 2, 1, max_open_cap);
    }
    // While others wait, a new transfer goes behind them to keep the order.
    if (open < limit && waiting.empty()) {
        hand_out(link, std::move(params));
    } else {
        link->waiting = true;
        waiting.push_back(Waiting{link, std::move(params)});
    }
    return link;
}

void UploadPool::hand_out(const std::shared_ptr<UploadLink> &link, TftpTransfer::Params params)
{
    // Ties go to the earliest worker.
    UploadWorker *w = workers.front().get();
    for (const auto &candidate : workers)
        if (candidate->load() < w->load())
            w = candidate.get();
    link->waiting = false;
    link->counted = true;
    link->worker = w;
    // retry_later compares against this snapshot.
    link->ends_before = ends;
    link->params = params;
    open++;
    w->add(std::move(params), link);
}

void UploadPool::release(const std::shared_ptr<UploadLink> &link)
{
    // open drops once per hand-out, even when both abandon and deliver release the link.
    if (link->counted) {
        link->counted = false;
        open--;
    }
}

// A transfer that found no descriptor, and could find one later: back to
// the head of the line, with no more at once than still run now.
bool UploadPool::retry_later(const std::shared_ptr<UploadLink> &link)
{
    // If nothing runs and nothing ended since it was handed out, no descriptor will come free, and
    // the failure is reported instead.
    if (open == 0 && ends == link->ends_before)
        return false; // nothing freed one since, nor will
    {
        std::lock_guard<std::mutex> lock(link->mutex);
        link->finished = false;
        link->no_descriptor = false;
        link->status.clear();
        link->percents.clear();
    }
    // The place was already released, so with 9 still running the limit becomes 9.
    limit = std::max(1, open);
    link->waiting = true;
    link->worker = nullptr;
    waiting.push_front(Waiting{link, std::move(link->params)});
    return true;
}

// The next in line, while there is room; an abandoned one is skipped.
void UploadPool::start_waiting()
{
    while (open < limit && !waiting.empty()) {
        Waiting next = std::move(waiting.front());
        waiting.pop_front();
        if (!next.link->waiting)
            continue;
        hand_out(next.link, std::move(next.params));
        // Called after hand_out, so the owner sees the link as no longer waiting.
        if (next.link->on_start)
            next.link->on_start();
    }
}

void UploadPool::abandon(const std::shared_ptr<UploadLink> &link)
{
    // Dropped first, so news the worker already posted reaches no one.
    link->on_start = nullptr;
    link->on_progress = nullptr;
    link->on_done = nullptr;
    if (link->waiting) {
        // The entry stays in the deque; run and start_waiting pop it later.
        link->waiting = false; // its entry is skipped
        return;
    }
    // Only a transfer that was handed out had a socket; counting its end lets a later retry go
    // ahead.
    if (link->counted)
        ends++; // its socket closes
    release(link);
    link->params = {};
    if (link->worker)
        link->worker->abandon(link);
    start_waiting();
}

void UploadPool::post(const std::shared_ptr<UploadLink> &link)
{
    bool first = false;
    {
        std::lock_guard<std::mutex> lock(mutex);
        // One entry per link however often it posts; deliver reads its latest state.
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
    // Cleared before the list is taken, so a post that finds the list empty afterwards wakes
    // again.
    news_wake.clear();
    std::vector<std::shared_ptr<UploadLink>> links;
    {
        std::lock_guard<std::mutex> lock(mutex);
        links.swap(news);
        for (const auto &link : links)
            link->queued = false;
    }
    for (const auto &link : links) {
        std::vector<int> percents;
        bool finished = false, ok = false, no_descriptor = false;
        QString status;
        {
            std::lock_guard<std::mutex> lock(link->mutex);
            // Copied under the lock, so the callbacks run unlocked and may call abandon.
            percents.swap(link->percents);
            finished = link->finished;
            ok = link->ok;
            no_descriptor = link->no_descriptor;
            status = link->status;
        }
        // A handler may abandon this link or another one: look again each time.
        for (const int percent : percents)
            if (link->on_progress)
                link->on_progress(percent);
        if (finished && link->counted) {
            release(link);
            if (!no_descriptor)
                ends++;
            else if (link->on_done && retry_later(link)) {
                if (link->on_progress)
                    link->on_progress(0); // its row: waiting again
                continue;
            }
        }
        if (finished)
            link->params = {};
        if (finished && link->on_done) {
            // Moved out before the call, so the end is reported once even if the handler abandons
            // or deletes its owner.
            auto done = std::move(link->on_done);
            link->on_done = nullptr;
            link->on_progress = nullptr;
            done(ok, status);
        }
    }
    // Places freed above go to the next in line.
    start_waiting();
}
