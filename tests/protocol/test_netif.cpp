/*
 * Checks the interface helpers on hand-built lists. find_network_in picks an interface by its
 * human-readable name and derives a local address and a broadcast from its entries.
 * is_usable_network judges flags and IPv4 entries and reports a link-local entry.
 * is_link_local_ipv4 tests the 169.254 range, and network_info_text renders a list as text. v4 and
 * iface fill in defaults, so each row states only what it varies; the last test reads the live
 * system's list.
 */
#include "protocol/netif.h"

#include <QtTest>

// Lets NetInterface serve as a QTest data column fetched with QFETCH.
Q_DECLARE_METATYPE(NetInterface)

namespace
{

// The default flags of iface. The usable_network rows each clear one of these three bits to make
// an interface unusable.
constexpr quint32 up_running_broadcast = 0x7;

NetAddressEntry v4(const char *ip, const char *netmask, const char *broadcast = nullptr)
{
    return {QHostAddress(ip), QHostAddress(netmask), broadcast ? QHostAddress(broadcast) : QHostAddress()};
}

NetInterface iface(int index, const char *name, std::vector<NetAddressEntry> addresses,
                   quint32 flags = up_running_broadcast, const char *human = nullptr)
{
    NetInterface i;
    i.index = index;
    i.name = name;
    // The human-readable name defaults to the system name, so rows that pass no human name are
    // found by the system name too.
    i.human_name = human ? human : name;
    i.type = QNetworkInterface::Ethernet;
    i.flags = flags;
    i.addresses = std::move(addresses);
    return i;
}

const NetAddressEntry loopback = v4("127.0.0.1", "255.0.0.0");
const NetAddressEntry ipv6 = {QHostAddress("fe80::1"), QHostAddress("ffff:ffff:ffff:ffff::"), QHostAddress()};

} // namespace

class TestNetif final : public QObject
{
    Q_OBJECT
private slots:
    void find_network_data();
    void find_network();
    void find_network_takes_the_first_name_match();
    void usable_network_data();
    void usable_network();
    void link_local();
    void network_info_text_exact();
    void system_interfaces_in_a_loopback_only_namespace();
};

void TestNetif::find_network_data()
{
    QTest::addColumn<NetInterface>("interface");
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("index");
    // Addresses as text: the null address is "".
    QTest::addColumn<QString>("local");
    QTest::addColumn<QString>("broadcast");

    QTest::newRow("link-local entry gives the broadcast")
        << iface(3, "eth0", {v4("192.168.1.5", "255.255.255.0"), v4("169.254.7.9", "255.255.0.0")}) << "eth0"
        << 3 << "192.168.1.5"
        << "169.254.255.255";
    QTest::newRow("else the last entry")
        << iface(3, "eth0", {v4("10.0.0.2", "255.0.0.0"), v4("192.168.1.5", "255.255.255.0")}) << "eth0" << 3
        << "10.0.0.2"
        << "192.168.1.255";
    QTest::newRow("walk stops at the link-local entry")
        << iface(4, "eth0",
                 {v4("169.254.7.9", "255.255.0.0"), v4("10.0.0.2", "255.0.0.0"),
                  v4("192.168.1.5", "255.255.255.0")})
        << "eth0" << 4 << "169.254.7.9"
        << "169.254.255.255";
    QTest::newRow("computed broadcast, not the entry's own")
        << iface(2, "eth0", {v4("10.1.2.3", "255.255.0.0", "10.255.255.255")}) << "eth0" << 2 << "10.1.2.3"
        << "10.1.255.255";
    QTest::newRow("the computed broadcast decides link-local")
        << iface(2, "eth0", {v4("169.254.7.9", "255.0.0.0"), v4("10.0.0.2", "255.255.255.0")}) << "eth0" << 2
        << "169.254.7.9"
        << "10.0.0.255";
    QTest::newRow("loopback and IPv6 entries skipped")
        << iface(5, "eth0", {ipv6, loopback, v4("10.0.0.2", "255.255.255.0"), ipv6, loopback}) << "eth0" << 5
        << "10.0.0.2"
        << "10.0.0.255";
    // A name match with no qualifying entry still gives the index, with both addresses null.
    QTest::newRow("no qualifying entry: index only") << iface(1, "lo", {loopback, ipv6}) << "lo" << 1 << ""
                                                     << "";
    QTest::newRow("flags do not matter here")
        << iface(6, "eth0", {v4("10.0.0.2", "255.255.255.0")}, 0) << "eth0" << 6 << "10.0.0.2"
        << "10.0.0.255";
    QTest::newRow("matched by the human-readable name")
        << iface(7, "enp3s0", {v4("10.0.0.2", "255.255.255.0")}, up_running_broadcast, "Wired") << "Wired"
        << 7 << "10.0.0.2"
        << "10.0.0.255";
    // Only human_name is compared, so the system name "enp3s0" finds nothing.
    QTest::newRow("not by the system name")
        << iface(7, "enp3s0", {v4("10.0.0.2", "255.255.255.0")}, up_running_broadcast, "Wired") << "enp3s0"
        << -1 << ""
        << "";
    QTest::newRow("unknown name") << iface(3, "eth0", {v4("10.0.0.2", "255.0.0.0")}) << "eth1" << -1 << ""
                                  << "";
    QTest::newRow("name compared exactly")
        << iface(3, "eth0", {v4("10.0.0.2", "255.0.0.0")}) << "ETH0" << -1 << ""
        << "";
}

