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
// the first name an object repeats, or when nesting gets too deep.
class NameChecker final : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, NameChecker>
{
public:
    explicit NameChecker(int max_depth) : max_depth_(max_depth) {}

    bool StartObject()
    {
        open_.push_back(names_.size());
        return ++depth_ <= max_depth_;
    }
    bool Key(const char *text, rapidjson::SizeType length, bool)
    {
        names_.push_back({arena_.size(), length});
        arena_.append(text, length);
        return true;
    }
    bool EndObject(rapidjson::SizeType)
    {
        depth_--;
        const size_t first = open_.back();
        open_.pop_back();
        const bool unique = all_distinct(first);
        if (first < names_.size()) {
            arena_.resize(names_[first].offset);
            names_.resize(first);
        }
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

    std::string_view name(size_t i) const { return std::string_view(arena_).substr(names_[i].offset, names_[i].length); }

    bool all_distinct(size_t first)
    {
        const size_t n = names_.size() - first;
        if (n < 2)
            return true;
        if (n <= 8) { // a device's objects are small: no sort for them
            for (size_t i = first; i < names_.size(); i++)
                for (size_t j = i + 1; j < names_.size(); j++)
                    if (name(i) == name(j))
                        return false;
            return true;
        }
        views_.clear();
        for (size_t i = first; i < names_.size(); i++)
            views_.push_back(name(i));
        std::sort(views_.begin(), views_.end());
        return std::adjacent_find(views_.begin(), views_.end()) == views_.end();
    }

    int max_depth_;
    int depth_ = 0;
    std::string arena_;             // names of the open objects, back to back
    std::vector<Name> names_;       // into arena_, innermost object last
    std::vector<size_t> open_;      // first name of each open object
    std::vector<std::string_view> views_;
};

} // namespace

bool json_text_is_safe(const char *text, size_t size, int max_depth)
{
    // Iterative: a 30000-deep text costs no call stack; numbers are only
    // checked, not converted; UTF-8 is left to Qt, which refuses bad bytes.
    constexpr unsigned flags = rapidjson::kParseIterativeFlag | rapidjson::kParseNumbersAsStringsFlag;
    rapidjson::MemoryStream stream(text, size);
    NameChecker checker(max_depth);
    rapidjson::Reader reader;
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
