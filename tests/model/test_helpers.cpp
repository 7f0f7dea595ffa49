/*
 * Unit tests for the model's small helpers, most of them table-driven: each _data slot fills rows
 * and its partner slot runs once per row, checking one helper against it. The JSON under test is
 * built from literals by parse, and written back by compact where the output text is compared. The
 * helpers covered read and write JSON members along a path of names, turn JSON into typed values
 * by property type, convert doubles to integers, write values as text, check IPv4 text, format
 * printf-style, look up products and stamp the API version. A last slot holds crc32_update against
 * a bit-by-bit CRC. No slot shares state with another.
 */
#include "model/crc32.h"
#include "model/device.h"
#include "model/json_values.h"
#include "model/strprintf.h"

#include <QJsonDocument>
#include <QRandomGenerator>
#include <QtTest>

#include <clocale>
#include <cmath>
#include <limits>

// Lets QTest::addColumn and QFETCH carry a vector of names as a column type; without it the path
// columns do not compile.
Q_DECLARE_METATYPE(std::vector<std::string>)

namespace {

// Malformed text gives a null document, whose object() is empty, so a broken literal shows up as
// an empty object rather than an error.
QJsonObject parse(const char *json)
{
    return QJsonDocument::fromJson(json).object();
}

// QJsonObject keeps its keys sorted, so the compact text lists members by name; the expected
// strings below are written in that order.
QByteArray compact(const QJsonObject &o)
{
    return QJsonDocument(o).toJson(QJsonDocument::Compact);
}

// Only the type and the path are set, and the path defaults to the single member "v" that every
// to_value row uses.
PropertyDesc typed(PropType type, std::vector<std::string> path = {"v"})
{
    PropertyDesc d;
    d.type = type;
    d.path = std::move(path);
    return d;
}

} // namespace

class TestHelpers : public QObject {
    Q_OBJECT
private slots:
    void get_path_data();
    void get_path();
    void path_reader_matches_get_path_data();
    void path_reader_matches_get_path();
    void set_path_data();
    void set_path();
    void to_value_data();
    void to_value();
    void number_conversion_data();
    void number_conversion();
    void value_text_data();
    void value_text();
    void ipv4_data();
    void ipv4();
    void formatter();
    void products();
    void platform_product_data();
    void platform_product();
    void error_value();
    void api_version();
    void crc32_against_the_bitwise_definition();
};

void TestHelpers::get_path_data()
{
    QTest::addColumn<std::vector<std::string>>("path");
    QTest::addColumn<QByteArray>("expected"); // "undefined" or the JSON text of the value
    QTest::newRow("a/b") << std::vector<std::string>{"a", "b"} << QByteArray("1");
    QTest::newRow("a/c") << std::vector<std::string>{"a", "c"} << QByteArray("undefined");
    // The path goes on past the number 1, which is not an object, so nothing is found.
    QTest::newRow("a/b/c") << std::vector<std::string>{"a", "b", "c"} << QByteArray("undefined");
    QTest::newRow("x/b") << std::vector<std::string>{"x", "b"} << QByteArray("undefined");
    // An empty path gives undefined, not the whole object.
    QTest::newRow("empty") << std::vector<std::string>{} << QByteArray("undefined");
    // A member present with the value null reads as null, which is kept apart from undefined.
    QTest::newRow("null member") << std::vector<std::string>{"n"} << QByteArray("null");
}

void TestHelpers::get_path()
{
    QFETCH(std::vector<std::string>, path);
    QFETCH(QByteArray, expected);
    const QJsonValue v = json_get_path(parse(R"({"a": {"b": 1}, "n": null})"), path);
    if (expected == "undefined")
        QVERIFY(v.isUndefined());
    else if (expected == "null")
        QVERIFY(v.isNull());
    else
        QCOMPARE(v.toDouble(), expected.toDouble());
}

