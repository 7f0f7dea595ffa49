/*
 * Checks the decoding of device datagrams and the notes written about them. decode_datagram cuts
 * an optional 12-byte CRC trailer, splits a binary tail at the first 0x00 and parses the rest as
 * one JSON object within fixed limits. may_hold_object, the cheaper filter run before it, must
 * never drop what decode_datagram would accept. decode_raw_log turns a log tail into text against
 * per-device state that LogState keeps across messages: expected position, ANSI filter state and a
 * pending partial UTF-8 sequence. The remaining tests cover the metering and device_info readers
 * and the rate limit on notes, read through a captured qDebug handler and a fake clock.
 */
#include "protocol/packet.h"

#include "model/clock.h"
#include "model/crc32.h"
#include "trailer.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QRandomGenerator>
#include <QtTest>

#include <cmath>
#include <limits>

namespace
{

// Text that does not parse, or parses to an array, gives a null document and so an empty object.
QJsonObject json(const char *text)
{
    return QJsonDocument::fromJson(text).object();
}

// A raw_log tail: little-endian length, then the bytes.
QByteArray log_tail(const QByteArray &text, int len = -1, const QByteArray &rest = {})
{
    if (len < 0)
        len = text.size();
    return QByteArray(1, char(len & 0xFF)) + char(len >> 8) + text + rest;
}

// Receive state of one device's log.
struct LogState {
    quint32 log_pos = 0;
    int ansi_state = 0;
    quint8 ansi_count = 0;
    QByteArray utf8_pending;

    QString feed(const QJsonObject &msg, const QByteArray &tail)
    {
        QString text;
        // A false return means the message was refused; feed reports it as the text "<no effect>",
        // which the data rows use for refused messages.
        if (!decode_raw_log(msg, tail, log_pos, ansi_state, ansi_count, utf8_pending, &text))
            return QStringLiteral("<no effect>");
        return text;
    }
};

// pos goes in as a double, as JSON numbers are, so the rows can test truncation, wrap and
// out-of-range values.
QJsonObject at_pos(double pos)
{
    return QJsonObject{{"command", "raw_log"}, {"pos", pos}};
}

// Only debug-level lines are kept. Each test installs capture and restores the old handler before
// comparing.
QStringList captured;
void capture(QtMsgType type, const QMessageLogContext &, const QString &msg)
{
    if (type == QtDebugMsg)
        captured << msg;
}

} // namespace

class TestPacket final : public QObject
{
    Q_OBJECT
private slots:
    void datagram_data();
    void datagram();
    void hostile_datagrams_never_read_out_of_bounds();
    void dropped_early_data();
    void dropped_early();

    void raw_log_data();
    void raw_log();
    void raw_log_positions_across_messages();
    void raw_log_escape_state_across_messages();
    void raw_log_utf8_split_across_messages();

    void ansi_filter_data();
    void ansi_filter();

    void metering_data();
    void metering();

    void device_info_test_data();
    void device_info_test();
    void fw_magic_data();
    void fw_magic();
    void device_message_members();

    void notes();
    void new_device_note_data();
    void new_device_note();
    void packet_note_as_streamed_data();
    void packet_note_as_streamed();
    void flood_of_notes_from_one_sender();
    void flood_of_notes_from_many_senders();
};

