#include "model/json_guard.h"

#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

namespace
{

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
        if (v.size() <= 8) { // a device's objects are small: no sort for them
            for (auto i = v.begin(); i != v.end(); ++i)
                if (std::find(i + 1, v.end(), *i) != v.end())
                    return false;
            return true;
        }
        std::sort(v.begin(), v.end());
        return std::adjacent_find(v.begin(), v.end()) == v.end();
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