void TestHelpers::path_reader_matches_get_path_data()
{
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<QStringList>("paths"); // read in this order, then reversed
    // Prefixes, siblings and a path past a leaf ("a/b/c/x") are mixed, so reading in either order
    // puts each kind of path after each other kind.
    const QStringList nested{"a", "a/b", "a/b/c", "a/b/d", "a/e", "a/b/c/x", "b", "b/c", "z"};
    QTest::newRow("nested") << QByteArray(R"({"a":{"b":{"c":1,"d":"t"},"e":[1]},"b":{"c":null},"z":2})")
                            << nested;
    QTest::newRow("missing levels") << QByteArray(R"({"a":{"x":1},"q":{}})")
                                    << QStringList{"a/b/c", "a/b/d", "a/x", "a/x/y", "q/r/s", "q", "r/s"};
    // Each path steps through a number, a string, an array, null or true on its way, and "o/p" is
    // read twice; json_get_path's answer is the reference in every case.
    QTest::newRow("wrong types on the way")
        << QByteArray(R"({"a":5,"b":"s","c":[{"d":1}],"n":null,"t":true,"o":{"p":1}})")
        << QStringList{"a/b", "b/c", "c/d", "c/0/d", "n/x", "t/x", "o/p", "o/p/q", "o/p"};
    QTest::newRow("same names at other depths") << QByteArray(R"({"x":{"x":{"x":3}},"y":{"x":4}})")
                                                << QStringList{"x/x/x", "y/x", "x/x", "x", "y/x/x"};
    QTest::newRow("non-ASCII keys") << QByteArray(R"({"ü":{"ß":1,"s":2},"u":{"ß":3}})")
                                    << QStringList{"ü/ß", "ü/s", "u/ß", "u/s", "ü"};
    QTest::newRow("empty keys") << QByteArray(R"({"":{"":1,"a":2},"a":{"":3}})")
                                << QStringList{"/", "/a", "a/", "", "a"};
    // No repeated names: Qt leaks what it parses of them, and parse_outside_json
    // refuses such text before Qt sees it.
}

void TestHelpers::path_reader_matches_get_path()
{
    QFETCH(QByteArray, json);
    QFETCH(QStringList, paths);
    const QJsonObject obj = parse(json.constData());
    QVERIFY(!obj.isEmpty());
    // Two passes, the second in reverse order, each with a fresh reader, so the state a reader
    // keeps from one order cannot carry into the other.
    QStringList order = paths;
    for (int pass = 0; pass < 2; pass++) {
        JsonPathReader reader(obj);
        for (const QString &p : order) {
            // The empty text is mapped to the empty path here rather than handed to split_path.
            const std::vector<std::string> path = p.isEmpty() ? std::vector<std::string>{} : split_path(p.toStdString());
            QCOMPARE(reader.value(path), json_get_path(obj, path));
        }
        std::reverse(order.begin(), order.end());
    }
}

void TestHelpers::set_path_data()
{
    QTest::addColumn<QByteArray>("before");
    QTest::addColumn<std::vector<std::string>>("path");
    QTest::addColumn<QByteArray>("after");
    // The number in "a" is replaced by an object to hold "b", and the sibling "z" stays.
    QTest::newRow("replace non-object") << QByteArray(R"({"a":5,"z":1})") << std::vector<std::string>{"a", "b"}
                                        << QByteArray(R"({"a":{"b":true},"z":1})");
    QTest::newRow("create both") << QByteArray("{}") << std::vector<std::string>{"stream", "rtp", "en"}
                                 << QByteArray(R"({"stream":{"rtp":{"en":true}}})");
    QTest::newRow("keep sibling") << QByteArray(R"({"a":{"c":2}})") << std::vector<std::string>{"a", "b"}
                                  << QByteArray(R"({"a":{"b":true,"c":2}})");
    QTest::newRow("top level") << QByteArray(R"({"a":1})") << std::vector<std::string>{"a"}
                               << QByteArray(R"({"a":true})");
}

void TestHelpers::set_path()
{
    QFETCH(QByteArray, before);
    QFETCH(std::vector<std::string>, path);
    QFETCH(QByteArray, after);
    QJsonObject o = parse(before.constData());
    // Every row sets the same value, true, so the rows differ only in what the path meets.
    json_set_path(o, path, QJsonValue(true));
    QCOMPARE(compact(o), after);
}

