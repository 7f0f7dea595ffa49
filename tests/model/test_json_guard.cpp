/*
 * Tests json_text_is_safe and parse_outside_json, which decide whether JSON text from outside may
 * be handed to Qt's parser. A table of hand-written texts fixes the verdicts on repeated names,
 * depth, grammar, surrogates and the range of numbers. A seeded generator then makes 40,000 texts,
 * half of them mutated, and holds the guard against PlainReader, a slow independent reader of the
 * grammar, and against QJsonDocument itself. A last slot puts one repeated name at each pair of
 * positions in objects of 17 to 40 members.
 */
#include "model/json_guard.h"

#include <QJsonDocument>
#include <QRandomGenerator>
#include <QTextCodec>
#include <QtTest>

#include <set>

// Which JSON text from outside may reach Qt's parser: strict JSON without a
// repeated name, half a surrogate pair or a number beyond a double's range.
class TestJsonGuard : public QObject {
    Q_OBJECT
private slots:
    void verdicts_data();
    void verdicts();
    void agrees_with_a_plain_reader();
    void repeated_name_anywhere_in_a_large_object();
};

namespace {

// The n-digit number written as first followed by n - 1 zeros, so digits(309) is 10^308 written
// out; n must be at least 1.
QByteArray digits(int n, char first = '1')
{
    return first + QByteArray(n - 1, '0');
}

// Counts the bytes Qt's UTF-8 codec cannot convert, so the Qt comparison below runs only on text
// it can decode.
bool valid_utf8(const QByteArray &text)
{
    QTextCodec::ConverterState state;
    QTextCodec::codecForName("UTF-8")->toUnicode(text.constData(), text.size(), &state);
    return state.invalidChars == 0;
}

} // namespace

