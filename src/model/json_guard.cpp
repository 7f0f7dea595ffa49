#include "model/json_guard.h"

#if defined(__SSE2__) && !defined(RAPIDJSON_SSE2)
#define RAPIDJSON_SSE2 // whitespace and strings 16 bytes at a time
#endif
#include <rapidjson/reader.h>

#include <algorithm>
#include <string_view>
#include <vector>

namespace
{

// A SAX pass that keeps the member names of each open object and stops at
// the first name an object repeats, or when nesting gets too deep. Parsed in
// place, so the names point into the text.
class NameChecker final : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, NameChecker>
{
public:
    void reset(int max_depth)
    {
        max_depth_ = max_depth;
        depth_ = 0;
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
        names_.emplace_back(text, length);
        return true;
    }
    bool EndObject(rapidjson::SizeType)
    {
        depth_--;
        const size_t first = open_.back();
        open_.pop_back();
        const bool unique = all_distinct(first);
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
    bool all_distinct(size_t first)
    {
        const auto begin = names_.begin() + std::ptrdiff_t(first);
        const size_t n = names_.size() - first;
        if (n <= 8) { // a device's objects are small: no sort for them
            for (auto i = begin; i != names_.end(); ++i)
                if (std::find(i + 1, names_.end(), *i) != names_.end())
                    return false;
            return true;
        }
        std::sort(begin, names_.end());
        return std::adjacent_find(begin, names_.end()) == names_.end();
    }

    int max_depth_ = JSON_MAX_DEPTH;
    int depth_ = 0;
    std::vector<std::string_view> names_; // of the open objects, innermost last
    std::vector<size_t> open_;            // first name of each open object
};

} // namespace

bool json_text_is_safe(const char *text, size_t size, int max_depth)
{
    // Iterative: a 30000-deep text costs no call stack; numbers are only
    // checked, not converted; UTF-8 is left to Qt, which refuses bad bytes.
    // The buffers stay for the next datagram (the GUI thread's only).
    constexpr unsigned flags =
        rapidjson::kParseInsituFlag | rapidjson::kParseIterativeFlag | rapidjson::kParseNumbersAsStringsFlag;
    thread_local std::vector<char> copy;
    thread_local NameChecker checker;
    thread_local rapidjson::Reader reader;
    // In place needs a terminator; a 0x00 inside ends the text there, which
    // only a file can hold, and Qt refuses such a file anyway. The 16-byte
    // loads may read up to 15 bytes past it: they stay inside the padding.
    // Room for the padding first: growing afterwards would copy it all again.
    copy.clear();
    copy.reserve(size + 16);
    copy.assign(text, text + size);
    copy.resize(size + 16, '\0');
    rapidjson::InsituStringStream stream(copy.data());
    checker.reset(max_depth);
    const bool ok = !reader.Parse<flags>(stream, checker).IsError();
    if (copy.capacity() > (size_t(1) << 20)) // a big file: give its memory back
        std::vector<char>().swap(copy);
    return ok;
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
