#pragma once

#include "protocol/receiver.h"

#include <QByteArray>

#include <cstddef>
#include <unordered_map>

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

    // Where d came from as one number; 0 for a sender other than IPv4, whose
    // answers always take the full road.
    static quint64 key(const ReceivedDatagram &d) { return d.source_key; }

    const Entry *find(quint64 key) const
    {
        auto it = entries.find(key);
        return it == entries.end() ? nullptr : &it->second;
    }
    // Sources that never repeat (a sender hopping ports) must not pile up:
    // past max_sources, every source is forgotten.
    void note_answer(quint64 key, Device *dev, bool notes, size_t max_sources)
    {
        auto it = entries.find(key);
        if (it == entries.end() && entries.size() >= max_sources)
            entries.clear();
        entries[key] = Entry{dev, notes};
    }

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
        entries.clear();
        clear_replies();
    }
    size_t size() const { return entries.size() + replies.size(); }

private:
    static constexpr size_t MAX_REPLY_BYTES = size_t(16) * 1024 * 1024;

    void clear_replies()
    {
        replies.clear();
        reply_bytes = 0;
    }

    std::unordered_map<quint64, Entry> entries;
    // By the hash of their bytes.
    std::unordered_map<quint64, QByteArray> replies;
    size_t reply_bytes = 0;
};