void TestJsonGuard::verdicts_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<int>("max_depth");
    QTest::addColumn<bool>("safe");
    QTest::newRow("device answer") << QByteArray(R"({"a":1,"ui":{"name":"x \"y\" \\ \u00fc","loc":""},"l":[1,{"a":2}]})")
                                   << JSON_MAX_DEPTH << true;
    QTest::newRow("repeated at the top") << QByteArray(R"({"a":1,"b":2,"a":3})") << JSON_MAX_DEPTH << false;
    QTest::newRow("repeated inside an array") << QByteArray(R"([{"a":1},{"b":1,"b":2}])") << JSON_MAX_DEPTH << false;
    // Names need only be distinct within one object; the same name in siblings and at the top is
    // allowed.
    QTest::newRow("same name in siblings") << QByteArray(R"({"x":{"a":1},"y":{"a":1},"a":{}})") << JSON_MAX_DEPTH
                                           << true;
    // Names compare as text, not as the bytes that write them.
    QTest::newRow("repeated through an escape") << QByteArray(R"({"a":1,"\u0061":2})") << JSON_MAX_DEPTH << false;
    // The escapes decode to "b" and a quote, both unlike "a".
    QTest::newRow("escaped, distinct") << QByteArray(R"({"a":1,"\u0062":2,"\"":3})") << JSON_MAX_DEPTH << true;
    QString many = QStringLiteral("{");
    for (int i = 0; i < 40; i++)
        many += QStringLiteral("\"k%1\":%1,").arg(i);
    QTest::newRow("forty names") << (many + QStringLiteral("\"z\":0}")).toUtf8() << JSON_MAX_DEPTH << true;
    // The repeat of k17 comes last, after forty distinct names, so it is found only against a name
    // far back in the object.
    QTest::newRow("forty names, one twice") << (many + QStringLiteral("\"k17\":0}")).toUtf8() << JSON_MAX_DEPTH
                                            << false;
    // The text nests four containers (object, array, array, object), with the outermost counted as
    // depth 1, so 4 is allowed and 3 is refused.
    QTest::newRow("deep enough") << QByteArray(R"({"a":[[{}]]})") << 4 << true;
    QTest::newRow("too deep") << QByteArray(R"({"a":[[{}]]})") << 3 << false;
    QTest::newRow("not JSON") << QByteArray(R"({"a":1,})") << JSON_MAX_DEPTH << false;
    QTest::newRow("text after the value") << QByteArray(R"({"a":1} {"a":1})") << JSON_MAX_DEPTH << false;
    QTest::newRow("empty") << QByteArray() << JSON_MAX_DEPTH << false;
    // The length is given because the literal holds a NUL, where a C string would stop; the eleven
    // bytes include it.
    QTest::newRow("NUL in a string") << QByteArray("{\"a\":\"x\0y\"}", 11) << JSON_MAX_DEPTH << false;
    // A fraction needs at least one digit after the point.
    QTest::newRow("number like 1.") << QByteArray(R"({"a":1.})") << JSON_MAX_DEPTH << false;

    // Surrogates: only a whole pair is a character.
    QTest::newRow("surrogate pair") << QByteArray(R"({"name":"\uD83D\uDE00"})") << JSON_MAX_DEPTH << true;
    QTest::newRow("lone high surrogate") << QByteArray(R"({"name":"\uD800"})") << JSON_MAX_DEPTH << false;
    QTest::newRow("lone low surrogate") << QByteArray(R"({"name":"a\udc00b"})") << JSON_MAX_DEPTH << false;
    QTest::newRow("pair the wrong way round") << QByteArray(R"({"name":"\uDC00\uD800"})") << JSON_MAX_DEPTH << false;
    QTest::newRow("high surrogate, then a letter") << QByteArray(R"({"name":"\uDBFF\u0041"})") << JSON_MAX_DEPTH
                                                   << false;
    QTest::newRow("lone surrogate in a name") << QByteArray(R"({"\uDFFF":1})") << JSON_MAX_DEPTH << false;

    // Numbers: what a double holds, as Qt converts it.
    QTest::newRow("1e999") << QByteArray(R"({"a":1e999})") << JSON_MAX_DEPTH << false;
    QTest::newRow("1e400") << QByteArray(R"({"a":1e400})") << JSON_MAX_DEPTH << false;
    QTest::newRow("-1e309") << QByteArray(R"([-1e309])") << JSON_MAX_DEPTH << false;
    QTest::newRow("1.8e308") << QByteArray(R"([1.8e308])") << JSON_MAX_DEPTH << false;
    // The largest double is taken, while 1.8e308 is past it and refused.
    QTest::newRow("largest double") << QByteArray(R"([1.7976931348623157e308])") << JSON_MAX_DEPTH << true;
    QTest::newRow("1e308") << QByteArray(R"([1e308])") << JSON_MAX_DEPTH << true;
    QTest::newRow("320 digits") << "{\"a\":" + digits(320) + "}" << JSON_MAX_DEPTH << false;
    // 309 digits make 10^308, in range; starting with 2 makes 2×10^308, past the largest double,
    // and 320 digits make 10^319.
    QTest::newRow("309 digits") << "{\"a\":" + digits(309) + "}" << JSON_MAX_DEPTH << true;
    QTest::newRow("309 digits, then a fraction") << "[-" + digits(309) + ".5]" << JSON_MAX_DEPTH << true;
    QTest::newRow("309 digits beginning with 2") << "[" + digits(309, '2') + "]" << JSON_MAX_DEPTH << false;
    QTest::newRow("1e-400") << QByteArray(R"([1e-400])") << JSON_MAX_DEPTH << false;
    // The least double is about 4.94e-324; 2e-324 lies below half of it and rounds to zero, so it
    // is refused, while 3e-324 lies above half and rounds up to it.
    QTest::newRow("2e-324 rounds to 0") << QByteArray(R"([2e-324])") << JSON_MAX_DEPTH << false;
    QTest::newRow("3e-324, the least double") << QByteArray(R"([3e-324])") << JSON_MAX_DEPTH << true;
    QTest::newRow("1e-320") << QByteArray(R"([1e-320])") << JSON_MAX_DEPTH << true;
    // 330 zeros and a 1 after the point make 10^-331, and e330 brings the value to 0.1, so range
    // is judged on the value, not on the exponent alone.
    QTest::newRow("small, written long") << "[0." + QByteArray(330, '0') + "1e330]" << JSON_MAX_DEPTH << true;
    // Zero stays zero under any exponent, however long.
    QTest::newRow("zeros") << QByteArray(R"([0e308,-0.0E-99999999999999999999])") << JSON_MAX_DEPTH << true;
    QTest::newRow("exponent of 30 digits") << QByteArray(R"([1e100000000000000000000000000000])")
                                           << JSON_MAX_DEPTH << false;
}

void TestJsonGuard::verdicts()
{
    QFETCH(QByteArray, text);
    QFETCH(int, max_depth);
    QFETCH(bool, safe);
    QCOMPARE(json_text_is_safe(text.constData(), size_t(text.size()), max_depth), safe);
    if (max_depth == JSON_MAX_DEPTH)
        QCOMPARE(parse_outside_json(text).has_value(), safe);
}