void TestPacket::datagram_data()
{
    QTest::addColumn<QByteArray>("datagram");
    QTest::addColumn<int>("status");
    QTest::addColumn<quint32>("received_crc");
    QTest::addColumn<QJsonObject>("object");
    QTest::addColumn<QByteArray>("tail");

    const QByteArray obj = R"({"command":"device_info","seq":0})";
    const QJsonObject parsed = json(obj.constData());
    const quint32 crc = crc32_update(0, obj.constData(), size_t(obj.size()));
    const QByteArray good = with_trailer(obj);
    QByteArray one_digit = good;
    // Flipping the last hex digit between 0 and 1 makes the CRC wrong by one digit;
    // one_digit_value is what the decoder must report as received.
    one_digit[one_digit.size() - 1] = one_digit.endsWith('0') ? '1' : '0';
    const quint32 one_digit_value = one_digit.right(8).toUInt(nullptr, 16);

    // Rows that decode to Ok report received_crc 0; only BadCrc carries the number read from the
    // trailer.
    QTest::newRow("no trailer") << obj << int(DecodedDatagram::Ok) << 0u << parsed << QByteArray();
    QTest::newRow("good trailer") << good << int(DecodedDatagram::Ok) << 0u << parsed << QByteArray();
    QTest::newRow("good trailer, upper-case digits")
        << obj + "\n//#" + hex8(crc).toUpper() << int(DecodedDatagram::Ok) << 0u << parsed << QByteArray();
    QTest::newRow("one digit changed")
        << one_digit << int(DecodedDatagram::BadCrc) << one_digit_value << QJsonObject() << QByteArray();
    // These rows show how the eight digits are read. Leading blanks, a sign and 0x are allowed,
    // and reading stops at the first non-hex byte. A minus negates modulo 2^32, so -0000001 reads
    // 0xFFFFFFFF.
    QTest::newRow("garbage digits read as 0")
        << obj + "\n//#zzzzzzzz" << int(DecodedDatagram::BadCrc) << 0u << QJsonObject() << QByteArray();
    QTest::newRow("digits stop at the first other char")
        << obj + "\n//#12zz5678" << int(DecodedDatagram::BadCrc) << 0x12u << QJsonObject() << QByteArray();
    QTest::newRow("blanks, sign and 0x allowed")
        << obj + "\n//# +0xABCD" << int(DecodedDatagram::BadCrc) << 0xABCDu << QJsonObject() << QByteArray();
    QTest::newRow("minus sign negates") << obj + "\n//#-0000001" << int(DecodedDatagram::BadCrc)
                                        << 0xFFFFFFFFu << QJsonObject() << QByteArray();
    // "\n//#12" plus six zeros is exactly 12 bytes, so the trailer is found before any 0x00 split,
    // and it reads 0x12.
    QTest::newRow("0x00 among the digits ends them")
        << obj + QByteArray("\n//#12\0\0\0\0\0\0", 12) << int(DecodedDatagram::BadCrc) << 0x12u
        << QJsonObject() << QByteArray();
    QTest::newRow("12 bytes: only a trailer, wrong CRC")
        << QByteArray("\n//#00000001") << int(DecodedDatagram::BadCrc) << 1u << QJsonObject() << QByteArray();
    // The CRC over no bytes is 0 here, so this trailer matches and leaves an empty body, which is
    // no object.
    QTest::newRow("exactly the trailer, CRC of nothing")
        << QByteArray("\n//#00000000") << int(DecodedDatagram::NotObject) << 0u << QJsonObject()
        << QByteArray();
    // Only eleven trailer bytes: the last 12 bytes are "}\n//#1234567", which do not start with
    // "\n//#". So the whole datagram is parsed as JSON and fails.
    QTest::newRow("trailer start too late is taken whole")
        << obj + "\n//#1234567" << int(DecodedDatagram::NotObject) << 0u << QJsonObject() << QByteArray();
    QTest::newRow("trailer-like text inside the JSON")
        << QByteArray(R"({"k":"ab//#12345678"})") << int(DecodedDatagram::Ok) << 0u
        << QJsonObject{{"k", "ab//#12345678"}} << QByteArray();
    QTest::newRow("11 bytes never tested for a trailer")
        << QByteArray("{\"a\":12345}") << int(DecodedDatagram::Ok) << 0u << QJsonObject{{"a", 12345}}
        << QByteArray();
    QTest::newRow("trailer start alone")
        << QByteArray("\n//#") << int(DecodedDatagram::NotObject) << 0u << QJsonObject() << QByteArray();

    const QByteArray with_tail = obj + QByteArray("\0\x05\0hello", 8);
    // The tail starts after the first 0x00, which is dropped. The CRC covers everything before the
    // trailer, tail included.
    QTest::newRow("0x00 splits off the tail")
        << with_tail << int(DecodedDatagram::Ok) << 0u << parsed << QByteArray("\x05\0hello", 7);
    QTest::newRow("CRC covers the tail") << with_trailer(with_tail) << int(DecodedDatagram::Ok) << 0u
                                         << parsed << QByteArray("\x05\0hello", 7);
    QTest::newRow("second 0x00 stays in the tail") << QByteArray("{}\0a\0b", 6) << int(DecodedDatagram::Ok)
                                                   << 0u << QJsonObject() << QByteArray("a\0b", 3);
    QTest::newRow("0x00 last: empty tail")
        << QByteArray("{}\0", 3) << int(DecodedDatagram::Ok) << 0u << QJsonObject() << QByteArray();
    // Even when the JSON part is empty and refused, the tail is still returned.
    QTest::newRow("0x00 first: empty JSON") << QByteArray("\0{}", 3) << int(DecodedDatagram::NotObject) << 0u
                                            << QJsonObject() << QByteArray("{}");

    QTest::newRow("empty") << QByteArray() << int(DecodedDatagram::NotObject) << 0u << QJsonObject()
                           << QByteArray();
    QTest::newRow("array") << QByteArray("[1,2]") << int(DecodedDatagram::NotObject) << 0u << QJsonObject()
                           << QByteArray();
    QTest::newRow("array with good trailer")
        << with_trailer("[{}]") << int(DecodedDatagram::NotObject) << 0u << QJsonObject() << QByteArray();
    QTest::newRow("garbage") << QByteArray("\xff\xfe{not json") << int(DecodedDatagram::NotObject) << 0u
                             << QJsonObject() << QByteArray();
    QTest::newRow("truncated object")
        << QByteArray("{\"a\":") << int(DecodedDatagram::NotObject) << 0u << QJsonObject() << QByteArray();
    // 1e400 does not fit a double, so the object is refused.
    QTest::newRow("number overflowing double")
        << QByteArray("{\"a\":1e400}") << int(DecodedDatagram::NotObject) << 0u << QJsonObject()
        << QByteArray();

    // Qt's parser leaks for each repeated name; no device repeats one.
    const auto refused = [&](const char *name, const QByteArray &text) {
        QTest::newRow(name) << text << int(DecodedDatagram::NotObject) << 0u << QJsonObject() << QByteArray();
    };
    refused("repeated name, array values", R"({"x":{"p":[70],"o":[2,-5],"o":[2,0]}})");
    refused("repeated name, string values", R"({"a":"x","a":"y"})");
    refused("repeated name, object values", R"({"a":{"b":1},"a":{}})");
    refused("repeated name, empty values", R"({"a":"","a":[]})");
    refused("repeated name, number values", R"({"seq":0,"seq":0})");
    refused("repeated name, written with an escape", R"({"a":1,"\u0061":2})");
    refused("repeated name in an object in an array", R"({"l":[{"k":1},{"k":1,"k":2}]})");
    refused("repeated name with a good trailer", with_trailer(R"({"o":[1],"o":[1]})"));
    // Forty names, k0 to k39, each followed by a comma. Appending "k17":0 makes a repeat, while
    // replacing the last comma with } closes the same names without one.
    QByteArray many = "{";
    for (int i = 0; i < 40; i++)
        many += "\"k" + QByteArray::number(i) + "\":" + QByteArray::number(i) + ",";
    refused("repeated name among 41", many + "\"k17\":0}");
    many[many.size() - 1] = '}';
    QTest::newRow("41 distinct names") << many << int(DecodedDatagram::Ok) << 0u << json(many.constData())
                                       << QByteArray();
    // Repeats are judged within one object, so the same name in sibling and nested objects is
    // allowed.
    const QByteArray same_in_siblings = R"({"a":{"a":1},"b":{"a":{"a":2}},"l":[{"a":1},{"a":1}]})";
    QTest::newRow("a name once in each of several objects")
        << same_in_siblings << int(DecodedDatagram::Ok) << 0u << json(same_in_siblings.constData()) << QByteArray();
    // One object plus depth-1 arrays: nested(1024) has 1024 levels, the deepest accepted, and 1025
    // is refused.
    const auto nested = [](int depth) {
        return "{\"a\":" + QByteArray(depth - 1, '[') + QByteArray(depth - 1, ']') + "}";
    };
    QTest::newRow("nesting 1024 deep") << nested(1024) << int(DecodedDatagram::Ok) << 0u
                                       << json(nested(1024).constData()) << QByteArray();
    refused("nesting 1025 deep", nested(1025));
    // Here the innermost level is an object, so depth-2 arrays sit between the outer and inner
    // objects.
    const auto nested_object = [](int depth) {
        return "{\"a\":" + QByteArray(depth - 2, '[') + "{}" + QByteArray(depth - 2, ']') + "}";
    };
    QTest::newRow("nesting 1024 deep, innermost an object")
        << nested_object(1024) << int(DecodedDatagram::Ok) << 0u << json(nested_object(1024).constData())
        << QByteArray();
    refused("nesting 1025 deep, innermost an object", nested_object(1025));
    refused("nesting 30000 deep", QByteArray(30000, '[') + QByteArray(30000, ']'));
    refused("NaN", R"({"a":NaN})");
    refused("bad UTF-8 in a string", "{\"a\":\"\xff\xfe\"}");

    // The largest UDP payload.
    const QByteArray big_body = "{\"s\":\"" + QByteArray(65507 - 12 - 8, 'x') + "\"}";
    QTest::newRow("64 KB with trailer") << with_trailer(big_body) << int(DecodedDatagram::Ok) << 0u
                                        << json(big_body.constData()) << QByteArray();
}

void TestPacket::datagram()
{
    QFETCH(QByteArray, datagram);
    QFETCH(int, status);
    QFETCH(quint32, received_crc);
    QFETCH(QJsonObject, object);
    QFETCH(QByteArray, tail);

    const DecodedDatagram d = decode_datagram(datagram);
    QCOMPARE(int(d.status), status);
    QCOMPARE(d.received_crc, received_crc);
    QCOMPARE(d.object, object);
    QCOMPARE(d.tail, tail);
    // What the window takes or notes is never dropped before it.
    if (status != int(DecodedDatagram::NotObject))
        QVERIFY(may_hold_object(datagram.constData(), size_t(datagram.size())));
}

void TestPacket::dropped_early_data()
{
    QTest::addColumn<QByteArray>("datagram");
    QTest::addColumn<bool>("kept");
    const QByteArray obj = R"({"command":"device_info","seq":0})";
    QTest::newRow("object") << obj << true;
    QTest::newRow("object, good trailer") << with_trailer(obj) << true;
    QTest::newRow("object, bad trailer: noted") << obj + "\n//#00000001" << true;
    // A datagram ending in a trailer-shaped text is kept even if the rest is garbage, so its bad
    // CRC can be noted.
    QTest::newRow("garbage, bad trailer: noted") << QByteArray("xx\n//#00000001") << true;
    QTest::newRow("blanks around") << " \r\n\t" + obj + "\n\t " << true;
    QTest::newRow("byte order mark") << "\xEF\xBB\xBF" + obj << true;
    QTest::newRow("tail after 0x00") << obj + QByteArray("\0\x05\0hello", 8) << true;
    // The filter does not look for repeated names; decode_datagram refuses them later.
    QTest::newRow("repeated name: the parser decides") << QByteArray(R"({"a":1,"a":2})") << true;
    QTest::newRow("empty") << QByteArray() << false;
    QTest::newRow("blanks only") << QByteArray(" \n ") << false;
    QTest::newRow("garbage") << QByteArray("\xff\xfe{not json") << false;
    QTest::newRow("cut short") << obj.left(obj.size() - 3) << false;
    // obj.size()+6 keeps the object and the first six trailer bytes, "\n//#" and two digits.
    // Without a full trailer those bytes are text after the object, so the datagram is dropped.
    QTest::newRow("answer with trailer cut short") << with_trailer(obj).left(obj.size() + 6) << false;
    QTest::newRow("array") << QByteArray("[{}]") << false;
    QTest::newRow("array, good trailer") << with_trailer("[{}]") << false;
    QTest::newRow("0x00 first") << QByteArray("\0{}", 3) << false;
    QTest::newRow("text after the object") << obj + "x" << false;
    QTest::newRow("a lone brace") << QByteArray("{") << false;
    // Space, tab, CR and LF pass as JSON blanks, but a form feed does not.
    QTest::newRow("form feed is no JSON blank") << "\f" + obj << false;
}

// Dropped on the receive thread: only what the window would drop unnoted.
void TestPacket::dropped_early()
{
    QFETCH(QByteArray, datagram);
    QFETCH(bool, kept);
    QCOMPARE(may_hold_object(datagram.constData(), size_t(datagram.size())), kept);
    // Whatever the filter drops, decode_datagram must also refuse as NotObject.
    if (!kept)
        QCOMPARE(int(decode_datagram(datagram).status), int(DecodedDatagram::NotObject));
}

// Under the sanitizers: mutated and truncated raw_log datagrams through the
// whole decode, every outcome allowed but a crash or an out-of-bounds read.
void TestPacket::hostile_datagrams_never_read_out_of_bounds()
{
    // A raw_log message at pos 3 with the overflow flag, whose tail holds an escape sequence and a
    // two-byte UTF-8 character, followed by the trailer. Each round mutates a fresh copy.
    const QByteArray seed = with_trailer(QByteArray(R"({"command":"raw_log","pos":3,"overflow":true})") +
                                         '\0' + log_tail("a\x1b[1mb\xc3\xa9"));
    QRandomGenerator rng(4711);
    for (int round = 0; round < 3000; round++) {
        QByteArray d = seed;
        // One to five edits per round, each an overwrite, a cut or an insert at a random place;
        // the fixed seed makes runs repeatable.
        const int edits = rng.bounded(1, 6);
        for (int e = 0; e < edits; e++) {
            switch (rng.bounded(3)) {
            case 0:
                if (!d.isEmpty())
                    d[rng.bounded(d.size())] = char(rng.bounded(256));
                break;
            case 1:
                d.truncate(rng.bounded(d.size() + 1));
                break;
            default:
                d.insert(rng.bounded(d.size() + 1), char(rng.bounded(256)));
                break;
            }
        }
        // Skip the CRC so the mutations reach the tail.
        const int trailer = d.lastIndexOf("\n//#");
        const DecodedDatagram dec = decode_datagram(trailer >= 0 ? d.left(trailer) : d);
        // The filter rule from dropped_early must hold for the mutated body before the trailer
        // too.
        if (dec.status != DecodedDatagram::NotObject)
            QVERIFY(may_hold_object(d.constData(), size_t(trailer >= 0 ? trailer : d.size())));
        LogState s;
        // The ANSI filter starts in a random state from 0 to 2, so mutations also meet a tail that
        // begins mid-escape.
        s.ansi_state = int(rng.bounded(3));
        const LogState before = s;
        QString text;
        // A refused message must leave the expected position and the filter state as they were.
        if (!decode_raw_log(dec.object, dec.tail, s.log_pos, s.ansi_state, s.ansi_count, s.utf8_pending, &text)) {
            QCOMPARE(s.log_pos, before.log_pos);
            QCOMPARE(s.ansi_state, before.ansi_state);
        }
    }
}

void TestPacket::raw_log_data()
{
    QTest::addColumn<QJsonObject>("msg");
    QTest::addColumn<QByteArray>("tail");
    QTest::addColumn<quint32>("start_pos");
    QTest::addColumn<QString>("text"); // "<no effect>" when refused
    QTest::addColumn<quint32>("end_pos");

    const QByteArray hello = log_tail("hello");
    QTest::newRow("hello") << at_pos(0) << hello << 0u << "hello" << 5u;
    // The length field says 6 but only 5 bytes follow, so the message is refused and the position
    // stays.
    QTest::newRow("length 6, 5 bytes") << at_pos(0) << log_tail("hello", 6) << 0u << "<no effect>" << 0u;
    QTest::newRow("length field cut") << at_pos(0) << QByteArray("\x05") << 7u << "<no effect>" << 7u;
    QTest::newRow("no tail") << at_pos(0) << QByteArray() << 7u << "<no effect>" << 7u;
    QTest::newRow("length 65535, short tail")
        << at_pos(0) << log_tail("abc", 0xFFFF) << 0u << "<no effect>" << 0u;
    QTest::newRow("length 0") << at_pos(0) << log_tail("") << 0u << "" << 0u;
    // The position grows by every byte after the length field, not just the text: 10 plus "abc"
    // plus "XY" is 15.
    QTest::newRow("bytes after the text count in the position")
        << at_pos(10) << log_tail("abc", 3, "XY") << 10u << "abc" << 15u;
    // Each 0x00 shows as U+FFFD and the text after it is kept; all six bytes count.
    QTest::newRow("0x00 shown, text after it too")
        << at_pos(0) << log_tail(QByteArray("ab\0cd\0", 6)) << 0u << "ab\uFFFDcd\uFFFD" << 6u;
    QTest::newRow("invalid UTF-8 replaced") << at_pos(0) << log_tail("a\xff") << 0u << "a\uFFFD" << 2u;

    // The expected position starts at 0, so a first message at 1000 reports 1000 lost bytes; the
    // new expectation is 1000 plus 5.
    QTest::newRow("first message at 1000")
        << at_pos(1000) << hello << 0u << "\n[lost 1000 log bytes]\nhello" << 1005u;
    // A message behind the expected one: 5 - 10 modulo 2^32 is 4294967291 lost. The position then
    // follows the message, 5 + 5 = 10.
    QTest::newRow("behind the expected position")
        << at_pos(5) << hello << 10u << "\n[lost 4294967291 log bytes]\nhello" << 10u;
    // At pos 0 the notice adds "or reboot happened": 0 - 1010 modulo 2^32 is 4294966286, and the
    // position restarts at 5.
    QTest::newRow("pos 0: reboot") << at_pos(0) << hello << 1010u
                                   << "\n[lost 4294966286 log bytes or reboot happened]\nhello" << 5u;
    // A missing pos reads as 0, and 0 - 3 modulo 2^32 is 4294967293, with the reboot wording.
    QTest::newRow("pos absent reads 0")
        << QJsonObject() << hello << 3u << "\n[lost 4294967293 log bytes or reboot happened]\nhello" << 5u;
    QTest::newRow("pos a string reads 0") << QJsonObject{{"pos", "1000"}} << hello << 0u << "hello" << 5u;
    // Fractions are cut toward zero, so 2.9 reads 2. That matches the expected 2, so no notice is
    // written.
    QTest::newRow("pos truncated") << at_pos(2.9) << hello << 2u << "hello" << 7u;
    // Only the low 32 bits count: 4294967299 is 2^32 + 3.
    QTest::newRow("pos low 32 bits") << at_pos(4294967299.0) << hello << 3u << "hello" << 8u;
    // -1 reads 0xFFFFFFFF, and five bytes later the position wraps to 4.
    QTest::newRow("pos -1 wraps") << at_pos(-1) << hello << 0xFFFFFFFFu << "hello" << 4u;
    // 2^63 - 1024 still fits a 64-bit integer, and its low 32 bits are 0xFFFFFC00. From 2^63 up,
    // and for infinity and NaN, pos reads 0.
    QTest::newRow("pos just below 2^63")
        << at_pos(9223372036854774784.0) << hello << 0xFFFFFC00u << "hello" << 0xFFFFFC05u;
    QTest::newRow("pos 2^63 reads 0") << at_pos(9223372036854775808.0) << hello << 0u << "hello" << 5u;
    QTest::newRow("pos 1e300 reads 0") << at_pos(1e300) << hello << 0u << "hello" << 5u;
    QTest::newRow("pos -1e300 reads 0") << at_pos(-1e300) << hello << 0u << "hello" << 5u;
    QTest::newRow("pos infinity reads 0")
        << at_pos(std::numeric_limits<double>::infinity()) << hello << 0u << "hello" << 5u;
    QTest::newRow("pos NaN reads 0") << at_pos(std::nan("")) << hello << 0u << "hello" << 5u;

    QJsonObject overflow = at_pos(0);
    overflow.insert("overflow", true);
    // The overflow notice appears only when pos matches the expected position.
    QTest::newRow("overflow, pos matching")
        << overflow << hello << 0u << "\n[internal log buffer overflow]\nhello" << 5u;
    // With a gap, only the lost notice is written: 0 - 100 modulo 2^32 is 4294967196.
    QTest::newRow("overflow, pos not matching: lost notice only")
        << overflow << hello << 100u << "\n[lost 4294967196 log bytes or reboot happened]\nhello" << 5u;
    overflow.insert("overflow", 1);
    // Only a JSON true sets off the overflow notice; the number 1 does not.
    QTest::newRow("overflow not a bool") << overflow << hello << 0u << "hello" << 5u;
}

void TestPacket::raw_log()
{
    QFETCH(QJsonObject, msg);
    QFETCH(QByteArray, tail);
    QFETCH(quint32, start_pos);
    QFETCH(QString, text);
    QFETCH(quint32, end_pos);

    LogState s;
    s.log_pos = start_pos;
    QCOMPARE(s.feed(msg, tail), text);
    QCOMPARE(s.log_pos, end_pos);
}

void TestPacket::raw_log_positions_across_messages()
{
    LogState s;
    const QByteArray tail = log_tail("abc", 3, "--");
    // Each tail is "abc" plus two more bytes, so the position moves by 5: from 1000 to 1005, then
    // to 1010.
    QCOMPARE(s.feed(at_pos(1000), tail), QString("\n[lost 1000 log bytes]\nabc"));
    QCOMPARE(s.feed(at_pos(1005), tail), QString("abc"));
    QCOMPARE(s.feed(at_pos(0), tail), QString("\n[lost 4294966286 log bytes or reboot happened]\nabc"));
    QCOMPARE(s.log_pos, 5u);
    // A refused message leaves the expected position alone.
    QCOMPARE(s.feed(at_pos(99), log_tail("abc", 9)), QString("<no effect>"));
    QCOMPARE(s.feed(at_pos(5), tail), QString("abc"));
}

void TestPacket::raw_log_escape_state_across_messages()
{
    LogState s;
    // The message ends right after ESC, and the filter carries that state into the next message at
    // position 2.
    QCOMPARE(s.feed(at_pos(0), log_tail("a\x1b")), QString("a"));
    QCOMPARE(s.feed(at_pos(2), log_tail("[0mb")), QString("b"));

    // A gap resets the filter: the sequence's second half is plain text.
    QCOMPARE(s.feed(at_pos(6), log_tail("c\x1b[1")), QString("c"));
    // The last message ended at 6 + 4 = 10, so 40 bytes are lost.
    QCOMPARE(s.feed(at_pos(50), log_tail(";31md")), QString("\n[lost 40 log bytes]\n;31md"));

    // So does an overflow notice.
    QCOMPARE(s.feed(at_pos(55), log_tail("\x1b")), QString(""));
    QJsonObject overflow = at_pos(56);
    overflow.insert("overflow", true);
    QCOMPARE(s.feed(overflow, log_tail("[0m")), QString("\n[internal log buffer overflow]\n[0m"));
}

void TestPacket::raw_log_utf8_split_across_messages()
{
    LogState s;
    // U+00E9 is C3 A9: the first half waits for the second.
    QCOMPARE(s.feed(at_pos(0), log_tail("a\xc3")), QString("a"));
    // Position 2 matches, so the pending C3 joins A9.
    QCOMPARE(s.feed(at_pos(2), log_tail("\xa9z")), QString("\u00e9z"));
    QCOMPARE(s.feed(at_pos(4), log_tail("\xc3\xa9")), QString("\u00e9"));
    // U+1F600 (F0 9F 98 80) over three messages, the middle one empty of text.
    QCOMPARE(s.feed(at_pos(6), log_tail("\xf0")), QString(""));
    QCOMPARE(s.feed(at_pos(7), log_tail("\x9f\x98")), QString(""));
    QCOMPARE(s.feed(at_pos(9), log_tail("\x80!")), QString::fromUtf8("\xf0\x9f\x98\x80!"));
    // Split by an escape sequence, which is dropped in between.
    QCOMPARE(s.feed(at_pos(11), log_tail("\xe2\x82\x1b[0m")), QString(""));
    QCOMPARE(s.feed(at_pos(17), log_tail("\xac")), QString::fromUtf8("\xe2\x82\xac"));
    // A stray continuation byte and a lead byte before plain text stay wrong.
    QCOMPARE(s.feed(at_pos(18), log_tail("\xa9x\xc3y")), QString("\uFFFDx\uFFFDy"));
    // Bytes lost after the first half: it shows as broken, before the notice.
    QCOMPARE(s.feed(at_pos(22), log_tail("b\xc3")), QString("b"));
    // The previous message ended at 22 + 2 = 24, so 6 bytes are lost. The pending C3 is flushed as
    // U+FFFD, and the now stray A9 gives another.
    QCOMPARE(s.feed(at_pos(30), log_tail("\xa9" "c")), QString("\uFFFD\n[lost 6 log bytes]\n\uFFFDc"));
}

void TestPacket::ansi_filter_data()
{
    QTest::addColumn<QByteArrayList>("chunks");
    QTest::addColumn<QByteArrayList>("passed");
    QTest::addColumn<int>("end_state");

    // The rows show three filter states: 0 for plain text, 1 after ESC, and 2 inside a "["
    // sequence. Everything from ESC up to the final byte is dropped.
    QTest::newRow("colour sequence") << QByteArrayList{"a\x1b[1;31mb"} << QByteArrayList{"ab"} << 0;
    QTest::newRow("ESC then other loses the ESC") << QByteArrayList{"\x1bx"} << QByteArrayList{"x"} << 0;
    // The byte after an ESC that is not "[" passes as plain text even when it is another ESC, so
    // the "[m" after it is not filtered.
    QTest::newRow("ESC ESC [ m") << QByteArrayList{"\x1b\x1b[mz"} << QByteArrayList{"\x1b[mz"} << 0;
    QTest::newRow("ESC at the end, sequence in the next")
        << QByteArrayList{"a\x1b", "[0mb"} << QByteArrayList{"a", "b"} << 0;
    // Chunks ending mid-sequence give empty output and carry the state into the next call.
    QTest::newRow("inside a sequence at the end")
        << QByteArrayList{"\x1b[12", ";3", "Hok"} << QByteArrayList{"", "", "ok"} << 0;
    QTest::newRow("high bytes are parameters")
        << QByteArrayList{"\x1b[\xc3\xa9@x"} << QByteArrayList{"x"} << 0;
    QTest::newRow("all final bytes end it") << QByteArrayList{"\x1b[~x\x1b[@y"} << QByteArrayList{"xy"} << 0;
    // A sequence may hold 63 parameter bytes. At the 64th it is abandoned: the bytes so far are
    // dropped and the filter is back in plain text, so "Z" passes.
    QTest::newRow("63 parameters, final byte dropped")
        << QByteArrayList{"\x1b[" + QByteArray(63, '1') + "Zx"} << QByteArrayList{"x"} << 0;
    QTest::newRow("64 parameters abandon the sequence")
        << QByteArrayList{"\x1b[" + QByteArray(64, '1') + "Zx"} << QByteArrayList{"Zx"} << 0;
    QTest::newRow("the count restarts with each sequence")
        << QByteArrayList{"\x1b[" + QByteArray(40, '1') + "m\x1b[" + QByteArray(40, '1') + "mx"}
        << QByteArrayList{"x"} << 0;
    // 40 semicolons in one chunk and 24 in the next reach 64, so the count survives between calls
    // and "m" comes out as text.
    QTest::newRow("abandonment counts across chunks")
        << QByteArrayList{"\x1b[" + QByteArray(40, ';'), QByteArray(24, ';') + "m"} << QByteArrayList{"", "m"}
        << 0;
    QTest::newRow("ends after ESC") << QByteArrayList{"q\x1b"} << QByteArrayList{"q"} << 1;
    QTest::newRow("ends inside") << QByteArrayList{"\x1b[1;"} << QByteArrayList{""} << 2;
}

void TestPacket::ansi_filter()
{
    QFETCH(QByteArrayList, chunks);
    QFETCH(QByteArrayList, passed);
    QFETCH(int, end_state);

    int state = 0;
    quint8 count = 0;
    QByteArrayList out;
    for (const QByteArray &c : chunks)
        out << ::ansi_filter(c, state, count);
    QCOMPARE(out, passed);
    QCOMPARE(state, end_state);
}

void TestPacket::metering_data()
{
    QTest::addColumn<QJsonObject>("msg");
    QTest::addColumn<QVector<float>>("levels");
    QTest::addColumn<QVector<bool>>("overdrive");

    // Only JSON numbers with an integer value in 32-bit signed range count; anything else reads 0
    // for a peak and false for overdrive. A non-zero integer means overdrive, so 64.5 and true
    // give 0 and false.
    QTest::newRow("integers only")
        << json(R"({"metering":{"channel_peaks":[70,64.5,true],"channel_overdrive":[0,1,true]}})")
        << QVector<float>{70, 0, 0} << QVector<bool>{false, true, false};
    // Each vector takes the length of its own array.
    QTest::newRow("lengths differ")
        << json(R"({"metering":{"channel_peaks":[1,2,3],"channel_overdrive":[-7]}})")
        << QVector<float>{1, 2, 3} << QVector<bool>{true};
    QTest::newRow("32-bit range")
        << json(R"({"metering":{"channel_peaks":[2147483647,-2147483648,2147483648,-2147483649],)"
                R"("channel_overdrive":[2147483648,-2147483648]}})")
        << QVector<float>{2147483647.f, -2147483648.f, 0, 0} << QVector<bool>{false, true};
    QTest::newRow("huge numbers, strings, null, objects")
        << json(R"({"metering":{"channel_peaks":[1e300,-1e300,"5",null,{},[]],)"
                R"("channel_overdrive":[1e300,"1",null,false,{"a":1}]}})")
        << QVector<float>{0, 0, 0, 0, 0, 0} << QVector<bool>{false, false, false, false, false};
    QTest::newRow("non-finite")
        << QJsonObject{{"metering", QJsonObject{{"channel_peaks", QJsonArray{qInf(), -qInf(), qQNaN()}},
                                                {"channel_overdrive", QJsonArray{qInf(), qQNaN()}}}}}
        << QVector<float>{0, 0, 0} << QVector<bool>{false, false};
    // Without a metering object or its arrays, both vectors come back empty rather than keeping
    // their old contents.
    QTest::newRow("metering absent") << QJsonObject() << QVector<float>() << QVector<bool>();
    QTest::newRow("metering not an object")
        << json(R"({"metering":[[1],[1]]})") << QVector<float>() << QVector<bool>();
    QTest::newRow("arrays absent or not arrays")
        << json(R"({"metering":{"channel_peaks":{"0":1},"channel_overdrive":"1"}})") << QVector<float>()
        << QVector<bool>();
}

void TestPacket::metering()
{
    QFETCH(QJsonObject, msg);
    QFETCH(QVector<float>, levels);
    QFETCH(QVector<bool>, overdrive);

    // Stale contents must not survive.
    std::vector<float> got_levels{5, 5};
    std::vector<bool> got_overdrive{true};
    decode_metering(msg, &got_levels, &got_overdrive);
    QCOMPARE(QVector<float>(got_levels.begin(), got_levels.end()), levels);
    QCOMPARE(QVector<bool>(got_overdrive.begin(), got_overdrive.end()), overdrive);
}

void TestPacket::device_info_test_data()
{
    QTest::addColumn<QJsonObject>("msg");
    QTest::addColumn<bool>("is_device_info");

    // The product string must match exactly, case included, and device_id must be a non-empty
    // string. seq must be the number 0, so 0.0 passes while "0", false and null do not.
    QTest::newRow("seq 0") << json(R"({"product":"TELRO","device_id":"A1","seq":0})") << true;
    QTest::newRow("seq 0.0") << json(R"({"product":"TELRO","device_id":"A1","seq":0.0})") << true;
    QTest::newRow("seq 1") << json(R"({"product":"TELRO","device_id":"A1","seq":1})") << false;
    QTest::newRow("seq 0.5") << json(R"({"product":"TELRO","device_id":"A1","seq":0.5})") << false;
    QTest::newRow("seq \"0\"") << json(R"({"product":"TELRO","device_id":"A1","seq":"0"})") << false;
    QTest::newRow("seq false") << json(R"({"product":"TELRO","device_id":"A1","seq":false})") << false;
    QTest::newRow("seq null") << json(R"({"product":"TELRO","device_id":"A1","seq":null})") << false;
    QTest::newRow("seq absent") << json(R"({"product":"TELRO","device_id":"A1"})") << false;
    QTest::newRow("empty device_id") << json(R"({"product":"TELRO","device_id":"","seq":0})") << false;
    QTest::newRow("device_id a number") << json(R"({"product":"TELRO","device_id":7,"seq":0})") << false;
    QTest::newRow("other product") << json(R"({"product":"OTHER","device_id":"A1","seq":0})") << false;
    QTest::newRow("product case") << json(R"({"product":"telro","device_id":"A1","seq":0})") << false;
    QTest::newRow("product absent") << json(R"({"device_id":"A1","seq":0})") << false;
}

void TestPacket::device_info_test()
{
    QFETCH(QJsonObject, msg);
    QFETCH(bool, is_device_info);
    QCOMPARE(read_device_message(msg).is_device_info, is_device_info);
}

void TestPacket::fw_magic_data()
{
    QTest::addColumn<QJsonObject>("msg");
    QTest::addColumn<quint32>("magic");

    // With fw_magic absent the reader gives a fixed non-zero default; any non-number present gives
    // 0.
    QTest::newRow("absent") << QJsonObject() << 0x354A2935u;
    QTest::newRow("255") << json(R"({"fw_magic":255})") << 0xFFu;
    QTest::newRow("null") << json(R"({"fw_magic":null})") << 0u;
    QTest::newRow("string") << json(R"({"fw_magic":"255"})") << 0u;
    QTest::newRow("bool") << json(R"({"fw_magic":true})") << 0u;
    QTest::newRow("array") << json(R"({"fw_magic":[255]})") << 0u;
    QTest::newRow("object") << json(R"({"fw_magic":{}})") << 0u;
    // Numbers are cut toward zero and kept modulo 2^32, so 2^32 + 5 gives 5, and -2.9 becomes -2,
    // which is 0xFFFFFFFE.
    QTest::newRow("4294967295") << json(R"({"fw_magic":4294967295})") << 0xFFFFFFFFu;
    QTest::newRow("2^32 + 5") << json(R"({"fw_magic":4294967301})") << 5u;
    QTest::newRow("2.9") << json(R"({"fw_magic":2.9})") << 2u;
    QTest::newRow("-1") << json(R"({"fw_magic":-1})") << 0xFFFFFFFFu;
    QTest::newRow("-2.9") << json(R"({"fw_magic":-2.9})") << 0xFFFFFFFEu;
    // -2^63 has 0 in its low 32 bits. Values beyond a 64-bit integer, infinity and NaN also read
    // 0.
    QTest::newRow("-2^63") << json(R"({"fw_magic":-9223372036854775808})") << 0u;
    QTest::newRow("2^63") << json(R"({"fw_magic":9223372036854775808})") << 0u;
    QTest::newRow("1e300") << json(R"({"fw_magic":1e300})") << 0u;
    QTest::newRow("infinity") << QJsonObject{{"fw_magic", qInf()}} << 0u;
    QTest::newRow("NaN") << QJsonObject{{"fw_magic", qQNaN()}} << 0u;
}

void TestPacket::fw_magic()
{
    QFETCH(QJsonObject, msg);
    QFETCH(quint32, magic);
    QCOMPARE(read_device_message(msg).fw_magic, magic);
}

void TestPacket::device_message_members()
{
    // Each member is read only when its JSON type matches: strings for the texts, dsp as an object
    // holding a string error, logging as an object holding a true en.
    const DeviceMessageInfo full = read_device_message(json(
        R"({"device_id":"A1","firmware_update_error":"flash","dsp":{"error":"clip"},"logging":{"en":true}})"));
    QCOMPARE(full.device_id, QString("A1"));
    QCOMPARE(full.firmware_update_error, QString("flash"));
    QCOMPARE(full.dsp_error, QString("clip"));
    QVERIFY(full.logging_en);

    const DeviceMessageInfo wrong = read_device_message(
        json(R"({"device_id":1,"firmware_update_error":true,"dsp":"clip","error":"x","logging":{"en":1}})"));
    QCOMPARE(wrong.device_id, QString());
    QCOMPARE(wrong.firmware_update_error, QString());
    QCOMPARE(wrong.dsp_error, QString());
    QVERIFY(!wrong.logging_en);
    QVERIFY(!read_device_message(json(R"({"logging":true,"en":true})")).logging_en);
}

void TestPacket::notes()
{
    captured.clear();
    const QtMessageHandler old = qInstallMessageHandler(capture);
    const QHostAddress sender("10.0.0.7");
    // Lines read "label" from  QHostAddress(...) : "text". The two spaces after from come from the
    // stream writing "from " and then its separator.
    packet_note(sender, "invalid CRC", QString::number(4294967295u));
    // An empty text writes nothing.
    packet_note(sender, "warning", QString());
    // Only string values of warning and error are noted, so the number 5 is skipped.
    packet_message_notes(sender, json(R"({"warning":"hot","error":5})"));
    packet_message_notes(sender, json(R"({"error":"bad \"x\""})"));
    qInstallMessageHandler(old);

    QCOMPARE(captured, QStringList({
                           R"("invalid CRC" from  QHostAddress("10.0.0.7") : "4294967295")",
                           R"("warning" from  QHostAddress("10.0.0.7") : "hot")",
                           R"("error" from  QHostAddress("10.0.0.7") : "bad \"x\"")",
                       }));
}

