#include "protocol/decode_ahead.h"
#include "deadline.h"
#include "trailer.h"

#include <QRandomGenerator>
#include <QtTest>

#include <memory>
#include <thread>
#include <vector>

// The window's decoding ahead on a thread of its own: every result is
// decode_datagram's, whichever thread decoded it and however the two race.
class TestDecodeAhead : public QObject {
    Q_OBJECT
private slots:
    void results_are_decode_datagrams();
    void dropped_and_unwanted_ones_decode_here();
    void racing_the_thread();
    void stops_with_work_left();
};

namespace {

// Far more than the work takes on a loaded machine, far less than CTest's time-out.
constexpr std::chrono::seconds settle_limit{20};

// Its thread ends with it, within a bound: one that never ends fails the
// test at once instead of holding it until CTest's time-out.
struct Ahead {
    std::unique_ptr<DecodeAhead> d = std::make_unique<DecodeAhead>();
    DecodeAhead *operator->() { return d.get(); }
    ~Ahead()
    {
        within("stopping the decoding thread", settle_limit, [this] { d.reset(); });
    }
};

// Datagrams of every kind decode_datagram tells apart.
std::vector<QByteArray> kinds(int i)
{
    const QByteArray n = QByteArray::number(i);
    return {
        "{\"device_id\":\"D" + n + "\",\"ui\":{\"name\":\"x " + n + "\"},\"seq\":0}",
        with_trailer("{\"device_id\":\"C" + n + "\"}"),
        with_trailer("{\"a\":" + n + "}", 0x100),         // bad CRC
        QByteArray("{\"command\":\"raw_log\",\"n\":") + n + QByteArray("}\0tail", 6),
        "[" + n + "]",                                     // not an object
        "{\"a\":1,\"a\":" + n + "}",                       // a repeated name
        QByteArray(60 + i % 50, char('a' + i % 26)),       // garbage
    };
}

bool same(const DecodedDatagram &a, const DecodedDatagram &b)
{
    return a.status == b.status && a.received_crc == b.received_crc && a.object == b.object && a.tail == b.tail;
}

} // namespace

void TestDecodeAhead::results_are_decode_datagrams()
{
    Ahead ahead;
    std::vector<QByteArray> all;
    for (int i = 0; i < 20; i++)
        for (const QByteArray &k : kinds(i))
            all.push_back(k);
    for (size_t i = 0; i < all.size(); i++)
        ahead->want(i + 1, all[i]);
    ahead->wake();
    QVERIFY2(ahead->settle(settle_limit), "the decoding thread did not get through what it was handed");
    QCOMPARE(ahead->wanted(), all.size());
    for (size_t i = 0; i < all.size(); i++)
        QVERIFY2(same(ahead->take(i + 1, all[i]), decode_datagram(all[i])), all[i].constData());
    QCOMPARE(ahead->wanted(), size_t(0));
    QCOMPARE(ahead->wanted_bytes(), size_t(0));
    // The thread had decoded them all before the first take.
    QCOMPARE(ahead->taken_ahead(), quint64(all.size()));
}

void TestDecodeAhead::dropped_and_unwanted_ones_decode_here()
{
    Ahead ahead;
    const std::vector<QByteArray> k = kinds(7);
    for (quint64 seq = 1; seq <= 6; seq++)
        ahead->want(seq, k[size_t(seq)]);
    // Not woken yet: the window decodes what it takes itself.
    QVERIFY(same(ahead->take(2, k[2]), decode_datagram(k[2])));
    QCOMPARE(ahead->wanted(), size_t(4)); // 1 dropped, 2 taken
    ahead->wake();
    QVERIFY2(ahead->settle(settle_limit), "the decoding thread did not get through what it was handed");
    // 3 and 4 skipped, 5 taken; one never wanted is decoded here.
    QVERIFY(same(ahead->take(5, k[5]), decode_datagram(k[5])));
    QCOMPARE(ahead->wanted(), size_t(1));
    QVERIFY(same(ahead->take(9, k[0]), decode_datagram(k[0])));
    QCOMPARE(ahead->wanted(), size_t(0));
    // Numbers go on after a gap.
    ahead->want(20, k[1]);
    ahead->wake();
    QVERIFY2(ahead->settle(settle_limit), "the decoding thread did not get through what it was handed");
    const quint64 before = ahead->taken_ahead();
    QVERIFY(same(ahead->take(20, k[1]), decode_datagram(k[1])));
    QCOMPARE(ahead->taken_ahead(), before + 1);
}

// The window wants and takes in batches as on_packet does, at its own
// pace, while the thread decodes: every result right, some of each side's.
void TestDecodeAhead::racing_the_thread()
{
    Ahead ahead;
    QRandomGenerator rng(42);
    std::vector<QByteArray> all;
    for (int i = 0; i < 1500; i++)
        for (const QByteArray &k : kinds(i))
            all.push_back(k);
    size_t wanted_to = 0;
    for (size_t i = 0; i < all.size(); i++) {
        if (ahead->wanted() <= 16) {
            for (; wanted_to < all.size() && wanted_to < i + 48; wanted_to++) {
                if (rng.bounded(5) != 0) // some never wanted
                    ahead->want(wanted_to + 1, all[wanted_to]);
            }
            ahead->wake();
        }
        if (rng.bounded(8) == 0)
            std::this_thread::yield();
        if (!same(ahead->take(i + 1, all[i]), decode_datagram(all[i])))
            QFAIL(all[i].constData());
    }
    QVERIFY(ahead->taken_ahead() < all.size());
}

void TestDecodeAhead::stops_with_work_left()
{
    auto ahead = std::make_unique<DecodeAhead>();
    const QByteArray big = "{\"a\":[" + QByteArray(200000, '1').replace("11", "1,") + "1]}";
    for (quint64 seq = 1; seq <= 50; seq++)
        ahead->want(seq, seq % 2 ? big : kinds(int(seq))[0]);
    ahead->wake();
    QVERIFY(same(ahead->take(1, big), decode_datagram(big)));
    // The rest dropped, the thread ended.
    within("deleting it with work left", settle_limit, [&] { ahead.reset(); });
}

QTEST_MAIN(TestDecodeAhead)
#include "test_decode_ahead.moc"
