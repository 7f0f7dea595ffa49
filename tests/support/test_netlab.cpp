// The fake fleet and its harness, checked from the app side with plain sockets:
// what the fleet sends and records must be exactly what went over the wire.
#include "netlab.h"

#include "model/crc32.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkDatagram>
#include <QNetworkInterface>
#include <QUdpSocket>
#include <QtTest>

#include <algorithm>
#include <memory>

namespace
{

// The exact bytes matter: discovery_answers checks that writeDatagram sent all 73 of them and that
// the fleet recorded them unchanged. The add_crc member is set, so devices that honour it append
// the CRC trailer.
const QByteArray discovery_request =
    QByteArrayLiteral("{\"add_crc\":true,\"api_version\":6,\"command\":\"device_info\",\"metering\":true}\n");
// The program's receive port. Devices also send from it, and expect_from rejects any datagram
// whose sender port differs.
constexpr quint16 port = 7054;
// Lets other sockets bind the same address and port while these stay bound, so the test's sockets
// do not block one another.
const auto bind_mode = QAbstractSocket::ShareAddress | QAbstractSocket::ReuseAddressHint;

// A datagram taken apart the way the program's receive path does it.
struct Parsed {
    // True only when the datagram has at least 12 bytes and its last 12 start with "\n//#".
    bool trailer = false;
    // The eight trailer digits parsed as hex and equal to the CRC-32 of everything before the
    // trailer. The comparison uses the program's crc32_update, while with_crc_trailer uses zlib.
    bool crc_ok = false;
    // Set when lower-casing the digits changes them, so at least one of a–f is upper case.
    // All-decimal digits leave it false even for a device set to "upper".
    bool upper_hex = false;
    QByteArray json;
    // Whether the body holds a 0x00 byte. Only the first one splits json from tail.
    bool nul = false;
    QByteArray tail;
};

// A 12-byte trailer is the 4 bytes "\n//#" plus 8 hex digits. For example "{}\n//#xxxxxxxx" has 14
// bytes and a 2-byte body. A bare 12-byte trailer leaves an empty body, whose CRC is 0 (see
// crc_trailer_helper).
Parsed parse(const QByteArray &datagram)
{
    Parsed p;
    QByteArray body = datagram;
    if (datagram.size() >= 12 && datagram.mid(datagram.size() - 12, 4) == "\n//#") {
        p.trailer = true;
        body.chop(12);
        // toUInt with base 16 accepts both letter cases, which is why upper_hex is judged
        // separately from crc_ok.
        const QByteArray digits = datagram.right(8);
        bool ok = false;
        const uint crc = digits.toUInt(&ok, 16);
        p.crc_ok = ok && crc == crc32_update(0, body.constData(), static_cast<size_t>(body.size()));
        p.upper_hex = digits != digits.toLower();
    }
    // The NUL split runs on the body after the trailer is removed. A datagram such as 00 ff 7b
    // therefore gives an empty json and the tail ff 7b.
    const int nul = body.indexOf('\0');
    p.nul = nul >= 0;
    p.json = p.nul ? body.left(nul) : body;
    p.tail = p.nul ? body.mid(nul + 1) : QByteArray();
    return p;
}

// Invalid JSON, an array or nothing before the NUL all give an empty object. Callers such as
// discover treat that as no answer.
QJsonObject json_object(const QByteArray &datagram)
{
    return QJsonDocument::fromJson(parse(datagram).json).object();
}

// seq must be a JSON number equal to 0, so a device answering "seq":"0" fails. commands() uses
// this test to tell a command reply apart from a discovery answer.
bool is_device_info_answer(const QJsonObject &o)
{
    return o.value("product").toString() == QLatin1String("TELRO") &&
           !o.value("device_id").toString().isEmpty() && o.value("seq").isDouble() &&
           o.value("seq").toDouble() == 0;
}

// Each poll drains every pending datagram, so the list can hold more than count entries. It holds
// fewer only when the time-out ends the wait. A large count with a short time-out simply empties
// the socket.
QList<QNetworkDatagram> read_datagrams(QUdpSocket &socket, int count, int timeout_ms = LAB_WAIT_MS)
{
    QList<QNetworkDatagram> out;
    FakeFleet::wait_until(
        [&] {
            while (socket.hasPendingDatagrams())
                out << socket.receiveDatagram();
            return out.size() >= count;
        },
        timeout_ms);
    return out;
}

} // namespace

// One FakeFleet serves every test function and data row. Each test adds its devices through add(),
// and cleanup() removes them so the same ids and addresses can be used again in the next row.
class TestNetlab final : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();
    void cleanupTestCase();

    void crc_trailer_helper();
    void discovery_answers();
    void reply_port();
    void device_info_options_data();
    void device_info_options();
    void commands_data();
    void commands();
    void withheld_replies();
    void unsolicited_data();
    void unsolicited();
    void raw_log_positions();
    void moved_device();
    void silenced_device();
    void extra_networks();
    void bad_controls_data();
    void bad_controls();