// Written without a debug stream where it can be: word for word what the
// stream writes, for every id and address.
void TestPacket::new_device_note_data()
{
    QTest::addColumn<QString>("id");
    QTest::addColumn<QString>("sender_text"); // "any", "any4", or the address ("": null)
    const QString v4 = QStringLiteral("169.254.20.7");
    QTest::newRow("plain") << QStringLiteral("QX00017") << v4;
    QTest::newRow("blanks and punctuation") << QStringLiteral(" a b~{}' ") << v4;
    QTest::newRow("quote") << QStringLiteral("a\"b") << v4;
    QTest::newRow("backslash") << QStringLiteral("a\\b") << v4;
    QTest::newRow("control characters") << QStringLiteral("a\tb\nc\x7f") << v4;
    QTest::newRow("non-ASCII") << QStringLiteral("Gerät ü\u00a0") << v4;
    QTest::newRow("lone surrogate") << QString(QChar(0xD800)) << v4;
    QTest::newRow("empty id") << QString() << v4;
    QTest::newRow("IPv6") << QStringLiteral("QX1") << QStringLiteral("fe80::1%lo");
    QTest::newRow("any") << QStringLiteral("QX1") << QStringLiteral("any");
    QTest::newRow("any IPv4") << QStringLiteral("QX1") << QStringLiteral("any4");
    QTest::newRow("null address") << QStringLiteral("QX1") << QString();
}

