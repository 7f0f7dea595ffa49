#include "model/json_guard.h"

#include <QJsonDocument>
#include <QRandomGenerator>
#include <QtTest>

// Which JSON text from outside may reach Qt's parser: the quick scan in
// front of the full reader must never let a repeated name through, nor
// refuse what the full reader takes.
class TestJsonGuard : public QObject {
    Q_OBJECT
private slots:
    void verdicts_data();
    void verdicts();
    void quick_scan_agrees_with_the_full_reader();
};

void TestJsonGuard::verdicts_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<int>("max_depth");
    QTest::addColumn<bool>("safe");
    QTest::newRow("device answer") << QByteArray(R"({"a":1,"ui":{"name":"x \"y\" \\ \u00fc","loc":""},"l":[1,{"a":2}]})")
                                   << JSON_MAX_DEPTH << true;
    QTest::newRow("repeated at the top") << QByteArray(R"({"a":1,"b":2,"a":3})") << JSON_MAX_DEPTH << false;
    QTest::newRow("repeated inside an array") << QByteArray(R"([{"a":1},{"b":1,"b":2}])") << JSON_MAX_DEPTH << false;
    QTest::newRow("same name in siblings") << QByteArray(R"({"x":{"a":1},"y":{"a":1},"a":{}})") << JSON_MAX_DEPTH
                                           << true;
    // Names compare as text, not as the bytes that write them.
    QTest::newRow("repeated through an escape") << QByteArray(R"({"a":1,"\u0061":2})") << JSON_MAX_DEPTH << false;
    QTest::newRow("escaped, distinct") << QByteArray(R"({"a":1,"\u0062":2,"\"":3})") << JSON_MAX_DEPTH << true;
    QString many = QStringLiteral("{");
    for (int i = 0; i < 40; i++)
        many += QStringLiteral("\"k%1\":%1,").arg(i);
    QTest::newRow("forty names") << (many + QStringLiteral("\"z\":0}")).toUtf8() << JSON_MAX_DEPTH << true;
    QTest::newRow("forty names, one twice") << (many + QStringLiteral("\"k17\":0}")).toUtf8() << JSON_MAX_DEPTH
                                            << false;
    QTest::newRow("deep enough") << QByteArray(R"({"a":[[{}]]})") << 4 << true;
    QTest::newRow("too deep") << QByteArray(R"({"a":[[{}]]})") << 3 << false;
    QTest::newRow("not JSON") << QByteArray(R"({"a":1,})") << JSON_MAX_DEPTH << false;
    QTest::newRow("text after the value") << QByteArray(R"({"a":1} {"a":1})") << JSON_MAX_DEPTH << false;
    QTest::newRow("empty") << QByteArray() << JSON_MAX_DEPTH << false;
    QTest::newRow("NUL in a string") << QByteArray("{\"a\":\"x\0y\"}", 11) << JSON_MAX_DEPTH << false;
}

void TestJsonGuard::verdicts()
{
    QFETCH(QByteArray, text);
    QFETCH(int, max_depth);
    QFETCH(bool, safe);
    QCOMPARE(json_text_is_safe(text.constData(), size_t(text.size()), max_depth), safe);
    QCOMPARE(json_text_is_safe_read_fully(text.constData(), size_t(text.size()), max_depth), safe);
}

namespace {

struct Gen {
    QRandomGenerator rng;
    explicit Gen(quint32 seed) : rng(seed) {}
    int below(int n) { return int(rng.bounded(quint32(n))); }
    QByteArray value(int depth)
    {
        static const char *const names[] = {"a", "b", "ab", "ch0", "ch1", "\\u0061", "\\\"", "\xc3\xbc", "", "a\\n"};
        // JSON's own, and what it does not allow though a lenient reader might.
        static const char *const scalars[] = {"0", "-1.5e3", "true", "null", "\"s\"", "\"x\\\"y\"", "\"\\\\\"",
                                              "\"\\u00fc\"", "\"\xc3\xbc\"", "1E+2", "-0", "0.5e-7", "1.", "01",
                                              "-", "1e", ".5", "+1", "tru", "nul", "\"\\y\"", "\"\\u12\"", "\"\\/\""};
        constexpr int scalar_count = int(sizeof scalars / sizeof *scalars);
        const int kind = depth > 5 ? 2 : below(3);
        if (kind == 2)
            return scalars[below(scalar_count)];
        QByteArray out(kind == 0 ? "{" : "[");
        const int n = below(kind == 0 && depth == 0 ? 20 : 4);
        for (int i = 0; i < n; i++) {
            if (i)
                out += below(8) ? "," : " ,\n";
            if (kind == 0)
                out += QByteArray("\"") + names[below(10)] + "\"" + (below(4) ? ":" : " : ");
            out += value(depth + 1);
        }
        return out + (kind == 0 ? "}" : "]");
    }
    void mutate(QByteArray &text)
    {
        static const char bytes[] = "{}[],:\"\\ a0\n\x01\xff";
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

void TestJsonGuard::quick_scan_agrees_with_the_full_reader()
{
    Gen gen(20261216);
    int safe = 0, refused = 0;
    for (int i = 0; i < 40000; i++) {
        QByteArray text = gen.value(0);
        if (i % 2)
            gen.mutate(text);
        const int depth = gen.below(4) ? JSON_MAX_DEPTH : 1 + gen.below(5);
        const bool quick = json_text_is_safe(text.constData(), size_t(text.size()), depth);
        const bool full = json_text_is_safe_read_fully(text.constData(), size_t(text.size()), depth);
        if (quick != full)
            QFAIL(qPrintable(QString::fromLatin1(quick ? "let through: " : "refused: ") +
                             QString::fromLatin1(text.toPercentEncoding("{}[],:\" "))));
        (full ? safe : refused)++;
    }
    // The runs reach every verdict.
    QVERIFY(safe > 1000);
    QVERIFY(refused > 1000);
}

QTEST_MAIN(TestJsonGuard)
#include "test_json_guard.moc"
