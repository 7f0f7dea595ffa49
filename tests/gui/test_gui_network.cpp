// The device protocol over real UDP: the program's window against a fleet of
// fake devices in a second network namespace joined by a veth pair.
#include "gui_fixture.h"

#include "netlab.h"
#include "widgets/main_window_with_close_signal.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QtTest>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

// The exact discovery request the window broadcasts, trailing newline included. is_discovery
// compares received bytes with it whole, so any change in member order or spacing makes every
// discovery wait below time out.
const QByteArray DISCOVERY = R"({"add_crc":true,"api_version":6,"command":"device_info","metering":true})"
                             "\n";

bool is_discovery(const Received &r)
{
    return r.bytes == DISCOVERY;
}

// Takes the second field of /proc/self/statm, the resident size in pages, and multiplies it by the
// page size. If the file can't be opened or the two numbers can't be read, pages[1] stays or
// becomes 0 and the result is 0.
qint64 resident_bytes()
{
    long pages[2] = {0, 0};
    if (FILE *f = fopen("/proc/self/statm", "r")) {
        if (fscanf(f, "%ld %ld", &pages[0], &pages[1]) != 2)
            pages[1] = 0;
        fclose(f);
    }
    return qint64(pages[1]) * sysconf(_SC_PAGESIZE);
}

// The && keeps cell from being read for an id that has no device. The result is true only for a
// present device whose Status column holds exactly the given text.
bool online_with_status(Gui &gui, const QString &id, const QString &status)
{
    Device *dev = device(gui, id);
    return dev && cell(gui, id, "Status") == status;
}

} // namespace

// Ends the test at once with the fleet's own error text when the namespace lab could not be set
// up.
#define REQUIRE_LAB(lab) QVERIFY2((lab).ok(), qPrintable((lab).error()))

class TestGuiNetwork : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void discovery_on_wire();
    void receive_buffers_hold_a_burst();
    void answer_creates_row_data();
    void answer_creates_row();
    void offline_after_silence();
    void broken_net_and_reply();
    void identify_and_purge();
    void log_and_meter_from_own_address();
    void hostile_datagrams_data();
    void hostile_datagrams();
    void repeated_names_flood_keeps_memory_flat();
    void moved_device();
};

void TestGuiNetwork::initTestCase()
{
    set_app_identity();
}

void TestGuiNetwork::init()
{
    // Each test function starts from a fresh configuration, so nothing one test saves reaches the
    // next.
    use_fresh_config();
}

void TestGuiNetwork::discovery_on_wire()
{
    FakeFleet lab;
    REQUIRE_LAB(lab);
    // With discovery off, this device does not answer by itself. The only datagrams the fleet
    // captures at first are the window's own broadcasts.
    QVERIFY(lab.add_device("A1", "169.254.10.2", {{"discovery", false}}));
    Gui gui;
    QCOMPARE(gui.current_network, lab.app_interface());
    const int first = lab.wait_for_rx(is_discovery, LAB_WAIT_MS);
    // If no discovery arrives in time, every captured datagram is printed before the failure, to
    // show what did reach the fleet.
    if (first < 0) {
        for (const Received &x : lab.received())
            qDebug() << x.device << x.src << x.dst << x.dst_port << x.bytes;
    }
    QVERIFY(first >= 0);
    const Received &r = lab.received().at(first);
    // The byte count is that of DISCOVERY. The datagram must leave the window's lab address from
    // port 7054 and go to the subnet broadcast address on the same port.
    QCOMPARE(r.bytes.size(), 73);
    QCOMPARE(r.src, lab.app_address());
    QCOMPARE(r.src_port, quint16(7054));
    QCOMPARE(r.dst, QHostAddress(QStringLiteral("169.254.255.255")));
    QCOMPARE(r.dst_port, quint16(7054));

    // Every 500 ms, timed by the fleet's kernel: no gap is shorter (the timer
    // is re-armed after each cycle), and a loaded machine may stretch a few,
    // but the typical gap stays near 500 ms, far from 1 s.
    lab.clear();
    std::vector<double> times;
    QVERIFY(FakeFleet::wait_until(
        [&] {
            times.clear();
            for (const Received &x : lab.received())
                if (is_discovery(x) && x.src == lab.app_address())
                    times.push_back(x.time);
            return times.size() >= 8;
        },
        10000));
    std::vector<double> gaps;
    for (size_t i = 1; i < times.size(); i++)
        gaps.push_back(1000 * (times[i] - times[i - 1]));
    QString shown;
    for (double g : gaps)
        shown += QString::number(qRound(g)) + ' ';
    // No single gap may fall under 400 ms. After sorting, gaps[size / 2] is the median: with 7
    // gaps that is gaps[3], and it must be 700 ms or less.
    for (double g : gaps)
        QVERIFY2(g >= 400, qPrintable(shown));
    std::sort(gaps.begin(), gaps.end());
    QVERIFY2(gaps[gaps.size() / 2] <= 700, qPrintable(shown));
}