namespace {

// A plain reader of JSON's grammar, as slow and simple as can be, to hold
// the guard against: bytes above 0x7F pass as they are (both leave UTF-8 to
// Qt), numbers are what Qt's conversion takes, names are compared decoded.
class PlainReader
{
public:
    // The reader keeps a reference to the text, which must outlive it.
    PlainReader(const QByteArray &text, int max_depth) : t_(text), max_depth_(max_depth) {}
    // One value at depth 1, then nothing but blanks to the end; any text after the value is
    // refused.
    bool safe()
    {
        if (!value(1))
            return false;
        blanks();
        return i_ == t_.size();
    }

private:
    // Past the end it gives NUL, which matches no branch, so value falls through to number, which
    // fails.
    char peek() const { return i_ < t_.size() ? t_[i_] : '\0'; }
    bool eat(char c)
    {
        if (i_ >= t_.size() || t_[i_] != c)
            return false;
        i_++;
        return true;
    }
    // Only JSON's four whitespace bytes count as blanks.
    void blanks()
    {
        while (i_ < t_.size() && (t_[i_] == ' ' || t_[i_] == '\n' || t_[i_] == '\r' || t_[i_] == '\t'))
            i_++;
    }
    bool value(int depth)
    {
        blanks();
        const char c = peek();
        if (c == '{' || c == '[') {
            // The depth is checked before the opening bracket is taken; scalars never count toward
            // it.
            if (depth > max_depth_)
                return false;
            i_++;
            blanks();
            const char close = c == '{' ? '}' : ']';
            // Decoded names of this one object only, so siblings and deeper objects may reuse
            // them.
            std::set<QByteArray> names;
            if (eat(close))
                return true;
            for (;;) {
                if (c == '{') {
                    blanks();
                    QByteArray name;
                    // insert reports false for a name already in the set, so a repeat refuses the
                    // whole text.
                    if (!string(&name) || !names.insert(name).second)
                        return false;
                    blanks();
                    if (!eat(':'))
                        return false;
                }
                if (!value(depth + 1))
                    return false;
                blanks();
                if (eat(close))
                    return true;
                if (!eat(','))
                    return false;
            }
        }
        if (c == '"')
            return string(nullptr);
        // Words match as a prefix; whatever follows is judged by the caller, so "truex" still
        // fails at the x.
        for (const char *word : {"true", "false", "null"}) {
            if (t_.mid(i_, int(strlen(word))) == word) {
                i_ += int(strlen(word));
                return true;
            }
        }
        return number();
    }
    bool number()
    {
        const int start = i_;
        const auto run = [&] {
            const int from = i_;
            while (i_ < t_.size() && t_[i_] >= '0' && t_[i_] <= '9')
                i_++;
            return i_ - from;
        };
        eat('-');
        const int whole_start = i_;
        // A leading 0 counts as the whole integer part, so in "01" the 1 is left over and the text
        // is refused.
        const int whole = eat('0') ? 1 : run();
        if (whole == 0)
            return false;
        // Tracks whether every digit written is zero, since such a number stays zero under any
        // exponent.
        bool zero = t_.mid(whole_start, whole).count('0') == whole;
        if (eat('.')) {
            const int from = i_;
            const int fraction = run();
            if (fraction == 0)
                return false;
            zero = zero && t_.mid(from, fraction).count('0') == fraction;
        }
        bool negative = false;
        qint64 exponent = 0;
        if (eat('e') || eat('E')) {
            if (!eat('+'))
                negative = eat('-');
            const int from = i_;
            if (run() == 0)
                return false;
            // Only the first 12 digits of the exponent are read, enough to pass 308 without
            // overflowing qint64, as with a 30-digit exponent.
            exponent = t_.mid(from, std::min(i_ - from, 12)).toLongLong();
        }
        // The reader refuses these though Qt takes them; no device writes them.
        if ((zero && !negative && exponent > 308) || (whole >= 309 && negative))
            odd = true;
        bool ok = false;
        t_.mid(start, i_ - start).toDouble(&ok);
        return ok;
    }
    int hex4()
    {
        if (i_ + 4 > t_.size())
            return -1;
        bool ok = false;
        const int v = t_.mid(i_, 4).toInt(&ok, 16);
        // Each of the four bytes must itself be a hex digit, not only the whole read by toInt.
        for (int k = 0; k < 4; k++)
            if (!isxdigit(static_cast<unsigned char>(t_[i_ + k])))
                return -1;
        i_ += 4;
        return ok ? v : -1;
    }
    bool string(QByteArray *out)
    {
        if (!eat('"'))
            return false;
        QByteArray s;
        for (;;) {
            if (i_ >= t_.size())
                return false;
            const auto b = static_cast<unsigned char>(t_[i_++]);
            if (b == '"')
                break;
            // Raw control bytes below 0x20 are not allowed inside a string.
            if (b < 0x20)
                return false;
            if (b != '\\') {
                s += char(b);
                continue;
            }
            if (i_ >= t_.size())
                return false;
            const char e = t_[i_++];
            const char *const plain = "\"\\/bfnrt";
            const char *const meant = "\"\\/\b\f\n\r\t";
            if (e != 'u') {
                // NUL is tested apart, because strchr finds the terminator when asked for NUL.
                const char *at = e ? strchr(plain, e) : nullptr;
                if (!at)
                    return false;
                s += meant[at - plain];
                continue;
            }
            int unit = hex4();
            // A low surrogate cannot come first.
            if (unit < 0 || (unit >= 0xDC00 && unit <= 0xDFFF))
                return false;
            uint code = uint(unit);
            if (unit >= 0xD800 && unit <= 0xDBFF) {
                if (!eat('\\') || !eat('u'))
                    return false;
                const int low = hex4();
                if (low < 0xDC00 || low > 0xDFFF)
                    return false;
                code = 0x10000 + ((uint(unit) - 0xD800) << 10) + (uint(low) - 0xDC00);
            }
            // Stored as UTF-8, so an escaped name and its plain spelling compare equal.
            s += QString::fromUcs4(&code, 1).toUtf8();
        }
        if (out)
            *out = s;
        return true;
    }