private:
    // Records the id only when the fleet accepted the device, so cleanup never tries to remove one
    // that was never added.
    bool add(const QString &id, const QString &addr, const QJsonObject &options = {});
    QByteArray expect_from(QUdpSocket &socket, const QString &addr);
    QJsonObject discover(const QString &addr);
    bool nothing_sent_by(const QString &id, int sent_before);

    // Held by pointer so that cleanupTestCase can destroy the lab at a chosen moment and then
    // check that its interface is gone.
    std::unique_ptr<FakeFleet> fleet;
    QUdpSocket app;      // the program's side, port 7054
    QUdpSocket app_7055; // its second receive port
    // Ids added through add() during the current test; cleanup() removes them and empties the
    // list.
    QStringList devices;
};

void TestNetlab::initTestCase()
{
    fleet = std::make_unique<FakeFleet>();
    QVERIFY2(fleet->ok(), qPrintable(fleet->error()));
    QCOMPARE(fleet->app_address(), QHostAddress("169.254.10.1"));
    QCOMPARE(fleet->broadcast_address(), QHostAddress("169.254.255.255"));
    const QNetworkInterface iface = QNetworkInterface::interfaceFromName(fleet->app_interface());
    QVERIFY(iface.flags().testFlag(QNetworkInterface::CanBroadcast));
    QVERIFY(app.bind(fleet->app_address(), port, bind_mode));
    QVERIFY(app_7055.bind(fleet->app_address(), 7055, bind_mode));
}

void TestNetlab::cleanup()
{
    // Removal goes through the fleet, so a failure here is reported against the test that just
    // ran.
    for (const QString &id : qAsConst(devices))
        QVERIFY2(fleet->remove_device(id), qPrintable(fleet->error()));
    devices.clear();
    // Waits 50 ms for late datagrams and discards them, so they cannot be taken as the next test's
    // answers.
    read_datagrams(app, 1000, 50);
    // app_7055 gets a zero time-out, because the wait on app has already given late datagrams time
    // to arrive.
    read_datagrams(app_7055, 1000, 0);
}

void TestNetlab::cleanupTestCase()
{
    // The destructor removes the links and stops the fleet. The check below relies on veth-app
    // being the default LabOptions name.
    fleet.reset();
    // The lab leaves nothing behind in the test's namespace.
    QVERIFY(!QNetworkInterface::interfaceFromName(QStringLiteral("veth-app")).isValid());
}

bool TestNetlab::add(const QString &id, const QString &addr, const QJsonObject &options)
{
    if (!fleet->add_device(id, addr, options))
        return false;
    devices << id;
    return true;
}

// The next datagram on the socket, which must come from addr, port 7054.
QByteArray TestNetlab::expect_from(QUdpSocket &socket, const QString &addr)
{
    const QList<QNetworkDatagram> got = read_datagrams(socket, 1);
    if (got.size() != 1 || got[0].senderAddress() != QHostAddress(addr) || got[0].senderPort() != port)
        return QByteArray();
    return got[0].data();
}

// Broadcasts a discovery request and returns the device_info answer from addr.
QJsonObject TestNetlab::discover(const QString &addr)
{
    if (app.writeDatagram(discovery_request, fleet->broadcast_address(), port) != discovery_request.size())
        return {};
    QJsonObject answer;
    FakeFleet::wait_until(
        [&] {
            while (app.hasPendingDatagrams() && answer.isEmpty()) {
                const QNetworkDatagram d = app.receiveDatagram();
                if (d.senderAddress() == QHostAddress(addr))
                    answer = json_object(d.data());
            }
            return !answer.isEmpty();
        },
        LAB_WAIT_MS);
    return answer;
}

// After the fleet reported the datagrams it got: it sent nothing from id since sent_before.
bool TestNetlab::nothing_sent_by(const QString &id, int sent_before)
{
    if (!fleet->sync())
        return false;
    for (int i = sent_before; i < fleet->sent().size(); ++i) {
        if (fleet->sent().at(i).device == id)
            return false;
    }
    return true;
}

void TestNetlab::crc_trailer_helper()
{
    // The check value of CRC-32: "123456789" gives 0xCBF43926.
    QCOMPARE(with_crc_trailer("123456789"), QByteArray("123456789\n//#cbf43926"));
    // A zlib-made trailer must pass the program's own crc32_update in parse, which cross-checks
    // the two routines on real JSON.
    const QByteArray answer = with_crc_trailer(R"({"device_id":"A1","product":"TELRO","seq":0})");
    QVERIFY(parse(answer).crc_ok);
    // An empty datagram still gets a full trailer: 12 bytes, with the CRC of nothing being 0.
    QCOMPARE(with_crc_trailer(QByteArray()), QByteArray("\n//#00000000"));
}

