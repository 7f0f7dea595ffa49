/*
 * Keeps devices ordered by when they last answered: each SeenTime is filed in the list of its
 * SLOT_MS slot, in a map ordered by slot. Each time records its slot and its index in that list,
 * so unfiling costs a swap with the list's last entry. Writing a time files it again only when it
 * moves to an earlier slot. gather takes out every slot up to the latest one into a batch for
 * visit_due, and emptied lists are kept for reuse.
 */
#include "model/seen_order.h"

SeenTime::~SeenTime()
{
    if (order_ && filed_)
        order_->unfile(*this);
}

SeenTime &SeenTime::operator=(qint64 ms)
{
    ms_ = ms;
    if (!order_)
        return *this;
    // A later time stays in its older slot. An earlier one moves at once: ms 100 is slot 1 (100 /
    // 64), so a time filed in slot 3 is unfiled and then filed under slot 1.
    if (filed_ && SeenOrder::slot_of(ms) < slot_)
        order_->unfile(*this);
    if (!filed_)
        order_->file(*this);
    return *this;
}

SeenOrder::~SeenOrder()
{
    for (auto &entry : slots_) {
        for (SeenTime *t : entry.second) {
            // Times that outlive the order see a null order_, so their destructor and assignment
            // no longer reach it.
            t->order_ = nullptr;
            t->filed_ = false;
        }
    }
    for (SeenTime *t : batch_)
        t->order_ = nullptr;
}

void SeenOrder::attach(Device *dev, SeenTime &time)
{
    if (time.order_ == this)
        return;
    time.order_ = this;
    time.device_ = dev;
    file(time);
}

void SeenOrder::file(SeenTime &t)
{
    t.slot_ = slot_of(t.ms_);
    auto it = slots_.lower_bound(t.slot_);
    if (it == slots_.end() || it->first != t.slot_) {
        std::vector<SeenTime *> list;
        if (!spare_.empty()) {
            list = std::move(spare_.back());
            spare_.pop_back();
        }
        it = slots_.emplace_hint(it, t.slot_, std::move(list));
    }
    t.index_ = it->second.size();
    it->second.push_back(&t);
    t.filed_ = true;
    filed_count_++;
}

void SeenOrder::unfile(SeenTime &t)
{
    auto it = slots_.find(t.slot_);
    // Only a time found at its recorded place is taken out of the list.
    if (it != slots_.end() && t.index_ < it->second.size() && it->second[t.index_] == &t) {
        std::vector<SeenTime *> &list = it->second;
        SeenTime *last = list.back();
        // The last entry fills the hole and takes over its index. When t itself is last, it
        // overwrites itself and is popped.
        list[t.index_] = last;
        last->index_ = t.index_;
        list.pop_back();
        if (list.empty())
            release(it);
    }
    t.filed_ = false;
    filed_count_--;
}

void SeenOrder::release(std::map<qint64, std::vector<SeenTime *>>::iterator slot)
{
    // A few lists are kept: about as many as slots are in use at once.
    if (spare_.size() < 64) {
        slot->second.clear();
        spare_.push_back(std::move(slot->second));
    }
    slots_.erase(slot);
}

void SeenOrder::gather(qint64 latest)
{
    // Taken out before any is judged: one filed again into a slot still due
    // is not met twice.
    const qint64 last_slot = slot_of(latest);
    // Slot keys are ordered, so the due slots are always the first ones in the map.
    while (!slots_.empty() && slots_.begin()->first <= last_slot) {
        for (SeenTime *t : slots_.begin()->second) {
            t->filed_ = false;
            filed_count_--;
            batch_.push_back(t);
            batch_devices_.push_back(t->device_);
        }
        release(slots_.begin());
    }
}
