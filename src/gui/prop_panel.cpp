/*
 * Builds the property panel's rows and keeps them in step with the selected devices. A refresh
 * pass makes one SelectionTally, which walks every selected device's values and descriptors once
 * per path. update_prop_row reads that tally to decide whether a row is hidden, mixed or known,
 * and narrows the row's descriptor with merge_desc. update_dynamic_choices then fills choice lists
 * from other rows' values through prop_lookup. Rows whose descriptor flags mark them as a source
 * flag their dependents with needs_refresh, and refresh_dirty_props later refreshes the flagged
 * rows.
 */
#include "gui/gui.h"

#include "gui/prop_merge.h"

#include "model/check.h"
#include "model/device.h"
#include "model/json_values.h"
#include "model/strprintf.h"
#include "widgets/meter_paint.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QToolButton>

#include <algorithm>
#include <limits>

// Appends one grid row per property path, with the path as its caption and an empty container that
// build_prop_editor fills later; each PropRow starts with needs_refresh set, so the first pass
// takes it.
void Gui::make_prop_rows(QGridLayout *grid)
{
    for (const std::string &path : property_paths) {
        auto *row = new PropRow;
        row->desc.id = path;
        row->container = new QWidget;
        row->container->setSizePolicy(QSizePolicy::Minimum, QSizePolicy::Minimum);
        row->container->setAutoFillBackground(true);
        row->layout = new QHBoxLayout(row->container);
        row->layout->setSpacing(0);
        row->caption_label = new QLabel(QString::fromStdString(path));
        const int r = grid->rowCount();
        grid->addWidget(row->caption_label, r, 0);
        grid->addWidget(row->container, r, 1);
        props[path] = row;
    }
}

PropRow *Gui::find_prop(const std::string &path)
{
    auto it = props.find(path);
    return it == props.end() ? nullptr : it->second;
}

// Writes only out_str. An unknown row shows "...", an invalid value shows "?", and a double is
// printed with desc.decimals places, so 3.14159 with two decimals and unit "dB" gives "3.14 dB".
void Gui::format_value(const PropertyDesc &desc, const QVariant &value, bool known, QString *out_str,
                       QIcon *out_icon)
{
    TARNIX_CHECK(out_str && out_icon);
    const QString unit = desc.unit.empty() ? QString() : QStringLiteral(" ") + QString::fromStdString(desc.unit);
    if (!known) {
        *out_str = QStringLiteral("...");
        return;
    }
    if (!value.isValid()) {
        *out_str = QStringLiteral("?");
        return;
    }
    switch (desc.type) {
    case PROP_BOOL:
        *out_str = value.toBool() ? QStringLiteral("🗸") : QStringLiteral("🗴");
        return;
    case PROP_DOUBLE:
        *out_str = QString::fromStdString(strprintf("%.*f", desc.decimals, value.toDouble())) + unit;
        return;
    case PROP_CHOICE:
        for (const Choice &c : desc.choices) {
            if (c.value == value) {
                *out_str = QString::fromStdString(c.caption);
                return;
            }
        }
        *out_str = value_text(value) + QStringLiteral(" (not found)");
        return;
    case PROP_CLOCK:
        // Only the low two bits count: 7 gives 7 & 3 = 3 and so "locked", while 0 and 1 both give
        // "no lock".
        switch (value.toInt() & 3) {
        case 2:
            *out_str = QStringLiteral("locked, no PTP");
            break;
        case 3:
            *out_str = QStringLiteral("locked");
            break;
        default:
            *out_str = QStringLiteral("no lock");
        }
        return;
    default:
        *out_str = value_text(value) + unit;
    }
}

namespace {

void hide_row(PropRow *row)
{
    // The widgets stay; the type change makes the next showing rebuild them.
    row->desc.type = PROP_NONE;
    row->caption_label->hide();
    row->container->hide();
}

} // namespace

