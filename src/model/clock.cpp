#include "clock.h"

#include <atomic>
#include <chrono>

namespace
{
// Read by every thread that takes the time, set by a test's.
std::atomic<qint64 (*)()> injected{nullptr};
} // namespace

qint64 steady_ms()
{
    if (qint64 (*const clock)() = injected.load(std::memory_order_relaxed))
        return clock();
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

void set_steady_clock(qint64 (*clock)())
{
    injected.store(clock, std::memory_order_relaxed);
}