void TestNetif::find_network()
{
    QFETCH(NetInterface, interface);
    QFETCH(QString, name);
    QFETCH(int, index);
    QFETCH(QString, local);
    QFETCH(QString, broadcast);

    // The row's interface sits behind a loopback "lo" at index 1, which must be passed over unless
    // the name is "lo". In that case it gives the same result as the row expects.
    const InterfaceList ifs{iface(1, "lo", {loopback}, 0x9), interface};
    const NetworkLookup r = find_network_in(ifs, name);
    QCOMPARE(r.index, index);
    QCOMPARE(r.local.toString(), local);
    QCOMPARE(r.broadcast.toString(), broadcast);
}

void TestNetif::find_network_takes_the_first_name_match()
{
    const InterfaceList ifs{iface(2, "a", {}, up_running_broadcast, "Same"),
                            iface(3, "b", {v4("10.0.0.2", "255.0.0.0")}, up_running_broadcast, "Same")};
    const NetworkLookup r = find_network_in(ifs, "Same");
    QCOMPARE(r.index, 2);
    QVERIFY(r.local.isNull());
    QVERIFY(r.broadcast.isNull());
    QCOMPARE(find_network_in({}, "Same").index, -1);
}

void TestNetif::usable_network_data()
{
    QTest::addColumn<NetInterface>("interface");
    QTest::addColumn<bool>("usable");
    QTest::addColumn<bool>("has_link_local");

    const NetAddressEntry plain = v4("10.0.0.2", "255.0.0.0");
    const NetAddressEntry link_local = v4("169.254.7.9", "255.255.0.0");
    // Usable needs all three flag bits and at least one IPv4 entry that is not loopback; IPv6
    // entries never count.
    QTest::newRow("up, running, broadcast, IPv4") << iface(2, "e", {plain}) << true << false;
    QTest::newRow("with a link-local entry") << iface(2, "e", {plain, link_local}) << true << true;
    QTest::newRow("link-local only") << iface(2, "e", {link_local}) << true << true;
    QTest::newRow("more flags are fine") << iface(2, "e", {plain}, 0x7 | 0x20) << true << false;
    // An unusable interface clears the link-local report even though it has a 169.254 entry.
    QTest::newRow("not up") << iface(2, "e", {link_local}, 0x6) << false << false;
    QTest::newRow("not running") << iface(2, "e", {plain}, 0x5) << false << false;
    QTest::newRow("cannot broadcast") << iface(2, "e", {plain}, 0x3 | 0x10) << false << false;
    QTest::newRow("no addresses") << iface(2, "e", {}) << false << false;
    QTest::newRow("loopback and IPv6 only") << iface(2, "e", {loopback, ipv6}) << false << false;
    QTest::newRow("IPv6 link-local does not count") << iface(2, "e", {ipv6, plain}) << true << false;
    QTest::newRow("169.254 loopback-free only")
        << iface(2, "e", {loopback, v4("169.254.0.1", "255.255.0.0")}) << true << true;
}

