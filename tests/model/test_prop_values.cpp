// A record's flat values by id against the std::map they replaced, and the
// shared ids asked from several threads at once (also run under
// ThreadSanitizer, label "threads").
#include "model/prop_values.h"

#include <QtTest>

#include <map>
#include <random>
#include <thread>

namespace
{

std::vector<std::pair<std::string, QVariant>> contents(const PropValues &v)
{
    std::vector<std::pair<std::string, QVariant>> out;
    for (const auto &e : v)
        out.emplace_back(e.first, e.second);
    return out;
}

std::vector<std::pair<std::string, QVariant>> contents(const std::map<std::string, QVariant> &m)
{
    return {m.begin(), m.end()};
}

} // namespace

class TestPropValues : public QObject
{
    Q_OBJECT
private slots:
    void follows_map_data();
    void follows_map();
    void emplace_hint_anywhere();
    void lookups_and_equality();
    void ids_shared_across_threads();
};

// Random runs of every change a record's values see, each checked against
// std::map after every step: order (bytes compared unsigned, a prefix first),
// inserts in the middle and at either end, erase, and operator[] creating.
void TestPropValues::follows_map_data()
{
    QTest::addColumn<QStringList>("ids");
    QTest::addColumn<int>("seed");
    const QStringList table = {"product_id", "ui/name", "ui/loc", "stream/ch0", "stream/ch10", "stream/ch2",
                               "dsp/mute", "a", "a/b", "a0", "ab"};
    QTest::newRow("table ids") << table << 1;
    QTest::newRow("table ids, other run") << table << 7;
    QTest::newRow("non-ASCII and empty ids")
        << QStringList{"", "\xc3\xa9t\xc3\xa9", "zeta", "\x7f", "Zeta", "z\xc3\xa9"} << 3;
}

void TestPropValues::follows_map()
{
    QFETCH(QStringList, ids);
    QFETCH(int, seed);
    std::mt19937 rng{quint32(seed)};
    PropValues v;
    std::map<std::string, QVariant> m;
    for (int step = 0; step < 400; step++) {
        const std::string id = ids[int(rng() % quint32(ids.size()))].toStdString();
        switch (rng() % 5) {
        case 0:
            v[id] = step;
            m[id] = step;
            break;
        case 1: // looked up only: added invalid
            QCOMPARE(v[id], m[id]);
            break;
        case 2: {
            auto hint = v.begin() + std::ptrdiff_t(rng() % (v.size() + 1));
            // By text, or by an id interned already, as the value reading does.
            auto it = step % 2 ? v.emplace_hint(hint, id, QVariant(-step))
                               : v.emplace_hint(hint, PropId(intern_prop_id(id)), QVariant(-step));
            auto mit = m.emplace(id, QVariant(-step)).first;
            QCOMPARE(it->first.str(), mit->first);
            QCOMPARE(it->second, mit->second);
            break;
        }
        case 3:
            QCOMPARE(v.erase(id), m.erase(id));
            break;
        case 4:
            if (!v.empty()) {
                const size_t at = rng() % v.size();
                const std::string erased = (v.begin() + std::ptrdiff_t(at))->first;
                auto next = v.erase(v.begin() + std::ptrdiff_t(at));
                auto mnext = m.erase(m.find(erased));
                QCOMPARE(next == v.end(), mnext == m.end());
                if (next != v.end())
                    QCOMPARE(next->first.str(), mnext->first);
            }
            break;
        }
        QCOMPARE(v.size(), m.size());
        QVERIFY2(contents(v) == contents(m), qPrintable(QStringLiteral("step %1").arg(step)));
    }
}

// A hint before, at or after the id's place, or at an id already there:
// the value lands in order, and an id that has one keeps it.
void TestPropValues::emplace_hint_anywhere()
{
    PropValues v;
    v["b"] = 2;
    v["d"] = 4;
    QCOMPARE(v.emplace_hint(v.end(), "c", 3)->second, QVariant(3));      // hint past its place
    QCOMPARE(v.emplace_hint(v.begin() + 1, "c", 9)->second, QVariant(3)); // hint at it: kept
    QCOMPARE(v.emplace_hint(v.begin() + 2, "d", 9)->second, QVariant(4)); // hint before it: kept
    QCOMPARE(v.emplace_hint(v.end(), "a", 1)->first.str(), std::string("a"));
    QCOMPARE(v.emplace_hint(v.begin(), "e", 5)->first.str(), std::string("e"));
    QCOMPARE(v.emplace_hint(v.end(), "f", 6)->first.str(), std::string("f"));
    std::string order;
    for (const auto &e : v)
        order += e.first.str() + char('0' + e.second.toInt());
    QCOMPARE(QString::fromStdString(order), QStringLiteral("a1b2c3d4e5f6"));
}

void TestPropValues::lookups_and_equality()
{
    PropValues a;
    a["ui/name"] = QStringLiteral("x");
    a["product_id"] = 1000;
    const PropValues &ca = a;
    QVERIFY(ca.find("ui") == ca.end()); // a prefix is not the id
    QCOMPARE(ca.find(std::string("ui/name"))->second, QVariant(QStringLiteral("x")));
    QCOMPARE(ca.count("product_id"), size_t(1));
    QCOMPARE(ca.at("product_id"), QVariant(1000));
    QVERIFY_EXCEPTION_THROWN(ca.at("ui/loc"), std::out_of_range);
    QCOMPARE(ca.size(), size_t(2)); // neither find nor at adds

    PropValues b;
    b["product_id"] = 1000;
    QVERIFY(a != b);
    b["ui/name"] = QStringLiteral("x");
    QVERIFY(a == b); // built in another order
    b["ui/name"] = QStringLiteral("y");
    QVERIFY(a != b);
    b.erase("ui/name");
    b["ui/loc"] = QStringLiteral("x");
    QVERIFY(a != b); // same size and values, another id
    PropValues copy = a;
    QVERIFY(copy == a);
    copy.clear();
    QVERIFY(copy.empty() && copy != a);

    // Equal ids are one copy, whoever added them.
    QCOMPARE(&a.begin()->first.str(), &intern_prop_id("product_id"));
    QCOMPARE(&b.begin()->first.str(), &intern_prop_id(std::string("product_id")));
}

// Threads asking for the same new ids at once all get the same copy of each.
void TestPropValues::ids_shared_across_threads()
{
    constexpr int threads = 4;
    constexpr int ids = 200;
    std::vector<std::vector<const std::string *>> got(threads);
    std::vector<std::thread> running;
    for (int t = 0; t < threads; t++) {
        running.emplace_back([t, &got] {
            PropValues v;
            for (int i = 0; i < ids; i++) {
                // Each thread in its own order, so inserts race with look-ups.
                const int k = (i * (t + 1) * 7) % ids;
                const std::string id = "threads/" + std::to_string(k);
                v[id] = k;
                got[size_t(t)].push_back(&intern_prop_id(id));
            }
        });
    }
    for (std::thread &th : running)
        th.join();
    for (int i = 0; i < ids; i++) {
        const std::string id = "threads/" + std::to_string(i);
        QCOMPARE(intern_prop_id(id), id);
    }
    for (int t = 0; t < threads; t++) {
        for (int i = 0; i < ids; i++) {
            const int k = (i * (t + 1) * 7) % ids;
            QCOMPARE(got[size_t(t)][size_t(i)], &intern_prop_id("threads/" + std::to_string(k)));
        }
    }
}

QTEST_GUILESS_MAIN(TestPropValues)
#include "test_prop_values.moc"
