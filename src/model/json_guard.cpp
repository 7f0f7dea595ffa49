#include "model/json_guard.h"

#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include <QtGlobal>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace
{

// Whether a set of member names (bytes as they stand in the text) has none twice.
bool names_distinct(std::vector<std::string_view> &v)
{
    if (v.size() <= 8) { // a device's objects are small: no sort for them
        for (auto i = v.begin(); i != v.end(); ++i)
            if (std::find(i + 1, v.end(), *i) != v.end())
                return false;
        return true;
    }
    std::sort(v.begin(), v.end());
    return std::adjacent_find(v.begin(), v.end()) == v.end();
}

// A SAX pass that keeps the member names of each open object and stops at
// the first name an object repeats, or when nesting gets too deep. The names
// of the open objects are copied one after the other into one buffer, which
// stays as small as the deepest chain of open objects.
class NameChecker final : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, NameChecker>
{
public:
    void reset(int max_depth)
    {
        max_depth_ = max_depth;
        depth_ = 0;
        text_.clear();
        names_.clear();
        open_.clear();
    }

    bool StartObject()
    {
        open_.push_back(names_.size());
        return ++depth_ <= max_depth_;
    }
    bool Key(const char *text, rapidjson::SizeType length, bool)
    {
        names_.push_back({text_.size(), length});
        text_.append(text, length);
        return true;
    }
    bool EndObject(rapidjson::SizeType)
    {
        depth_--;
        const size_t first = open_.back();
        open_.pop_back();
        const bool unique = all_distinct(first);
        if (first < names_.size())
            text_.resize(names_[first].offset);
        names_.resize(first);
        return unique;
    }
    bool StartArray() { return ++depth_ <= max_depth_; }
    bool EndArray(rapidjson::SizeType)
    {
        depth_--;
        return true;
    }

private:
    struct Name {
        size_t offset;
        size_t length;
    };

    bool all_distinct(size_t first)
    {
        std::vector<std::string_view> &v = views_;
        v.clear();
        for (size_t i = first; i < names_.size(); i++)
            v.emplace_back(text_.data() + names_[i].offset, names_[i].length);
        return names_distinct(v);
    }

    int max_depth_ = JSON_MAX_DEPTH;
    int depth_ = 0;
    std::string text_;                   // names of the open objects, innermost last
    std::vector<Name> names_;            // where each stands in text_
    std::vector<size_t> open_;           // first name of each open object
    std::vector<std::string_view> views_; // of the object being closed
};

enum class Scan { Safe, Refused, Unsure };

// A quick pass over text as devices write it, at a quarter of the full
// reader's cost: JSON's grammar (UTF-8 left to Qt, as there), with names
// compared as they stand, by their hashes first. Anything it does not
// follow, a name with an escape above all (its bytes are not its text), is
// Unsure and goes to the full reader; its Safe and Refused are the full
// reader's.
class QuickScan
{
public:
    Scan run(const char *text, size_t size, int max_depth)
    {
        p_ = text;
        end_ = text + size;
        names_.clear();
        open_.clear();
        int depth = 0;
        skip_space();
        if (p_ == end_)
            return Scan::Unsure;
        // In a container: after its opening or a comma, the next member is
        // due; otherwise its end or a comma.
        for (;;) {
            // A value.
            if (p_ == end_)
                return Scan::Unsure;
            const char c = *p_;
            if (c == '{' || c == '[') {
                if (++depth > max_depth)
                    return Scan::Refused;
                p_++;
                skip_space();
                if (c == '{') {
                    open_.push_back({names_.size(), true});
                    if (p_ < end_ && *p_ == '}') {
                        p_++;
                        if (!close(depth))
                            return Scan::Refused;
                    } else if (!member_name()) {
                        return Scan::Unsure;
                    } else {
                        continue;
                    }
                } else {
                    open_.push_back({0, false});
                    if (p_ < end_ && *p_ == ']') {
                        p_++;
                        close(depth);
                    } else {
                        continue;
                    }
                }
            } else if (c == '"') {
                if (!string(nullptr))
                    return Scan::Unsure;
            } else if (!scalar()) {
                return Scan::Unsure;
            }
            // After a value: a comma, or the ends of containers.
            for (;;) {
                skip_space();
                if (open_.empty())
                    return p_ == end_ ? Scan::Safe : Scan::Unsure;
                if (p_ == end_)
                    return Scan::Unsure;
                const bool object = open_.back().object;
                if (*p_ == ',') {
                    p_++;
                    skip_space();
                    if (object && !member_name())
                        return Scan::Unsure;
                    break;
                }
                if (*p_ != (object ? '}' : ']'))
                    return Scan::Unsure;
                p_++;
                if (!close(depth))
                    return Scan::Refused;
            }
        }
    }

private:
    struct Name {
        const char *text = nullptr;
        size_t size = 0;
        quint64 hash = 0;
    };
    struct Open {
        size_t first; // its first name in names_
        bool object;
    };

    void skip_space()
    {
        const char *q = p_;
        while (q < end_ && (*q == ' ' || *q == '\n' || *q == '\r' || *q == '\t'))
            q++;
        p_ = q;
    }
    // A string; when it is a name, its bytes and their hash go to name, and
    // then it must hold no escape.
    bool string(Name *name)
    {
        // Through a local pointer: the text's bytes could alias the member.
        const char *q = p_ + 1;
        const char *const start = q;
        const char *const end = end_;
        quint64 hash = 14695981039346656037ull;
        while (q < end) {
            const auto b = static_cast<unsigned char>(*q);
            if (!special(b)) {
                hash = (hash ^ b) * 1099511628211ull;
                q++;
                continue;
            }
            if (b == '"') {
                if (name)
                    *name = Name{start, size_t(q - start), hash};
                p_ = q + 1;
                return true;
            }
            if (b < 0x20 || name || !escape(q, end))
                return false;
        }
        return false;
    }
    // An escape as JSON writes them; q moves past it.
    static bool escape(const char *&q, const char *end)
    {
        if (end - q < 2)
            return false;
        const char c = q[1];
        if (c != 'u') {
            q += 2;
            return std::strchr("\"\\/bfnrt", c) != nullptr && c != 0;
        }
        if (end - q < 6)
            return false;
        for (int i = 2; i < 6; i++)
            if (!std::isxdigit(static_cast<unsigned char>(q[i])))
                return false;
        q += 6;
        return true;
    }
    static bool special(unsigned char b) { return b < 0x20 || b == '"' || b == '\\'; }
    // A member's name and its colon, the value due next.
    bool member_name()
    {
        if (p_ == end_ || *p_ != '"')
            return false;
        Name name;
        if (!string(&name))
            return false;
        names_.push_back(name);
        skip_space();
        if (p_ == end_ || *p_ != ':')
            return false;
        p_++;
        skip_space();
        return true;
    }
    // A number or a literal, as JSON writes them (Qt's own reading of
    // numbers lets more through).
    bool scalar()
    {
        const char *q = p_;
        const auto digits = [&] {
            const char *from = q;
            while (q < end_ && *q >= '0' && *q <= '9')
                q++;
            return q != from;
        };
        const auto literal = [&](const char *word, size_t n) {
            if (size_t(end_ - q) < n || std::memcmp(q, word, n) != 0)
                return false;
            q += n;
            return true;
        };
        bool ok;
        if (q == end_) {
            ok = false;
        } else if (*q == 't') {
            ok = literal("true", 4);
        } else if (*q == 'f') {
            ok = literal("false", 5);
        } else if (*q == 'n') {
            ok = literal("null", 4);
        } else {
            if (*q == '-')
                q++;
            if (q < end_ && *q == '0')
                q++;
            else if (!digits())
                return false;
            ok = true;
            if (q < end_ && *q == '.') {
                q++;
                ok = digits();
            }
            if (ok && q < end_ && (*q == 'e' || *q == 'E')) {
                q++;
                if (q < end_ && (*q == '+' || *q == '-'))
                    q++;
                ok = digits();
            }
        }
        p_ = q;
        return ok;
    }
    // Ends the innermost container; false when it is an object that repeats a name.
    bool close(int &depth)
    {
        depth--;
        const Open o = open_.back();
        open_.pop_back();
        if (!o.object)
            return true;
        const bool distinct = distinct_names(o.first);
        names_.resize(o.first);
        return distinct;
    }
    // Names are told apart by their hashes; bytes are compared only where two agree.
    bool distinct_names(size_t first)
    {
        const auto same = [](const Name &a, const Name &b) {
            return a.hash == b.hash && a.size == b.size && std::memcmp(a.text, b.text, a.size) == 0;
        };
        const size_t n = names_.size() - first;
        if (n <= 16) {
            for (size_t i = first; i < names_.size(); i++)
                for (size_t j = i + 1; j < names_.size(); j++)
                    if (same(names_[i], names_[j]))
                        return false;
            return true;
        }
        sorted_.assign(names_.begin() + std::ptrdiff_t(first), names_.end());
        std::sort(sorted_.begin(), sorted_.end(), [](const Name &a, const Name &b) { return a.hash < b.hash; });
        for (size_t i = 0; i + 1 < sorted_.size(); i++)
            for (size_t j = i + 1; j < sorted_.size() && sorted_[j].hash == sorted_[i].hash; j++)
                if (same(sorted_[i], sorted_[j]))
                    return false;
        return true;
    }

    const char *p_ = nullptr;
    const char *end_ = nullptr;
    std::vector<Name> names_; // of the open objects, innermost last
    std::vector<Open> open_;
    std::vector<Name> sorted_;
};

} // namespace