void TestHelpers::to_value_data()
{
    QTest::addColumn<int>("type");
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<QVariant>("expected");
    // A default QVariant stands for every refusal; to_value then compares validity alone.
    const QVariant invalid;
    QTest::newRow("int 5") << int(PROP_INT) << QByteArray(R"({"v":5})") << QVariant(5);
    // A whole number written with a fraction is still accepted as an int; 5.5 is not.
    QTest::newRow("int 5.0") << int(PROP_INT) << QByteArray(R"({"v":5.0})") << QVariant(5);
    QTest::newRow("int 5.5") << int(PROP_INT) << QByteArray(R"({"v":5.5})") << invalid;
    QTest::newRow("int true") << int(PROP_INT) << QByteArray(R"({"v":true})") << invalid;
    QTest::newRow("int string") << int(PROP_INT) << QByteArray(R"({"v":"5"})") << invalid;
    QTest::newRow("int null") << int(PROP_INT) << QByteArray(R"({"v":null})") << invalid;
    QTest::newRow("int missing") << int(PROP_INT) << QByteArray(R"({})") << invalid;
    // The literal goes through long long because 2147483648 does not fit in an int before it is
    // negated.
    QTest::newRow("int min") << int(PROP_INT) << QByteArray(R"({"v":-2147483648})") << QVariant(int(-2147483648LL));
    // 2^31 is one past the largest int and is refused.
    QTest::newRow("int above max") << int(PROP_INT) << QByteArray(R"({"v":2147483648})") << invalid;
    QTest::newRow("int 3e9") << int(PROP_INT) << QByteArray(R"({"v":3000000000})") << invalid;
    QTest::newRow("int 1e300") << int(PROP_INT) << QByteArray(R"({"v":1e300})") << invalid;
    QTest::newRow("int -1e300") << int(PROP_INT) << QByteArray(R"({"v":-1e300})") << invalid;
    QTest::newRow("clock 7") << int(PROP_CLOCK) << QByteArray(R"({"v":7})") << QVariant(7);
    // 1e19 is above qint64's largest value of about 9.22e18 and is refused.
    QTest::newRow("clock 1e19") << int(PROP_CLOCK) << QByteArray(R"({"v":1e19})") << invalid;
    QTest::newRow("bool") << int(PROP_BOOL) << QByteArray(R"({"v":false})") << QVariant(false);
    QTest::newRow("bool number") << int(PROP_BOOL) << QByteArray(R"({"v":0})") << invalid;
    QTest::newRow("double") << int(PROP_DOUBLE) << QByteArray(R"({"v":2.5})") << QVariant(2.5);
    QTest::newRow("double string") << int(PROP_DOUBLE) << QByteArray(R"({"v":"2.5"})") << invalid;
    QTest::newRow("string") << int(PROP_STRING) << QByteArray(R"({"v":"x"})") << QVariant(QString("x"));
    QTest::newRow("string number") << int(PROP_STRING) << QByteArray(R"({"v":1})") << invalid;
    QTest::newRow("ipv4") << int(PROP_IPV4) << QByteArray(R"({"v":"1.2.3.4"})") << QVariant(QString("1.2.3.4"));
    QTest::newRow("firmware") << int(PROP_FIRMWARE) << QByteArray(R"({"v":"1.0"})") << QVariant(QString("1.0"));
    QTest::newRow("choice string") << int(PROP_CHOICE) << QByteArray(R"({"v":"s"})") << QVariant(QString("s"));
    // A number in a choice comes back as qlonglong, not int; the userType check below makes that
    // difference fail the row.
    QTest::newRow("choice number") << int(PROP_CHOICE) << QByteArray(R"({"v":48})") << QVariant(qlonglong(48));
    QTest::newRow("choice bool") << int(PROP_CHOICE) << QByteArray(R"({"v":true})") << QVariant(true);
    QTest::newRow("choice null") << int(PROP_CHOICE) << QByteArray(R"({"v":null})") << invalid;
    // Dummy, none and meter properties give no value, whatever the JSON holds.
    QTest::newRow("dummy") << int(PROP_DUMMY) << QByteArray(R"({"v":1})") << invalid;
    QTest::newRow("none") << int(PROP_NONE) << QByteArray(R"({"v":1})") << invalid;
    QTest::newRow("meter") << int(PROP_METER) << QByteArray(R"({"v":1})") << invalid;
}