void TestNetlab::discovery_answers()
{
    // crc takes the three forms the "add" control allows: true, false or "upper".
    struct Dev {
        QString id, addr;
        QJsonValue crc;
        int product;
    };
    // -2147483647 is one above the 32-bit minimum, to show that the fleet carries a large negative
    // product_id through JSON intact.
    const QList<Dev> fleet_devices{{"D1", "169.254.10.11", true, 1000},
                                   {"D2", "169.254.10.12", false, 2001},
                                   {"D3", "169.254.10.13", "upper", -2147483647}};
    for (const Dev &d : fleet_devices)
        QVERIFY2(add(d.id, d.addr, {{"crc", d.crc}, {"product_id", d.product}}), qPrintable(fleet->error()));

    const int rx_before = fleet->received().size();
    QCOMPARE(app.writeDatagram(discovery_request, fleet->broadcast_address(), port), qint64(73));
    // One answer per device is expected. Their order is not fixed, so each device's answer is
    // found by sender address below.
    const QList<QNetworkDatagram> answers = read_datagrams(app, 3);
    QCOMPARE(answers.size(), 3);
    for (const Dev &d : fleet_devices) {
        auto it = std::find_if(answers.begin(), answers.end(), [&](const QNetworkDatagram &a) {
            return a.senderAddress() == QHostAddress(d.addr);
        });
        QVERIFY2(it != answers.end(), qPrintable(d.id));
        QCOMPARE(it->senderPort(), port);
        const Parsed p = parse(it->data());
        // Only crc false drops the trailer; "upper" still sends one, with upper-case digits.
        QCOMPARE(p.trailer, d.crc != QJsonValue(false));
        QCOMPARE(p.crc_ok, p.trailer);
        QCOMPARE(p.upper_hex, d.crc == QJsonValue("upper"));
        QVERIFY(!p.nul);
        const QJsonObject info = QJsonDocument::fromJson(p.json).object();
        QVERIFY2(is_device_info_answer(info), p.json.constData());
        QCOMPARE(info.value("device_id").toString(), d.id);
        QCOMPARE(info.value("product_id").toInt(), d.product);
        for (const char *member : {"ui", "rtp", "streams", "firmware_version", "fw_magic"})
            QVERIFY2(info.contains(member), member);
        // No name option is given, so the expected name is the device id.
        QCOMPARE(info.value("ui").toObject().value("name").toString(), d.id);
    }

    // The request reached the wildcard socket once, byte for byte.
    const int i = fleet->wait_for_rx([](const Received &r) { return r.device.isEmpty(); }, LAB_WAIT_MS, rx_before);
    QVERIFY(i >= 0);
    const Received &r = fleet->received().at(i);
    QCOMPARE(r.bytes, discovery_request);
    QCOMPARE(r.src, fleet->app_address());
    QCOMPARE(r.src_port, port);
    QCOMPARE(r.dst, fleet->broadcast_address());
    QCOMPARE(r.dst_port, port);
    // After sync every received datagram has been reported. Exactly one new record means the
    // broadcast was recorded once, not once per device.
    QVERIFY(fleet->sync());
    QCOMPARE(fleet->received().size(), rx_before + 1);
}

// A device told to answer to port 7055 does so for discovery and commands alike.
void TestNetlab::reply_port()
{
    const QString addr = QStringLiteral("169.254.10.15");
    QVERIFY2(add("P1", addr, {{"reply_port", 7055}}), qPrintable(fleet->error()));
    QVERIFY(app.writeDatagram(discovery_request, fleet->broadcast_address(), port) > 0);
    // The discovery answer must arrive on 7055, from the device's address and port 7054.
    QVERIFY(is_device_info_answer(json_object(expect_from(app_7055, addr))));
    QVERIFY(app.writeDatagram("{\"command\":\"blink_leds\",\"seq\":1}\n", QHostAddress(addr), port) > 0);
    QCOMPARE(json_object(expect_from(app_7055, addr)).value("command").toString(),
             QStringLiteral("blink_leds"));
    // After sync, nothing pending on app shows that neither answer also went to 7054.
    QVERIFY(fleet->sync());
    QVERIFY(!app.hasPendingDatagrams());
}

void TestNetlab::device_info_options_data()
{
    QTest::addColumn<QJsonObject>("options");
    QTest::addColumn<QString>("path");
    // QJsonObject::value gives Undefined for a missing key, so an absent member compares equal to
    // an Undefined expectation.
    QTest::addColumn<QJsonValue>("expected"); // undefined: the member is absent

    QTest::newRow("fw_magic number") << QJsonObject{{"fw_magic", 255}} << "fw_magic" << QJsonValue(255);
    QTest::newRow("fw_magic null") << QJsonObject{{"fw_magic", QJsonValue::Null}} << "fw_magic"
                                   << QJsonValue(QJsonValue::Null);
    QTest::newRow("fw_magic string") << QJsonObject{{"fw_magic", "1234"}} << "fw_magic" << QJsonValue("1234");
    // omit drops the member entirely, unlike the null row, where the member is present with the
    // value null.
    QTest::newRow("fw_magic absent") << QJsonObject{{"omit", QJsonArray{"fw_magic"}}} << "fw_magic"
                                     << QJsonValue(QJsonValue::Undefined);
    // The info option overrides members of device_info. A string seq makes the answer fail
    // is_device_info_answer, which this row does not call.
    QTest::newRow("seq as string") << QJsonObject{{"info", QJsonObject{{"seq", "0"}}}} << "seq"
                                   << QJsonValue("0");
    QTest::newRow("name") << QJsonObject{{"name", "Stage left"}} << "ui/name" << QJsonValue("Stage left");
    QTest::newRow("location") << QJsonObject{{"loc", "Hall 2"}} << "ui/loc" << QJsonValue("Hall 2");
    QTest::newRow("clock") << QJsonObject{{"lock", 6}} << "rtp/lock" << QJsonValue(6);
    // 1e300 does not fit any integer type, so the member has to be carried as a JSON double.
    QTest::newRow("huge product id") << QJsonObject{{"product_id", 1e300}} << "product_id"
                                     << QJsonValue(1e300);
    QTest::newRow("nested extra") << QJsonObject{{"info",
                                                  QJsonObject{{"dsp", QJsonObject{{"error", "hot"}}}}}}
                                  << "dsp/error" << QJsonValue("hot");
}

