#include "gui/gui.h"

#include "eq/curve_widget.h"
#include "eq/filter.h"
#include "model/json_values.h"
#include "model/strprintf.h"

#include <QSplitter>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <limits>
#include <optional>

namespace {

// Same band shapes with the same parameters; NaN never compares equal.
bool same_bands(const QVector<Filter *> &a, const QVector<Filter *> &b)
{
    if (a.size() != b.size())
        return false;
    for (int i = 0; i < a.size(); i++) {
        FilterParams pa, pb;
        a[i]->get_params(&pa);
        b[i]->get_params(&pb);
        if (a[i]->type_name() != b[i]->type_name() || !(pa.freq == pb.freq) || !(pa.q == pb.q) ||
            !(pa.gain == pb.gain))
            return false;
    }
    return true;
}

// Peaking bands are drawn with Q limited to 0.3 .. 20.
float band_q(float q)
{
    if (q > 20)
        q = 20;
    if (!(q > 0.3f))
        q = 0.3f;
    return q;
}

// What an EQ row can hold of a dragged value: a number inside the row's
// range, rounded to the decimals its spinner shows, so that the editor shows
// exactly what Confirm sends. Invalid for anything but a finite number.
QVariant eq_row_value(const PropertyDesc &desc, const QVariant &value)
{
    bool ok = false;
    double v = value.toDouble(&ok);
    if (!ok || !std::isfinite(v))
        return QVariant();
    if (desc.type == PROP_INT) {
        const double lo = std::max(std::ceil(desc.min), double(std::numeric_limits<int>::min()));
        const double hi = std::min(std::floor(desc.max), double(std::numeric_limits<int>::max()));
        return QVariant(int(std::max(lo, std::min(std::trunc(v), hi))));
    }
    if (desc.type == PROP_DOUBLE) {
        // The spin box's own rounding.
        v = QString::number(v, 'f', std::clamp(desc.decimals, 0, DBL_MAX_10_EXP + DBL_DIG)).toDouble();
        // + 0.0: a rounded -0.04 is shown and sent as 0, not -0.
        return QVariant(std::max(desc.min, std::min(v, desc.max)) + 0.0);
    }
    return value;
}

// The number a shown EQ row holds, if it holds one.
std::optional<float> eq_row_number(const PropRow *row)
{
    if (!row || row->desc.type == PROP_NONE || !row->value.isValid() || is_error_value(row->value))
        return std::nullopt;
    bool ok = false;
    const double v = row->value.toDouble(&ok);
    if (!ok || !std::isfinite(v))
        return std::nullopt;
    return float(v);
}

} // namespace

void Gui::refresh_eq()
{
    if (selected_devices().empty())
        return;
    PropRow *enable = find_prop("dsp/eq_en");
    if (enable && enable->desc.type != PROP_NONE)
        rebuild_eq_curve();
    else
        curve->set_show_plot(false);
}

void Gui::rebuild_eq_curve()
{
    curve->set_show_plot(true);
    QVector<Filter *> bands;
    PropRow *enable = find_prop("dsp/eq_en");
    if (enable && enable->value.toBool()) {
        static const char *const keys[] = {"type", "freq", "q", "gain", "en"};
        for (size_t n = 0;; n++) {
            QVariant v[5];
            bool complete = true, skip = false;
            for (int k = 0; k < 5; k++) {
                PropRow *row = find_prop(strprintf("dsp/eq%zd/%s", n, keys[k]));
                if (!row) {
                    complete = false;
                    break;
                }
                if (!row->value.isValid() || is_error_value(row->value))
                    skip = true;
                v[k] = row->value;
            }
            if (!complete)
                break;
            if (skip)
                continue;
            const int type = v[0].toInt();
            FilterParams p;
            p.freq = v[1].toFloat();
            p.q = v[2].toFloat();
            p.gain = v[3].toFloat();
            p.q = band_q(p.q);
            if (!v[4].toBool())
                continue;
            const int index = int(n) + 1;
            Filter *band = nullptr;
            if (type == 1 || type == 4) {
                band = new FilterShelf(index, type == 4);
            } else if (type == 2 || type == 3) {
                band = new FilterPEQ(index, nullptr);
                band->set_variant(type == 3);
            }
            if (!band)
                continue;
            band->set_params(p);
            bands.push_back(band);
        }
    }
    if (same_bands(bands, curve->filters)) {
        qDeleteAll(bands);
        return;
    }
    curve->set_filters(bands);
}

void Gui::on_curve_filter_edited(Filter *band)
{
    const int n = band->index - 1;
    FilterParams p;
    band->get_params(&p);
    set_eq_value(n, "freq", QVariant(std::trunc(double(p.freq))));
    set_eq_value(n, "q", QVariant(double(p.q)));
    set_eq_value(n, "gain", QVariant(double(p.gain)));

    // The band goes on from what its rows hold: the next drag starts inside
    // their ranges, and the curve shows what Confirm sends. (Unless a refresh
    // during the writes has replaced the curve's bands.)
    if (!curve->filters.contains(band))
        return;
    FilterParams held = p;
    auto take = [&](const char *key, float *field) {
        if (const std::optional<float> v = eq_row_number(find_prop(strprintf("dsp/eq%d/%s", n, key))))
            *field = *v;
    };
    take("freq", &held.freq);
    take("q", &held.q);
    take("gain", &held.gain);
    held.q = band_q(held.q);
    band->set_params(held);
}

void Gui::set_eq_value(int n, const char *key, const QVariant &value)
{
    PropRow *row = find_prop(strprintf("dsp/eq%d/%s", n, key));
    if (!row || row->desc.type == PROP_NONE)
        return;
    const QVariant v = eq_row_value(row->desc, value);
    if (!v.isValid())
        return;
    set_editor_value(row, v, true);
    row->modified = true;
    mark_dependent_props(row);
    refresh_dirty_props();
}

void Gui::set_curve_visible(bool on)
{
    if (on) {
        if (!curve->parentWidget())
            eq_splitter->addWidget(curve);
    } else {
        curve->setParent(nullptr);
    }
}
