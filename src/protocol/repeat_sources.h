#pragma once

#include "protocol/receiver.h"

#include <QByteArray>

#include <cstddef>
#include <unordered_map>

struct Device;

// The window's short road for datagrams repeated byte for byte. Most of what
// devices send repeats the last thing they sent, and the receive thread hands
// such a repeat over sharing the bytes of the one before, so the repeat is
// known by where it came from and where its bytes are, without the CRC and
// JSON parsers. For each source (IPv4 sender, port and socket) it keeps the
// device whose answer came last, or the command reply that came last (its
// bytes kept alive, so that they cannot be mistaken for others at the same
// place). Bounded in sources and in the bytes of replies it keeps.
class RepeatSources
{
public:
    struct Entry {
        Device *dev = nullptr; // null: a reply
        bool notes = false;    // it carries a "warning" or "error" note
        QByteArray reply;
    };

    // Where d came from as one number; 0 for a sender other than IPv4, whose
    // datagrams always take the full road.
    static quint64 key(const ReceivedDatagram &d)
    {
        bool v4 = false;
        const quint32 ip = d.sender.toIPv4Address(&v4);
        return v4 ? quint64(ip) | quint64(d.sender_port) << 32 | quint64(quint16(d.socket + 1)) << 48 : 0;
    }

    const Entry *find(quint64 key) const
    {
        auto it = entries.find(key);
        return it == entries.end() ? nullptr : &it->second;
    }
    // Sources that never repeat (a sender hopping ports) must not pile up:
    // past max_sources, everything is forgotten.
    void note_answer(quint64 key, Device *dev, bool notes, size_t max_sources)
    {
        put(key, Entry{dev, notes, QByteArray()}, max_sources);
    }
    void note_reply(quint64 key, const QByteArray &bytes, size_t max_sources)
    {
        put(key, Entry{nullptr, false, bytes}, max_sources);
    }
    void clear()
    {
        entries.clear();
        reply_bytes = 0;
    }
    size_t size() const { return entries.size(); }

private:
    static constexpr size_t MAX_REPLY_BYTES = size_t(16) * 1024 * 1024;

    void put(quint64 key, Entry e, size_t max_sources)
    {
        auto it = entries.find(key);
        if (it != entries.end()) {
            reply_bytes -= size_t(it->second.reply.size());
        } else if (entries.size() >= max_sources) {
            clear();
        }
        if (reply_bytes + size_t(e.reply.size()) > MAX_REPLY_BYTES) {
            clear();
        }
        reply_bytes += size_t(e.reply.size());
        entries[key] = std::move(e);
    }

    std::unordered_map<quint64, Entry> entries;
    size_t reply_bytes = 0;
};