// Every row adds O1 at the same address; cleanup removes it between rows.
void TestNetlab::device_info_options()
{
    QFETCH(QJsonObject, options);
    QFETCH(QString, path);
    QFETCH(QJsonValue, expected);

    QVERIFY2(add("O1", "169.254.10.20", options), qPrintable(fleet->error()));
    QJsonValue value = discover("169.254.10.20");
    QVERIFY(value.isObject());
    // Walks the path one member at a time. If an intermediate value is not an object, toObject
    // gives an empty one, so the result becomes Undefined rather than an error. Example: "ui/name"
    // goes answer → ui → name.
    for (const QString &key : path.split('/'))
        value = value.toObject().value(key);
    QCOMPARE(value, expected);
}

void TestNetlab::commands_data()
{
    QTest::addColumn<QByteArray>("request");
    // The empty string also matches a reply without a command member, because toString of a
    // missing value is empty.
    QTest::addColumn<QString>("command"); // the reply's "command"; empty: none
    QTest::addColumn<bool>("accepted");   // "result" ok, else an "error"

    QTest::newRow("set_params") << QByteArray(R"({"api_version":6,"command":"set_params","seq":1,)"
                                              R"("ui":{"name":"Renamed"}})"
                                              "\n")
                                << "set_params" << true;
    QTest::newRow("blink_leds") << QByteArray("{\"api_version\":6,\"command\":\"blink_leds\",\"seq\":1}\n")
                                << "blink_leds" << true;
    QTest::newRow("sap_purge") << QByteArray(
                                      R"({"age":0,"api_version":6,"blocktime":1,"command":"sap_purge",)"
                                      R"("seq":1})"
                                      "\n")
                               << "sap_purge" << true;
    // No seq or api_version is given, yet a reply naming the command, with an error, is still
    // expected.
    QTest::newRow("unknown command") << QByteArray("{\"command\":\"reboot\"}") << "reboot" << false;
    QTest::newRow("console text") << QByteArray("hello") << QString() << false;
    // 60000 opening brackets, meant to exceed any JSON parser's nesting limit.
    QTest::newRow("deeply nested") << QByteArray(60000, '[') << QString() << false;
}

void TestNetlab::commands()
{
    QFETCH(QByteArray, request);
    QFETCH(QString, command);
    QFETCH(bool, accepted);

    const QString addr = QStringLiteral("169.254.10.30");
    QVERIFY2(add("C1", addr), qPrintable(fleet->error()));
    const int rx_before = fleet->received().size();
    QCOMPARE(app.writeDatagram(request, QHostAddress(addr), port), qint64(request.size()));

    // Every row, including garbage input, must produce exactly one reply from the device's
    // address.
    const QByteArray reply = expect_from(app, addr);
    QVERIFY(!reply.isEmpty());
    const QJsonObject o = json_object(reply);
    QVERIFY2(!is_device_info_answer(o), reply.constData());
    QCOMPARE(o.value("device_id").toString(), QStringLiteral("C1"));
    QCOMPARE(o.value("command").toString(), command);
    // accepted must be matched both ways: result "ok" exactly when there is no error member.
    QCOMPARE(o.value("result").toString() == QLatin1String("ok"), accepted);
    QCOMPARE(o.contains("error"), !accepted);

    // A unicast command is recorded by the device's own socket, not the wildcard one, so the match
    // is on device C1.
    const int i = fleet->wait_for_rx([](const Received &r) { return r.device == QLatin1String("C1"); }, LAB_WAIT_MS,
                                     rx_before);
    QVERIFY(i >= 0);
    QCOMPARE(fleet->received().at(i).bytes, request);
    QCOMPARE(fleet->received().at(i).dst, QHostAddress(addr));
    QCOMPARE(fleet->received().at(i).src_port, port);

    // Only set_params changes stored state. The device state is read back through the control
    // input after the reply arrived.
    if (command == QLatin1String("set_params")) {
        const QJsonObject info = fleet->device_state("C1").value("info").toObject();
        QCOMPARE(info.value("ui").toObject().value("name").toString(), QStringLiteral("Renamed"));
        QCOMPARE(info.value("ui").toObject().value("loc").toString(), QString()); // merged, not replaced
        // Request-level members such as api_version must not leak into the stored device_info.
        QVERIFY(!info.contains("api_version"));
    }
}