void TestHelpers::to_value()
{
    QFETCH(int, type);
    QFETCH(QByteArray, json);
    QFETCH(QVariant, expected);
    const QVariant v = json_to_value(parse(json.constData()), typed(PropType(type)));
    QCOMPARE(v.isValid(), expected.isValid());
    if (expected.isValid()) {
        // Compared before the values, since QVariant can call values of different types equal.
        QCOMPARE(v.userType(), expected.userType());
        QCOMPARE(v, expected);
    }
}

void TestHelpers::number_conversion_data()
{
    QTest::addColumn<double>("value");
    QTest::addColumn<bool>("int64_ok");
    QTest::addColumn<qint64>("int64");
    const double inf = std::numeric_limits<double>::infinity();
    // Truncation goes toward zero: 2.9 gives 2 and -2.9 gives -2.
    QTest::newRow("2.9") << 2.9 << true << qint64(2);
    QTest::newRow("-2.9") << -2.9 << true << qint64(-2);
    QTest::newRow("4294967295") << 4294967295.0 << true << qint64(4294967295LL);
    // -2^63 is exactly qint64's least value and is taken; 2^63 is one past the largest and is
    // refused.
    QTest::newRow("-2^63") << -9223372036854775808.0 << true << std::numeric_limits<qint64>::min();
    QTest::newRow("2^63") << 9223372036854775808.0 << false << qint64(0);
    QTest::newRow("1e300") << 1e300 << false << qint64(0);
    QTest::newRow("-1e300") << -1e300 << false << qint64(0);
    QTest::newRow("inf") << inf << false << qint64(0);
    QTest::newRow("nan") << std::nan("") << false << qint64(0);
}

void TestHelpers::number_conversion()
{
    QFETCH(double, value);
    QFETCH(bool, int64_ok);
    QFETCH(qint64, int64);
    const auto r = truncate_to_int64(value);
    QCOMPARE(bool(r), int64_ok);
    if (r)
        QCOMPARE(*r, int64);
    // Row-independent checks of exact_int32: NaN and a value with a fraction are refused, and
    // -2^31 comes back exactly.
    QVERIFY(!exact_int32(std::nan("")));
    QVERIFY(!exact_int32(2147483647.5));
    QCOMPARE(*exact_int32(-2147483648.0), std::numeric_limits<qint32>::min());
}

void TestHelpers::value_text_data()
{
    QTest::addColumn<QVariant>("value");
    QTest::addColumn<QString>("text");
    // Whole numbers of a double are written whole up to 2^53, past 32 bits too.
    QTest::newRow("1e6") << QVariant(1e6) << "1000000";
    QTest::newRow("2^31 - 1") << QVariant(2147483647.0) << "2147483647";
    QTest::newRow("2^31") << QVariant(2147483648.0) << "2147483648";
    QTest::newRow("-2^31 - 1") << QVariant(-2147483649.0) << "-2147483649";
    QTest::newRow("3e9") << QVariant(3e9) << "3000000000";
    QTest::newRow("2^53 - 1") << QVariant(9007199254740991.0) << "9007199254740991";
    QTest::newRow("-(2^53 - 1)") << QVariant(-9007199254740991.0) << "-9007199254740991";
    QTest::newRow("1.5") << QVariant(1.5) << "1.5";
    // Negative zero is written without its sign.
    QTest::newRow("-0") << QVariant(-0.0) << "0";
    QTest::newRow("float 3") << QVariant(3.0f) << "3";
    QTest::newRow("int") << QVariant(-7) << "-7";
    // A string is returned as it is, not read as a number.
    QTest::newRow("text") << QVariant(QStringLiteral("1e6")) << "1e6";
}

void TestHelpers::value_text()
{
    QFETCH(QVariant, value);
    QFETCH(QString, text);
    QCOMPARE(::value_text(value), text);
}