// Intersects the ranges in place, so [0,10] with [5,20] becomes [5,10], while [0,4] with [5,9]
// gives max 4 < min 5 and fails. desc is changed even when false comes back, so a caller must hide
// the row on false.
bool merge_desc(PropertyDesc &desc, const PropertyDesc &other)
{
    if (&desc == &other)
        return true;
    desc.max = std::min(desc.max, other.max);
    desc.min = std::max(desc.min, other.min);
    if (desc.max < desc.min)
        return false;
    if (other.unit != desc.unit || other.decimals != desc.decimals)
        return false;
    if (other.user_data != desc.user_data)
        return false;
    // Keeps desc's order and only the entries whose caption and value both match one in other; an
    // empty result fails unless the flag allows it.
    if (desc.type == PROP_CHOICE) {
        // A choice is kept once however often the other lists it: merging
        // the same list again must not multiply its entries.
        std::vector<Choice> common;
        for (const Choice &mine : desc.choices) {
            for (const Choice &theirs : other.choices) {
                if (theirs.caption == mine.caption && theirs.value == mine.value) {
                    common.push_back(mine);
                    break;
                }
            }
        }
        desc.choices = std::move(common);
        if (desc.choices.empty() && !(desc.flags & PROP_FLAG_ALLOW_NO_CHOICES))
            return false;
    }
    return true;
}

// desc is a copy of the first device's descriptor, so merging it with that same descriptor first
// changes nothing. shown stays false on any early return.
MergeResult merge_prop(PropertyDesc &desc, bool modified, const QVariant &edited,
                       const std::vector<MergeSource> &devices)
{
    MergeResult r;
    TARNIX_CHECK(!devices.empty());
    // A modified row compares nothing: its edited value stands, and known stays true.
    r.value = modified ? edited : (devices.front().value ? *devices.front().value : QVariant());
    for (const MergeSource &d : devices) {
        // Before the row is mixed, a device without descriptor or value hides it; after that, the
        // device is skipped.
        if (!d.desc || !d.value) {
            if (!r.known)
                continue;
            return r;
        }
        if (d.desc->type != desc.type)
            return r;
        if (!modified && *d.value != r.value)
            r.known = false;
        if (!merge_desc(desc, *d.desc))
            return r;
    }
    r.shown = true;
    return r;
}

// Devices that point to the same shared map and hold the same own ids share a Group, whose first
// index is its earliest member. Because groups are created in selection order, the first device is
// always in the first group. add_descs binary-searches own_ids, so they must come in ascending
// order from own_descs.
SelectionTally::SelectionTally(std::vector<Device *> devices, const std::vector<std::string> &paths)
    : devices_(std::move(devices))
{
    for (size_t i = 0; i < devices_.size(); i++) {
        Device *dev = devices_[i];
        const auto *shared = dev->descs.shared();
        std::vector<std::string> own_ids;
        for (const auto &entry : dev->descs.own_descs())
            own_ids.push_back(entry.first);
        auto g = std::find_if(groups_.begin(), groups_.end(),
                              [&](const Group &x) { return x.shared == shared && x.own_ids == own_ids; });
        if (g == groups_.end()) {
            groups_.push_back(Group{shared, std::move(own_ids), i, {}});
            g = groups_.end() - 1;
        }
        g->members.push_back(i);
    }
    std::vector<std::pair<const std::string *, Path *>> sorted;
    // Duplicate paths are kept once. Pointers into paths_ stay valid because std::map does not
    // move its nodes on insert.
    for (const std::string &p : paths) {
        auto inserted = paths_.emplace(p, Path());
        if (inserted.second)
            sorted.emplace_back(&inserted.first->first, &inserted.first->second);
    }
    std::sort(sorted.begin(), sorted.end(), [](const auto &a, const auto &b) { return *a.first < *b.first; });
    add_values(sorted);
    for (auto &entry : sorted)
        add_descs(*entry.first, *entry.second);
}

