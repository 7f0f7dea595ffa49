/*
 * Turns the toolkit's interface enumeration into plain lists and applies the network rules to
 * them: which interfaces may be offered, which broadcast and local address a named network uses,
 * and the text describing them all. system_interfaces or loopback_interfaces builds an
 * InterfaceList, which find_network_in, is_usable_network and network_info_text then only read,
 * with no state shared between calls. An address counts only when it is IPv4 and not loopback.
 */
#include "protocol/netif.h"

#include "model/strprintf.h"

#include <QVariant>

namespace
{

// is_usable_network demands all three flags together, and loopback_interfaces sets exactly these
// so its made-up network passes that check.
constexpr quint32 wanted_flags =
    QNetworkInterface::IsUp | QNetworkInterface::IsRunning | QNetworkInterface::CanBroadcast;

bool is_ipv4(const QHostAddress &a)
{
    return a.protocol() == QAbstractSocket::IPv4Protocol;
}

// The addresses a network is reached by: IPv4, not loopback.
bool counts(const NetAddressEntry &e)
{
    return is_ipv4(e.ip) && !e.ip.isLoopback();
}

} // namespace

InterfaceList system_interfaces()
{
    InterfaceList list;
    for (const QNetworkInterface &qi : QNetworkInterface::allInterfaces()) {
        NetInterface ni;
        ni.index = qi.index();
        ni.name = qi.name();
        ni.human_name = qi.humanReadableName();
        ni.type = qi.type();
        ni.flags = quint32(qi.flags());
        for (const QNetworkAddressEntry &e : qi.addressEntries())
            ni.addresses.push_back({e.ip(), e.netmask(), e.broadcast()});
        list.push_back(std::move(ni));
    }
    return list;
}

InterfaceList loopback_interfaces(const QString &name)
{
    NetInterface n;
    n.index = QNetworkInterface::interfaceIndexFromName(QStringLiteral("lo"));
    n.name = n.human_name = name;
    n.type = QNetworkInterface::Loopback;
    n.flags = wanted_flags;
    // The broadcast entry stays empty: find_network_in computes its own from address and netmask,
    // here 127.255.255.255.
    n.addresses.push_back({QHostAddress(QStringLiteral("127.0.0.1")), QHostAddress(QStringLiteral("255.0.0.0")),
                           QHostAddress()});
    return {n};
}

bool is_link_local_ipv4(const QHostAddress &a)
{
    return is_ipv4(a) && (a.toIPv4Address() & 0xFFFF0000u) == 0xA9FE0000u;
}

NetworkLookup find_network_in(const InterfaceList &ifs, const QString &human_name)
{
    NetworkLookup r;
    // Only the first interface with that name is used: the break after the inner loop ends the
    // walk even when it held no counted address.
    for (const NetInterface &iface : ifs) {
        if (iface.human_name != human_name)
            continue;
        r.index = iface.index;
        for (const NetAddressEntry &e : iface.addresses) {
            if (!counts(e))
                continue;
            // local keeps the first counted address, but broadcast is overwritten by each later
            // one, so without a link-local net the last counted address decides it.
            if (r.local.isNull())
                r.local = e.ip;
            // Computed, not the entry's own broadcast field.
            r.broadcast = QHostAddress(e.ip.toIPv4Address() | ~e.netmask.toIPv4Address());
            // The first link-local net wins over any later address.
            if (is_link_local_ipv4(r.broadcast))
                break;
        }
        break;
    }
    return r;
}

bool is_usable_network(const NetInterface &iface, bool *has_link_local)
{
    if (has_link_local)
        *has_link_local = false;
    // An interface with a good address that lacks any of the three flags is refused.
    if ((iface.flags & wanted_flags) != wanted_flags)
        return false;
    bool any = false;
    bool link_local = false;
    for (const NetAddressEntry &e : iface.addresses) {
        if (!counts(e))
            continue;
        any = true;
        // Reports whether any counted address is link-local, not just the first.
        link_local = link_local || is_link_local_ipv4(e.ip);
    }
    if (has_link_local)
        *has_link_local = link_local;
    return any;
}

QString network_info_text(const InterfaceList &ifs)
{
    QString text;
    for (const NetInterface &iface : ifs) {
        // With flags up 0x1, running 0x2 and can-broadcast 0x4 and no other, the text shows 0x7.
        text += QLatin1Char('\'') + iface.name + QLatin1String("' (") + iface.human_name +
                QLatin1String(") ") + QVariant::fromValue(iface.type).toString() + QLatin1String(" / ") +
                QString::fromStdString(strprintf("0x%x", iface.flags)) + QLatin1String(":\n");
        for (const NetAddressEntry &e : iface.addresses) {
            text += QLatin1String("    - ");
            text += is_ipv4(e.ip) ? QLatin1String("IPv4 ") : QLatin1String("other ");
            if (e.ip.isLinkLocal())
                text += QLatin1String("link-local ");
            if (e.ip.isLoopback())
                text += QLatin1String("loopback ");
            text += e.ip.toString() + QLatin1Char('/') + e.netmask.toString() + QLatin1Char('/') +
                    e.broadcast.toString() + QLatin1Char('\n');
        }
    }
    return text;
}
