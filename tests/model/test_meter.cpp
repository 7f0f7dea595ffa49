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
};

void TestMeter::first_levels_show_at_once()
{
    MeterObject m;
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

QTEST_GUILESS_MAIN(TestMeter)
#include "test_meter.moc"