// A path missing from the constructor's list is tallied on first request with the same two steps,
// values before descriptors. This matters because add_descs may reset the missing and differing
// marks that add_values set.
const SelectionTally::Path &SelectionTally::path(const std::string &path)
{
    auto it = paths_.find(path);
    if (it != paths_.end())
        return it->second;
    Path &p = paths_[path];
    add_values({{&paths_.find(path)->first, &p}});
    add_descs(path, p);
    return p;
}

// sorted must be in ascending order. Since devices are visited in selection order, first_missing
// ends as the lowest missing index. If device 0 has no value, first_value stays null and the first
// later device holding one counts as differing.
void SelectionTally::add_values(const std::vector<std::pair<const std::string *, Path *>> &sorted) const
{
    // The values maps and the paths are both in std::string order: one
    // step through them side by side per device.
    for (size_t i = 0; i < devices_.size(); i++) {
        const PropValues &values = devices_[i]->values;
        auto v = values.begin();
        for (const auto &entry : sorted) {
            const std::string &path = *entry.first;
            Path &p = *entry.second;
            while (v != values.end() && v->first < path)
                ++v;
            if (v == values.end() || v->first != path) {
                if (p.first_missing == NONE)
                    p.first_missing = i;
                continue;
            }
            if (i == 0)
                p.first_value = &v->second;
            else if (p.first_differing == NONE && (!p.first_value || v->second != *p.first_value))
                p.first_differing = i;
        }
    }
}

// The reset for dummy rows comes before the group loop, so a device whose product lacks the
// descriptor still counts as missing.
void SelectionTally::add_descs(const std::string &path, Path &p) const
{
    // Headers and the backup row carry no value of the device's.
    const bool dummy = !groups_.empty() && [&] {
        const Device *first = devices_.front();
        const PropertyDesc *d = first->descs.find(path);
        return d && d->type == PROP_DUMMY;
    }();
    if (dummy) {
        p.first_missing = NONE;
        p.first_differing = NONE;
    }
    std::vector<std::pair<size_t, const PropertyDesc *>> found;
    for (const Group &g : groups_) {
        // Devices with their own descriptor for the path each add theirs. A shared descriptor is
        // added once per distinct pointer, under the group's first index.
        if (std::binary_search(g.own_ids.begin(), g.own_ids.end(), path)) {
            for (size_t i : g.members)
                found.emplace_back(i, devices_[i]->descs.find(path));
            continue;
        }
        const PropertyDesc *d = nullptr;
        if (g.shared) {
            auto it = g.shared->find(path);
            if (it != g.shared->end())
                d = &it->second;
        }
        if (!d) {
            // A missing shared descriptor marks the group's earliest member; min keeps an earlier
            // mark left by add_values.
            p.first_missing = std::min(p.first_missing, g.first);
            continue;
        }
        if (std::none_of(found.begin(), found.end(), [&](const auto &f) { return f.second == d; }))
            found.emplace_back(g.first, d);
    }
    // The first device's own comes first; the order of the others does not matter.
    std::stable_sort(found.begin(), found.end(),
                     [](const auto &a, const auto &b) { return a.first < b.first; });
    for (const auto &f : found)
        p.descs.push_back(f.second);
}

// A tally for this one path; a pass over many rows should pass in its own shared tally instead.
void Gui::update_prop_row(const std::string &path)
{
    SelectionTally tally(selected_devices(), {path});
    update_prop_row(path, tally);
}

