/*
 * Holds the process-wide pool that interns property ids, plus the out-of-line members of
 * PropValues. PropValues keeps its sorted flat array in order by searching it with lower_bound
 * before each insert.
 */
#include "model/prop_values.h"

#include <mutex>
#include <set>
#include <stdexcept>

const std::string &intern_prop_id(std::string_view id)
{
    // Never freed: records destroyed during exit may still point here.
    static auto *mutex = new std::mutex;
    // The transparent comparator lets find take a string_view without building a string. Set nodes
    // never move, so returned references stay valid as the pool grows.
    static auto *pool = new std::set<std::string, std::less<>>;
    // Held across both lookup and insert, so concurrent callers get the same copy.
    const std::lock_guard<std::mutex> lock(*mutex);
    auto it = pool->find(id);
    if (it == pool->end())
        it = pool->emplace(id).first;
    return *it;
}

const QVariant &PropValues::at(std::string_view id) const
{
    auto it = find(id);
    if (it == end())
        throw std::out_of_range("no value " + std::string(id));
    return it->second;
}

QVariant &PropValues::at(std::string_view id)
{
    auto it = find(id);
    if (it == end())
        throw std::out_of_range("no value " + std::string(id));
    return it->second;
}

PropValues::iterator PropValues::emplace_hint(const_iterator hint, std::string_view id, QVariant value)
{
    // When the id already has a value, that entry is returned unchanged and value is dropped. The
    // offset turns the const_iterator into an iterator. A string id is interned only when it is
    // actually inserted.
    const_iterator at = hint;
    if (!place(at, id))
        return entries_.begin() + (at - entries_.cbegin());
    return entries_.insert(at, Entry{PropId(intern_prop_id(id)), std::move(value)});
}

PropValues::iterator PropValues::emplace_hint(const_iterator hint, PropId id, QVariant value)
{
    const_iterator at = hint;
    if (!place(at, id.str()))
        return entries_.begin() + (at - entries_.cbegin());
    return entries_.insert(at, Entry{id, std::move(value)});
}

// With entries a and c, a hint at c and id b fits between them and is used as is. A hint at end
// with id b fails, since c < b is false, so lower_bound moves it to c.
bool PropValues::place(const_iterator &hint, std::string_view id) const
{
    if (hint != entries_.cend() && hint->first == id)
        return false;
    const bool fits = (hint == entries_.cbegin() || std::prev(hint)->first < id) &&
                      (hint == entries_.cend() || hint->first > id);
    if (!fits) {
        hint = lower_bound(id);
        if (hint != entries_.cend() && hint->first == id)
            return false;
    }
    return true;
}

size_t PropValues::erase(std::string_view id)
{
    auto it = find(id);
    if (it == end())
        return 0;
    entries_.erase(it);
    return 1;
}

bool operator==(const PropValues &a, const PropValues &b)
{
    // Ids compare as pointers, which works because every PropId comes from the pool, where equal
    // strings share one copy.
    return a.entries_.size() == b.entries_.size() &&
           std::equal(a.entries_.begin(), a.entries_.end(), b.entries_.begin(),
                      [](const PropValues::Entry &x, const PropValues::Entry &y) {
                          return x.first == y.first && x.second == y.second;
                      });
}
