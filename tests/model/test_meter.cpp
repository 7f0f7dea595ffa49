/*
 * Checks MeterObject, which takes per-channel levels offset by 70 (an input of 70 becomes 0) plus
 * overdrive flags, keeps a shown value per channel that tick() moves toward its level and
 * announces with onUpdate, and the free helpers meter_fraction and meter_box that map a level to a
 * bar fraction and a cell to the box drawn in it.
 */
#include "model/meter_object.h"

#include <QSignalSpy>
#include <QtTest>

class TestMeter : public QObject {
    Q_OBJECT
private slots:
    void first_levels_show_at_once();
    void fall_rate();
    void channel_count_change();
    void clear_and_empty();
    void fraction_data();
    void fraction();
    void box_in_cell_data();
    void box_in_cell();
};

void TestMeter::first_levels_show_at_once()
{
    MeterObject m;
    // With nothing shown yet, the first levels become the shown values directly, with no fall from
    // an earlier value.
    m.setLevels(std::vector<float>(8, 70.f), {});
    QCOMPARE(m.levels, std::vector<float>(8, 0.f));
    QCOMPARE(m.shown, std::vector<float>(8, 0.f));
    QSignalSpy spy(&m, &MeterObject::onUpdate);
    m.tick();
    QCOMPARE(spy.count(), 1);
}

void TestMeter::fall_rate()
{
    MeterObject m;
    m.setLevels({70.f}, {true});
    m.setLevels({0.f}, {false});
    // The second call lowers the level at once, but shown keeps its last value until ticks bring
    // it down: 16 ticks reach -68, the next overshoots to -72.25, and the one after that settles
    // on the level.
    QCOMPARE(m.levels[0], -70.f);
    QCOMPARE(m.shown[0], 0.f);
    for (int i = 0; i < 16; i++)
        m.tick();
    QCOMPARE(m.shown[0], -68.f);
    m.tick();
    QCOMPARE(m.shown[0], -72.25f);
    m.tick();
    QCOMPARE(m.shown[0], -70.f); // the level itself is higher again; below -69 it stays
    m.tick();
    QCOMPARE(m.shown[0], -70.f);
    m.setLevels({60.f}, {});
    m.tick();
    QCOMPARE(m.shown[0], -10.f); // a rise shows at once
}

void TestMeter::channel_count_change()
{
    MeterObject m;
    m.setLevels(std::vector<float>(8, 70.f), {});
    m.setLevels({10.f, 20.f}, {false, true, true});
    // A new channel count replaces shown outright (10 - 70 and 20 - 70), and the overdrive flags
    // keep their own size rather than the level count.
    QCOMPARE(m.shown, (std::vector<float>{-60.f, -50.f}));
    QCOMPARE(m.overdrive.size(), size_t(3));
}

void TestMeter::clear_and_empty()
{
    MeterObject m;
    m.clear();
    QVERIFY(m.levels.empty());
    m.setLevels({70.f}, {});
    m.clear();
    QVERIFY(m.levels.empty());
    QVERIFY(m.shown.empty());
    m.tick(); // nothing to advance
}

void TestMeter::fraction_data()
{
    QTest::addColumn<float>("level");
    QTest::addColumn<float>("fraction");
    // The fraction is piecewise: 0 at or below -70, 0.025 at -60, 0.15 at -40, half at -20, and
    // full at 0 and above.
    QTest::newRow("below -70") << -72.25f << 0.f;
    QTest::newRow("-70") << -70.f << 0.f;
    QTest::newRow("-60") << -60.f << 0.025f;
    QTest::newRow("-50") << -50.f << 0.075f;
    QTest::newRow("-40") << -40.f << 0.15f;
    QTest::newRow("-30") << -30.f << 0.30f;
    QTest::newRow("-20") << -20.f << 0.50f;
    QTest::newRow("-10") << -10.f << 0.75f;
    QTest::newRow("0") << 0.f << 1.f;
    QTest::newRow("+6") << 6.f << 1.f;
}

void TestMeter::fraction()
{
    QFETCH(float, level);
    QFETCH(float, fraction);
    QVERIFY(qAbs(meter_fraction(level) - fraction) < 1e-6f);
}

void TestMeter::box_in_cell_data()
{
    QTest::addColumn<QRect>("cell");
    QTest::addColumn<QRect>("box");
    QTest::newRow("small cell") << QRect(0, 0, 40, 16) << QRect(0, 0, 40, 16);
    // A cell larger than 50 by 20 gets a 50 by 20 box centred in it: x = 10 + (200 - 50) / 2 = 85
    // and y = 100 + (30 - 20) / 2 = 105. A smaller cell is used whole.
    QTest::newRow("large cell") << QRect(10, 100, 200, 30) << QRect(85, 105, 50, 20);
}

void TestMeter::box_in_cell()
{
    QFETCH(QRect, cell);
    QFETCH(QRect, box);
    QCOMPARE(meter_box(cell), box);
}

QTEST_GUILESS_MAIN(TestMeter)
#include "test_meter.moc"
