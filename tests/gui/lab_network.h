#pragma once

// A network "lab" for Gui tests that talk to fake devices: the loopback link
// of the test's own namespace (tests/isolate.sh), with addresses of one /24
// added to it. The window's address goes first, so it is the primary and the
// kernel takes it as the source of what is sent through the interface.
#include "protocol/netif.h"

#include <QHostAddress>
#include <QNetworkInterface>
#include <QProcess>
#include <QStringList>

inline NetInterface lab_interface(const QHostAddress &local)
{
    NetInterface n;
    n.index = QNetworkInterface::interfaceIndexFromName(QStringLiteral("lo"));
    n.name = n.human_name = QStringLiteral("lab");
    n.type = QNetworkInterface::Ethernet;
    n.flags = 0x7;
    n.addresses.push_back({local, QHostAddress(QStringLiteral("255.255.255.0")), QHostAddress()});
    return n;
}

// Only inside a private namespace: refuses when more than loopback is there.
inline bool add_lab_addresses(const QList<QHostAddress> &addrs)
{
    const QList<QNetworkInterface> ifs = QNetworkInterface::allInterfaces();
    if (ifs.size() != 1 || ifs[0].name() != QLatin1String("lo"))
        return false;
    for (const QHostAddress &a : addrs) {
        if (QProcess::execute(QStringLiteral("ip"), {"addr", "add", a.toString() + "/24", "dev", "lo"}) != 0)
            return false;
    }
    return true;
}