void TestNetlab::withheld_replies()
{
    const QString addr = QStringLiteral("169.254.10.31");
    QVERIFY2(add("W1", addr), qPrintable(fleet->error()));
    // Only command replies are withheld; the device still records the commands it receives.
    QVERIFY(fleet->set_replies("W1", false));
    const QByteArray blink("{\"api_version\":6,\"command\":\"blink_leds\",\"seq\":1}\n");

    const int rx_before = fleet->received().size();
    const int tx_before = fleet->sent().size();
    QVERIFY(app.writeDatagram(blink, QHostAddress(addr), port) > 0);
    QVERIFY(fleet->wait_for_rx([](const Received &r) { return r.device == QLatin1String("W1"); }, LAB_WAIT_MS,
                               rx_before) >= 0);
    QVERIFY(nothing_sent_by("W1", tx_before));
    QVERIFY(!app.hasPendingDatagrams());
    // The counter counts commands received, including those whose replies were withheld.
    QCOMPARE(fleet->device_state("W1").value("commands").toInt(), 1);

    // A broken net still carries the discovery answers.
    QVERIFY(is_device_info_answer(discover(addr)));

    // Turning replies back on takes effect for the next command without re-adding the device.
    QVERIFY(fleet->set_replies("W1", true));
    QVERIFY(app.writeDatagram(blink, QHostAddress(addr), port) > 0);
    QCOMPARE(json_object(expect_from(app, addr)).value("command").toString(), QStringLiteral("blink_leds"));
}

void TestNetlab::unsolicited_data()
{
    QTest::addColumn<QJsonObject>("control");
    QTest::addColumn<quint16>("to_port");
    QTest::addColumn<int>("size");        // -1: any
    QTest::addColumn<QString>("crc");     // "valid", "invalid" or "none"
    QTest::addColumn<QString>("json");    // "object", "array" or "none"
    // A null array means no 0x00 byte at all. An empty, non-null array would mean a 0x00 byte with
    // nothing after it.
    QTest::addColumn<QByteArray>("tail"); // raw tail after the 0x00 byte; null: no 0x00 byte
    QTest::addColumn<QJsonObject>("members");

    const QByteArray no_tail;
    // 05 00 precedes the five text bytes; the "L too big" row shows that these bytes follow the
    // length option, with 6 giving 06 00 before the same five bytes.
    const QByteArray hello_tail = QByteArray::fromHex("0500") + "hello";
    QTest::newRow("raw_log") << QJsonObject{{"cmd", "raw_log"}, {"text", "hello"}, {"pos", 1000}} << port
                             << -1 << "valid"
                             << "object" << hello_tail
                             << QJsonObject{{"command", "raw_log"}, {"pos", 1000}, {"overflow", false}};
    QTest::newRow("raw_log overflow")
        << QJsonObject{{"cmd", "raw_log"}, {"text", "hello"}, {"overflow", true}} << port << -1 << "valid"
        << "object" << hello_tail << QJsonObject{{"overflow", true}};
    QTest::newRow("raw_log L too big")
        << QJsonObject{{"cmd", "raw_log"}, {"text", "hello"}, {"length", 6}} << port << -1 << "valid"
        << "object" << QByteArray(QByteArray::fromHex("0600") + "hello") << QJsonObject{};
    // extra_hex bytes are appended after the text, so the tail is 02 00, "ab" (61 62), then 00 00
    // ff. Without a trailer, crc is "none".
    QTest::newRow("raw_log extra bytes")
        << QJsonObject{{"cmd", "raw_log"}, {"text", "ab"}, {"extra_hex", "0000ff"}, {"crc", false}} << port
        << -1 << "none"
        << "object" << QByteArray::fromHex("020061620000ff") << QJsonObject{};
    QTest::newRow("broadcast_info") << QJsonObject{{"cmd", "broadcast_info"},
                                                   {"peaks", QJsonArray{70, 64, 0}},
                                                   {"overdrive", QJsonArray{0, 1}}}
                                    << port << -1 << "valid"
                                    << "object" << no_tail
                                    << QJsonObject{{"command", "broadcast_info"},
                                                   {"metering",
                                                    QJsonObject{{"channel_peaks", QJsonArray{70, 64, 0}},
                                                                {"channel_overdrive", QJsonArray{0, 1}}}}};
    // No overdrive is given, so channel_overdrive is expected as an empty array. The non-integer
    // and boolean peaks must pass through unchanged.
    QTest::newRow("broadcast_info odd values")
        << QJsonObject{{"cmd", "broadcast_info"}, {"peaks", QJsonArray{70, 64.5, true}}, {"port", 7055}}
        << quint16(7055) << -1 << "valid"
        << "object" << no_tail
        << QJsonObject{{"metering", QJsonObject{{"channel_peaks", QJsonArray{70, 64.5, true}},
                                                {"channel_overdrive", QJsonArray{}}}}};
    QTest::newRow("device_info now") << QJsonObject{{"cmd", "info"}, {"json", QJsonObject{{"seq", 1}}}}
                                     << port << -1 << "valid"
                                     << "object" << no_tail << QJsonObject{{"seq", 1}, {"product", "TELRO"}};
    // The leading 00 makes the JSON part empty, so json is "none", and the 3 bytes give the tail
    // ff 7b.
    QTest::newRow("raw bytes to 7055")
        << QJsonObject{{"cmd", "send"}, {"hex", "00ff7b"}, {"port", 7055}} << quint16(7055) << 3 << "none"
        << "none" << QByteArray::fromHex("ff7b") << QJsonObject{};
    // "{}" is 2 bytes and the trailer adds 12, giving 14.
    QTest::newRow("raw text with trailer")
        << QJsonObject{{"cmd", "send"}, {"text", "{}"}, {"crc", true}} << port << 14 << "valid"
        << "object" << no_tail << QJsonObject{};

    const auto hostile = [](const char *kind) { return QJsonObject{{"cmd", "hostile"}, {"kind", kind}}; };
    QTest::newRow("bad crc") << hostile("bad_crc") << port << -1 << "invalid"
                             << "object" << no_tail << QJsonObject{{"product", "TELRO"}};
    QTest::newRow("not json") << hostile("not_json") << port << -1 << "none"
                              << "none" << no_tail << QJsonObject{};
    QTest::newRow("array") << hostile("array") << port << -1 << "none"
                           << "array" << no_tail << QJsonObject{};
    QTest::newRow("truncated tail") << hostile("truncated_tail") << port << -1 << "none"
                                    << "object" << QByteArray(QByteArray::fromHex("0600") + "hello")
                                    << QJsonObject{{"command", "raw_log"}};
    QTest::newRow("short tail") << hostile("short_tail") << port << -1 << "none"
                                << "object" << QByteArray::fromHex("05") << QJsonObject{};
    QTest::newRow("huge numbers") << hostile("huge_numbers") << port << -1 << "none"
                                  << "object" << no_tail
                                  << QJsonObject{{"product_id", 1e300}, {"fw_magic", -1e300}};
    // 65507 is the largest UDP payload over IPv4: 65535 minus the 20-byte IP header and the 8-byte
    // UDP header.
    QTest::newRow("64 KB") << hostile("huge") << port << 65507 << "none"
                           << "object" << no_tail << QJsonObject{{"product", "TELRO"}};
    QTest::newRow("64 KB to 7055") << QJsonObject{{"cmd", "hostile"}, {"kind", "huge"}, {"port", 7055}}
                                   << quint16(7055) << 65507 << "none"
                                   << "object" << no_tail << QJsonObject{};
    QTest::newRow("empty") << hostile("empty") << port << 0 << "none"
                           << "none" << no_tail << QJsonObject{};
    // A bare trailer: the body is empty and its CRC is 0, so the trailer checks out while no JSON
    // is present.
    QTest::newRow("trailer only") << hostile("trailer_only") << port << 12 << "valid"
                                  << "none" << no_tail << QJsonObject{};
    QTest::newRow("deep nesting") << hostile("deep_nesting") << port << -1 << "none"
                                  << "none" << no_tail << QJsonObject{};
    QTest::newRow("nan") << hostile("nan") << port << -1 << "none"
                         << "none" << no_tail << QJsonObject{};
}