void Gui::update_prop_row(const std::string &path, SelectionTally &tally)
{
    PropRow *row = find_prop(path);
    if (!row)
        return;
    // Cleared before marking dependents, so dependents of the old descriptor's flags are flagged
    // here.
    row->needs_refresh = false;
    mark_dependent_props(row);
    const std::vector<Device *> &selected = tally.devices();
    if (selected.empty())
        return hide_row(row);
    // Kept to tell at the end whether the editor must be rebuilt.
    const PropertyDesc old = row->desc;
    const PropertyDesc *first_desc = selected.front()->descs.find(path);
    if (!first_desc)
        return hide_row(row);
    row->desc = *first_desc;

    const SelectionTally::Path &p = tally.path(path);
    MergeResult merged;
    merged.value = row->modified ? row->value : (p.first_value ? *p.first_value : QVariant());
    // Once the values differ, a device further on without the path is
    // passed over; before that, or in a modified row, it hides the row.
    const bool mixed = !row->modified && p.first_differing < p.first_missing;
    if (p.first_missing != SelectionTally::NONE && !mixed)
        return hide_row(row);
    merged.known = !mixed && (row->modified || p.first_differing == SelectionTally::NONE);
    // p.descs starts with the first device's own descriptor, which row->desc already equals.
    for (const PropertyDesc *d : p.descs) {
        if (d->type != row->desc.type || !merge_desc(row->desc, *d))
            return hide_row(row);
    }
    // The merged descriptor may make the row a source it was not before:
    // its dependents must follow, also those before it in the pass.
    mark_dependent_props(row);

    // Runs after merging and reads other rows as they stand now: rows earlier in property_paths
    // already hold this pass's values.
    update_dynamic_choices(row->desc,
                           [this](const std::string &lookup_path) { return prop_lookup(lookup_path); });
    if (row->desc.type == PROP_NONE || (row->desc.flags & PROP_FLAG_LIST_ONLY))
        return hide_row(row);
    // The comparison covers the filled-in choices too, so a changed choice list also rebuilds the
    // editor.
    const bool rebuilt = row->desc != old;
    if (rebuilt)
        build_prop_editor(row);
    // A modified row's editor holds what the user made of it, which may be
    // text that does not validate yet: writing its last valid value over that
    // would drop it without a word.
    if (!row->modified || rebuilt) {
        if (merged.known)
            set_editor_value(row, merged.value, true);
        else
            set_editor_value(row, QVariant(), false);
    }
    row->caption_label->show();
    row->container->show();
    set_editors_enabled(row, editing && !(row->desc.flags & PROP_FLAG_READONLY));
    // The meter follows only one device. hide_row sets the type to PROP_NONE, so showing the row
    // again rebuilds its editor.
    if (row->meter_widget) {
        if (selected.size() != 1)
            return hide_row(row);
        row->meter_widget->setMeter(&selected.front()->meter);
    }
}

// The selection and the devices do not change during a pass: they are read once.
void Gui::refresh_all_props()
{
    SelectionTally tally(selected_devices(), property_paths);
    for (const std::string &path : property_paths)
        update_prop_row(path, tally);
}

// Collects the flagged paths first, so the tally walks only those; a path flagged later is tallied
// on demand by tally.path.
void Gui::refresh_dirty_props()
{
    std::vector<std::string> dirty;
    for (const std::string &path : property_paths) {
        PropRow *row = find_prop(path);
        if (row && row->needs_refresh)
            dirty.push_back(path);
    }
    if (dirty.empty())
        return;
    // Rows marked during the pass are refreshed in it too.
    SelectionTally tally(selected_devices(), dirty);
    // A flag set on a row that comes earlier in property_paths stays set and waits for the next
    // call.
    for (const std::string &path : property_paths) {
        PropRow *row = find_prop(path);
        if (row && row->needs_refresh)
            update_prop_row(path, tally);
    }
}

