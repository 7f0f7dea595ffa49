#include "protocol/decode_ahead.h"

DecodeAhead::DecodeAhead() : thread(start_named_thread("tarnix-decode", [this] { run(); })) {}

DecodeAhead::~DecodeAhead()
{
    wake_.stop();
    thread.join();
}

void DecodeAhead::want(quint64 seq, const QByteArray &bytes)
{
    auto job = std::make_shared<Job>();
    job->seq = seq;
    job->bytes = bytes; // shared, not copied
    mine.push_back(job);
    mine_bytes += size_t(bytes.size());
    handed.push_back(std::move(job));
}

void DecodeAhead::wake()
{
    if (handed.empty())
        return;
    {
        std::lock_guard<std::mutex> lock(mutex);
        unfinished += handed.size();
        for (auto &job : handed)
            queue.push_back(std::move(job));
    }
    handed.clear();
    wake_.wake();
}

DecodedDatagram DecodeAhead::take(quint64 seq, const QByteArray &bytes)
{
    while (!mine.empty() && mine.front()->seq <= seq) {
        std::shared_ptr<Job> job = std::move(mine.front());
        mine.pop_front();
        mine_bytes -= size_t(job->bytes.size());
        int state = Waiting;
        // Not begun: the thread leaves it, and it is decoded below.
        if (job->state.compare_exchange_strong(state, Taken)) {
            if (job->seq == seq)
                break;
            continue;
        }
        if (job->seq != seq)
            continue; // dropped; the thread finishes it for no one
        if (state == Done) {
            ahead_count++;
            return std::move(job->result);
        }
        // Under way: decoding it here costs no more than waiting for it.
        break;
    }
    return decode_datagram(bytes);
}

bool DecodeAhead::settle(std::chrono::milliseconds limit)
{
    const auto until = std::chrono::steady_clock::now() + limit;
    while (unfinished.load() != 0) {
        if (std::chrono::steady_clock::now() > until)
            return false;
        std::this_thread::yield();
    }
    return true;
}

void DecodeAhead::run()
{
    for (;;) {
        // Cleared before the queue is looked at: a wake after it is kept.
        wake_.clear();
        for (;;) {
            if (wake_.stopping())
                return;
            std::shared_ptr<Job> job;
            {
                std::lock_guard<std::mutex> lock(mutex);
                if (queue.empty())
                    break;
                job = std::move(queue.front());
                queue.pop_front();
            }
            int state = Waiting;
            if (job->state.compare_exchange_strong(state, Decoding)) {
                job->result = decode_datagram(job->bytes);
                job->state.store(Done);
            } // else the window took it meanwhile
            unfinished--;
        }
        wake_.wait();
    }
}
