#pragma once

#include "model/meta.h"

#include <QJsonObject>
#include <QJsonValue>
#include <QVariant>

#include <optional>
#include <string>
#include <vector>

struct Device;

// Member at a '/'-style path; undefined when anything on the way is missing
// or not an object.
QJsonValue json_get_path(const QJsonObject &obj, const std::vector<std::string> &path);
// Sets the member at the path, creating (or replacing non-object) objects on the way.
void json_set_path(QJsonObject &obj, const std::vector<std::string> &path, const QJsonValue &value);
// Typed value of a property in a device object, or an invalid variant.
QVariant json_to_value(const QJsonObject &obj, const PropertyDesc &desc);
// The same for the member found at the property's path.
QVariant json_member_value(const QJsonValue &member, const PropertyDesc &desc);

// Reads the members at many paths of one object, as json_get_path would,
// keeping the objects on the way to the last path read: paths asked for in
// order share their leading levels with the one before, and those levels are
// not looked up again. Holds the object (shared, not copied).
class JsonPathReader final
{
public:
    explicit JsonPathReader(const QJsonObject &root) : objects{root} {}
    QJsonValue value(const std::vector<std::string> &path);

private:
    // objects[k] is the object at the first k components of the last path.
    std::vector<QJsonObject> objects;
    std::vector<std::string> components;
};

// Range-checked conversions of numbers from outside: no out-of-range value
// (1e300, NaN, infinity) ever reaches a cast.
// The whole number equal to v within the 32-bit signed range.
std::optional<qint32> exact_int32(double v);
// v truncated toward zero, when that fits a signed 64-bit integer.
std::optional<qint64> truncate_to_int64(double v);
// The text of a value as the panel and the list show it: a whole number in
// a double is written whole (1000000, not 1e+06).
QString value_text(const QVariant &value);

const ProductDesc &find_product(int id);
const ProductDesc &device_product(Device *dev);
bool is_platform_product(const QJsonObject &obj);
bool is_dummy_prop(const PropertyDesc &desc);
bool is_valid_ipv4(const char *text);
void add_api_version(QJsonObject &obj);

std::string join_path(const std::vector<std::string> &path);
std::vector<std::string> split_path(const std::string &id);
