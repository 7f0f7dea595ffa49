#pragma once

#include <QHash>
#include <QHostAddress>

#include <algorithm>
#include <cstring>
#include <vector>

struct Device;

// The devices by the address they were last heard from, so that a reply
// finds the devices at its address without a walk over all of them.
class DeviceAddresses
{
public:
    const std::vector<Device *> &at(const QHostAddress &address) const
    {
        static const std::vector<Device *> none;
        auto it = by_address.constFind(Key(address));
        return it == by_address.constEnd() ? none : *it;
    }
    void add(Device *dev, const QHostAddress &address) { by_address[Key(address)].push_back(dev); }
    // Takes the device from under address; when it is not there (its address
    // was changed behind the index's back), from wherever it is.
    void remove(Device *dev, const QHostAddress &address)
    {
        auto it = by_address.find(Key(address));
        if (it == by_address.end() || !take(*it, dev)) {
            for (it = by_address.begin(); it != by_address.end(); ++it)
                if (take(*it, dev))
                    break;
        }
        if (it != by_address.end() && it->empty())
            by_address.erase(it);
    }
    void move(Device *dev, const QHostAddress &from, const QHostAddress &to)
    {
        remove(dev, from);
        add(dev, to);
    }
    void clear() { by_address.clear(); }
    int addresses() const { return by_address.size(); }

private:
    // An address as QHostAddress compares them (its protocol and its bytes),
    // held in the table itself: a look-up, thousands a second in a flood,
    // reads no address's private data.
    struct Key {
        explicit Key(const QHostAddress &a) : protocol(int(a.protocol()))
        {
            const Q_IPV6ADDR b = a.toIPv6Address();
            std::memcpy(bytes, b.c, sizeof bytes);
        }
        bool operator==(const Key &o) const
        {
            return protocol == o.protocol && std::memcmp(bytes, o.bytes, sizeof bytes) == 0;
        }
        friend uint qHash(const Key &k, uint seed = 0)
        {
            return qHashBits(k.bytes, sizeof k.bytes, seed) ^ uint(k.protocol);
        }
        quint8 bytes[16];
        int protocol;
    };
    static bool take(std::vector<Device *> &list, Device *dev)
    {
        auto found = std::find(list.begin(), list.end(), dev);
        if (found == list.end())
            return false;
        list.erase(found);
        return true;
    }
    QHash<Key, std::vector<Device *>> by_address;
};
