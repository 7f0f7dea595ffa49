#pragma once

#include <QVariant>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

// The one copy of a property id that every record's values share. Ids are
// the tables' paths, a small fixed set, so the pool only grows by the odd id
// from outside the tables; it lives as long as the process and may be asked
// from any thread.
const std::string &intern_prop_id(std::string_view id);

// A property id held as a pointer into the pool: compares with plain strings
// as the string it points to, and equal ids are equal pointers.
class PropId final
{
public:
    explicit PropId(const std::string &interned) : s_(&interned) {}

    const std::string &str() const { return *s_; }
    operator const std::string &() const { return *s_; }

    friend bool operator==(PropId a, PropId b) { return a.s_ == b.s_; }
    friend bool operator!=(PropId a, PropId b) { return a.s_ != b.s_; }
    friend bool operator<(PropId a, PropId b) { return a.s_ != b.s_ && *a.s_ < *b.s_; }
    friend bool operator==(PropId a, std::string_view b) { return *a.s_ == b; }
    friend bool operator!=(PropId a, std::string_view b) { return *a.s_ != b; }
    friend bool operator<(PropId a, std::string_view b) { return std::string_view(*a.s_) < b; }
    friend bool operator>(PropId a, std::string_view b) { return std::string_view(*a.s_) > b; }
    friend bool operator==(std::string_view a, PropId b) { return a == *b.s_; }
    friend bool operator!=(std::string_view a, PropId b) { return a != *b.s_; }
    friend bool operator<(std::string_view a, PropId b) { return a < std::string_view(*b.s_); }

private:
    const std::string *s_;
};

// A device's property values by id, in id order, like the std::map it
// replaces, but in one flat array: tens of thousands of records with a few
// dozen values each cost a node and a key string per value otherwise.
class PropValues final
{
public:
    struct Entry {
        PropId first;
        QVariant second;
    };
    using value_type = Entry;
    using iterator = std::vector<Entry>::iterator;
    using const_iterator = std::vector<Entry>::const_iterator;

    iterator begin() { return entries_.begin(); }
    iterator end() { return entries_.end(); }
    const_iterator begin() const { return entries_.begin(); }
    const_iterator end() const { return entries_.end(); }
    size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }
    void clear() { entries_.clear(); }
    void reserve(size_t n) { entries_.reserve(n); }
    void shrink_to_fit() { entries_.shrink_to_fit(); }
    size_t capacity() const { return entries_.capacity(); }

    iterator lower_bound(std::string_view id)
    {
        return std::lower_bound(entries_.begin(), entries_.end(), id,
                                [](const Entry &e, std::string_view k) { return e.first < k; });
    }
    const_iterator lower_bound(std::string_view id) const
    {
        return std::lower_bound(entries_.begin(), entries_.end(), id,
                                [](const Entry &e, std::string_view k) { return e.first < k; });
    }
    iterator find(std::string_view id)
    {
        auto it = lower_bound(id);
        return it != end() && it->first == id ? it : end();
    }
    const_iterator find(std::string_view id) const
    {
        auto it = lower_bound(id);
        return it != end() && it->first == id ? it : end();
    }
    size_t count(std::string_view id) const { return find(id) != end() ? 1 : 0; }
    // Throws std::out_of_range when there is no value for the id.
    const QVariant &at(std::string_view id) const;
    QVariant &at(std::string_view id);

    // The value for the id, added as an invalid variant when absent.
    QVariant &operator[](std::string_view id)
    {
        auto it = lower_bound(id);
        if (it == end() || it->first != id)
            it = entries_.insert(it, Entry{PropId(intern_prop_id(id)), QVariant()});
        return it->second;
    }
    // Adds the value unless the id has one, as std::map's does: right before
    // a correct hint costs no search.
    iterator emplace_hint(const_iterator hint, std::string_view id, QVariant value);
    // The same for an id interned already: nothing to look up in the pool.
    iterator emplace_hint(const_iterator hint, PropId id, QVariant value);

    iterator erase(const_iterator it) { return entries_.erase(it); }
    size_t erase(std::string_view id);

    friend bool operator==(const PropValues &a, const PropValues &b);
    friend bool operator!=(const PropValues &a, const PropValues &b) { return !(a == b); }

private:
    // Moves hint to where the id goes; false when the id is there already.
    bool place(const_iterator &hint, std::string_view id) const;
    std::vector<Entry> entries_;
};
