// Choosing the network: the list's refresh rules, the remembered choice and
// the nested first fill, over fixed interface lists.
#include "gui_fixture.h"

#include <QComboBox>
#include <QtTest>

namespace {

// The interface list the window sees through observed_source. Each test fills it before it builds
// a Gui, and edits it afterwards to simulate interfaces coming and going between refreshes. init
// empties it before every test row.
InterfaceList fake_interfaces;

// Builds one interface from "address/prefix" strings. Index, name and human name come straight
// from the arguments, and the type is always Ethernet. The flags default to 0x7;
// unusable_interfaces_skipped passes values that each clear one bit of that default.
NetInterface iface(const QString &name, int index, const QStringList &cidrs, quint32 flags = 0x7)
{
    NetInterface n;
    n.index = index;
    n.name = name;
    n.human_name = name;
    n.type = QNetworkInterface::Ethernet;
    n.flags = flags;
    for (const QString &cidr : cidrs) {
        // parseSubnet returns the address together with the prefix length; only the length is used
        // here.
        const auto pair = QHostAddress::parseSubnet(cidr);
        NetAddressEntry e;
        e.ip = QHostAddress(cidr.section('/', 0, 0));
        if (e.ip.protocol() == QAbstractSocket::IPv4Protocol)
            e.netmask = QHostAddress(pair.second == 0 ? 0u : ~0u << (32 - pair.second));
        n.addresses.push_back(e);
    }
    return n;
}

// The window under construction, seen from the interface source.
Gui *live_gui()
{
    // Returns the first top-level widget that is a Gui, or nullptr when none exists. During a
    // Gui's constructor the object already exists, so a query made from inside the first fill
    // finds it.
    for (QWidget *w : QApplication::topLevelWidgets()) {
        if (auto *g = qobject_cast<Gui *>(w))
            return g;
    }
    return nullptr;
}

// Every network the window used, in order, without repeats in a row.
QStringList used_networks;

// Installed as the window's interface source, so it runs on every interface query the window
// makes. Before it returns the list, it appends the window's current network if that network is
// non-empty and differs from the last entry. used_networks therefore reads as the sequence of
// choices the window held at each query. Because the network is recorded before the list is
// returned, a choice made by the last refresh only shows up at the next query.
InterfaceList observed_source()
{
    if (Gui *g = live_gui()) {
        if (!g->current_network.isEmpty() && (used_networks.isEmpty() || used_networks.last() != g->current_network))
            used_networks << g->current_network;
    }
    return fake_interfaces;
}

// Reads the combo's entries in order, so tests can compare the whole list, including entries for
// interfaces that have since vanished.
QStringList combo_items(Gui &gui)
{
    QStringList items;
    for (int i = 0; i < gui.network_combo->count(); i++)
        items << gui.network_combo->itemText(i);
    return items;
}

} // namespace

class TestGuiNetworks : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void first_fill_data();
    void first_fill();
    void later_refresh_data();
    void later_refresh();
    void remembered_wins_when_something_is_added();
    void new_interface_keeps_the_network_data();
    void new_interface_keeps_the_network();
    void unusable_interfaces_skipped();
    void network_change_marks_offline();
    void send_on_vanished_network();
    void find_network_rules();
    void network_info_box();
};

// Runs once before any test. Routing the window to observed_source here means that every Gui built
// later, including its first fill in the constructor, sees only fake_interfaces.
void TestGuiNetworks::initTestCase()
{
    set_app_identity();
    Gui::interface_source = observed_source;
}

// Runs before every row of every test, so neither globals nor stored settings carry over from one
// row to the next.
void TestGuiNetworks::init()
{
    fake_interfaces.clear();
    used_networks.clear();
    use_fresh_config();
}

// remembered is the stored choice written before the window exists, and current is the network
// expected after construction. used is the sequence that observed_source records. In "B
// remembered", A was current at an earlier query and B at a later one, so the remembered B
// replaced A only after A had been chosen.
void TestGuiNetworks::first_fill_data()
{
    QTest::addColumn<QString>("remembered");
    QTest::addColumn<QString>("current");
    QTest::addColumn<QStringList>("used");
    // B, added by the nested refresh, does not take over from A meanwhile.
    QTest::newRow("nothing remembered") << QString() << "A" << QStringList{"A"};
    QTest::newRow("B remembered") << "B" << "B" << QStringList{"A", "B"};
}

