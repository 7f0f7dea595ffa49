// The wake and stop of the program's threads, and their names; also run
// under ThreadSanitizer (label "threads").
#include "model/thread_wake.h"

#include "thread_names.h"

#include <QtTest>

#include <poll.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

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
    void priority_raised_or_kept();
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

// Raised where allowed; where refused (no privilege, limits of 0), the
// thread keeps its priority and goes on.
void TestThreadWake::priority_raised_or_kept()
{
    ThreadPriority got = ThreadPriority::kept;
    int policy = -1;
    std::thread t([&] {
        got = raise_thread_priority();
        sched_param p{};
        pthread_getschedparam(pthread_self(), &policy, &p);
    });
    t.join();
    QCOMPARE(policy == SCHED_FIFO, got == ThreadPriority::realtime);

    int main_policy = -1;
    sched_param main_param{};
    pthread_getschedparam(pthread_self(), &main_policy, &main_param);
    const int main_nice = getpriority(PRIO_PROCESS, 0);
    const pid_t child = fork();
    QVERIFY(child >= 0);
    if (child == 0) {
        const rlimit none{0, 0};
        setrlimit(RLIMIT_RTPRIO, &none);
        setrlimit(RLIMIT_NICE, &none);
        if (getuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0))
            _exit(3);
        const ThreadPriority r = raise_thread_priority();
        sched_param p{};
        int pol = -1;
        pthread_getschedparam(pthread_self(), &pol, &p);
        _exit(r == ThreadPriority::kept && pol == main_policy && getpriority(PRIO_PROCESS, 0) == main_nice
                  ? 0
                  : 1);
    }
    int status = 0;
    QCOMPARE(waitpid(child, &status, 0), child);
    QVERIFY(WIFEXITED(status));
    QCOMPARE(WEXITSTATUS(status), 0);
}

QTEST_GUILESS_MAIN(TestThreadWake)
#include "test_thread_wake.moc"
