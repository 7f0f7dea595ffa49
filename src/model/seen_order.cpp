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
    if (filed_ && SeenOrder::slot_of(ms) < slot_)
        order_->unfile(*this);
    if (!filed_)
        order_->file(*this);
    return *this;
}

SeenOrder::~SeenOrder()
{
    for (auto &entry : slots_) {
        for (SeenTime *t = entry.second; t;) {
            SeenTime *next = t->next_;
            t->order_ = nullptr;
            t->filed_ = false;
            t->prev_ = t->next_ = nullptr;
            t = next;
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
    SeenTime *&first = slots_[t.slot_];
    t.prev_ = nullptr;
    t.next_ = first;
    if (first)
        first->prev_ = &t;
    first = &t;
    t.filed_ = true;
    filed_count_++;
}

void SeenOrder::unfile(SeenTime &t)
{
    if (t.prev_) {
        t.prev_->next_ = t.next_;
    } else {
        auto it = slots_.find(t.slot_);
        if (it != slots_.end()) {
            it->second = t.next_;
            if (!t.next_)
                slots_.erase(it);
        }
    }
    if (t.next_)
        t.next_->prev_ = t.prev_;
    t.prev_ = t.next_ = nullptr;
    t.filed_ = false;
    filed_count_--;
}

void SeenOrder::gather(qint64 latest)
{
    // Taken out before any is judged: one filed again into a slot still due
    // is not met twice.
    const qint64 last_slot = slot_of(latest);
    while (!slots_.empty() && slots_.begin()->first <= last_slot) {
        for (SeenTime *t = slots_.begin()->second; t;) {
            SeenTime *next = t->next_;
            t->prev_ = t->next_ = nullptr;
            t->filed_ = false;
            filed_count_--;
            batch_.push_back(t);
            t = next;
        }
        slots_.erase(slots_.begin());
    }
}
