/*
 * Runs the cache reader, then feeds the read devices to the window's list callback in timed
 * slices, driven by a zero-delay single-shot timer. still_reading is where the entries are taken,
 * so whichever caller comes first starts the listing. A save held during the read is replayed
 * before listing, and stop keeps the devices unlisted.
 */
#include "gui/cache/cache_listing.h"

#include <QElapsedTimer>

void CacheListing::start(const QString &path, Window window)
{
    window_ = std::move(window);
    timer_.setSingleShot(true);
    connect(&timer_, &QTimer::timeout, this, &CacheListing::list_slice);
    // The reader's thread only posts the news; the entries are taken here.
    reader_.start(path, [this] { QMetaObject::invokeMethod(this, [this] { on_read(); }, Qt::QueuedConnection); });
}

bool CacheListing::still_reading()
{
    if (!reader_.pending())
        return false;
    std::optional<std::vector<CachedDevice>> entries = reader_.take();
    // Not read yet: the entries are still with the reader.
    if (!entries)
        return true;
    entries_ = std::move(*entries);
    next_ = 0;
    if (entries_.empty()) {
        // With nothing read, listed(false) is sent at once and no slice runs.
        if (window_.listed)
            window_.listed(false);
    } else if (!stopped_) {
        timer_.start(0);
    }
    return false;
}

bool CacheListing::loading()
{
    return still_reading() || next_ < entries_.size();
}

bool CacheListing::hold_save()
{
    if (!still_reading())
        return false;
    save_held_ = true;
    return true;
}

void CacheListing::for_each_unlisted(const std::function<void(const CachedDevice &)> &f) const
{
    for (size_t i = next_; i < entries_.size(); i++)
        f(entries_[i]);
}

void CacheListing::on_read()
{
    if (stopped_ || still_reading())
        return;
    if (save_held_) {
        save_held_ = false;
        if (window_.save)
            window_.save();
    }
    // Lists the first slice at once; list_slice restarts the timer while devices remain.
    if (next_ < entries_.size())
        list_slice();
}

void CacheListing::list_slice()
{
    if (next_ >= entries_.size())
        return;
    QElapsedTimer clock;
    clock.start();
    while (next_ < entries_.size()) {
        CachedDevice &cached = entries_[next_++];
        window_.list(cached);
        // Let go here, a little at a time: freeing the data of thousands of
        // devices in one go would hold up the window.
        cached = CachedDevice();
        // With slice_ns at 0 this check ends every slice after one device.
        if (clock.nsecsElapsed() >= slice_ns)
            break;
    }
    if (next_ < entries_.size()) {
        timer_.start(0);
        return;
    }
    end();
}

void CacheListing::end()
{
    timer_.stop();
    if (window_.listed)
        window_.listed(true);
    release();
}

void CacheListing::stop()
{
    stopped_ = true;
    timer_.stop();
    save_held_ = false;
    if (reader_.pending()) {
        // Waited for so that the read devices stay available to cache writes through
        // for_each_unlisted.
        entries_ = reader_.wait();
        next_ = 0;
    }
}

void CacheListing::release()
{
    std::vector<CachedDevice>().swap(entries_);
    next_ = 0;
}