void TestPacket::new_device_note()
{
    QFETCH(QString, id);
    QFETCH(QString, sender_text);
    const QHostAddress sender = sender_text == QLatin1String("any")    ? QHostAddress(QHostAddress::Any)
                                : sender_text == QLatin1String("any4") ? QHostAddress(QHostAddress::AnyIPv4)
                                                                       : QHostAddress(sender_text);
    captured.clear();
    const QtMessageHandler old = qInstallMessageHandler(capture);
    // The stream's line is captured first, and new_device_note must then write one word for word
    // equal to it.
    qDebug() << "Found new device" << id << "at" << sender;
    ::new_device_note(id, sender);
    qInstallMessageHandler(old);
    QCOMPARE(captured.size(), 2);
    QCOMPARE(captured[1], captured[0]);
}

// The same for the notes about a datagram: "invalid CRC", a device's
// warning or error.
void TestPacket::packet_note_as_streamed_data()
{
    QTest::addColumn<QString>("label");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("sender_text"); // as in new_device_note
    const QString v4 = QStringLiteral("169.254.20.7");
    QTest::newRow("invalid CRC") << QStringLiteral("invalid CRC") << QStringLiteral("4294967295") << v4;
    QTest::newRow("warning") << QStringLiteral("warning") << QStringLiteral("fan: 3 (of 4) turning") << v4;
    QTest::newRow("quote") << QStringLiteral("error") << QStringLiteral("say \"hi\"") << v4;
    QTest::newRow("backslash") << QStringLiteral("error") << QStringLiteral("C:\\x") << v4;
    QTest::newRow("control characters") << QStringLiteral("error") << QStringLiteral("a\tb\r\n") << v4;
    QTest::newRow("non-ASCII") << QStringLiteral("warning") << QStringLiteral("Übertemperatur") << v4;
    QTest::newRow("IPv6") << QStringLiteral("warning") << QStringLiteral("hot") << QStringLiteral("fe80::1%lo");
    QTest::newRow("any") << QStringLiteral("warning") << QStringLiteral("hot") << QStringLiteral("any");
    QTest::newRow("null address") << QStringLiteral("warning") << QStringLiteral("hot") << QString();
}

