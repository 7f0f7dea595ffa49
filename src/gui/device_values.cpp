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

AppliedValues apply_device_values(const QJsonObject &obj, std::map<std::string, PropertyDesc> &descs,
                                  std::map<std::string, QVariant> &values,
                                  std::vector<session_item> &sessions)
{
    AppliedValues applied;
    std::vector<session_item> received = read_sessions(obj);
    const bool sessions_changed = received != sessions;
    if (sessions_changed)
        sessions = std::move(received);

    for (const std::string &path : property_paths) {
        auto d = descs.find(path);
        if (d == descs.end() || d->second.type == PROP_DUMMY)
            continue;
        bool path_changed = false;
        const QVariant value = json_to_value(obj, d->second);
        if (value != values[path]) {
            if (path == "product_id") {
                // The product's descriptors replace the record's; its values are read again.
                bool ok = false;
                int id = value.toInt(&ok);
                if (!ok)
                    id = 0;
                descs = find_product(id).descs;
                values.clear();
                applied.product_changed = true;
            }
            values[path] = value;
            path_changed = true;
        }
        if (path == "stream/name") {
            auto name_desc = descs.find(path);
            if (name_desc != descs.end() && (sessions_changed || name_desc->second.choices.empty())) {
                name_desc->second.choices = session_choices(sessions);
                path_changed = true;
            }
        }
        if (path_changed)
            applied.changed_paths.push_back(path);
        applied.changed = applied.changed || path_changed;
    }
    return applied;
}
