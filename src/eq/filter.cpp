/*
 * Stores each band's coefficients and its per-column response, and connects the band shapes to the
 * shared design functions. Parameters come in through set_params or set_shelf,
 * compute_coefficients designs a section, and apply stores it and recomputes magnitude and phase
 * on the grid. While a band has no grid, both vectors stay empty.
 */
#include "eq/filter.h"

#include "eq/curve_widget.h"
#include "eq/plot_grid.h"

Filter::Filter(int index, PlotGrid *grid) : index(index), grid(grid) {}

void Filter::set_variant(bool on)
{
    variant = on;
}

void Filter::set_unity()
{
    // Neither this nor normalize recomputes the response, so the curve keeps its old shape until
    // update_response is called.
    store(Biquad{});
}

void Filter::normalize()
{
    Biquad c = coefficients();
    c.normalize();
    store(c);
}

Biquad Filter::coefficients() const
{
    Biquad c;
    c.a0 = a0;
    c.a1 = a1;
    c.a2 = a2;
    c.b0 = b0;
    c.b1 = b1;
    c.b2 = b2;
    return c;
}

void Filter::store(const Biquad &c)
{
    a0 = c.a0;
    a1 = c.a1;
    a2 = c.a2;
    b0 = c.b0;
    b1 = c.b1;
    b2 = c.b2;
}

void Filter::apply(const Biquad &c)
{
    store(c);
    update_response();
}

void Filter::update_response()
{
    grid_response(coefficients(), grid, &magnitude, &phase);
}

void Filter::notify_edited()
{
    // Does nothing for a band that has not yet been given to a widget.
    if (widget)
        emit widget->on_filter_edited(this);
}

// A shelf starts without a grid; its response stays empty until set_filters hands it the widget's
// grid.
FilterShelf::FilterShelf(int index, bool high_shelf) : Filter(index, nullptr), high(high_shelf)
{
    label = QStringLiteral("SHELF");
}

void FilterShelf::set_params(const FilterParams &params)
{
    // The shelf keeps its own slope (12 by default), and the q in params is ignored.
    freq = params.freq;
    gain = params.gain;
    compute_coefficients();
}

void FilterShelf::get_params(FilterParams *out) const
{
    *out = FilterParams{freq, 0.0f, gain};
}

QString FilterShelf::type_name() const
{
    return high ? QStringLiteral("hshelf") : QStringLiteral("lshelf");
}

void FilterShelf::set_shelf(float new_freq, float new_slope, float new_gain, bool high_shelf)
{
    freq = new_freq;
    slope = new_slope;
    gain = new_gain;
    high = high_shelf;
    compute_coefficients();
}

void FilterShelf::compute_coefficients()
{
    apply(design_shelf(freq, slope, gain, high));
}

FilterPEQ::FilterPEQ(int index, PlotGrid *grid) : Filter(index, grid)
{
    label = QStringLiteral("PEQ");
}

void FilterPEQ::set_params(const FilterParams &params)
{
    // peaking_shape raises any q at or below 0.01 to 0.01 and derives the band edges. For example,
    // q = 1 at 1000 Hz gives about 1.39 octaves, with edges near 618 and 1618 Hz.
    const PeakingShape shape = peaking_shape(params.freq, params.q);
    q = shape.q;
    bandwidth = shape.bandwidth;
    freq = params.freq;
    gain = params.gain;
    f_low = shape.f_low;
    f_high = shape.f_high;
    compute_coefficients();
}

void FilterPEQ::get_params(FilterParams *out) const
{
    *out = FilterParams{freq, q, gain};
}

QString FilterPEQ::type_name() const
{
    // The variant flag chooses both the design and the type name reported.
    return variant ? QStringLiteral("peq2") : QStringLiteral("peq");
}

void FilterPEQ::compute_coefficients()
{
    apply(design_peaking(freq, q, gain, variant));
}

FilterHPF::FilterHPF(int index, PlotGrid *grid) : Filter(index, grid)
{
    label = QStringLiteral("HPF");
}

void FilterHPF::set_params(const FilterParams &params)
{
    // A high-pass band has no gain, and design_highpass gives pass-through when q is 0.
    freq = params.freq;
    q = params.q;
    compute_coefficients();
}

void FilterHPF::get_params(FilterParams *out) const
{
    *out = FilterParams{freq, q, 0.0f};
}

QString FilterHPF::type_name() const
{
    return QStringLiteral("hpf");
}

void FilterHPF::compute_coefficients()
{
    apply(design_highpass(freq, q));
}