void TestGuiNetwork::receive_buffers_hold_a_burst()
{
    FakeFleet lab;
    REQUIRE_LAB(lab);
    Gui gui;
    // The system caps a request at net.core.rmem_max and reports twice what it keeps.
    QFile max_file(QStringLiteral("/proc/sys/net/core/rmem_max"));
    QVERIFY(max_file.open(QIODevice::ReadOnly));
    const qint64 rmem_max = max_file.readAll().trimmed().toLongLong();
    QVERIFY(rmem_max > 0);
    // The request can't exceed rmem_max, so only the smaller of the two values is expected.
    // Because the system reports twice what it keeps, an honoured request reads back at or above
    // it.
    const qint64 wanted = std::min<qint64>(RECEIVE_BUFFER_BYTES, rmem_max);
    auto buffer = [](QUdpSocket &s) {
        return qint64(s.socketOption(QAbstractSocket::ReceiveBufferSizeSocketOption).toInt());
    };
    QVERIFY(buffer(gui.any_socket) >= wanted);
    QVERIFY(buffer(gui.any_socket_7055) >= wanted);
    QVERIFY(buffer(gui.iface_socket) >= wanted);
    // The first discovery rebinds the sending socket: a new socket, which gets it too.
    QVERIFY(FakeFleet::wait_until([&] { return !gui.iface_address.isNull(); }, LAB_WAIT_MS));
    QVERIFY(buffer(gui.iface_socket) >= wanted);
}

void TestGuiNetwork::answer_creates_row_data()
{
    // Each mode changes how the one answer is framed or sent. In "bad" and "7055" the device's
    // automatic answers are off, so only the datagram the test sends reaches the window.
    QTest::addColumn<QString>("mode");
    QTest::newRow("crc trailer") << "crc";
    QTest::newRow("upper-case crc") << "upper";
    QTest::newRow("no trailer") << "none";
    QTest::newRow("bad crc") << "bad";
    QTest::newRow("port 7055") << "7055";
}

void TestGuiNetwork::answer_creates_row()
{
    QFETCH(QString, mode);
    FakeFleet lab;
    REQUIRE_LAB(lab);
    QJsonObject opts{{"name", "Stage"}, {"loc", "FOH"}, {"product_id", 2001}, {"lock", 3}};
    if (mode == "upper")
        opts["crc"] = "upper";
    else if (mode == "none")
        opts["crc"] = false;
    else if (mode == "bad" || mode == "7055")
        opts["discovery"] = false;
    QVERIFY(lab.add_device("A1", "169.254.10.2", opts));
    Gui gui;
    // The window reports the bad checksum as a debug message, which ignoreMessage expects. After
    // the fleet syncs and 100 ms pass, no device row may exist.
    if (mode == "bad") {
        QTest::ignoreMessage(QtDebugMsg, QRegularExpression("invalid CRC"));
        QVERIFY(!lab.send_hostile("A1", "bad_crc").isNull());
        QVERIFY(lab.sync());
        QTest::qWait(100);
        QVERIFY(gui.devices.empty());
        return;
    }
    // In "7055" the answer is sent by hand, with port 7055 set in its options.
    if (mode == "7055")
        QVERIFY(!lab.send_device_info("A1", {{"port", 7055}}).isNull());
    QVERIFY(FakeFleet::wait_until([&] { return device(gui, "A1") != nullptr; }, LAB_WAIT_MS));
    // Every other mode must fill the row from the options: name, location, the device's address,
    // and "locked" for the lock value 3 given in opts.
    QCOMPARE(cell(gui, "A1", "Product"), QStringLiteral("Quorix USB Audio Bridge"));
    QCOMPARE(cell(gui, "A1", "Name"), QStringLiteral("Stage"));
    QCOMPARE(cell(gui, "A1", "Location"), QStringLiteral("FOH"));
    QCOMPARE(cell(gui, "A1", "IP"), QStringLiteral("169.254.10.2"));
    QCOMPARE(cell(gui, "A1", "AES67 Clock Status"), QStringLiteral("locked"));
    QCOMPARE(cell(gui, "A1", "Status"), QStringLiteral("Online"));
    // The device is tied to the network the lab gives the window.
    QCOMPARE(device(gui, "A1")->interface, lab.app_interface());
}

