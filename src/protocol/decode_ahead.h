#pragma once

#include "model/thread_wake.h"
#include "protocol/packet.h"

#include <QByteArray>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

// Decodes the datagrams the window takes next on a thread of its own, while
// the window handles the ones before them: parsing a new device's answer is
// a good part of listing it. The window says which it will take (want, in
// the order it takes them) and takes each result in turn; one the thread has
// not begun yet the window decodes itself, so it never waits for the thread.
// Everything but the thread's own loop is the window's (one thread).
class DecodeAhead final
{
public:
    DecodeAhead();
    // Stops the thread; what it has not decoded is dropped.
    ~DecodeAhead();
    DecodeAhead(const DecodeAhead &) = delete;
    DecodeAhead &operator=(const DecodeAhead &) = delete;

    // The datagram numbered seq (numbers rise in the order they are taken)
    // is to be decoded ahead; the thread starts on it after the next wake().
    void want(quint64 seq, const QByteArray &bytes);
    void wake();
    // What decode_datagram(bytes) gives for the datagram numbered seq,
    // decoded ahead when it was wanted and the thread got to it first.
    // Those wanted before it and not taken are dropped.
    DecodedDatagram take(quint64 seq, const QByteArray &bytes);
    // Wanted and not taken yet, and their bytes.
    size_t wanted() const { return mine.size(); }
    size_t wanted_bytes() const { return mine_bytes; }
    // Results taken that the thread had decoded, for tests.
    quint64 taken_ahead() const { return ahead_count; }
    // Waits until the thread has decoded or dropped every datagram handed to
    // it, for tests; false when it has not within the limit.
    bool settle(std::chrono::milliseconds limit);

private:
    enum State { Waiting, Decoding, Done, Taken };
    struct Job {
        quint64 seq = 0;
        QByteArray bytes;
        std::atomic<int> state{Waiting};
        DecodedDatagram result; // the thread's until Done
    };
    void run();

    std::deque<std::shared_ptr<Job>> mine; // in the window's order
    size_t mine_bytes = 0;
    quint64 ahead_count = 0;
    std::deque<std::shared_ptr<Job>> handed; // wanted since the last wake
    std::mutex mutex;
    std::deque<std::shared_ptr<Job>> queue; // the thread's, under the mutex
    std::atomic<size_t> unfinished{0}; // handed to the thread, not decoded or dropped yet
    ThreadWake wake_;
    std::thread thread;
};