void TestNetif::usable_network()
{
    QFETCH(NetInterface, interface);
    QFETCH(bool, usable);
    QFETCH(bool, has_link_local);

    // Starting from the opposite of the expected value proves the call writes the flag in both
    // directions; a null pointer is allowed below.
    bool link_local = !has_link_local;
    QCOMPARE(is_usable_network(interface, &link_local), usable);
    QCOMPARE(link_local, has_link_local);
    QCOMPARE(is_usable_network(interface, nullptr), usable);
}

void TestNetif::link_local()
{
    QVERIFY(is_link_local_ipv4(QHostAddress("169.254.0.0")));
    QVERIFY(is_link_local_ipv4(QHostAddress("169.254.255.255")));
    QVERIFY(!is_link_local_ipv4(QHostAddress("169.255.0.1")));
    QVERIFY(!is_link_local_ipv4(QHostAddress("169.253.255.255")));
    QVERIFY(!is_link_local_ipv4(QHostAddress("fe80::1")));
    QVERIFY(!is_link_local_ipv4(QHostAddress("::ffff:169.254.1.1")));
    QVERIFY(!is_link_local_ipv4(QHostAddress()));
}

void TestNetif::network_info_text_exact()
{
    NetInterface lo = iface(
        1, "lo",
        {loopback,
         {QHostAddress("::1"), QHostAddress("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"), QHostAddress()}},
        0x9);
    lo.type = QNetworkInterface::Loopback;
    NetInterface eth = iface(2, "enp3s0",
                             {v4("192.168.1.5", "255.255.255.0", "192.168.1.255"),
                              v4("169.254.7.9", "255.255.0.0", "169.254.255.255"), ipv6},
                             0x27, "Wired");
    NetInterface bare = iface(3, "tun0", {}, 0x0);
    bare.type = QNetworkInterface::Unknown;

    // Each interface is a header line: quoted system name, human name in parentheses, type and hex
    // flags. One indented line per entry follows, giving its kind and ip/netmask/broadcast. A null
    // broadcast leaves the last field empty, an interface without entries prints its header only,
    // and an empty list gives a null string.
    QCOMPARE(network_info_text({lo, eth, bare}),
             QString("'lo' (lo) Loopback / 0x9:\n"
                     "    - IPv4 loopback 127.0.0.1/255.0.0.0/\n"
                     "    - other loopback ::1/ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff/\n"
                     "'enp3s0' (Wired) Ethernet / 0x27:\n"
                     "    - IPv4 192.168.1.5/255.255.255.0/192.168.1.255\n"
                     "    - IPv4 link-local 169.254.7.9/255.255.0.0/169.254.255.255\n"
                     "    - other link-local fe80::1/ffff:ffff:ffff:ffff::/\n"
                     "'tun0' (tun0) Unknown / 0x0:\n"));
    QCOMPARE(network_info_text({}), QString());
}

// The tests run in a namespace that has only the loopback interface, up.
void TestNetif::system_interfaces_in_a_loopback_only_namespace()
{
    const InterfaceList ifs = system_interfaces();
    QCOMPARE(int(ifs.size()), 1);
    const NetInterface &lo = ifs.front();
    QCOMPARE(lo.name, QString("lo"));
    QCOMPARE(lo.human_name, QString("lo"));
    QCOMPARE(lo.type, QNetworkInterface::Loopback);
    QVERIFY(lo.index > 0);
    // The two low bits, the ones the usable_network rows clear for "not up" and "not running".
    QCOMPARE(lo.flags & 0x3, 0x3u);
    QVERIFY(std::any_of(lo.addresses.begin(), lo.addresses.end(), [](const NetAddressEntry &e) {
        return e.ip == QHostAddress("127.0.0.1") && e.netmask == QHostAddress("255.0.0.0");
    }));
    bool link_local = true;
    // Loopback only, so not usable, and the link-local report is cleared.
    QVERIFY(!is_usable_network(lo, &link_local));
    QVERIFY(!link_local);
    QCOMPARE(find_network_in(ifs, "lo").index, lo.index);
}

QTEST_GUILESS_MAIN(TestNetif)
#include "test_netif.moc"