void TestGuiNetworks::first_fill()
{
    QFETCH(QString, remembered);
    QFETCH(QString, current);
    QFETCH(QStringList, used);
    // The value is written under the "current_network" key before the Gui exists, so the
    // constructor's first fill can find it. The remembered_wins test reads the same key through
    // gui.settings.
    if (!remembered.isEmpty())
        QSettings(QSettings::IniFormat, QSettings::UserScope, "TARNIX", "TARNIX Control Center")
            .setValue("current_network", remembered);
    // A has an ordinary address, and B has only a link-local 169.254/16 address. In the "nothing
    // remembered" row A is still the network chosen.
    fake_interfaces = {iface("A", 2, {"10.0.0.2/8"}), iface("B", 3, {"169.254.7.9/16"})};
    Gui gui;
    // Both interfaces are listed in the order the source returned them, whichever one becomes
    // current.
    QCOMPARE(combo_items(gui), (QStringList{"A", "B"}));
    QCOMPARE(gui.current_network, current);
    QCOMPARE(gui.network_combo->currentText(), current);
    QCOMPARE(used_networks, used);
}

void TestGuiNetworks::later_refresh_data()
{
    // In the first row B has a link-local address and A does not, so B is taken. In the second row
    // both have one, and the earlier A is taken.
    QTest::addColumn<bool>("a_link_local");
    QTest::addColumn<QString>("current");
    QTest::newRow("link-local B wins") << false << "B";
    QTest::newRow("A link-local too") << true << "A";
}

void TestGuiNetworks::later_refresh()
{
    QFETCH(bool, a_link_local);
    QFETCH(QString, current);
    // Z is the only interface at construction, so it becomes current. The later refresh then has
    // to choose among A and B because Z is no longer reported.
    fake_interfaces = {iface("Z", 1, {"192.168.5.5/24"})};
    Gui gui;
    QCOMPARE(gui.current_network, QStringLiteral("Z"));
    // Z went away: the new ones are chosen from.
    fake_interfaces = {iface("A", 2, {a_link_local ? "169.254.1.1/16" : "10.0.0.2/8"}),
                       iface("B", 3, {"192.168.9.9/24", "169.254.7.9/16"})};
    // The flag is about the candidate of the running refresh.
    gui.chosen_link_local = false;
    // The refresh appends the new interfaces after Z, which stays in the list although the source
    // no longer reports it.
    gui.refresh_networks();
    QCOMPARE(combo_items(gui), (QStringList{"Z", "A", "B"}));
    QCOMPARE(gui.current_network, current);

    // A refresh that adds nothing changes nothing.
    gui.network_combo->setCurrentIndex(0);
    // Setting index 0 made Z current again. A and B are already listed, so this refresh adds
    // nothing and Z stays current, although no source entry backs it any more.
    gui.refresh_networks();
    QCOMPARE(gui.current_network, QStringLiteral("Z"));
    // Interfaces that went away stay listed.
    fake_interfaces.clear();
    // Even an empty source removes nothing from the combo; the list only grows.
    gui.refresh_networks();
    QCOMPARE(combo_items(gui), (QStringList{"Z", "A", "B"}));
}

