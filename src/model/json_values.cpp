/*
 * Reads and writes values at member paths in JSON objects, and turns JSON values into the variant
 * each property type wants. It also holds number, IPv4-text and path-string helpers and product
 * lookup. JsonPathReader keeps the objects along its last path so a read of a neighbouring path
 * reuses the shared prefix. json_set_path rebuilds each enclosing object from the inside out,
 * since an object read out of its parent is a copy.
 */
#include "json_values.h"

#include "device.h"

#include <QJsonValue>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>

namespace
{

QJsonValue json_member(const QJsonObject &o, const std::string &comp)
{
    // The tables' components are ASCII: looked up without making a QString.
    const bool ascii = std::all_of(comp.begin(), comp.end(), [](char c) { return uchar(c) < 0x80; });
    return ascii ? o.value(QLatin1String(comp.data(), int(comp.size()))) : o.value(QString::fromStdString(comp));
}

} // namespace

QJsonValue json_get_path(const QJsonObject &obj, const std::vector<std::string> &path)
{
    // An empty path gives undefined, not the object itself.
    if (path.empty())
        return QJsonValue(QJsonValue::Undefined);
    QJsonValue cur(obj);
    for (const std::string &comp : path)
        cur = json_member(cur.toObject(), comp);
    return cur;
}

QJsonValue JsonPathReader::value(const std::vector<std::string> &path)
{
    if (path.empty())
        return QJsonValue(QJsonValue::Undefined);
    const size_t levels = path.size() - 1;
    size_t same = 0;
    // Only leading components that lead to an object are kept; objects holds one entry more than
    // components. E.g. after a/b/c, reading a/b/d reuses the object at b and looks up only d.
    while (same < components.size() && same < levels && components[same] == path[same])
        same++;
    components.resize(same);
    objects.resize(same + 1);
    for (size_t k = same; k < levels; k++) {
        const QJsonValue next = json_member(objects.back(), path[k]);
        // Anything but an object on the way: nothing below it.
        if (!next.isObject())
            return QJsonValue(QJsonValue::Undefined);
        // Pushed in pairs, so an early return still leaves the two vectors matching.
        objects.push_back(next.toObject());
        components.push_back(path[k]);
    }
    return json_member(objects.back(), path.back());
}

void json_set_path(QJsonObject &obj, const std::vector<std::string> &path, const QJsonValue &value)
{
    if (path.empty())
        return;
    std::vector<std::pair<QJsonObject, QString>> stack;
    QJsonObject cur = obj;
    // Each enclosing object is saved with the key of its child. A missing or non-object member
    // starts as an empty object, so the path gets created.
    for (size_t i = 0; i + 1 < path.size(); i++) {
        const QString key = QString::fromStdString(path[i]);
        stack.emplace_back(cur, key);
        cur = cur.value(key).toObject();
    }
    cur.insert(QString::fromStdString(path.back()), value);
    // Each changed child goes back into its parent, innermost first: on {} the path a/b with value
    // 1 gives {"a":{"b":1}}.
    while (!stack.empty()) {
        QJsonObject outer = std::move(stack.back().first);
        outer.insert(stack.back().second, cur);
        cur = std::move(outer);
        stack.pop_back();
    }
    obj = cur;
}

std::optional<qint32> exact_int32(double v)
{
    // Comparisons are false for NaN, so it falls out here too.
    if (!(v >= -2147483648.0 && v <= 2147483647.0))
        return std::nullopt;
    // 3.0 gives 3; 3.5 fails the exactness test and 2147483648.0 the range test.
    const auto i = qint32(v);
    if (double(i) != v)
        return std::nullopt;
    return i;
}

std::optional<qint64> truncate_to_int64(double v)
{
    // [-2^63, 2^63): every double in it truncates to a representable value.
    if (!(v >= -9223372036854775808.0 && v < 9223372036854775808.0))
        return std::nullopt;
    return qint64(v);
}