    const QByteArray &t_;
    int max_depth_;
    int i_ = 0;

public:
    bool odd = false; // met a number that is nobody's business here
};

// Produces random JSON-like text from a fixed seed, so every run makes the same texts.
struct Gen {
    QRandomGenerator rng;
    explicit Gen(quint32 seed) : rng(seed) {}
    // A number from 0 to n - 1.
    int below(int n) { return int(rng.bounded(quint32(n))); }
    QByteArray scalar()
    {
        // JSON's own, and what it does not allow though a lenient reader might.
        static const char *const fixed[] = {
            "0", "-1.5e3", "true", "null", "\"s\"", "\"x\\\"y\"", "\"\\\\\"", "\"\\u00fc\"", "\"\xc3\xbc\"", "1E+2",
            "-0", "0.5e-7", "1.", "01", "-", "1e", ".5", "+1", "tru", "nul", "\"\\y\"", "\"\\u12\"", "\"\\/\"",
            // Surrogates, whole and halved.
            "\"\\uD83D\\uDE00\"", "\"\\uD800\"", "\"a\\udc00\"", "\"\\uDBFF\\uDFFF\"", "\"\\uD800\\u0041\"",
            "\"\\uDC00\\uD800\"", "\"\\uD800x\"",
            // Numbers at and beyond a double's ends.
            "1e999", "1e400", "-1e309", "1.8e308", "1.7976931348623157e308", "1e308", "1e-400", "2e-324", "3e-324",
            "1e-320", "0e-999"};
        constexpr int fixed_count = int(sizeof fixed / sizeof *fixed);
        // Two chances in fixed_count + 2 give a long number instead of a fixed text.
        const int k = below(fixed_count + 2);
        if (k < fixed_count)
            return fixed[k];
        // A long number: 300 to 330 digits, maybe with a fraction or an
        // exponent.
        QByteArray n = (below(2) ? "-" : "") + digits(300 + below(31), char('1' + below(9)));
        if (below(2))
            n += "." + QByteArray(below(5), '7');
        if (below(2))
            n += "e" + QByteArray::number(below(40) - 20);
        return n;
    }
    QByteArray name()
    {
        // Includes escaped spellings of plain names, the empty name and lone surrogates, so
        // repeats and refusals also arise through escapes.
        static const char *const names[] = {"a",  "b",     "ab",   "ch0", "ch1", "\\u0061", "\\\"", "\xc3\xbc",
                                            "",   "a\\n", "\\uD800", "\\uDC00"};
        return names[below(int(sizeof names / sizeof *names))];
    }
    QByteArray value(int depth)
    {
        // Past depth 5 only scalars are made; depth 0 adds a fourth kind, the large object, and
        // may also give a bare scalar.
        const int kind = depth > 5 ? 2 : below(depth == 0 ? 4 : 3);
        if (kind == 2)
            return scalar();
        if (kind == 3)
            return large_object(depth);
        QByteArray out(kind == 0 ? "{" : "[");
        // Objects at the top get up to 19 members, anything else up to 3.
        const int n = below(kind == 0 && depth == 0 ? 20 : 4);
        for (int i = 0; i < n; i++) {
            if (i)
                out += below(8) ? "," : " ,\n";
            if (kind == 0)
                out += "\"" + name() + "\"" + (below(4) ? ":" : " : ");
            out += value(depth + 1);
        }
        return out + (kind == 0 ? "}" : "]");
    }
    // More than 16 members with distinct names, in half of them one name
    // given a second time at any place.
    QByteArray large_object(int depth)
    {
        const int n = 17 + below(24);
        QList<QByteArray> names;
        for (int i = 0; i < n; i++)
            names += QByteArray(below(2) ? "ch" : "k") + QByteArray::number(i * 7 + below(7) * 1000);
        if (below(2))
            names.insert(below(n + 1), names[below(n)]);
        QByteArray out("{");
        for (int i = 0; i < names.size(); i++)
            out += (i ? ",\"" : "\"") + names[i] + "\":" + value(depth + 1);
        return out + "}";
    }
    void mutate(QByteArray &text)
    {
        static const char bytes[] = "{}[],:\"\\ a0\n\x01\xff";
        // Up to three edits, each a removal, an insertion or an overwrite at a random place, using
        // bytes from a fixed set; sizeof - 1 leaves out the array's terminating NUL.
        for (int k = below(4); k > 0 && !text.isEmpty(); k--) {
            const int at = below(text.size());
            switch (below(3)) {
            case 0:
                text.remove(at, 1);
                break;
            case 1:
                text.insert(at, bytes[below(int(sizeof bytes) - 1)]);
                break;
            default:
                text[at] = bytes[below(int(sizeof bytes) - 1)];
                break;
            }
        }
    }
};

} // namespace