// For example, a row flagged as bank source sets needs_refresh on every row flagged
// bank-dependent, itself included when it has both flags.
void Gui::mark_dependent_props(PropRow *row)
{
    static const std::pair<quint32, quint32> pairs[] = {
        {PROP_FLAG_BANK_SOURCE, PROP_FLAG_BANK_DEPENDENT},
        {PROP_FLAG_STREAM_SOURCE, PROP_FLAG_STREAM_DEPENDENT},
        {PROP_FLAG_PRODUCT_SOURCE, PROP_FLAG_PRODUCT_DEPENDENT},
    };
    quint32 dependent = 0;
    for (const auto &p : pairs) {
        if (row->desc.flags & p.first)
            dependent |= p.second;
    }
    if (!dependent)
        return;
    for (auto &entry : props) {
        if (entry.second->desc.flags & dependent)
            entry.second->needs_refresh = true;
    }
}

// Receive channels come from the chosen session or the manual stream; their
// count is bounded by the most channels any stream of the tables has.
static constexpr int MAX_RX_CHANNELS = 64;

void Gui::update_dynamic_choices(PropertyDesc &desc, const PropLookup &lookup)
{
    if (desc.id == "dsp/preset") {
        bool converted = false;
        const int product_id = lookup("product_id").value.toInt(&converted);
        const ProductDesc &product = find_product(product_id);
        const int bank = lookup("dsp/bank").value.toInt();
        const size_t lists = product.preset_names.size();
        // The bank is 1-based: bank 2 with three name lists picks list 1, and bank 0 or one past
        // the lists falls back to list 0. A product_id that does not convert to an int leaves no
        // choices.
        const size_t index = (bank - 1 >= 0 && size_t(bank - 1) < lists) ? size_t(bank - 1) : 0;
        desc.choices.clear();
        if (converted && index < lists) {
            const auto &names = product.preset_names[index];
            for (size_t i = 0; i < names.size(); i++)
                desc.choices.push_back(Choice(QVariant(int(i)), names[i]));
        }
    }
    // Only rows whose user_data is an int get channel choices. A manual stream's count wins over
    // the chosen session's channel count.
    if (desc.flags & PROP_FLAG_RX_CHANNEL) {
        bool is_int = false;
        desc.user_data.toInt(&is_int);
        if (!is_int)
            return;
        const PropValue session = lookup("stream/name");
        const PropValue manual_en = lookup("stream/rtp/en");
        const PropValue manual_count = lookup("stream/rtp/cc");
        int n = 0;
        if (manual_en.value == QVariant(true)) {
            n = manual_count.value.toInt();
        } else if (session.desc.type != PROP_NONE) {
            for (const Choice &c : session.desc.choices) {
                if (c.value == session.value) {
                    if (c.data.userType() == qMetaTypeId<session_item>())
                        n = c.data.value<session_item>().channels;
                    break;
                }
            }
        }
        // With n = 2 the choices are 0.0 "1", 1.0 "2" and then -1.0 "Disabled". A negative count
        // adds no channels, yet "Disabled" is always there.
        n = std::min(n, MAX_RX_CHANNELS);
        desc.choices.clear();
        for (int i = 0; i < n; i++)
            desc.choices.push_back(Choice(QVariant(double(i)), strprintf("%d", i + 1)));
        desc.choices.push_back(Choice(QVariant(-1.0), "Disabled"));
    }
}

// Gives the row's descriptor even when the row is hidden, which then has type PROP_NONE. A path
// with no row gives the empty PropValue.
PropValue Gui::prop_lookup(const std::string &path)
{
    PropValue pv;
    if (PropRow *row = find_prop(path)) {
        pv.desc = row->desc;
        // A hidden row's value is left over from an earlier selection.
        if (row->desc.type != PROP_NONE)
            pv.value = row->value;
    }
    return pv;
}

void Gui::update_edit_buttons()
{
    const bool shown = !selected_devices().empty();
    // With every selected row hidden by the search, Confirm would reach
    // nobody and drop the edit: it waits until they show again, or Cancel.
    confirm_button->setEnabled(editing && shown);
    cancel_button->setEnabled(editing);
    // Editing can only start with a selection, and Cancel stays available however the selection
    // changes.
    edit_button->setEnabled(!editing && shown);
}

