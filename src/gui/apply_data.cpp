#include "gui/gui.h"

#include "model/device.h"
#include "gui/roles.h"
#include "model/json_values.h"

#include <QJsonArray>

#include <algorithm>

namespace {

std::vector<session_item> read_sessions(const QJsonObject &obj)
{
    std::vector<session_item> list;
    const QJsonArray arr = obj.value(QStringLiteral("streams")).toObject().value(QStringLiteral("list")).toArray();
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

void Gui::apply_device_data(Device *dev, QJsonObject obj)
{
    std::vector<session_item> sessions = read_sessions(obj);
    const bool sessions_changed = sessions != dev->sessions;
    if (sessions_changed)
        dev->sessions = std::move(sessions);

    const bool selected = is_device_selected(dev);
    bool changed = false;
    for (const std::string &path : property_paths) {
        const PropertyDesc *d = dev->descs.find(path);
        if (!d)
            continue;
        PropRow *row = find_prop(path);
        if (!row || d->type == PROP_DUMMY)
            continue;
        bool path_changed = false;
        const QVariant value = json_to_value(obj, *d);
        if (value != dev->values[path]) {
            if (path == "product_id") {
                // The product's descriptors replace the record's; its values are read again.
                bool ok = false;
                int id = value.toInt(&ok);
                if (!ok)
                    id = 0;
                dev->descs = DeviceDescs(find_product(id));
                dev->values.clear();
                mark_dependent_props(row);
            }
            dev->values[path] = value;
            path_changed = true;
        }
        if (path == "stream/name") {
            const PropertyDesc *name_desc = dev->descs.find(path);
            if (name_desc && (sessions_changed || name_desc->choices.empty())) {
                // The device's own copy: the product's is shared.
                dev->descs.own(path)->choices = session_choices(dev->sessions);
                path_changed = true;
            }
        }
        if (selected && path_changed)
            row->needs_refresh = true;
        changed = changed || path_changed;
    }
    if (selected)
        refresh_dirty_props();
    update_device_row(dev);
    if (changed && !cache_timer.isActive())
        cache_timer.start(CACHE_SAVE_MS);
    if (selected && !editing)
        eq_timer.start(0);
    if (!highlight_delegate.filter.isEmpty())
        search_timer.start(0);
}
