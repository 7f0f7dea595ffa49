/*
 * Checks DeviceData, which holds a device's answer either as the datagram it arrived in or as a
 * given QJsonObject. The first table feeds datagrams of every shape that decode_datagram accepts
 * as Ok, and from_datagram must yield the very object decoding gave while keeping the datagram's
 * own buffer. The second table builds objects directly and expects them back unchanged. same_text
 * then shows that equality is judged on the kept text, not on the parsed value.
 */
#include "model/device_data.h"
#include "protocol/packet.h"

#include "trailer.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QtTest>

class TestDeviceData final : public QObject
{
    Q_OBJECT
private slots:
    void datagram_gives_what_decoding_gave_data();
    void datagram_gives_what_decoding_gave();
    void object_kept_as_text_data();
    void object_kept_as_text();
    void same_text();
};

void TestDeviceData::datagram_gives_what_decoding_gave_data()
{
    QTest::addColumn<QByteArray>("datagram");
    const QByteArray answer =
        R"({"device_id":"QX00001","product":"TELRO","product_id":1000,"seq":0,"fw_magic":1263022642,)"
        R"("ui":{"name":"Stage left 1","loc":"Hall 1","memo":"","order":-3},"stream":{"gain_db":-1.5,)"
        R"("rtp":{"ip":"239.69.1.1","dp":5004}},"streams":{"list":[{"n":"Studio A","i":"1001","c":8}]}})";
    QTest::newRow("plain") << answer;
    QTest::newRow("trailer") << with_trailer(answer);
    // The trailer built by hand, "\n//#" and the eight CRC digits upper-cased. Decoding must
    // accept it as well as the lower-case form with_trailer gives.
    QTest::newRow("trailer, upper-case digits")
        << answer + "\n//#" + hex8(crc32_update(0, answer.constData(), size_t(answer.size()))).toUpper();
    QTest::newRow("tail") << answer + QByteArray("\0\x05\0hello", 8);
    QTest::newRow("tail and trailer") << with_trailer(answer + QByteArray("\0\x05\0hello", 8));
    QTest::newRow("0x00 last") << answer + QByteArray(1, '\0');
    QTest::newRow("blanks") << " \r\n" + answer + "\t\n";
    // In the raw string the \n is a two-byte JSON escape, and the datagram ends with "} after the
    // digits. So no trailer is found, and the string parses as written.
    QTest::newRow("trailer-like text inside") << QByteArray(R"({"k":"ab\n//#12345678"})");
    // Shorter than a 12-byte trailer, so its last bytes are never taken for one.
    QTest::newRow("11 bytes") << QByteArray("{\"a\":12345}");
    QTest::newRow("empty object") << QByteArray("{}");
    QTest::newRow("escapes and unicode")
        << QByteArray(R"({"s":"\u00e9\u0000\"\\\/\b\f\n\r\t","\u20ac":"\ud83d\ude00","t":"é€😀"})");
    // Integers past 2^53 and 2^64-1 lose precision as doubles. The test only asks that both paths
    // lose it the same way.
    QTest::newRow("numbers") << QByteArray(R"({"a":9007199254740993,"b":-0.0,"c":1e308,"d":-2147483647,)"
                                           R"("e":0.1,"f":1.5e-300,"g":18446744073709551615})");
}

// A live answer kept as its datagram parses to the object the window got
// when it decoded that datagram.
void TestDeviceData::datagram_gives_what_decoding_gave()
{
    QFETCH(QByteArray, datagram);
    const DecodedDatagram decoded = decode_datagram(datagram);
    QCOMPARE(int(decoded.status), int(DecodedDatagram::Ok));
    const DeviceData data = DeviceData::from_datagram(datagram);
    QCOMPARE(data.object(), decoded.object);
    // Compares data pointers, not contents: bytes() must share the buffer of the QByteArray given
    // to from_datagram, so a deep copy there fails this line.
    QCOMPARE(data.bytes().constData(), datagram.constData()); // the datagram's own bytes, not a copy
}

void TestDeviceData::object_kept_as_text_data()
{
    QTest::addColumn<QJsonObject>("object");
    QTest::newRow("empty") << QJsonObject();
    QTest::newRow("parsed answer")
        << QJsonDocument::fromJson(R"({"device_id":"A1","product_id":1000,"ui":{"name":"x","order":-3},)"
                                   R"("list":[1,2.5,"s",null,true,{"k":[]}]})")
               .object();
    QTest::newRow("escapes and unicode")
        << QJsonDocument::fromJson(R"({"s":"\u0000\"\\\n","\u20ac":"\ud83d\ude00","t":"é"})").object();
    // As the cache file keeps them (Qt writes integers beyond 2^53 as doubles).
    QTest::newRow("numbers") << QJsonDocument::fromJson(
                                    R"({"a":9007199254740992,"b":-0.0,"c":1e308,"d":-2147483647,"e":0.1,)"
                                    R"("f":1.5e-300,"g":-9223372036854775808})")
                                    .object();
    QTest::newRow("made by hand") << QJsonObject{{"ui", QJsonObject{{"name", "Z"}, {"loc", "shelf"}}},
                                                 {"l", QJsonArray{QJsonObject{{"n", "A"}}}}};
}

// Cached, dummy and edited objects come back as they were given.
void TestDeviceData::object_kept_as_text()
{
    QFETCH(QJsonObject, object);
    const DeviceData data(object);
    QCOMPARE(data.object(), object);
    QCOMPARE(data.isEmpty(), object.isEmpty());
}

void TestDeviceData::same_text()
{
    const QByteArray datagram = with_trailer(R"({"a":1})");
    const DeviceData live = DeviceData::from_datagram(datagram);
    QVERIFY(live.same_text(DeviceData::from_datagram(datagram)));
    // A deep copy with equal bytes still counts as the same text, so the comparison is by content,
    // not by buffer.
    QVERIFY(live.same_text(DeviceData::from_datagram(QByteArray(datagram.constData(), datagram.size()))));
    QVERIFY(!live.same_text(DeviceData::from_datagram(with_trailer(R"({"a":2})"))));
    // Equal objects from other texts differ: the cache writer then only makes the entry's text again.
    QVERIFY(!live.same_text(DeviceData(QJsonObject{{"a", 1}})));
    // Two objects built alike give the same text, so the text made from an object comes out the
    // same each time.
    QVERIFY(DeviceData(QJsonObject{{"a", 1}}).same_text(DeviceData(QJsonObject{{"a", 1}})));
    // A default DeviceData and one made from an empty object compare equal.
    QVERIFY(DeviceData().same_text(DeviceData(QJsonObject())));
}

QTEST_GUILESS_MAIN(TestDeviceData)
#include "test_device_data.moc"