void TestGuiNetworks::remembered_wins_when_something_is_added()
{
    // Neither interface is link-local, so the first one, A, is the program's choice.
    fake_interfaces = {iface("A", 2, {"10.0.0.2/8"}), iface("B", 3, {"10.1.0.2/16"})};
    Gui gui;
    QCOMPARE(gui.current_network, QStringLiteral("A"));
    // The remembered choice is changed behind the running window. The checks that follow show when
    // that stored value is applied.
    gui.settings.setValue("current_network", "B");
    gui.refresh_networks(); // nothing new: stays
    QCOMPARE(gui.current_network, QStringLiteral("A"));
    // The network in use is still there: it stays.
    fake_interfaces.push_back(iface("C", 4, {"169.254.3.3/16"}));
    // C is new, but the network in use, A, is still reported, so the remembered B is not applied.
    gui.refresh_networks();
    QCOMPARE(gui.current_network, QStringLiteral("A"));
    // Once it is gone, the next one added brings the remembered one back.
    fake_interfaces.erase(fake_interfaces.begin());
    // A has gone, but this refresh adds nothing, so A stays current.
    gui.refresh_networks();
    QCOMPARE(gui.current_network, QStringLiteral("A"));
    fake_interfaces.push_back(iface("D", 5, {"169.254.4.4/16"}));
    // D is new and A is gone, so the remembered B is applied, even though D has a link-local
    // address.
    gui.refresh_networks();
    QCOMPARE(gui.current_network, QStringLiteral("B"));

    // Picking an entry stores it; the program's own choice does not.
    gui.network_combo->setCurrentIndex(2);
    // setCurrentIndex switches to C (A, B, C, D are listed) but leaves the stored value at B. Only
    // the activated signal, which a user's pick emits, writes the choice back.
    QCOMPARE(gui.settings.value("current_network").toString(), QStringLiteral("B"));
    emit gui.network_combo->activated(2);
    QCOMPARE(gui.settings.value("current_network").toString(), QStringLiteral("C"));
}

void TestGuiNetworks::new_interface_keeps_the_network_data()
{
    // The three rows reach the same state in different ways: the program picks A, a user pick
    // makes B current, or a stored B is applied at construction.
    QTest::addColumn<QString>("chosen_by"); // "program", "user" or "settings"
    QTest::newRow("the program's choice") << "program";
    QTest::newRow("the user's choice") << "user";
    QTest::newRow("the remembered choice") << "settings";
}

void TestGuiNetworks::new_interface_keeps_the_network()
{
    QFETCH(QString, chosen_by);
    if (chosen_by == "settings")
        QSettings(QSettings::IniFormat, QSettings::UserScope, "TARNIX", "TARNIX Control Center")
            .setValue("current_network", "B");
    fake_interfaces = {iface("A", 2, {"10.0.0.2/8"}), iface("B", 3, {"10.1.0.2/16"})};
    Gui gui;
    // The program's own choice is A, the first interface. Both other paths end on B.
    const QString in_use = chosen_by == "program" ? "A" : "B";
    // A user's pick is reproduced as both an index change and the activated signal, as a real
    // click emits both.
    if (chosen_by == "user") {
        gui.network_combo->setCurrentIndex(1);
        emit gui.network_combo->activated(1);
    }
    QCOMPARE(gui.current_network, in_use);
    // D1 is reported online on the network in use. network_change_marks_offline shows that a
    // switch of network would take it offline, so the later online check proves that no switch
    // happened.
    gui.handle_device_message(QHostAddress("10.0.0.9"), device_info("D1"), true, in_use);

    // A VPN with a link-local address, which a first fill would prefer.
    fake_interfaces.push_back(iface("vpn", 9, {"169.254.9.9/16"}));
    // Appending the link-local vpn interface must not move the choice, whichever of the three ways
    // set it.
    gui.refresh_networks();
    QCOMPARE(combo_items(gui), (QStringList{"A", "B", "vpn"}));
    QCOMPARE(gui.current_network, in_use);
    QCOMPARE(gui.network_combo->currentText(), in_use);
    QVERIFY(device(gui, "D1")->online);
    // The last recorded network is still in_use, so no other network was ever current at a query
    // during the refresh.
    QCOMPARE(used_networks.last(), in_use);
}

void TestGuiNetworks::unusable_interfaces_skipped()
{
    // The first three entries differ from "good" only in flags, each clearing a different bit of
    // 0x7. The next two have only a 127/8 address or only an IPv6 address. "good" also carries a
    // 127/8 address, but its 10/8 address keeps it in the list.
    fake_interfaces = {iface("down", 1, {"10.0.0.1/8"}, 0x6), iface("not running", 2, {"10.0.0.2/8"}, 0x5),
                       iface("no broadcast", 3, {"10.0.0.3/8"}, 0x3), iface("loopback only", 4, {"127.0.0.1/8"}),
                       iface("ipv6 only", 5, {"fe80::1/64"}), iface("good", 6, {"127.0.0.2/8", "10.0.0.6/8"})};
    Gui gui;
    // Only "good" is listed, so it becomes current with no competition.
    QCOMPARE(combo_items(gui), (QStringList{"good"}));
    QCOMPARE(gui.current_network, QStringLiteral("good"));
}