void TestGuiNetwork::offline_after_silence()
{
    FakeFleet lab;
    REQUIRE_LAB(lab);
    QVERIFY(lab.add_device("A1", "169.254.10.2"));
    Gui gui;
    QVERIFY(FakeFleet::wait_until([&] { return online_with_status(gui, "A1", "Online"); }, LAB_WAIT_MS));
    QTest::qWait(700);
    QVERIFY(lab.set_silent("A1"));
    Device *dev = device(gui, "A1");
    // Once the device is silenced, the test waits until it is marked offline. The time since its
    // last_seen must then be at least 2000 ms.
    QVERIFY(FakeFleet::wait_until([&] { return !dev->online; }, LAB_WAIT_MS));
    // The cycle that finds it 2000 ms old or older marks it; how soon after
    // depends on the machine, and the exact boundary is checked without a
    // network.
    const qint64 after = steady_ms() - dev->last_seen;
    QVERIFY2(after >= 2000, qPrintable(QString::number(after)));
    QCOMPARE(cell(gui, "A1", "Status"), QStringLiteral("Offline"));
    // Lifting the silence lets its next answer bring the same Device back to Online.
    QVERIFY(lab.set_silent("A1", false));
    QVERIFY(FakeFleet::wait_until([&] { return dev->online; }, LAB_WAIT_MS));
    QCOMPARE(cell(gui, "A1", "Status"), QStringLiteral("Online"));
}

void TestGuiNetwork::broken_net_and_reply()
{
    FakeFleet lab;
    REQUIRE_LAB(lab);
    // This device answers discovery but sends no replies to commands. identify therefore leaves it
    // waiting for a reply.
    QVERIFY(lab.add_device("A1", "169.254.10.2", {{"replies", false}}));
    Gui gui;
    QVERIFY(FakeFleet::wait_until([&] { return device(gui, "A1") != nullptr; }, LAB_WAIT_MS));
    select_devices(gui, {"A1"});
    Device *dev = device(gui, "A1");
    // The test sends each answer itself, so two can never arrive in one read.
    QVERIFY(lab.set_device("A1", {{"discovery", false}}));
    QTest::qWait(100); // answers already in flight
    gui.identify();
    // identify marks the device as waiting, with no missed replies yet.
    QVERIFY(dev->awaiting_reply);
    QCOMPARE(dev->missed_replies, 0);
    // One answer without a reply: still online and waiting; the second: broken.
    QVERIFY(!lab.send_device_info("A1").isEmpty());
    // Each answer that arrives while a reply is awaited counts one miss. The first leaves Status
    // at Online; the second sets broken_net, shows "Broken net" and stops the waiting.
    QVERIFY(FakeFleet::wait_until([&] { return dev->missed_replies == 1; }, LAB_WAIT_MS));
    QCOMPARE(cell(gui, "A1", "Status"), QStringLiteral("Online"));
    QVERIFY(!dev->broken_net);
    QVERIFY(!lab.send_device_info("A1").isEmpty());
    QVERIFY(FakeFleet::wait_until([&] { return dev->broken_net; }, LAB_WAIT_MS));
    QCOMPARE(cell(gui, "A1", "Status"), QStringLiteral("Broken net"));
    QVERIFY(!dev->awaiting_reply);

    // With discovery and replies both back on, a new identify receives a reply. That reply clears
    // broken_net and the waiting flag.
    QVERIFY(lab.set_device("A1", {{"discovery", true}}));
    QVERIFY(lab.set_replies("A1", true));
    gui.identify();
    QVERIFY(FakeFleet::wait_until([&] { return !dev->broken_net; }, LAB_WAIT_MS));
    QCOMPARE(cell(gui, "A1", "Status"), QStringLiteral("Online"));
    QVERIFY(!dev->awaiting_reply);
}

