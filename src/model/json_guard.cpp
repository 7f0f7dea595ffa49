#include "model/json_guard.h"

#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include <QByteArray>

#include <algorithm>
#include <cstdint>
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

// Whether a decoded string holds half a surrogate pair (an escape such as
// "\uDC00" alone; the reader itself refuses a high one without its low
// half). Qt would take it and keep text that is not Unicode; raw bytes of
// that form are not UTF-8, which Qt refuses anyway.
bool holds_surrogate(const char *text, size_t length)
{
    const char *const end = text + length;
    for (const char *p = text; p < end; p++) {
        p = static_cast<const char *>(std::memchr(p, '\xED', size_t(end - p)));
        if (!p)
            return false;
        if (p + 1 < end && static_cast<unsigned char>(p[1]) >= 0xA0)
            return true;
    }
    return false;
}

// Whether a number as JSON writes it (the reader checked its form) stands
// for a double: Qt refuses one that overflows to infinity or that only
// rounds to zero ("1e999", "1e-400", 320 digits). Its decimal exponent
// settles all but the two decades at the edges, which Qt's own conversion
// decides.
bool number_in_range(const char *text, size_t length)
{
    const char *p = text;
    const char *const end = text + length;
    if (p < end && *p == '-')
        p++;
    // The power of ten of the first digit that is not 0.
    int64_t lead = 0;
    bool zero = true;
    int64_t place = 0; // of the digit before the point, counted from the first
    const char *const int_start = p;
    while (p < end && *p >= '0' && *p <= '9') {
        if (zero && *p != '0') {
            zero = false;
            place = p - int_start;
        }
        p++;
    }
    const int64_t int_digits = p - int_start;
    if (!zero) {
        lead = int_digits - 1 - place;
    } else if (p < end && *p == '.') {
        const char *const frac_start = ++p;
        while (p < end && *p == '0')
            p++;
        if (p < end && *p >= '1' && *p <= '9') {
            zero = false;
            lead = -(p - frac_start) - 1;
        }
    }
    if (zero)
        return true;
    while (p < end && *p != 'e' && *p != 'E')
        p++;
    if (p < end) {
        p++;
        const bool negative = p < end && *p == '-';
        if (p < end && (*p == '-' || *p == '+'))
            p++;
        int64_t exponent = 0;
        // Far beyond any double's either way, and still far from overflow.
        for (; p < end; p++)
            exponent = std::min<int64_t>(exponent * 10 + (*p - '0'), int64_t(1) << 40);
        lead += negative ? -exponent : exponent;
    }
    // Between 1e-323 and 1e308 every number is a finite, non-zero double.
    if (lead >= -323 && lead <= 307)
        return true;
    if (lead > 308 || lead < -324)
        return false;
    bool ok = false;
    QByteArray::fromRawData(text, int(length)).toDouble(&ok);
    return ok;
}

// A SAX pass that keeps the member names of each open object and stops at
// the first name an object repeats, at half a surrogate pair, at a number
// beyond a double's range, or when nesting gets too deep. The names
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
        return !holds_surrogate(text, length);
    }
    bool String(const char *text, rapidjson::SizeType length, bool) { return !holds_surrogate(text, length); }
    bool RawNumber(const char *text, rapidjson::SizeType length, bool) { return number_in_range(text, length); }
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

} // namespace

bool json_text_is_safe(const char *text, size_t size, int max_depth)
{
    // One reader decides for every path: a quick scan in front of it once
    // let through what it refused (a lone surrogate, a repeated name in a
    // large object), and saved about 1.7 of 8 us per new answer on the
    // decoding thread, which did not shorten a listing (bench/README.md).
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
