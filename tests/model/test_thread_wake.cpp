// The wake and stop of the program's threads, and their names; also run
// under ThreadSanitizer (label "threads").
#include "model/thread_wake.h"

#include "thread_names.h"

#include <QtTest>

#include <poll.h>

#include <chrono>

namespace
{

bool readable(int fd)
{
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
}

} // namespace

class TestThreadWake : public QObject
{
    Q_OBJECT
private slots:
    void wake_kept_until_cleared();
    void wait_gives_up_at_deadline();
    void stop_reaches_waiting_thread();
    void thread_named();
};

// A wake given before the thread waits is not lost, and counts once.
void TestThreadWake::wake_kept_until_cleared()
{
    ThreadWake w;
    QVERIFY(!readable(w.fd()));
    w.wake();
    w.wake();
    QVERIFY(readable(w.fd()));
    w.wait();
    QVERIFY(!readable(w.fd()));
    w.wake();
    QVERIFY(w.wait_until(std::chrono::steady_clock::now() - std::chrono::seconds(1)));
    w.wake();
    w.clear();
    QVERIFY(!readable(w.fd()));
}

void TestThreadWake::wait_gives_up_at_deadline()
{
    ThreadWake w;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(20);
    QVERIFY(!w.wait_until(deadline));
    QVERIFY(std::chrono::steady_clock::now() >= deadline);
}

// The stop flag is seen by a thread woken by it; reset makes it ready to run again.
void TestThreadWake::stop_reaches_waiting_thread()
{
    ThreadWake w;
    std::thread t([&] {
        while (!w.stopping())
            w.wait();
    });
    w.stop();
    t.join(); // it ends, whether it waited before the stop or not
    QVERIFY(w.stopping());
    w.reset();
    QVERIFY(!w.stopping());
    QVERIFY(!readable(w.fd()));
}

void TestThreadWake::thread_named()
{
    ThreadWake w;
    std::thread t = start_named_thread("tarnix-test-1", [&] { w.wait(); });
    QVERIFY(thread_names().contains(QStringLiteral("tarnix-test-1")));
    w.wake();
    t.join();
}

QTEST_GUILESS_MAIN(TestThreadWake)
#include "test_thread_wake.moc"