void TestGuiNetworks::network_change_marks_offline()
{
    fake_interfaces = {iface("A", 2, {"10.0.0.2/8"}), iface("B", 3, {"10.1.0.2/16"})};
    Gui gui;
    // Both devices are recorded as online on A before the switch.
    gui.handle_device_message(QHostAddress("10.0.0.9"), device_info("D1"), true, "A");
    gui.handle_device_message(QHostAddress("10.0.0.8"), device_info("D2"), true, "A");
    QVERIFY(device(gui, "D1")->online);
    // A program-side index change is enough to switch networks and mark every device offline; no
    // activated signal is needed.
    gui.network_combo->setCurrentIndex(1);
    QCOMPARE(gui.current_network, QStringLiteral("B"));
    QVERIFY(!device(gui, "D1")->online);
    QVERIFY(!device(gui, "D2")->online);
    // The list's Status column shows the offline state as well as the device flag.
    QCOMPARE(cell(gui, "D1", "Status"), QStringLiteral("Offline"));
}

void TestGuiNetworks::send_on_vanished_network()
{
    // The window is built while the source is still empty, so it starts with no network. A appears
    // only afterwards.
    Gui gui;
    fake_interfaces = {iface("A", 1, {"10.0.0.2/8"})};
    // The network is looked up by name at send time, and the window rebinds to that network's
    // address, 10.0.0.2.
    gui.send_datagram("A", false, QHostAddress("10.0.0.3"), "x");
    QCOMPARE(gui.iface_address, QHostAddress("10.0.0.2")); // rebound to the network's address
    fake_interfaces.clear();
    // The debug line is expected, so QtTest does not report it as unexpected output.
    QTest::ignoreMessage(QtDebugMsg, QRegularExpression("can't send to unknown network \"A\""));
    // With A gone, the send returns an error text instead of sending, and the earlier binding is
    // left as it was.
    QCOMPARE(gui.send_datagram("A", false, QHostAddress("10.0.0.3"), "x"), QStringLiteral("network not found"));
    QCOMPARE(gui.iface_address, QHostAddress("10.0.0.2")); // untouched
}

void TestGuiNetworks::find_network_rules()
{
    // Each interface has two IPv4 addresses in a different order, which shows which entry supplies
    // the local address and which supplies the broadcast address.
    fake_interfaces = {iface("mixed", 7, {"192.168.1.5/24", "169.254.7.9/16"}),
                       iface("plain", 8, {"10.0.0.2/8", "192.168.1.5/24"})};
    Gui gui;
    int index = 0;
    QHostAddress bcast, local;
    gui.find_network("mixed", index, bcast, local);
    QCOMPARE(index, 7);
    QCOMPARE(local, QHostAddress("192.168.1.5"));
    QCOMPARE(bcast, QHostAddress("169.254.255.255"));
    gui.find_network("plain", index, bcast, local);
    QCOMPARE(local, QHostAddress("10.0.0.2"));
    QCOMPARE(bcast, QHostAddress("192.168.1.255"));
    // The outputs hold values from the previous call, so this checks that an unknown name sets the
    // index to -1 and also clears both addresses.
    gui.find_network("nowhere", index, bcast, local);
    QCOMPARE(index, -1);
    QVERIFY(bcast.isNull() && local.isNull());
}

void TestGuiNetworks::network_info_box()
{
    fake_interfaces = {iface("A", 2, {"10.0.0.2/8"})};
    Gui gui;
    // The captured box reads "title|text". The text lists the interface's name and human name, its
    // type and its flags in hex, then one line per address with the IP and netmask.
    const QString box = capture_message_box([&] { gui.show_network_info(); });
    // QVERIFY2 prints the whole box when the prefix does not match, so a failure shows what the
    // window actually wrote.
    QVERIFY2(box.startsWith("Network info|'A' (A) Ethernet / 0x7:\n    - IPv4 10.0.0.2/255.0.0.0/"), qPrintable(box));
}

QTEST_MAIN(TestGuiNetworks)
#include "test_gui_networks.moc"
