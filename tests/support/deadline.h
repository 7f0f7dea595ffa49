#pragma once

// Bounds a call that may never return (a join, a flush, a wait of the code
// under test): when it has not returned in time, the test ends at once with
// a message that names it, well before CTest's time-out would end it without
// one. A hung thread cannot be failed from the test's own thread, so a
// watchdog thread ends the process.

#include <QtTest>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

class Deadline final
{
public:
    Deadline(const char *what, std::chrono::milliseconds limit)
        : watchdog([this, name = std::string(what), limit, function = std::string(current_function())] {
              std::unique_lock<std::mutex> lock(mutex);
              if (cv.wait_for(lock, limit, [this] { return done; }))
                  return;
              std::fprintf(stderr, "FAIL!  : %s: %s did not return within %lld ms\n", function.c_str(),
                           name.c_str(), static_cast<long long>(limit.count()));
              std::fflush(stderr);
              std::_Exit(1);
          })
    {
    }
    ~Deadline()
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            done = true;
        }
        cv.notify_all();
        watchdog.join();
    }
    Deadline(const Deadline &) = delete;
    Deadline &operator=(const Deadline &) = delete;

private:
    static const char *current_function()
    {
        const char *f = QTest::currentTestFunction();
        return f ? f : "(outside a test function)";
    }

    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    std::thread watchdog; // last: starts once the rest is made
};

// Runs call under a Deadline.
template <typename F> void within(const char *what, std::chrono::milliseconds limit, F &&call)
{
    Deadline deadline(what, limit);
    call();
}
