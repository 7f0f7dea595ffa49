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
        *out_str = value.toString() + QStringLiteral(" (not found)");
        return;
    case PROP_CLOCK:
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
        *out_str = value.toString() + unit;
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

MergeResult merge_prop(PropertyDesc &desc, bool modified, const QVariant &edited,
                       const std::vector<MergeSource> &devices)
{
    MergeResult r;
    TARNIX_CHECK(!devices.empty());
    r.value = modified ? edited : (devices.front().value ? *devices.front().value : QVariant());
    for (const MergeSource &d : devices) {
        if (!d.desc || !d.value || d.desc->type != desc.type)
            return r;
        if (!modified && *d.value != r.value) {
            // The rest of the selection is not looked at.
            r.known = false;
            break;
        }
        desc.max = std::min(desc.max, d.desc->max);
        desc.min = std::max(desc.min, d.desc->min);
        if (desc.max < desc.min)
            return r;
        if (d.desc->unit != desc.unit || d.desc->decimals != desc.decimals)
            return r;
        if (d.desc->user_data != desc.user_data)
            return r;
        if (desc.type == PROP_CHOICE) {
            std::vector<Choice> common;
            for (const Choice &mine : desc.choices) {
                for (const Choice &theirs : d.desc->choices) {
                    if (theirs.caption == mine.caption && theirs.value == mine.value)
                        common.push_back(mine);
                }
            }
            desc.choices = std::move(common);
            if (desc.choices.empty() && !(desc.flags & PROP_FLAG_ALLOW_NO_CHOICES))
                return r;
        }
    }
    r.shown = true;
    return r;
}

void Gui::update_prop_row(const std::string &path)
{
    update_prop_row(path, selected_devices());
}

void Gui::update_prop_row(const std::string &path, const std::vector<Device *> &selected)
{
    PropRow *row = find_prop(path);
    if (!row)
        return;
    row->needs_refresh = false;
    mark_dependent_props(row);
    if (selected.empty())
        return hide_row(row);
    const PropertyDesc old = row->desc;
    Device *first = selected.front();
    auto first_desc = first->descs.find(path);
    if (first_desc == first->descs.end())
        return hide_row(row);
    row->desc = first_desc->second;

    // Headers and the backup row carry no value of the device's; without
    // this stand-in they could never be shown.
    static const QVariant no_value;
    // The merge stops at the first device that lacks the path, has another
    // type or (unless edited) another value: the devices after it are not
    // looked up.
    const QVariant *reference = &row->value;
    std::vector<MergeSource> sources;
    for (Device *d : selected) {
        MergeSource s;
        auto dd = d->descs.find(path);
        auto dv = d->values.find(path);
        if (dd != d->descs.end())
            s.desc = &dd->second;
        if (dv != d->values.end())
            s.value = &dv->second;
        else if (s.desc && s.desc->type == PROP_DUMMY)
            s.value = &no_value;
        sources.push_back(s);
        if (!s.desc || !s.value || s.desc->type != row->desc.type)
            break;
        if (sources.size() == 1 && !row->modified)
            reference = s.value;
        if (!row->modified && *s.value != *reference)
            break;
    }
    const MergeResult merged = merge_prop(row->desc, row->modified, row->value, sources);
    if (!merged.shown)
        return hide_row(row);

    update_dynamic_choices(row->desc, [this](const std::string &p) { return prop_lookup(p); });
    if (row->desc.type == PROP_NONE || (row->desc.flags & PROP_FLAG_LIST_ONLY))
        return hide_row(row);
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
    if (row->meter_widget) {
        if (selected.size() != 1)
            return hide_row(row);
        row->meter_widget->setMeter(&selected.front()->meter);
    }
}

// The selection does not change during a pass: it is read once.
void Gui::refresh_all_props()
{
    const std::vector<Device *> selected = selected_devices();
    for (const std::string &path : property_paths)
        update_prop_row(path, selected);
}

void Gui::refresh_dirty_props()
{
    std::vector<Device *> selected;
    bool have_selection = false;
    for (const std::string &path : property_paths) {
        PropRow *row = find_prop(path);
        if (!row || !row->needs_refresh)
            continue;
        if (!have_selection) {
            selected = selected_devices();
            have_selection = true;
        }
        update_prop_row(path, selected);
    }
}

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
        const size_t index = (bank - 1 >= 0 && size_t(bank - 1) < lists) ? size_t(bank - 1) : 0;
        desc.choices.clear();
        if (converted && index < lists) {
            const auto &names = product.preset_names[index];
            for (size_t i = 0; i < names.size(); i++)
                desc.choices.push_back(Choice(QVariant(int(i)), names[i]));
        }
    }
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
        n = std::min(n, MAX_RX_CHANNELS);
        desc.choices.clear();
        for (int i = 0; i < n; i++)
            desc.choices.push_back(Choice(QVariant(double(i)), strprintf("%d", i + 1)));
        desc.choices.push_back(Choice(QVariant(-1.0), "Disabled"));
    }
}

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
    confirm_button->setEnabled(editing);
    cancel_button->setEnabled(editing);
    edit_button->setEnabled(!editing && !selected_devices().empty());
}