bool json_text_is_safe(const char *text, size_t size, int max_depth)
{
    thread_local QuickScan quick;
    switch (quick.run(text, size, max_depth)) {
    case Scan::Safe:
        return true;
    case Scan::Refused:
        return false;
    case Scan::Unsure:
        break;
    }
    return json_text_is_safe_read_fully(text, size, max_depth);
}

bool json_text_is_safe_read_fully(const char *text, size_t size, int max_depth)
{
    // Iterative: a 30000-deep text costs no call stack; numbers are only
    // checked, not converted; UTF-8 is left to Qt, which refuses bad bytes.
    // Read where it lies: a copy of a file of tens of megabytes costs more
    // in fresh memory than the pass itself. The buffers stay for the next
    // datagram (the thread's own).
    constexpr unsigned flags = rapidjson::kParseIterativeFlag | rapidjson::kParseNumbersAsStringsFlag;
    thread_local NameChecker checker;
    thread_local rapidjson::Reader reader;
    // Bounded by size; a 0x00 inside reads as the end of the text, which
    // only a file can hold, and Qt refuses such a file anyway.
    rapidjson::MemoryStream stream(text, size);
    checker.reset(max_depth);
    return !reader.Parse<flags>(stream, checker).IsError();
}

std::optional<QJsonDocument> parse_outside_json(const QByteArray &text)
{
    if (!json_text_is_safe(text.constData(), size_t(text.size())))
        return std::nullopt;
    QJsonParseError error{};
    QJsonDocument doc = QJsonDocument::fromJson(text, &error);
    if (error.error != QJsonParseError::NoError)
        return std::nullopt;
    return doc;
}