QString value_text(const QVariant &value)
{
    const int type = value.userType();
    if (type != QMetaType::Double && type != QMetaType::Float)
        return value.toString();
    const double v = value.toDouble();
    // Below 2^53 every whole double is exact; -0 reads as 0.
    if (std::abs(v) < 9007199254740992.0 && v == std::trunc(v))
        return QString::number(qint64(v));
    return value.toString();
}

QVariant json_to_value(const QJsonObject &obj, const PropertyDesc &desc)
{
    return json_member_value(json_get_path(obj, desc.path), desc);
}

QVariant json_member_value(const QJsonValue &v, const PropertyDesc &desc)
{
    // Missing and null members give no value, as does any type ordered after PROP_CLOCK.
    if (v.isUndefined() || v.isNull() || desc.type > PROP_CLOCK)
        return QVariant();
    switch (desc.type) {
    case PROP_BOOL:
        return v.isBool() ? QVariant(v.toBool()) : QVariant();
    case PROP_INT:
    case PROP_CLOCK: {
        if (!v.isDouble())
            return QVariant();
        // Only a whole number within 32 bits passes: 7 gives 7, while 7.5 or 3e9 gives nothing.
        const auto i = exact_int32(v.toDouble());
        return i ? QVariant(int(*i)) : QVariant();
    }
    case PROP_DOUBLE:
        return v.isDouble() ? QVariant(v.toDouble()) : QVariant();
    case PROP_CHOICE:
        // A choice keeps whatever JSON type the device sent.
        return v.toVariant();
    case PROP_STRING:
    case PROP_IPV4:
    case PROP_FIRMWARE:
        return v.isString() ? QVariant(v.toString()) : QVariant();
    default:
        return QVariant();
    }
}

const ProductDesc &find_product(int id)
{
    for (const ProductDesc &p : product_table) {
        if (p.id == id)
            return p;
    }
    // An unknown id falls back to the first product; the table must not be empty.
    return product_table.front();
}

const ProductDesc &device_product(Device *dev)
{
    // Looking the value up adds it, as an invalid variant, when absent.
    return find_product(dev->values["product_id"].toInt());
}

bool is_platform_product(const QJsonObject &obj)
{
    return obj.value(QStringLiteral("product")).toString() == QLatin1String("TELRO");
}

bool is_dummy_prop(const PropertyDesc &desc)
{
    return desc.type == PROP_DUMMY;
}

bool is_valid_ipv4(const char *text)
{
    const char *p = text;
    for (int i = 0; i < 4; i++) {
        char *end = nullptr;
        errno = 0;
        // Base 0 lets a part be octal or hex as strtol reads it: "010" is 8 and "0x1" is 1.
        const long v = std::strtol(p, &end, 0);
        // Every value outside 0..255 is refused, also where long would let it
        // wrap as a 32-bit number; -0 stays valid.
        if (end == p || errno == ERANGE || v < 0 || v > 255)
            return false;
        p = end;
        // Exactly four parts: the last must end the text, and each other must be followed by a
        // dot.
        if (i == 3)
            return *p == '\0';
        if (*p != '.')
            return false;
        p++;
    }
    return false;
}

void add_api_version(QJsonObject &obj)
{
    obj.insert(QStringLiteral("api_version"), 6);
}

std::string join_path(const std::vector<std::string> &path)
{
    std::string id;
    for (const std::string &c : path) {
        // A slash is added only once the text so far is non-empty, so leading empty parts vanish:
        // {"", "b"} joins to "b".
        if (!id.empty())
            id += "/";
        id += c;
    }
    return id;
}

std::vector<std::string> split_path(const std::string &id)
{
    std::vector<std::string> path;
    size_t start = 0;
    while (true) {
        const size_t slash = id.find('/', start);
        // Splits at every slash, so "a//b" gives three parts with an empty middle, and "" gives
        // one empty part.
        path.push_back(id.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
        if (slash == std::string::npos)
            break;
        start = slash + 1;
    }
    return path;
}