void TestPacket::packet_note_as_streamed()
{
    QFETCH(QString, label);
    QFETCH(QString, text);
    QFETCH(QString, sender_text);
    const QHostAddress sender = sender_text == QLatin1String("any")    ? QHostAddress(QHostAddress::Any)
                                : sender_text == QLatin1String("any4") ? QHostAddress(QHostAddress::AnyIPv4)
                                                                       : QHostAddress(sender_text);
    const QByteArray name = label.toUtf8();
    captured.clear();
    const QtMessageHandler old = qInstallMessageHandler(capture);
    // The second packet_note call must add no line, so exactly two are captured.
    qDebug() << label << "from " << sender << ":" << text;
    ::packet_note(sender, name.constData(), text);
    ::packet_note(sender, name.constData(), QString()); // nothing to note
    qInstallMessageHandler(old);
    QCOMPARE(captured.size(), 2);
    QCOMPARE(captured[1], captured[0]);
}

namespace
{

// The flood test steps it by 1000 for each second of notes, so it reads as milliseconds.
qint64 fake_now = 0;
qint64 fake_clock()
{
    return fake_now;
}

// Notes written while the fake clock runs (from a far-off time, so that no
// earlier note's count carries over).
struct FakeClockNotes {
    QtMessageHandler old;
    FakeClockNotes()
    {
        // Each use jumps far ahead, so no rate-limit count from an earlier test falls in the same
        // period.
        fake_now += 1000000000;
        set_steady_clock(fake_clock);
        captured.clear();
        old = qInstallMessageHandler(capture);
    }
    ~FakeClockNotes()
    {
        qInstallMessageHandler(old);
        // Back to the real clock once the handler is restored.
        set_steady_clock(nullptr);
    }
};

} // namespace

