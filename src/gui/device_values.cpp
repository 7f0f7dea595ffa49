#include "gui/device_values.h"

#include "model/json_values.h"

#include <QJsonArray>

#include <algorithm>

namespace
{

std::vector<session_item> read_sessions(const QJsonObject &obj)
{
    std::vector<session_item> list;
    const QJsonArray arr =
        obj.value(QStringLiteral("streams")).toObject().value(QStringLiteral("list")).toArray();
    for (const QJsonValue &v : arr) {
        const QJsonObject o = v.toObject();
        session_item s;
        s.name = o.value(QStringLiteral("n")).toString();
        s.id = o.value(QStringLiteral("i")).toString();
        const QJsonValue c = o.value(QStringLiteral("c"));
        if (c.isDouble())
            s.channels = exact_int32(c.toDouble()).value_or(0);
        list.push_back(s);
    }
    return list;
}

std::vector<Choice> session_choices(const std::vector<session_item> &sessions)
{
    std::vector<Choice> choices;
    for (const session_item &s : sessions) {
        const QString caption = s.name + QStringLiteral(" (") + s.id + QStringLiteral(")");
        choices.push_back(Choice(QVariant(s.name), caption.toUtf8().toStdString(), QVariant::fromValue(s)));
    }
    // std::string compares bytes unsigned, a proper prefix first.
    std::sort(choices.begin(), choices.end(),
              [](const Choice &a, const Choice &b) { return a.caption < b.caption; });
    choices.insert(choices.begin(), Choice(QVariant(QString()), "<disable>"));
    return choices;
}

} // namespace

AppliedValues apply_device_values(const QJsonObject &obj, DeviceDescs &descs,
                                  PropValues &values,
                                  std::vector<session_item> &sessions)
{
    AppliedValues applied;
    std::vector<session_item> received = read_sessions(obj);
    const bool sessions_changed = received != sessions;
    if (sessions_changed)
        sessions = std::move(received);

    // "product_id" first: a new product replaces the descriptors before any
    // other path is read.
    static const std::string product_path = "product_id";
    static const std::string session_path = "stream/name";
    if (const PropertyDesc *product_desc = descs.find(product_path); product_desc && product_desc->type != PROP_DUMMY) {
        const QVariant value = json_to_value(obj, *product_desc);
        if (value != values[product_path]) {
            // The product's descriptors replace the record's; its values are read again.
            bool ok = false;
            int id = value.toInt(&ok);
            if (!ok)
                id = 0;
            descs = DeviceDescs(find_product(id));
            values.clear();
            values[product_path] = value;
            applied.product_changed = true;
            applied.changed_paths.push_back(product_path);
        }
    }

    // Every other path of the table the record has. The paths, the
    // descriptors and the values are all in id order: one walk through the
    // three side by side instead of look-ups for each path.
    static const std::vector<std::string> table_paths = [] {
        std::vector<std::string> sorted = property_paths;
        std::sort(sorted.begin(), sorted.end());
        return sorted;
    }();
    bool has_session_path = false;
    const size_t had = values.size();
    auto path_at = table_paths.begin();
    auto values_at = values.begin();
    descs.for_each([&](const std::string &path, const PropertyDesc &desc) {
        if (path == product_path)
            return;
        while (path_at != table_paths.end() && *path_at < path)
            ++path_at;
        if (path_at == table_paths.end() || *path_at != path || desc.type == PROP_DUMMY)
            return;
        while (values_at != values.end() && values_at->first < path)
            ++values_at;
        if (values_at == values.end() || values_at->first != path)
            values_at = values.emplace_hint(values_at, path, QVariant());
        has_session_path = has_session_path || path == session_path;
        QVariant value = json_to_value(obj, desc);
        if (value == values_at->second)
            return;
        values_at->second = std::move(value);
        applied.changed_paths.push_back(path);
    });
    // Records are many and their values rarely gain ids after the first
    // answer: no room kept for more.
    if (values.size() != had)
        values.shrink_to_fit();

    if (has_session_path) {
        const PropertyDesc *name_desc = descs.find(session_path);
        if (sessions_changed || name_desc->choices.empty()) {
            // The record's own copy: the product's is shared.
            descs.own(session_path)->choices = session_choices(sessions);
            if (applied.changed_paths.empty() || applied.changed_paths.back() != session_path)
                applied.changed_paths.push_back(session_path);
        }
    }
    applied.changed = !applied.changed_paths.empty();
    return applied;
}