void TestHelpers::ipv4_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<bool>("valid");
    QTest::newRow("plain") << QByteArray("192.168.0.1") << true;
    // Parts follow C number syntax: a 0x part is hex and a leading 0 makes a part octal, so "08"
    // below is refused.
    QTest::newRow("hex first") << QByteArray("0x7f.0.0.1") << true;
    QTest::newRow("octal first") << QByteArray("010.0.0.1") << true;
    // A leading blank is taken, while a trailing blank or dot is refused.
    QTest::newRow("blank in front") << QByteArray(" 1.2.3.4") << true;
    QTest::newRow("minus zero") << QByteArray("-0.0.0.0") << true;
    QTest::newRow("all 255") << QByteArray("255.255.255.255") << true;
    QTest::newRow("three numbers") << QByteArray("1.2.3") << false;
    QTest::newRow("dot behind") << QByteArray("1.2.3.4.") << false;
    QTest::newRow("blank behind") << QByteArray("1.2.3.4 ") << false;
    QTest::newRow("256") << QByteArray("256.0.0.1") << false;
    QTest::newRow("empty part") << QByteArray("1..2.3") << false;
    QTest::newRow("octal stops at 8") << QByteArray("08.1.1.1") << false;
    QTest::newRow("empty") << QByteArray("") << false;
    QTest::newRow("minus one") << QByteArray("-1.0.0.0") << false;
    // These wrap to small values when a 64-bit long is taken as 32 bits.
    QTest::newRow("2^32 wraps") << QByteArray("4294967296.0.0.1") << false;
    QTest::newRow("negative wraps") << QByteArray("-4294967295.0.0.1") << false;
    QTest::newRow("strtol overflow") << QByteArray("99999999999999999999.0.0.1") << false;
    QTest::newRow("last wraps") << QByteArray("1.2.3.4294967300") << false;
    QTest::newRow("letters") << QByteArray("a.b.c.d") << false;
}

void TestHelpers::ipv4()
{
    QFETCH(QByteArray, text);
    QFETCH(bool, valid);
    QCOMPARE(is_valid_ipv4(text.constData()), valid);
}

void TestHelpers::formatter()
{
    // %zu with a size_t argument, as the channel names below use it.
    QCOMPARE(strprintf("%zu", size_t(7)), std::string("7"));
    QCOMPARE(strprintf("AES67 Source Channel %zu", size_t(8)), std::string("AES67 Source Channel 8"));
    QCOMPARE(strprintf("%.*f m", 1, 935.0), std::string("935.0 m"));
    QCOMPARE(strprintf("%s", ""), std::string());
    // A 5000-character argument checks that the result is not cut to a fixed length.
    const std::string big(5000, 'x');
    QCOMPARE(strprintf("%s-%d", big.c_str(), 42), big + "-42");
    // In the C locale a wide character outside ASCII cannot be converted.
    const std::string saved = setlocale(LC_CTYPE, nullptr);
    setlocale(LC_CTYPE, "C");
    const wchar_t wide[] = {0x263A, 0};
    const std::string r = strprintf("%ls", wide);
    // Restored before the comparison, so a failing QCOMPARE, which returns at once, cannot leave
    // the C locale behind for later slots.
    setlocale(LC_CTYPE, saved.c_str());
    QCOMPARE(r, std::string("<error>"));
}

void TestHelpers::products()
{
    // Unknown ids fall back to a product whose id is written here as unsigned and cast to int; id
    // 0 gives the "<unknown>" name.
    QCOMPARE(find_product(12345).id, int(0x80000001u));
    QCOMPARE(find_product(0).name, std::string("<unknown>"));
    QCOMPARE(find_product(2001).name, std::string("Quorix USB Audio Bridge"));

    Device dev;
    // An empty device gives product id 0.
    QCOMPARE(device_product(&dev).id, 0);
    QVERIFY(dev.values.count("product_id")); // looked up, so present (invalid)
    dev.values["product_id"] = QVariant(12345);
    QCOMPARE(device_product(&dev).id, int(0x80000001u));
    // A whole double is accepted as the id; a string gives 0.
    dev.values["product_id"] = QVariant(2000.0);
    QCOMPARE(device_product(&dev).id, 2000);
    dev.values["product_id"] = QVariant(QStringLiteral("junk"));
    QCOMPARE(device_product(&dev).id, 0);
}

void TestHelpers::platform_product_data()
{
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<bool>("expected");
    // Only the exact string matches: another case, a number, a trailing blank or an absent member
    // all give false.
    QTest::newRow("TELRO") << QByteArray(R"({"product":"TELRO"})") << true;
    QTest::newRow("case") << QByteArray(R"({"product":"telro"})") << false;
    QTest::newRow("number") << QByteArray(R"({"product":5})") << false;
    QTest::newRow("prefix") << QByteArray(R"({"product":"TELRO "})") << false;
    QTest::newRow("absent") << QByteArray(R"({})") << false;
}