void TestNetlab::unsolicited()
{
    QFETCH(QJsonObject, control);
    QFETCH(quint16, to_port);
    QFETCH(int, size);
    QFETCH(QString, crc);
    QFETCH(QString, json);
    QFETCH(QByteArray, tail);
    QFETCH(QJsonObject, members);

    const QString addr = QStringLiteral("169.254.10.40");
    QVERIFY2(add("U1", addr), qPrintable(fleet->error()));
    // Every row's control is aimed at U1, which the row has just added.
    control.insert("device", "U1");
    const QJsonObject answer = fleet->control(control);
    QVERIFY2(!answer.isEmpty(), qPrintable(fleet->error()));
    // The fleet reports the bytes it sent as hex. Comparing them with what arrived proves the wire
    // carried them unchanged.
    const QByteArray sent = QByteArray::fromHex(answer.value("hex").toString().toLatin1());

    // The row's port picks the socket; a datagram sent to the other port would time out here.
    const QByteArray got = expect_from(to_port == port ? app : app_7055, addr);
    QVERIFY(!got.isNull());
    QCOMPARE(got, sent);
    if (size >= 0)
        QCOMPARE(got.size(), size);

    const Parsed p = parse(got);
    // The three cases map the trailer and CRC results onto the crc column's values.
    QCOMPARE(p.trailer ? (p.crc_ok ? "valid" : "invalid") : "none", qPrintable(crc));
    QCOMPARE(p.nul, !tail.isNull());
    QCOMPARE(p.tail, tail);
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(p.json, &error);
    QCOMPARE(doc.isObject() ? "object" : doc.isArray() ? "array" : "none", qPrintable(json));
    // Only the listed members are compared. An empty members object checks the datagram's
    // structure alone.
    for (auto it = members.begin(); it != members.end(); ++it)
        QCOMPARE(doc.object().value(it.key()), it.value());
    // device_id is checked only where the row expects JSON content, since the malformed rows may
    // carry none.
    if (doc.isObject() && !members.isEmpty())
        QCOMPARE(doc.object().value("device_id").toString(), QStringLiteral("U1"));
}

