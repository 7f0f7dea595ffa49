#pragma once

#include <QHostAddress>
#include <QNetworkInterface>
#include <QString>

#include <vector>

// The toolkit's interface enumeration as plain data, so the network rules
// can be exercised with fixed address lists.
struct NetAddressEntry {
    QHostAddress ip, netmask, broadcast;
};

struct NetInterface {
    int index = -1;
    QString name;       // system name
    QString human_name; // friendly name, else the system name
    QNetworkInterface::InterfaceType type = QNetworkInterface::Unknown;
    quint32 flags = 0; // QNetworkInterface::InterfaceFlags: up 0x1, running 0x2, can broadcast 0x4
    std::vector<NetAddressEntry> addresses;
};
using InterfaceList = std::vector<NetInterface>;

// Enumerated afresh on every call, in the toolkit's order.
InterfaceList system_interfaces();
// The loopback interface alone, under the given name: a network whose only
// address is 127.0.0.1 is never offered for discovery, yet commands and
// answers of devices at 127.0.0.x go through it (tests, benchmarks).
InterfaceList loopback_interfaces(const QString &name);

bool is_link_local_ipv4(const QHostAddress &a); // 169.254.0.0/16

struct NetworkLookup {
    int index = -1;
    QHostAddress broadcast;
    QHostAddress local;
};
// Index, directed broadcast and local address of the first interface with
// that human-readable name; index -1 when there is none.
NetworkLookup find_network_in(const InterfaceList &ifs, const QString &human_name);

// Whether the network list may offer the interface: up, running, can
// broadcast, and an IPv4 non-loopback address. *has_link_local tells whether
// one of those addresses is link-local.
bool is_usable_network(const NetInterface &iface, bool *has_link_local);

// The text of the "Network info" box.
QString network_info_text(const InterfaceList &ifs);
