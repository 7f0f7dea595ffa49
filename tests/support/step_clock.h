#pragma once

// A monotonic clock for the uploads' resends and time-outs that moves only
// when the test moves it, so that those timings are checked exactly on any
// machine. It counts its reads: a transfer reads it at each of its ticks
// (and once more when it sends), so a few reads after a step the transfer
// has acted on the new time.

#include <QtTest>

#include <atomic>

namespace step_clock
{

inline std::atomic<qint64> now_ms{1000000};
inline std::atomic<int> reads{0};

inline qint64 read()
{
    reads++;
    return now_ms.load();
}

// Sets the time, relative to the start, and waits until a whole tick has
// run on it: a tick reads the clock once, or twice when it sends.
inline bool set(qint64 since_start)
{
    now_ms = 1000000 + since_start;
    const int seen = reads.load();
    return QTest::qWaitFor([&] { return reads.load() >= seen + 5; }, 20000);
}

inline void reset()
{
    now_ms = 1000000;
}

} // namespace step_clock
