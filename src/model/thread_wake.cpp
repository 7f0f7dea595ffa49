#include "model/thread_wake.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <ctime>

#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

ThreadWake::ThreadWake() : event_fd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

ThreadWake::~ThreadWake()
{
    if (event_fd >= 0)
        ::close(event_fd);
}

void ThreadWake::wake()
{
    const std::uint64_t one = 1;
    // Only a counter at its limit fails, and that one is readable already.
    [[maybe_unused]] const ssize_t r = ::write(event_fd, &one, sizeof one);
}

void ThreadWake::stop()
{
    stop_requested = true;
    wake();
}

void ThreadWake::reset()
{
    stop_requested = false;
    clear();
}

void ThreadWake::clear()
{
    std::uint64_t count = 0;
    // Nothing to read is as good as a read.
    [[maybe_unused]] const ssize_t r = ::read(event_fd, &count, sizeof count);
}

void ThreadWake::wait()
{
    pollfd p{event_fd, POLLIN, 0};
    while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
    }
    clear();
}

bool ThreadWake::wait_until(std::chrono::steady_clock::time_point deadline)
{
    using namespace std::chrono;
    pollfd p{event_fd, POLLIN, 0};
    for (;;) {
        const nanoseconds left = std::max(deadline - steady_clock::now(), nanoseconds(0));
        const timespec ts{time_t(duration_cast<seconds>(left).count()), long((left % seconds(1)).count())};
        const int n = ::ppoll(&p, 1, &ts, nullptr);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        clear();
        return true;
    }
}

std::thread start_named_thread(const std::string &name, std::function<void()> body)
{
    std::thread thread(std::move(body));
    // Named here rather than by the thread itself: the name is there once
    // this returns. A longer name would be refused, not cut.
    pthread_setname_np(thread.native_handle(), name.substr(0, 15).c_str());
    return thread;
}

ThreadPriority raise_thread_priority()
{
    // Low among real-time threads: the kernel's and an audio server's come first.
    constexpr int realtime_priority = 10;
    constexpr int raised_nice = -11;
    sched_param param{};
    param.sched_priority = realtime_priority;
    if (pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0)
        return ThreadPriority::realtime;
    // The nice value of one thread: setpriority takes its thread id.
    const auto tid = id_t(::syscall(SYS_gettid));
    if (::setpriority(PRIO_PROCESS, tid, raised_nice) == 0)
        return ThreadPriority::niced;
    return ThreadPriority::kept;
}