void TestGuiNetwork::identify_and_purge()
{
    FakeFleet lab;
    REQUIRE_LAB(lab);
    QVERIFY(lab.add_device("A1", "169.254.10.2"));
    QVERIFY(lab.add_device("A2", "169.254.10.3"));
    Gui gui;
    // Both rows must exist before they are selected, and only then does the Identify button count
    // as enabled.
    QVERIFY(FakeFleet::wait_until([&] { return gui.devices.size() == 2; }, LAB_WAIT_MS));
    select_devices(gui, {"A1", "A2"});
    QVERIFY(gui.identify_button->isEnabled());
    // The capture is cleared so the waits search only what identify sends. Each device must get
    // exactly the blink_leds command, from the window's address and port 7054.
    lab.clear();
    gui.identify();
    const QByteArray blink = R"({"api_version":6,"command":"blink_leds","seq":1})"
                             "\n";
    for (const char *id : {"A1", "A2"}) {
        const int i = lab.wait_for_rx([&](const Received &r) { return r.device == id && r.bytes == blink; });
        QVERIFY(i >= 0);
        QCOMPARE(lab.received().at(i).src, lab.app_address());
        QCOMPARE(lab.received().at(i).src_port, quint16(7054));
    }

    const QByteArray purge = R"({"age":0,"api_version":6,"blocktime":1,"command":"sap_purge","seq":1})"
                             "\n";
    // capture_message_box returns an empty string when no box was shown.
    QCOMPARE(capture_message_box([&] { gui.purge_sessions(); }), QString()); // all sent: no box
    for (const char *id : {"A1", "A2"})
        QVERIFY(lab.wait_for_rx([&](const Received &r) { return r.device == id && r.bytes == purge; }) >= 0);

    // Devices on networks that are gone: a "Network error" line each.
    device(gui, "A1")->interface = QStringLiteral("gone");
    device(gui, "A2")->interface = QString();
    QTest::ignoreMessage(QtDebugMsg, QRegularExpression("can't send to unknown network"));
    QTest::ignoreMessage(QtDebugMsg, QRegularExpression("can't send to unknown network"));
    const QString box = capture_message_box([&] { gui.purge_sessions(); });
    // The expected text is the box title, a "|" and its body, with one "address: network not
    // found" line per device joined by <br>.
    QCOMPARE(box, QStringLiteral("Network error|<b></b>169.254.10.2: network not found<br>"
                                 "169.254.10.3: network not found"));
    QVERIFY(device(gui, "A1")->awaiting_reply); // set even though the send failed
}

