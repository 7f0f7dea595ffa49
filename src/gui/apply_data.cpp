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
    // Applies the value at one path; values_at is where the device's value
    // for it is, or where it goes.
    auto apply_path = [&](const PropertyDesc &desc, PropRow *row, std::map<std::string, QVariant>::iterator values_at) {
        const QVariant value = json_to_value(obj, desc);
        if (value == values_at->second)
            return false;
        values_at->second = value;
        if (selected)
            row->needs_refresh = true;
        return true;
    };

    // "product_id" first: a new product replaces the descriptors before any
    // other path is read.
    static const std::string product_path = "product_id";
    const PropertyDesc *product_desc = dev->descs.find(product_path);
    PropRow *product_row = find_prop(product_path);
    if (product_desc && product_row && product_desc->type != PROP_DUMMY) {
        const QVariant value = json_to_value(obj, *product_desc);
        if (value != dev->values[product_path]) {
            // The product's descriptors replace the record's; its values are read again.
            bool ok = false;
            int id = value.toInt(&ok);
            if (!ok)
                id = 0;
            dev->descs = DeviceDescs(find_product(id));
            dev->values.clear();
            mark_dependent_props(product_row);
            dev->values[product_path] = value;
            if (selected)
                product_row->needs_refresh = true;
            changed = true;
        }
    }

    // Every other path the device has a row for. The descriptors, the rows
    // and the values are all in id order: one walk through the three side by
    // side instead of three look-ups for each of the paths.
    static const std::string session_path = "stream/name";
    bool has_session_row = false;
    auto row_at = props.begin();
    auto values_at = dev->values.begin();
    dev->descs.for_each([&](const std::string &path, const PropertyDesc &desc) {
        if (path == product_path)
            return;
        while (row_at != props.end() && row_at->first < path)
            ++row_at;
        if (row_at == props.end() || row_at->first != path || desc.type == PROP_DUMMY)
            return;
        while (values_at != dev->values.end() && values_at->first < path)
            ++values_at;
        if (values_at == dev->values.end() || values_at->first != path)
            values_at = dev->values.emplace_hint(values_at, path, QVariant());
        changed = apply_path(desc, row_at->second, values_at) || changed;
        has_session_row = has_session_row || path == session_path;
    });

    if (has_session_row) {
        const PropertyDesc *name_desc = dev->descs.find(session_path);
        if (sessions_changed || name_desc->choices.empty()) {
            // The device's own copy: the product's is shared.
            dev->descs.own(session_path)->choices = session_choices(dev->sessions);
            if (selected)
                find_prop(session_path)->needs_refresh = true;
            changed = true;
        }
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
