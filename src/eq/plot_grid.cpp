/*
 * Builds and queries the plot's evaluation grid. resize lays out logarithmically spaced
 * frequencies with their sine and cosine at eq_sample_rate and sets the row scale; the helpers
 * then map between columns and frequencies and between rows and decibels. Before resize the
 * helpers give their fallbacks: x_of_freq returns -1, freq_at_x returns f_min and gain_at_y
 * returns 0.
 */
#include "eq/plot_grid.h"

#include "eq/band_math.h"

#include <algorithm>
#include <cmath>

void PlotGrid::resize(int new_width, int new_height)
{
    freqs.clear();
    sin_w.clear();
    cos_w.clear();
    width = new_width;
    height = new_height;
    zero_y = 0.5f * float(height);
    // Rows span db_range above and below the middle row: a height of 400 with 20 dB gives 10
    // pixels per dB.
    const double per_db = double(height) / (2.0 * double(db_range));
    px_per_db = float(per_db);
    ln_scale = float(per_db * 8.685889638 * 2.0);

    const float r = step_ratio(width);
    float f = f_min;
    // Twice as many points as columns are built; step_ratio(width) puts point width-1 on f_max,
    // and the rest run above it.
    const int points = 2 * std::max(width, 0);
    freqs.reserve(points);
    sin_w.reserve(points);
    cos_w.reserve(points);
    for (int i = 0; i < points; i++) {
        const double w = double(f) * 2.0 * M_PI / eq_sample_rate;
        freqs.append(f);
        sin_w.append(float(std::sin(w)));
        cos_w.append(float(std::cos(w)));
        f = f * r;
    }
    valid = true;
}

float PlotGrid::step_ratio(int n) const
{
    // n == 1 divides by zero: the ratio is infinite and only the first point is finite.
    return std::exp(std::log(f_max / f_min) / float(n - 1));
}

int PlotGrid::x_of_freq(float f) const
{
    if (freqs.isEmpty() || f < freqs.first())
        return -1;
    if (std::isnan(f))
        return freqs.size() - 1;
    // lower_bound needs freqs ascending, which holds while the step ratio is above 1.
    const auto it = std::lower_bound(freqs.cbegin(), freqs.cend(), f);
    if (it == freqs.cend())
        return freqs.size() - 1;
    return int(it - freqs.cbegin());
}

float PlotGrid::bounded_row(float y) const
{
    if (std::isnan(y))
        return zero_y;
    // Far outside the plot every row is as good; this keeps int casts and the
    // painter's fixed-point arithmetic in range.
    constexpr float limit = 1 << 20;
    return std::clamp(y, -limit, limit);
}

int PlotGrid::y_of_gain(float gain) const
{
    return int(bounded_row(zero_y - gain * px_per_db));
}

float PlotGrid::gain_at_y(int y) const
{
    if (height <= 0 || !(px_per_db > 0.0f))
        return 0.0f;
    const int row = std::clamp(y, 0, height - 1);
    const float gain = (zero_y - float(row)) / px_per_db;
    // Truncation goes toward zero: 2.37 dB gives 2.3 and -2.37 gives -2.3.
    return std::trunc(gain * 10.0f) / 10.0f;
}

float PlotGrid::freq_at_x(int x) const
{
    if (width <= 0 || freqs.size() < width)
        return f_min;
    return freqs[std::clamp(x, 0, width - 1)];
}