void TestGuiNetwork::log_and_meter_from_own_address()
{
    FakeFleet lab;
    REQUIRE_LAB(lab);
    QVERIFY(lab.add_device("A1", "169.254.10.2", {{"name", "Stage"}}));
    QVERIFY(lab.add_device("B1", "169.254.10.3"));
    Gui gui;
    QVERIFY(FakeFleet::wait_until([&] { return gui.devices.size() == 2; }, LAB_WAIT_MS));
    Device *a1 = device(gui, "A1");
    // Opening the log window creates log_view; the title is built from the product, the address
    // and the quoted name.
    gui.open_log_window(a1);
    QVERIFY(a1->log_view);
    QCOMPARE(a1->log_window->windowTitle(),
             QStringLiteral("Firmware log (KX2102 AES67 Module at 169.254.10.2 'Stage')"));
    // Its next answer reports logging off: switched on.
    const QByteArray on = R"({"api_version":6,"command":"set_params","logging":{"en":true},"seq":1})"
                          "\n";
    // The window answers the device's report that logging is off with set_params enabling it.
    // After that, the log view shows the JSON being sent.
    QVERIFY(lab.wait_for_rx([&](const Received &r) { return r.device == "A1" && r.bytes == on; }) >= 0);
    QVERIFY(FakeFleet::wait_until([&] { return a1->log_view->toPlainText().contains("Sending JSON: "); }, LAB_WAIT_MS));

    a1->log_view->clear();
    QVERIFY(!lab.send_raw_log("A1", "hello", 0).isNull());
    QVERIFY(FakeFleet::wait_until([&] { return a1->log_view->toPlainText().contains("hello"); }, LAB_WAIT_MS));
    // A log chunk sent at position 0 with five bytes of text leaves log_pos at 0 + 5 = 5.
    QCOMPARE(a1->log_pos, quint32(5));

    // Another host naming A1 writes nothing into its log and moves no meter.
    const QByteArray forged = QByteArray(R"({"command":"raw_log","device_id":"A1","pos":5,"overflow":false})") +
                              QByteArray(1, '\0') + QByteArray("\x06\x00", 2) + "forged";
    QVERIFY(!lab.send_bytes("B1", forged).isNull());
    const QByteArray forged_meter = R"({"command":"broadcast_info","device_id":"A1","metering":{"channel_peaks":[70,70]}})";
    QVERIFY(!lab.send_bytes("B1", forged_meter).isNull());
    // A1's own "world" is sent after both forgeries. Waiting for it gives them time to be handled,
    // and neither may show up in the log or the meter.
    QVERIFY(!lab.send_raw_log("A1", "world").isNull());
    QVERIFY(FakeFleet::wait_until([&] { return a1->log_view->toPlainText().contains("world"); }, LAB_WAIT_MS));
    QVERIFY(!a1->log_view->toPlainText().contains("forged"));
    QVERIFY(a1->meter.levels.empty());

    // The test expects the peaks 70, 64.5 and true to read as levels 0, -70 and -70. The flags 0,
    // 1 and true must read as overdrive false, true and false.
    QVERIFY(!lab.send_broadcast_info("A1", QJsonArray{70, 64.5, true}, QJsonArray{0, 1, true}).isNull());
    QVERIFY(FakeFleet::wait_until([&] { return a1->meter.levels.size() == 3; }, LAB_WAIT_MS));
    QCOMPARE(a1->meter.levels, (std::vector<float>{0.f, -70.f, -70.f}));
    QCOMPARE(a1->meter.overdrive, (std::vector<bool>{false, true, false}));

    // Closing the window switches logging off; later text goes nowhere.
    lab.clear();
    a1->log_window->close();
    // Closing the window clears log_view and sends set_params with logging switched off.
    QVERIFY(!a1->log_view);
    const QByteArray off = R"({"api_version":6,"command":"set_params","logging":{"en":false},"seq":1})"
                           "\n";
    QVERIFY(lab.wait_for_rx([&](const Received &r) { return r.device == "A1" && r.bytes == off; }) >= 0);
}

void TestGuiNetwork::hostile_datagrams_data()
{
    QTest::addColumn<QString>("kind");
    // Each kind is a malformed datagram the fleet can produce, named as the fleet names it.
    for (const char *k : {"bad_crc", "not_json", "array", "truncated_tail", "short_tail", "huge_numbers", "huge",
                          "empty", "nul", "trailer_only", "deep_nesting", "bad_utf8", "nan", "repeated_names",
                          "repeated_nested", "repeated_strings"})
        QTest::newRow(k) << QString::fromLatin1(k);
}

void TestGuiNetwork::hostile_datagrams()
{
    QFETCH(QString, kind);
    FakeFleet lab;
    REQUIRE_LAB(lab);
    QVERIFY(lab.add_device("A1", "169.254.10.2", {{"name", "good"}}));
    QVERIFY(lab.add_device("X1", "169.254.10.3", {{"discovery", false}}));
    Gui gui;
    QVERIFY(FakeFleet::wait_until([&] { return device(gui, "A1") != nullptr; }, LAB_WAIT_MS));
    gui.open_log_window(device(gui, "A1"));
    // Every kind goes to both ports: once from X1, which the window has not heard from, and once
    // from the known A1.
    for (quint16 port : {quint16(7054), quint16(7055)}) {
        QVERIFY(!lab.send_hostile("X1", kind, {{"port", port}}).isNull());
        QVERIFY(!lab.send_hostile("A1", kind, {{"port", port}}).isNull());
    }
    QVERIFY(lab.sync());
    QTest::qWait(600);
    // "huge" must still be accepted as an answer from X1, with a memo string over 60000
    // characters.
    if (kind == "huge") { // a whole 64 KB answer is still an answer
        QVERIFY(device(gui, "X1"));
        QVERIFY(device(gui, "X1")->data.object().value("ui").toObject().value("memo").toString().size() >
                60000);
    }
    if (kind.startsWith("repeated")) // refused whole, like any other text that is not JSON
        QVERIFY(!device(gui, "X1"));
    // A1's own hostile datagrams must leave it online and keep its name.
    QVERIFY(device(gui, "A1")->online);
    QCOMPARE(cell(gui, "A1", "Name"), QStringLiteral("good"));
    // The good devices go on being heard.
    QVERIFY(!lab.send_device_info("X1").isNull());
    QVERIFY(FakeFleet::wait_until(
        [&] {
            return device(gui, "X1") &&
                   device(gui, "X1")->data.object().value("ui").toObject().contains("name");
        },
        LAB_WAIT_MS));
}

