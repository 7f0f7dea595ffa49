/*
 * Runs TFTP uploads for the pool on a thread of its own. add and abandon queue requests in the
 * inbox under the mutex and signal the wake descriptor; run's epoll loop takes them, starts each
 * transfer and registers its socket. Each transfer writes its progress and outcome into the shared
 * UploadLink under the link's mutex and posts the link to the pool. jobs_running counts a job from
 * add until reap removes it.
 */
#include "firmware/upload_worker.h"

#include "firmware/upload_pool.h"
#include "model/clock.h"

#include <algorithm>
#include <cerrno>
#include <string>

#include <sys/epoll.h>
#include <unistd.h>

UploadWorker::UploadWorker(UploadPool *pool_, int number) : pool(pool_), epoll_fd(epoll_create1(EPOLL_CLOEXEC))
{
    epoll_event ev{};
    ev.events = EPOLLIN;
    // A null data pointer is how run tells the wake descriptor apart from a transfer socket, whose
    // events carry their Job.
    ev.data.ptr = nullptr; // the wake-up
    epoll_ctl(epoll_fd, EPOLL_CTL_ADD, wake.fd(), &ev);
    thread = start_named_thread("tarnix-upload-" + std::to_string(number), [this] { run(); });
}

UploadWorker::~UploadWorker()
{
    wake.stop();
    thread.join();
    if (epoll_fd >= 0)
        ::close(epoll_fd);
}

void UploadWorker::add(TftpTransfer::Params params, std::shared_ptr<UploadLink> link)
{
    // Counted before the request is queued, so load already includes a job the thread has not
    // taken yet; abandon requests are never counted.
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

bool UploadWorker::take_requests(std::vector<std::unique_ptr<Job>> &jobs)
{
    // Cleared before the inbox is swapped, so a request pushed after the swap signals the loop
    // again instead of waiting unseen.
    wake.clear();
    std::vector<Request> requests;
    const bool stop_now = wake.stopping();
    {
        std::lock_guard<std::mutex> lock(mutex);
        requests.swap(inbox);
    }
    if (stop_now)
        return false;
    for (Request &r : requests) {
        if (r.abandon) {
            // Only jobs already running can be abandoned, including ones added earlier in this
            // same batch; a link without a job is ignored.
            for (auto &j : jobs)
                if (j->link == r.link)
                    j->transfer->abandon();
            continue;
        }
        auto t = std::make_unique<TftpTransfer>(std::move(r.params));
        std::shared_ptr<UploadLink> link = r.link;
        UploadPool *to = pool;
        t->on_progress = [to, link](int percent) {
            {
                std::lock_guard<std::mutex> lock(link->mutex);
                link->percents.push_back(percent);
            }
            to->post(link);
        };
        const TftpTransfer *tp = t.get();
        // EMFILE or ENFILE on the transfer's socket marks the failure as a shortage of descriptors
        // rather than a transfer error.
        t->on_done = [to, link, tp](bool ok, const QString &status) {
            const int err = tp->socket_error();
            {
                std::lock_guard<std::mutex> lock(link->mutex);
                link->no_descriptor = err == EMFILE || err == ENFILE;
                link->finished = true;
                link->ok = ok;
                link->status = status;
            }
            to->post(link);
        };
        auto job = std::make_unique<Job>(Job{std::move(r.link), std::move(t)});
        job->transfer->start();
        // A transfer whose start gave no socket gets no epoll events, but it is still kept so that
        // reap can judge it.
        if (job->transfer->socket() >= 0) {
            epoll_event ev{};
            ev.events = EPOLLIN;
            ev.data.ptr = job.get();
            epoll_ctl(epoll_fd, EPOLL_CTL_ADD, job->transfer->socket(), &ev);
        }
        jobs.push_back(std::move(job));
    }
    return true;
}

void UploadWorker::reap(std::vector<std::unique_ptr<Job>> &jobs)
{
    // Ended or abandoned transfers go here, on their own thread; their
    // sockets close with them (and so leave the epoll set).
    const size_t before = jobs.size();
    jobs.erase(std::remove_if(jobs.begin(), jobs.end(),
                              [](const std::unique_ptr<Job> &j) {
                                  return j->transfer->finished() || j->transfer->is_abandoned();
                              }),
               jobs.end());
    jobs_running -= int(before - jobs.size());
}

void UploadWorker::run()
{
    std::vector<std::unique_ptr<Job>> jobs;
    epoll_event events[256];
    qint64 last_tick = steady_ms();
    for (bool running = true; running;) {
        int tick = -1;
        for (const auto &j : jobs)
            tick = tick < 0 ? j->transfer->tick_ms() : std::min(tick, j->transfer->tick_ms());
        int wait = tick;
        if (tick >= 0)
            wait = int(std::clamp<qint64>(last_tick + tick - steady_ms(), 0, tick));
        const int n = epoll_wait(epoll_fd, events, 256, wait);
        if (n < 0 && errno != EINTR)
            break; // cannot happen with a valid epoll descriptor
        bool changed = false;
        for (int i = 0; i < n; i++) {
            auto *job = static_cast<Job *>(events[i].data.ptr);
            if (!job) {
                running = take_requests(jobs);
                changed = true;
            } else {
                job->transfer->read_ready();
                changed = changed || job->transfer->finished();
            }
        }
        if (!running)
            break;
        const qint64 now = steady_ms();
        if (tick >= 0 && now - last_tick >= tick) {
            last_tick = now;
            for (auto &j : jobs)
                j->transfer->tick();
            changed = true;
        }
        if (changed)
            reap(jobs);
    }
    // The transfers are destroyed here, on their own thread, before the destructor closes the
    // epoll descriptor.
    jobs.clear();
}
