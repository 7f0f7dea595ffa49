#pragma once

#include <QtGlobal>

#include <map>
#include <vector>

struct Device;
class SeenOrder;

// When a device last answered live, in ms of a monotonic clock. It reads and
// is written as a number; once a SeenOrder files it, the offline check finds
// it there in time whoever writes it.
class SeenTime
{
public:
    SeenTime() = default;
    ~SeenTime();
    Q_DISABLE_COPY(SeenTime)

    operator qint64() const { return ms_; }
    SeenTime &operator=(qint64 ms);
    SeenTime &operator+=(qint64 d) { return *this = ms_ + d; }
    SeenTime &operator-=(qint64 d) { return *this = ms_ - d; }

private:
    friend class SeenOrder;
    qint64 ms_ = 0;
    SeenOrder *order_ = nullptr;
    Device *device_ = nullptr;
    bool filed_ = false;
    // The slot it is filed under: never a later one than ms_'s own.
    qint64 slot_ = 0;
    // Its place in that slot's list.
    size_t index_ = 0;
};

// Devices filed by the time of their last answer in slots of SLOT_MS, so
// that the offline check looks only at those whose time-out may be over. A
// later answer only writes the time: the device stays in its older slot
// until the check meets it there and files it anew, so an answer costs no
// filing and a device is met about once per time-out. An earlier time is
// filed at once, as its time-out may be over sooner. A slot lists its
// devices in an array: the check reads the list without chasing pointers
// through thousands of devices, and can fetch the next ones ahead.
class SeenOrder
{
public:
    static constexpr qint64 SLOT_MS = 64;
    enum Verdict { Keep, Drop };

    SeenOrder() = default;
    ~SeenOrder();
    Q_DISABLE_COPY(SeenOrder)

    // Files the device under its time; it leaves when its time is destroyed.
    void attach(Device *dev, SeenTime &time);
    // Calls judge(Device *) for every filed device whose time may be at or
    // before latest, each once. Keep files it under its time again; Drop
    // leaves it unfiled until its time is next written. Before the first
    // judge, prepare(const std::vector<Device *> &) gets all of them, in the
    // order they are judged.
    template <class Prepare, class Judge> void visit_due(qint64 latest, Prepare &&prepare, Judge &&judge)
    {
        gather(latest);
        prepare(batch_devices_);
        for (size_t i = 0; i < batch_.size(); i++) {
            if (i + FETCH_AHEAD < batch_.size()) {
                // The device's first lines hold what a judge reads and its time.
                const char *next = reinterpret_cast<const char *>(batch_devices_[i + FETCH_AHEAD]);
                __builtin_prefetch(next);
                __builtin_prefetch(next + 64);
            }
            SeenTime *t = batch_[i];
            // A time written meanwhile is filed already.
            if (judge(t->device_) == Keep && !t->filed_)
                file(*t);
        }
        batch_.clear();
        batch_devices_.clear();
    }
    // Number of devices filed, for tests.
    size_t filed() const { return filed_count_; }

private:
    friend class SeenTime;
    static constexpr size_t FETCH_AHEAD = 8;
    static qint64 slot_of(qint64 ms) { return ms >= 0 ? ms / SLOT_MS : -((-ms - 1) / SLOT_MS) - 1; }
    void file(SeenTime &t);
    void unfile(SeenTime &t);
    void gather(qint64 latest);
    void release(std::map<qint64, std::vector<SeenTime *>>::iterator slot);

    std::map<qint64, std::vector<SeenTime *>> slots_; // the times filed in each slot
    // Lists of emptied slots, kept for the next slots with their room.
    std::vector<std::vector<SeenTime *>> spare_;
    std::vector<SeenTime *> batch_;
    std::vector<Device *> batch_devices_;
    size_t filed_count_ = 0;
};