// Qt's parser leaks for every object with a repeated member name: a flood of
// such answers must leave the program's memory where it was.
void TestGuiNetwork::repeated_names_flood_keeps_memory_flat()
{
    FakeFleet lab;
    REQUIRE_LAB(lab);
    QVERIFY(lab.add_device("A1", "169.254.10.2", {{"name", "good"}}));
    QVERIFY(lab.add_device("X1", "169.254.10.3", {{"discovery", false}}));
    Gui gui;
    QVERIFY(FakeFleet::wait_until([&] { return device(gui, "A1") != nullptr; }, LAB_WAIT_MS));
    // Rounds of 250, so the fleet answers discovery in between; the first
    // rounds let the allocator settle.
    int sent = 0;
    // Each round asks the fleet to send 250 datagrams from X1, each with 1000 repeated member
    // names. Odd rounds use port 7055 and even rounds 7054, and each control call may take up to
    // 20 s. An empty control answer ends the flood as a failure; otherwise the count the fleet
    // reports is added to sent.
    const auto flood = [&](int rounds) {
        for (int round = 0; round < rounds; round++) {
            const QJsonObject answer = lab.control({{"cmd", "flood"}, {"device", "X1"}, {"kind", "repeated_names"},
                                                    {"repeats", 1000}, {"count", 250},
                                                    {"port", round % 2 ? 7055 : 7054}},
                                                   20000);
            if (answer.isEmpty())
                return false;
            sent += answer.value("sent").toInt();
            QTest::qWait(20);
        }
        return true;
    };
    // Four warm-up rounds come before the baseline is read, then 20 measured rounds follow. With
    // 24 rounds of 250 datagrams, up to 6000 are sent, which is how sent can reach the 5000
    // required below.
    QVERIFY2(flood(4), qPrintable(lab.error()));
    const qint64 before = resident_bytes();
    QVERIFY2(flood(20), qPrintable(lab.error()));
    QVERIFY(lab.sync());
    QTest::qWait(200);
    const qint64 grown = resident_bytes() - before;
    qInfo("%d datagrams sent, resident memory %+lld KB", sent, grown >> 10);
    // Without the guard each of these 8 KB datagrams kept about 47 KB.
#ifdef __SANITIZE_ADDRESS__
    // Freed memory waits in AddressSanitizer's quarantine (256 MB); there,
    // LeakSanitizer finds a leak at exit.
    const qint64 allowed = qint64(288) << 20;
#else
    // The usual limit is 32 << 20, i.e. 33554432 bytes. The sanitizer build allows 288 MB, which
    // is the 256 MB quarantine plus the same 32 MB.
    const qint64 allowed = qint64(32) << 20;
#endif
    QVERIFY2(grown < allowed, qPrintable(QStringLiteral("%1 datagrams, %2 KB more").arg(sent).arg(grown >> 10)));
    QVERIFY(sent >= 5000);
    // Every flooded datagram is refused, so X1 never becomes a device.
    QVERIFY(!device(gui, "X1"));
    QVERIFY(FakeFleet::wait_until([&] { return online_with_status(gui, "A1", "Online"); }, LAB_WAIT_MS));
    QCOMPARE(cell(gui, "A1", "Name"), QStringLiteral("good"));
}

void TestGuiNetwork::moved_device()
{
    FakeFleet lab;
    REQUIRE_LAB(lab);
    QVERIFY(lab.add_device("A1", "169.254.10.2"));
    Gui gui;
    QVERIFY(FakeFleet::wait_until([&] { return device(gui, "A1") != nullptr; }, LAB_WAIT_MS));
    // After the move, the same row must show the new address, with no second device and the
    // Device's address updated.
    QVERIFY(lab.move_device("A1", "169.254.10.9"));
    QVERIFY(FakeFleet::wait_until([&] { return cell(gui, "A1", "IP") == "169.254.10.9"; }, LAB_WAIT_MS));
    QCOMPARE(gui.devices.size(), size_t(1));
    QCOMPARE(device(gui, "A1")->address, QHostAddress(QStringLiteral("169.254.10.9")));
}

QTEST_MAIN(TestGuiNetwork)
#include "test_gui_network.moc"