void TestJsonGuard::agrees_with_a_plain_reader()
{
    // A fixed seed, so a failing text comes back on every run.
    Gen gen(20261216);
    int safe = 0, refused = 0;
    for (int i = 0; i < 40000; i++) {
        QByteArray text = gen.value(0);
        // Odd runs are mutated, so about half the texts are broken on purpose.
        if (i % 2)
            gen.mutate(text);
        // Three runs in four use the default depth, the rest a depth from 1 to 5.
        const int depth = gen.below(4) ? JSON_MAX_DEPTH : 1 + gen.below(5);
        const bool guard = json_text_is_safe(text.constData(), size_t(text.size()), depth);
        PlainReader reader(text, depth);
        const bool plain = reader.safe();
        // Any disagreement fails, unless the reader met one of the numbers it marks as odd.
        if (guard != plain && !reader.odd)
            QFAIL(qPrintable(QString::fromLatin1(guard ? "let through: " : "refused: ") +
                             QString::fromLatin1(text.toPercentEncoding("{}[],:\" "))));
        // What the guard takes, Qt takes (Qt 5 wants an object or an array).
        const QByteArray top = text.trimmed();
        // Scalars at the top and text that is not valid UTF-8 are left out of the check against
        // Qt.
        const bool container = top.startsWith('{') || top.startsWith('[');
        if (guard && container && valid_utf8(text) && QJsonDocument::fromJson(text).isNull())
            QFAIL(qPrintable(QString::fromLatin1("Qt refuses: ") +
                             QString::fromLatin1(text.toPercentEncoding("{}[],:\" "))));
        (guard ? safe : refused)++;
    }
    // The runs reach every verdict.
    QVERIFY(safe > 1000);
    // Both counts must pass 1000, so the texts reach both verdicts often.
    QVERIFY(refused > 1000);
}

void TestJsonGuard::repeated_name_anywhere_in_a_large_object()
{
    for (int n = 17; n <= 40; n++) {
        QList<QByteArray> names;
        // i*37 mod 101 gives distinct values for i below 101, because 37 and 101 share no factor,
        // so the names are distinct.
        for (int i = 0; i < n; i++)
            names += "name" + QByteArray::number(i * 37 % 101);
        const auto object = [&](const QList<QByteArray> &list) {
            QByteArray out("{");
            for (int i = 0; i < list.size(); i++)
                out += (i ? ",\"" : "\"") + list[i] + "\":" + QByteArray::number(i);
            return out + "}";
        };
        QByteArray text = object(names);
        // The object with all names distinct must pass before its altered copies are tried.
        QVERIFY2(json_text_is_safe(text.constData(), size_t(text.size())), text.constData());
        for (int i = 0; i < n; i++) {
            for (int j = 0; j < n; j++) {
                if (i == j)
                    continue;
                QList<QByteArray> twice = names;
                // Overwriting position j with the name at i makes exactly one repeat; over all
                // pairs the second copy comes both before and after the first.
                twice[j] = names[i];
                text = object(twice);
                QVERIFY2(!json_text_is_safe(text.constData(), size_t(text.size())), text.constData());
            }
        }
    }
}

QTEST_MAIN(TestJsonGuard)
#include "test_json_guard.moc"