void TestHelpers::platform_product()
{
    QFETCH(QByteArray, json);
    QFETCH(bool, expected);
    // Not const: reading the member must not add it, even where it is absent.
    QJsonObject o = parse(json.constData());
    // A copy to compare with afterwards, showing that the call left the object unchanged.
    const QJsonObject before = o;
    QCOMPARE(is_platform_product(o), expected);
    QCOMPARE(o, before);
}

void TestHelpers::error_value()
{
    // The type name checked next is the one ErrorValue is registered under with Qt's meta-type
    // system.
    const QVariant v = ErrorValue::make(QStringLiteral("value is too small"));
    QVERIFY(is_error_value(v));
    QCOMPARE(QMetaType::typeName(v.userType()), "ErrorValue");
    QCOMPARE(v.value<ErrorValue>().message, QStringLiteral("value is too small"));
    QVERIFY(!is_error_value(QVariant(5)));
    // An invalid QVariant is not an error value.
    QVERIFY(!is_error_value(QVariant()));

    // A session_item survives a round trip through QVariant and compares equal.
    session_item s{QStringLiteral("n"), QStringLiteral("i"), 2};
    const QVariant sv = QVariant::fromValue(s);
    QCOMPARE(QMetaType::typeName(sv.userType()), "session_item");
    QCOMPARE(sv.value<session_item>(), s);
}

void TestHelpers::api_version()
{
    // A wrong api_version is replaced by the number 6, and the other members are left as they
    // were.
    QJsonObject o = parse(R"({"api_version":"x","command":"blink_leds","seq":1})");
    add_api_version(o);
    QCOMPARE(compact(o), QByteArray(R"({"api_version":6,"command":"blink_leds","seq":1})"));
}

namespace {

// The CRC as IEEE 802.3 defines it, one bit at a time: what zlib's tables
// must give.
quint32 bitwise_crc32(quint32 crc, const QByteArray &data)
{
    // Inverting on the way in and on the way out is what lets a returned CRC be passed back as the
    // start to continue over more data; a start of 0 with no data gives ~~0 = 0.
    quint32 c = ~crc;
    for (const char ch : data) {
        c ^= quint8(ch);
        for (int k = 0; k < 8; k++)
            c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
    }
    return ~c;
}

} // namespace

void TestHelpers::crc32_against_the_bitwise_definition()
{
    // 0xCBF43926 is the standard check value of CRC-32 over "123456789".
    QCOMPARE(crc32_update(0, "123456789", 9), quint32(0xCBF43926));
    // No data leaves the start value unchanged.
    QCOMPARE(crc32_update(0xDEADBEEF, "", 0), quint32(0xDEADBEEF));
    // A null pointer with length 0 is accepted and gives 0.
    QCOMPARE(crc32_update(0, nullptr, 0), quint32(0));
    // A fixed seed makes every run meet the same data.
    QRandomGenerator rng(1234);
    // Lengths around zlib's word and block sizes, and answers' and firmware headers'.
    for (int round = 0; round < 200; round++) {
        // Rounds 0 to 69 take lengths 0 to 69 in turn, rounds 70 to 99 take random lengths below
        // 70000, and the rest random lengths below 700.
        const int size = round < 70 ? round : round < 100 ? int(rng.bounded(70000)) : int(rng.bounded(700));
        QByteArray data(size, '\0');
        for (char &c : data)
            c = char(rng.bounded(256));
        // Every third round, counting round 0, starts from a random CRC instead of 0.
        const quint32 start = round % 3 ? 0 : rng.generate();
        const quint32 ours = crc32_update(start, data.constData(), size_t(data.size()));
        QCOMPARE(ours, bitwise_crc32(start, data));
        // Continued over two parts gives the CRC of the whole.
        const int cut = data.isEmpty() ? 0 : int(rng.bounded(data.size()));
        const quint32 first = crc32_update(start, data.constData(), size_t(cut));
        QCOMPARE(crc32_update(first, data.constData() + cut, size_t(data.size() - cut)), ours);
    }
}

QTEST_GUILESS_MAIN(TestHelpers)
#include "test_helpers.moc"
