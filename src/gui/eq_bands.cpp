#include "gui/gui.h"

#include "eq/curve_widget.h"
#include "eq/filter.h"
#include "model/json_values.h"
#include "model/strprintf.h"

#include <QSplitter>

#include <cmath>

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
            if (p.q > 20)
                p.q = 20;
            if (!(p.q > 0.3f))
                p.q = 0.3f;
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
    // A frequency from a drag is finite and positive; the conversion guards anyway.
    set_eq_value(n, "freq", QVariant(int(exact_int32(std::trunc(double(p.freq))).value_or(0))));
    set_eq_value(n, "q", QVariant(double(p.q)));
    set_eq_value(n, "gain", QVariant(double(p.gain)));
}

void Gui::set_eq_value(int n, const char *key, const QVariant &value)
{
    PropRow *row = find_prop(strprintf("dsp/eq%d/%s", n, key));
    if (!row || row->desc.type == PROP_NONE)
        return;
    set_editor_value(row, value, true);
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