// With crc false no trailer is added, so the datagrams hold only the JSON and the tail.
void TestNetlab::raw_log_positions()
{
    const QString addr = QStringLiteral("169.254.10.41");
    QVERIFY2(add("L1", addr, {{"crc", false}}), qPrintable(fleet->error()));
    QVERIFY(!fleet->send_raw_log("L1", "hello", 1000, {{"extra_hex", "0000"}}).isNull());
    const QByteArray next = fleet->send_raw_log("L1", "abc");
    QVERIFY(!next.isNull());
    // The first log began at 1000 with 5 text bytes and 2 extra bytes, so the next one continues
    // at 1007.
    QCOMPARE(json_object(next).value("pos").toInt(), 1007); // 5 text bytes and 2 more
    QCOMPARE(parse(next).tail, QByteArray::fromHex("0300") + "abc");
    // 1007 plus the 3 bytes of "abc" gives 1010, where a following log would start.
    QCOMPARE(fleet->device_state("L1").value("log_pos").toInt(), 1010);
    // Both logs went to app; reading them here keeps them from being mistaken for later answers.
    QCOMPARE(read_datagrams(app, 2).size(), 2);
}

void TestNetlab::moved_device()
{
    const QString old_addr = QStringLiteral("169.254.10.50");
    const QString new_addr = QStringLiteral("169.254.10.51");
    QVERIFY2(add("M1", old_addr), qPrintable(fleet->error()));
    QCOMPARE(discover(old_addr).value("device_id").toString(), QStringLiteral("M1"));

    QVERIFY2(fleet->move_device("M1", new_addr), qPrintable(fleet->error()));
    QCOMPARE(fleet->device_state("M1").value("addr").toString(), new_addr);
    const int rx_before = fleet->received().size();
    QCOMPARE(discover(new_addr).value("device_id").toString(), QStringLiteral("M1"));
    // Waits until the fleet has recorded the second broadcast, then syncs, so every answer to it
    // has been sent before the read below.
    QVERIFY(fleet->wait_for_rx([](const Received &r) { return r.device.isEmpty(); }, LAB_WAIT_MS, rx_before) >= 0);
    QVERIFY(fleet->sync());
    // Any further datagram within 200 ms must also come from the new address, which shows that the
    // old one no longer answers.
    for (const QNetworkDatagram &d : read_datagrams(app, 1, 200))
        QCOMPARE(d.senderAddress(), QHostAddress(new_addr));

    // Commands follow it to the new address.
    QVERIFY(app.writeDatagram("{\"command\":\"blink_leds\",\"seq\":1}\n", QHostAddress(new_addr), port) > 0);
    QCOMPARE(json_object(expect_from(app, new_addr)).value("device_id").toString(), QStringLiteral("M1"));
}

void TestNetlab::silenced_device()
{
    const QString quiet = QStringLiteral("169.254.10.60");
    const QString loud = QStringLiteral("169.254.10.61");
    QVERIFY2(add("S1", quiet), qPrintable(fleet->error()));
    QVERIFY2(add("S2", loud), qPrintable(fleet->error()));
    QVERIFY(fleet->set_silent("S1"));

    const int rx_before = fleet->received().size();
    const int tx_before = fleet->sent().size();
    // Discovering the loud device sends a broadcast that the silent S1 also receives.
    QCOMPARE(discover(loud).value("device_id").toString(), QStringLiteral("S2"));
    QVERIFY(app.writeDatagram("{\"command\":\"blink_leds\",\"seq\":1}\n", QHostAddress(quiet), port) > 0);
    // Both the unicast command and the broadcast must reach S1's side, so its silence is tested
    // against each kind of request.
    QVERIFY(fleet->wait_for_rx([](const Received &r) { return r.device == QLatin1String("S1"); }, LAB_WAIT_MS,
                               rx_before) >= 0);
    QVERIFY(fleet->wait_for_rx([](const Received &r) { return r.device.isEmpty(); }, LAB_WAIT_MS, rx_before) >= 0);
    QVERIFY(nothing_sent_by("S1", tx_before));

    QVERIFY(fleet->set_silent("S1", false));
    // Clearing silence restores discovery answers for S1.
    QCOMPARE(discover(quiet).value("device_id").toString(), QStringLiteral("S1"));
}

