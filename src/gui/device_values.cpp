#include "gui/device_values.h"

#include "model/json_values.h"

#include <QJsonArray>

#include <algorithm>
#include <map>
#include <memory>

namespace
{

std::vector<session_item> read_sessions(const QJsonObject &obj)
{
    std::vector<session_item> list;
    const QJsonArray arr =
        obj.value(QStringLiteral("streams")).toObject().value(QStringLiteral("list")).toArray();
    list.reserve(size_t(arr.size()));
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
    choices.reserve(sessions.size() + 1);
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

// Devices on one network mostly see the same sessions and hold the same
// texts (locations, firmware versions, stream names): the last few of each
// are kept per thread so that equal ones share one copy instead of one per
// device. Bounded: a few sessions lists and descriptors, one text per id.
struct SharedRecent {
    static constexpr size_t KEPT = 8;
    static constexpr int LONGEST_TEXT = 64;
    std::vector<std::vector<session_item>> sessions;
    std::vector<std::shared_ptr<PropertyDesc>> descs;
    size_t next_sessions = 0;
    size_t next_desc = 0;
    std::map<const std::string *, QString> texts;
};

SharedRecent &shared_recent()
{
    static thread_local SharedRecent recent;
    return recent;
}

template <class T> void keep_recent(std::vector<T> &kept, size_t &next, T item)
{
    if (kept.size() < SharedRecent::KEPT) {
        kept.push_back(std::move(item));
    } else {
        kept[next] = std::move(item);
        next = (next + 1) % SharedRecent::KEPT;
    }
}

void share_sessions(std::vector<session_item> &sessions)
{
    SharedRecent &recent = shared_recent();
    for (const auto &kept : recent.sessions) {
        if (kept == sessions) {
            sessions = kept;
            return;
        }
    }
    if (!sessions.empty())
        keep_recent(recent.sessions, recent.next_sessions, sessions);
}

bool same_choices(const std::vector<Choice> &a, const std::vector<Choice> &b)
{
    static const int session_type = qMetaTypeId<session_item>();
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); i++) {
        const Choice &x = a[i];
        const Choice &y = b[i];
        if (x.value != y.value || x.caption != y.caption || x.data.userType() != y.data.userType())
            return false;
        // QVariant compares a type of ours byte for byte, which two equal
        // sessions need not be.
        if (x.data.userType() == session_type ? x.data.value<session_item>() != y.data.value<session_item>()
                                              : x.data != y.data)
            return false;
    }
    return true;
}

// Everything a device's descriptor holds, flags and features too (operator==
// leaves them out).
bool same_desc(const PropertyDesc &a, const PropertyDesc &b)
{
    return a.id == b.id && a.path == b.path && a.features == b.features && a.caption == b.caption &&
           a.flags == b.flags && a.type == b.type && a.min == b.min && a.max == b.max && a.unit == b.unit &&
           a.decimals == b.decimals && a.user_data == b.user_data && same_choices(a.choices, b.choices);
}

// The descriptor with these choices, shared with the devices that have an
// equal one.
std::shared_ptr<PropertyDesc> shared_desc(PropertyDesc desc)
{
    SharedRecent &recent = shared_recent();
    for (const auto &kept : recent.descs) {
        if (same_desc(*kept, desc))
            return kept;
    }
    auto made = std::make_shared<PropertyDesc>(std::move(desc));
    keep_recent(recent.descs, recent.next_desc, made);
    return made;
}

void share_text(const std::string &id, QVariant &value)
{
    if (value.userType() != QMetaType::QString)
        return;
    const QString *text = static_cast<const QString *>(value.constData());
    if (text->size() > SharedRecent::LONGEST_TEXT)
        return;
    QString &kept = shared_recent().texts[&id];
    if (kept == *text)
        value = QVariant(kept);
    else
        kept = *text;
}

} // namespace

AppliedValues apply_device_values(const QJsonObject &obj, DeviceDescs &descs, PropValues &values,
                                  std::vector<session_item> &sessions)
{
    AppliedValues applied;
    std::vector<session_item> received = read_sessions(obj);
    const bool sessions_changed = received != sessions;
    if (sessions_changed) {
        sessions = std::move(received);
        share_sessions(sessions);
    }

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
            applied.changed_paths.push_back(&product_path);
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
    // Each interned once, not at every value a record gains.
    static const std::vector<PropId> table_ids = [] {
        std::vector<PropId> ids;
        for (const std::string &path : table_paths)
            ids.emplace_back(intern_prop_id(path));
        return ids;
    }();
    JsonPathReader reader(obj);
    bool has_session_path = false;
    const size_t had = values.size();
    // A new record, or one of a new product, gains a value for about every
    // descriptor: room for them at once instead of reallocation after
    // reallocation.
    if (values.size() <= 1 || applied.product_changed) {
        values.reserve(descs.size());
        applied.changed_paths.reserve(descs.size());
    }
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
            values_at = values.emplace_hint(values_at, table_ids[size_t(path_at - table_paths.begin())], QVariant());
        has_session_path = has_session_path || path == session_path;
        QVariant value = json_member_value(reader.value(desc.path), desc);
        // A value the record gains now differs from none without QVariant's
        // conversions being tried.
        if (values_at->second.isValid() ? value == values_at->second : !value.isValid())
            return;
        share_text(values_at->first, value);
        values_at->second = std::move(value);
        applied.changed_paths.push_back(&*path_at);
    });
    // Records are many and their values rarely gain ids after the first
    // answer: no room kept for more.
    if (values.size() != had)
        values.shrink_to_fit();

    if (has_session_path) {
        const PropertyDesc *name_desc = descs.find(session_path);
        if (sessions_changed || name_desc->choices.empty()) {
            // The record's own descriptor: the product's is every device's.
            PropertyDesc desc = *name_desc;
            desc.choices = session_choices(sessions);
            descs.set_own(session_path, shared_desc(std::move(desc)));
            if (applied.changed_paths.empty() || *applied.changed_paths.back() != session_path)
                applied.changed_paths.push_back(&session_path);
        }
    }
    applied.changed = !applied.changed_paths.empty();
    return applied;
}
