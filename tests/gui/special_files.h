#pragma once

#include <QByteArray>
#include <QFile>
#include <QString>
#include <QtTest>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

// Makes a FIFO, or else a character device like /dev/null, at path: in the
// test's own folder, never a real /dev node. Making a node needs a privilege
// the test may lack.
inline bool make_special_file(const QString &path, bool fifo)
{
    const QByteArray name = QFile::encodeName(path);
    if (fifo)
        return mkfifo(name.constData(), 0600) == 0;
    return mknod(name.constData(), S_IFCHR | 0666, makedev(1, 3)) == 0;
}

// The data table of a test over such files: "fifo" (else a character
// device) and "linked" (the path is a link to it).
inline void add_special_file_rows()
{
    QTest::addColumn<bool>("fifo");
    QTest::addColumn<bool>("linked");
    QTest::newRow("FIFO") << true << false;
    QTest::newRow("link to a FIFO") << true << true;
    QTest::newRow("device node") << false << false;
    QTest::newRow("link to a device node") << false << true;
}

// Whether path is still such a file (not a link, not replaced).
inline bool special_file_kept(const QString &path, bool fifo)
{
    struct stat st {};
    if (lstat(QFile::encodeName(path).constData(), &st) != 0)
        return false;
    return fifo ? S_ISFIFO(st.st_mode) : S_ISCHR(st.st_mode);
}

// Lets go of whoever is stuck opening or reading a FIFO: once a second has
// passed, a writer opens it (and closes it again) as soon as it has a reader,
// so a start that waits on the FIFO fails its test instead of hanging it.
// A FIFO nobody opens is never touched, however slow the machine.
class FifoRescue final
{
public:
    explicit FifoRescue(const QString &fifo) : path(QFile::encodeName(fifo))
    {
        thread = std::thread([this] {
            const auto grace = std::chrono::steady_clock::now() + std::chrono::seconds(1);
            while (!done) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                if (std::chrono::steady_clock::now() < grace)
                    continue;
                // Opens only while someone has the FIFO open for reading.
                const int fd = ::open(path.constData(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
                if (fd >= 0) {
                    rescued = true;
                    ::close(fd);
                }
            }
        });
    }
    ~FifoRescue() { finish(); }
    FifoRescue(const FifoRescue &) = delete;
    FifoRescue &operator=(const FifoRescue &) = delete;

    // Stops watching; whether the FIFO had a reader to let go.
    bool finish()
    {
        done = true;
        if (thread.joinable())
            thread.join();
        return rescued;
    }

private:
    QByteArray path;
    std::atomic<bool> done{false};
    std::atomic<bool> rescued{false};
    std::thread thread;
};