void TestNetlab::extra_networks()
{
    // The address goes onto the existing app interface; the check below reads it back through the
    // toolkit, prefix included.
    QVERIFY2(fleet->add_app_address("192.168.77.5/24"), qPrintable(fleet->error()));
    const QList<QNetworkAddressEntry> entries =
        QNetworkInterface::interfaceFromName(fleet->app_interface()).addressEntries();
    QVERIFY(std::any_of(entries.begin(), entries.end(), [](const QNetworkAddressEntry &e) {
        return e.ip() == QHostAddress("192.168.77.5") && e.prefixLength() == 24;
    }));

    // A second link, with one device on it and one on the first.
    QVERIFY2(fleet->add_link("veth-b", {"10.77.0.1/24"}, "veth-b-dev"), qPrintable(fleet->error()));
    QVERIFY2(add("B1", "10.77.0.2", {{"iface", "veth-b-dev"}, {"prefix", 24}}), qPrintable(fleet->error()));
    QVERIFY2(add("A1", "169.254.10.70"), qPrintable(fleet->error()));
    QUdpSocket b;
    QVERIFY(b.bind(QHostAddress("10.77.0.1"), port, bind_mode));
    const int rx_before = fleet->received().size();
    // Only B1 shares that link. A1, on the first link, must stay silent, which the
    // pending-datagram check after sync confirms.
    QVERIFY(b.writeDatagram(discovery_request, QHostAddress("10.77.0.255"), port) > 0);
    QCOMPARE(json_object(expect_from(b, "10.77.0.2")).value("device_id").toString(), QStringLiteral("B1"));
    const int i = fleet->wait_for_rx([](const Received &r) { return r.device.isEmpty(); }, LAB_WAIT_MS, rx_before);
    QVERIFY(i >= 0);
    // The recorded destination is the subnet broadcast of the second link, not the first link's.
    QCOMPARE(fleet->received().at(i).dst, QHostAddress("10.77.0.255"));
    QVERIFY(fleet->sync());
    QVERIFY(!app.hasPendingDatagrams() && !b.hasPendingDatagrams());

    // A veth whose far end is down shows neither up nor running, until that end comes up.
    QVERIFY2(fleet->add_link("veth-c", {"10.78.0.1/24"}, "veth-c-dev", false), qPrintable(fleet->error()));
    // Reads the flags afresh on each call, so the wait below sees the change once the far end
    // comes up.
    const auto usable = [] {
        const auto flags = QNetworkInterface::interfaceFromName("veth-c").flags();
        return flags.testFlag(QNetworkInterface::IsUp) && flags.testFlag(QNetworkInterface::IsRunning);
    };
    QVERIFY(QNetworkInterface::interfaceFromName("veth-c").isValid());
    QVERIFY(!usable());
    QVERIFY2(fleet->set_link_up("veth-c-dev", true, true), qPrintable(fleet->error()));
    // The flags change only after the fleet side comes up, so this waits rather than checking
    // once.
    QVERIFY(FakeFleet::wait_until(usable, LAB_WAIT_MS));
}

void TestNetlab::bad_controls_data()
{
    QTest::addColumn<QByteArray>("line");

    QTest::newRow("not json") << QByteArray("add A1 169.254.10.2");
    QTest::newRow("array") << QByteArray("[1,2]");
    QTest::newRow("unknown control") << QByteArray(R"({"cmd":"explode"})");
    QTest::newRow("no cmd") << QByteArray(R"({"device":"K1"})");
    QTest::newRow("missing address") << QByteArray(R"({"cmd":"add","device":"K2"})");
    QTest::newRow("bad address") << QByteArray(R"({"cmd":"add","device":"K2","addr":"300.1.1.1"})");
    // The address belongs to K1, which each row adds before writing its line.
    QTest::newRow("address taken") << QByteArray(R"({"cmd":"add","device":"K2","addr":"169.254.10.80"})");
    // K1 is taken as an id, so a second add for it must fail; the lines that use K2 must also
    // leave K2 absent.
    QTest::newRow("id taken") << QByteArray(R"({"cmd":"add","device":"K1","addr":"169.254.10.81"})");
    QTest::newRow("unknown option") << QByteArray(
        R"({"cmd":"add","device":"K2","addr":"169.254.10.82","x":1})");
    QTest::newRow("no such interface")
        << QByteArray(R"({"cmd":"add","device":"K2","addr":"169.254.10.83","iface":"nope0"})");
    QTest::newRow("unknown device") << QByteArray(R"({"cmd":"raw_log","device":"ghost"})");
    QTest::newRow("bad hex") << QByteArray(R"({"cmd":"send","device":"K1","hex":"zz"})");
    // 70000 is beyond the 16-bit port range.
    QTest::newRow("bad port") << QByteArray(R"({"cmd":"send","device":"K1","hex":"00","port":70000})");
    QTest::newRow("bad info") << QByteArray(R"({"cmd":"set","device":"K1","info":5})");
    QTest::newRow("bad json member") << QByteArray(R"({"cmd":"raw_log","device":"K1","json":[1]})");
    // 70000 bytes of text cannot fit in one UDP datagram.
    QTest::newRow("text too long") << QByteArray(R"({"cmd":"raw_log","device":"K1","text":")") +
                                          QByteArray(70000, 'x') + "\"}";
    QTest::newRow("unknown hostile kind") << QByteArray(R"({"cmd":"hostile","device":"K1","kind":"nope"})");
}

// Nonsense on the control input is answered with an error and changes nothing.
void TestNetlab::bad_controls()
{
    QFETCH(QByteArray, line);

    QVERIFY2(add("K1", "169.254.10.80"), qPrintable(fleet->error()));
    // Written raw, bypassing control(), so the fleet's own handling of the line is what is tested.
    fleet->write_control_line(line);
    // A successful sync shows that the fleet still reads and answers controls after the bad line.
    QVERIFY2(fleet->sync(), qPrintable(fleet->error()));
    // A state control for K2 fails, giving an empty object, which shows that no row added K2.
    QVERIFY(fleet->control({{"cmd", "state"}, {"device", "K2"}}).isEmpty());
    // K1 still answers at its address, so a bad line that names K1 left it unchanged.
    QCOMPARE(discover("169.254.10.80").value("device_id").toString(), QStringLiteral("K1"));
}

// A console test main with no GUI. The moc include is needed because the Q_OBJECT class is defined
// in this .cpp file.
QTEST_GUILESS_MAIN(TestNetlab)
#include "test_netlab.moc"