// 5,000 bad datagrams a second from one sender write a few lines a second,
// the next line counting what was left out; other kinds and senders keep
// their own count.
void TestPacket::flood_of_notes_from_one_sender()
{
    const QHostAddress flood("10.0.0.7");
    const QHostAddress other("10.0.0.8");
    FakeClockNotes notes;
    const qint64 start = fake_now;
    int flood_lines = 0;
    quint64 counted = 0;
    for (int second = 0; second < 10; second++) {
        for (int i = 0; i < 5000; i++) {
            // i / 5 spreads a second's 5000 notes over steps 0 to 999, five per step.
            fake_now = start + second * 1000 + i / 5;
            packet_note(flood, "invalid CRC", QString::number(i));
        }
        packet_note(other, "invalid CRC", QStringLiteral("7"));
        packet_note(flood, "warning", QStringLiteral("hot"));
    }
    const QRegularExpression more(QStringLiteral(" \u2026 and (\\d+) more$"));
    for (const QString &line : qAsConst(captured)) {
        if (!line.startsWith(QLatin1String(R"("invalid CRC" from  QHostAddress("10.0.0.7"))")))
            continue;
        flood_lines++;
        const QRegularExpressionMatch m = more.match(line);
        if (m.hasMatch())
            counted += m.captured(1).toULongLong();
    }
    // Ten seconds of flooding give between 10 and 50 lines, one to five a second on average.
    QVERIFY2(flood_lines >= 10 && flood_lines <= 10 * 5, qPrintable(QString::number(flood_lines)));
    // Every note is written or counted, but those of the last second, whose
    // count waits for the next line.
    fake_now += 1000;
    packet_note(flood, "invalid CRC", QStringLiteral("1"));
    const QRegularExpressionMatch last = more.match(captured.last());
    QVERIFY2(last.hasMatch(), qPrintable(captured.last()));
    counted += last.captured(1).toULongLong();
    // Both sides come to 10 × 5000 + 1 = 50001.
    QCOMPARE(quint64(flood_lines + 1) + counted, quint64(10 * 5000 + 1));
    // The other sender and the warning kind each wrote all ten of their notes.
    QCOMPARE(captured.count(QStringLiteral(R"("invalid CRC" from  QHostAddress("10.0.0.8") : "7")")), 10);
    QCOMPARE(captured.count(QStringLiteral(R"("warning" from  QHostAddress("10.0.0.7") : "hot")")), 10);
    // A quiet sender's notes are all written, as they were.
    captured.clear();
    for (int i = 0; i < 3; i++)
        packet_note(other, "error", QStringLiteral("fan"));
    QCOMPARE(captured.size(), 3);
}

// Spoofed senders by the thousand cannot flood the log either.
void TestPacket::flood_of_notes_from_many_senders()
{
    FakeClockNotes notes;
    for (quint32 i = 0; i < 50000; i++)
        packet_note(QHostAddress(0x0A000000u + i), "invalid CRC", QStringLiteral("1"));
    // Between 1000 and 1099 lines: the limit bounds the total however many senders there are.
    QVERIFY2(captured.size() < 1100, qPrintable(QString::number(captured.size())));
    QVERIFY(captured.size() >= 1000);
}

QTEST_GUILESS_MAIN(TestPacket)
#include "test_packet.moc"
