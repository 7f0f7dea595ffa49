#pragma once

#include "protocol/huge_pages.h"
#include "protocol/linear_probe.h"
#include "protocol/receiver.h"

#include <QByteArray>

#include <algorithm>
#include <cstddef>
#include <unordered_map>
#include <vector>

struct Device;

// The window's short road for datagrams repeated byte for byte. Most of what
// devices send repeats the last thing they sent, and the receive thread hands
// equal bytes over sharing one copy, so a repeat is known without the CRC
// and JSON parsers: an answer by where it came from (IPv4 sender, port and
// socket: the device whose answer came from there last) and where its bytes
// are; a command reply, or anything else that is no device's answer, by its
// bytes alone, whoever sent them (kept alive, so that they cannot be mistaken
// for others at the same place). Bounded in sources, replies and their bytes.
class RepeatSources
{
public:
    struct Entry {
        Device *dev = nullptr;
        bool notes = false; // it carries a "warning" or "error" note
    };

    const Entry *find(quint64 key) const
    {
        if (!key || cells.empty())
            return nullptr;
        const Cell &c = cell(key);
        return c.key == key ? &c.entry : nullptr;
    }
    // Fetches the memory a look-up of the key will touch, ahead of it.
    void prefetch(quint64 key) const
    {
        if (key && !cells.empty())
            __builtin_prefetch(&cells[start(key)]);
    }
    // Sources that never repeat (a sender hopping ports) must not pile up:
    // past max_sources, every source is forgotten.
    void note_answer(quint64 key, Device *dev, bool notes, size_t max_sources)
    {
        if (!key)
            return;
        if (cells.empty() || cell(key).key != key) {
            if (sources >= max_sources)
                clear_sources();
            if (2 * (sources + 1) > cells.size())
                grow();
            sources++;
        }
        Cell &c = cell(key);
        c.key = key;
        c.entry = Entry{dev, notes};
    }

    // Whether known_reply may be true for d: the same hash was parsed before.
    bool may_be_known_reply(const ReceivedDatagram &d) const { return replies.count(d.content_hash) != 0; }
    // True when d's bytes were parsed before as a reply that carried no note.
    bool known_reply(const ReceivedDatagram &d)
    {
        auto it = replies.find(d.content_hash);
        if (it == replies.end())
            return false;
        QByteArray &known = it->second;
        if (known.constData() == d.bytes.constData() && known.size() == d.bytes.size())
            return true;
        if (known != d.bytes)
            return false;
        // A copy of its own (the thread forgot the first): compared once.
        known = d.bytes;
        return true;
    }
    void note_reply(const ReceivedDatagram &d, size_t max_replies)
    {
        auto it = replies.find(d.content_hash);
        if (it != replies.end()) {
            reply_bytes -= size_t(it->second.size());
        } else if (replies.size() >= max_replies) {
            clear_replies();
        }
        if (reply_bytes + size_t(d.bytes.size()) > MAX_REPLY_BYTES)
            clear_replies();
        reply_bytes += size_t(d.bytes.size());
        replies[d.content_hash] = d.bytes;
    }

    void clear()
    {
        clear_sources();
        clear_replies();
    }
    size_t size() const { return sources + replies.size(); }

private:
    static constexpr size_t MAX_REPLY_BYTES = size_t(16) * 1024 * 1024;

    // Open addressing (key 0: a free cell), so that the look-up of a
    // repeat costs one cache miss.
    struct Cell {
        quint64 key = 0;
        Entry entry;
    };
    size_t start(quint64 key) const
    {
        return size_t((key * 0x9E3779B97F4A7C15ull) >> 20) & (cells.size() - 1);
    }
    Cell &cell(quint64 key) { return const_cast<Cell &>(static_cast<const RepeatSources *>(this)->cell(key)); }
    const Cell &cell(quint64 key) const
    {
        return linear_probe(cells, start(key), [key](const Cell &c) { return c.key == key || c.key == 0; });
    }
    void grow()
    {
        Cells old(std::max<size_t>(64, 2 * cells.size()));
        old.swap(cells);
        for (const Cell &c : old) {
            if (c.key)
                cell(c.key) = c;
        }
    }
    void clear_sources()
    {
        std::fill(cells.begin(), cells.end(), Cell());
        sources = 0;
    }

    void clear_replies()
    {
        replies.clear();
        reply_bytes = 0;
    }

    using Cells = HugePageVector<Cell>;
    Cells cells; // a power of two, at most half of them used
    size_t sources = 0;
    // By the hash of their bytes.
    std::unordered_map<quint64, QByteArray> replies;
    size_t reply_bytes = 0;
};
