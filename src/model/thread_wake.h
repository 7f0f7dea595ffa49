#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

// How the program's threads are woken and told to stop: an eventfd that the
// thread watches (in its own poll or epoll, a QSocketNotifier, or wait()), and a stop
// flag set together with a wake. A wake stays pending until the thread
// clears it, so one given between the thread's last look at its state and
// its wait is never lost. One thread waits; any thread wakes.
class ThreadWake final
{
public:
    ThreadWake();
    ~ThreadWake();
    ThreadWake(const ThreadWake &) = delete;
    ThreadWake &operator=(const ThreadWake &) = delete;

    // Any thread.
    void wake();
    void stop();
    bool stopping() const { return stop_requested.load(); }
    // Before the thread is started again.
    void reset();

    // The waiting thread: clear before looking at what changed.
    void clear();
    int fd() const { return event_fd; }
    // Waits for a wake and clears it.
    void wait();
    // The same, giving up at deadline; true when woken.
    bool wait_until(std::chrono::steady_clock::time_point deadline);

private:
    int event_fd = -1;
    std::atomic<bool> stop_requested{false};
};

// Runs body on a new thread named name (its first 15 characters), the name
// top -H, ps and gdb show for it.
std::thread start_named_thread(const std::string &name, std::function<void()> body);

// What raise_thread_priority got for the calling thread.
enum class ThreadPriority { kept, niced, realtime };

// Gives the calling thread what an audio or network daemon gives its reader,
// so that busy programs beside it do not starve it: a low real-time priority
// (SCHED_FIFO, below the system's own real-time threads) where the system
// allows it, else a raised nice value, else it keeps what it has.
ThreadPriority raise_thread_priority();
