// The offline check's order of devices by their last answer, against a plain
// model of what it promises: every device whose time-out may be over is met
// once, none other, whatever was written, judged or destroyed before.
#include "model/device.h"

#include <QtTest>

#include <map>
#include <memory>
#include <random>
#include <set>

namespace
{

// Floor division by SLOT_MS that also holds for negative times: with ms = -1 the slot is -1, not
// 0, so times just before zero file below it.
qint64 slot_of(qint64 ms)
{
    return ms >= 0 ? ms / SeenOrder::SLOT_MS : -((-ms - 1) / SeenOrder::SLOT_MS) - 1;
}

// Where the model has each device filed (absent: unfiled).
struct Model {
    std::map<Device *, qint64> filed;
    // The model refiles only toward earlier slots. An unfiled device takes the slot of ms, and a
    // filed one moves only if ms falls in an earlier slot, so a later write leaves it where it is.
    void write(Device *dev, qint64 ms)
    {
        auto it = filed.find(dev);
        if (it == filed.end())
            filed[dev] = slot_of(ms);
        else if (slot_of(ms) < it->second)
            it->second = slot_of(ms);
    }
};

} // namespace

class TestSeenOrder : public QObject
{
    Q_OBJECT

private slots:
    void random_runs_meet_exactly_the_due();
};

void TestSeenOrder::random_runs_meet_exactly_the_due()
{
    for (unsigned run = 0; run < 20; run++) {
        // Each run is seeded by its number, so a failing run repeats exactly.
        std::mt19937 rng(run);
        SeenOrder order;
        Model model;
        std::vector<std::unique_ptr<Device>> devices;
        qint64 now = 100000;
        auto random_device = [&]() -> Device * {
            if (devices.empty())
                return nullptr;
            return devices[rng() % devices.size()].get();
        };
        for (int step = 0; step < 3000; step++) {
            const unsigned what = rng() % 100;
            now += rng() % 40;
            // With no devices every step creates one, so random_device never returns null in the
            // branches below.
            if (what < 10 || devices.empty()) {
                devices.push_back(std::make_unique<Device>());
                Device *dev = devices.back().get();
                dev->last_seen = now - qint64(rng() % 3000);
                order.attach(dev, dev->last_seen);
                model.filed[dev] = slot_of(dev->last_seen);
            } else if (what < 15) {
                const size_t i = rng() % devices.size();
                model.filed.erase(devices[i].get());
                // No detach is called: the count check at the end of the step expects destroying
                // the Device to take it out of the order.
                devices.erase(devices.begin() + long(i));
            } else if (what < 80) {
                // Mostly later times, now and then an earlier one.
                Device *dev = random_device();
                const qint64 ms = rng() % 8 ? now : now - qint64(rng() % 5000);
                dev->last_seen = ms;
                model.write(dev, ms);
            } else {
                // A device is due when it is filed in a slot no later than the slot of latest. The
                // model unfiles these first because the visit takes them out of the order, and
                // only writes made during the visit file them again.
                const qint64 latest = now - qint64(rng() % 2500);
                std::set<Device *> due;
                for (const auto &e : model.filed) {
                    if (e.second <= slot_of(latest))
                        due.insert(e.first);
                }
                for (Device *dev : due)
                    model.filed.erase(dev);
                std::vector<Device *> prepared;
                std::vector<Device *> judged;
                order.visit_due(
                    latest,
                    [&](const std::vector<Device *> &list) {
                        prepared = list;
                        // What the check notes before judging files them at once.
                        for (Device *dev : list) {
                            if (rng() % 4 == 0) {
                                dev->last_seen = now;
                                model.write(dev, now);
                            }
                        }
                    },
                    [&](Device *dev) {
                        judged.push_back(dev);
                        if (rng() % 5 == 0) {
                            dev->last_seen = now;
                            model.write(dev, now);
                        }
                        if (rng() % 3 == 0)
                            return SeenOrder::Drop;
                        // A kept device is filed again at the slot of its last answer; a dropped
                        // one stays unfiled unless the write above filed it.
                        model.write(dev, dev->last_seen);
                        return SeenOrder::Keep;
                    });
                // The judge must meet devices in the order handed to the prepare step, each due
                // device once and no other; the size check catches a device met twice.
                QCOMPARE(judged, prepared);
                QCOMPARE(std::set<Device *>(judged.begin(), judged.end()), due);
                QCOMPARE(judged.size(), due.size());
            }
            QCOMPARE(order.filed(), model.filed.size());
        }
    }
}

QTEST_GUILESS_MAIN(TestSeenOrder)
#include "test_seen_order.moc"
