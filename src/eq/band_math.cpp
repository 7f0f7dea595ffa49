#include "eq/band_math.h"

#include "eq/plot_grid.h"

#include <cfloat>
#include <cmath>

void Biquad::set_unity()
{
    a0 = b0 = 1.0;
    a1 = a2 = b1 = b2 = 0.0;
}

void Biquad::normalize()
{
    b0 /= a0;
    b1 /= a0;
    b2 /= a0;
    a1 /= a0;
    a2 /= a0;
    a0 = 1.0;
}

namespace {

double band_w0(float freq)
{
    return 2.0 * M_PI * double(freq) / eq_sample_rate;
}

// A section only exists strictly between 0 Hz and Nyquist; beyond, the
// formulas give mirrored or unstable sections.
bool designable(double w0)
{
    return w0 > 0.0 && w0 < M_PI;
}

// The last step of every design: a NaN in a2 (NaN gain or q, a negative root
// of the shelf) gives pass-through, and so does a zero a0 or any other value
// that would make the normalised section non-finite.
Biquad finish(Biquad c)
{
    const bool usable = !std::isnan(c.a2) && c.a0 != 0.0 && std::isfinite(c.a0) && std::isfinite(c.a1) &&
                        std::isfinite(c.a2) && std::isfinite(c.b0) && std::isfinite(c.b1) && std::isfinite(c.b2);
    if (!usable)
        c.set_unity();
    c.normalize();
    if (!(std::isfinite(c.a1) && std::isfinite(c.a2) && std::isfinite(c.b0) && std::isfinite(c.b1) &&
          std::isfinite(c.b2))) {
        c.set_unity();
    }
    return c;
}

Biquad unity()
{
    return Biquad{};
}

} // namespace

Biquad design_shelf(float freq, float slope, float gain, bool high)
{
    const double w0 = band_w0(freq);
    if (gain == 0.0f || !designable(w0))
        return unity();
    const double p = std::pow(10.0, -double(slope) / 20.0);
    const double A = std::pow(10.0, 0.25 * double(gain) / 20.0);
    const double alpha = (std::sin(w0) / 2.0) * std::sqrt((1.0 / (1.0 - p) - 1.0) * (A + 1.0 / A) + 2.0);
    const double K = 2.0 * std::sqrt(A) * alpha;
    const double c = std::cos(w0);
    Biquad q;
    if (high) {
        q.b0 = A * ((A + 1) + (A - 1) * c + K);
        q.b1 = -2 * A * ((A - 1) + (A + 1) * c);
        q.b2 = A * ((A + 1) + (A - 1) * c - K);
        q.a0 = (A + 1) - (A - 1) * c + K;
        q.a1 = 2 * ((A - 1) - (A + 1) * c);
        q.a2 = (A + 1) - (A - 1) * c - K;
    } else {
        q.b0 = A * ((A + 1) - (A - 1) * c + K);
        q.b1 = 2 * A * ((A - 1) - (A + 1) * c);
        q.b2 = A * ((A + 1) - (A - 1) * c - K);
        q.a0 = (A + 1) + (A - 1) * c + K;
        q.a1 = -2 * ((A - 1) + (A + 1) * c);
        q.a2 = (A + 1) + (A - 1) * c - K;
    }
    return finish(q);
}

PeakingShape peaking_shape(float freq, float q)
{
    PeakingShape s;
    if (q <= 0.01f) {
        s.q = 0.01f;
        s.bandwidth = 13.288001f;
    } else {
        s.q = q;
        const float half_inverse = 1.0f / (2.0f * q);
        s.bandwidth = float(2.885390082 * double(std::asinh(half_inverse)));
    }
    s.f_low = freq * float(std::pow(2.0, -double(s.bandwidth) / 2.0));
    s.f_high = freq * float(std::pow(2.0, double(s.bandwidth) / 2.0));
    return s;
}

Biquad design_peaking(float freq, float q, float gain, bool variant)
{
    const double w0 = band_w0(freq);
    if (gain == 0.0f || !designable(w0))
        return unity();
    const double alpha = std::sin(w0) / (2.0 * double(q));
    Biquad c;
    c.b1 = c.a1 = -2.0 * std::cos(w0);
    if (!variant) {
        const double A = std::sqrt(std::pow(10.0, 0.5 * double(gain) / 20.0));
        c.b0 = 1 + alpha * A;
        c.b2 = 1 - alpha * A;
        c.a0 = 1 + alpha / A;
        c.a2 = 1 - alpha / A;
    } else {
        const double A = std::sqrt(std::pow(10.0, double(gain) / 20.0));
        if (gain > 0.0f) {
            c.b0 = 1 + alpha * A;
            c.b2 = 1 - alpha * A;
            c.a0 = 1 + alpha;
            c.a2 = 1 - alpha;
        } else {
            c.b0 = 1 + alpha;
            c.b2 = 1 - alpha;
            c.a0 = 1 + alpha / A;
            c.a2 = 1 - alpha / A;
        }
    }
    return finish(c);
}

Biquad design_highpass(float freq, float q)
{
    const double w0 = band_w0(freq);
    if (q == 0.0f || !designable(w0))
        return unity();
    const double alpha = std::sin(w0) / (2.0 * double(q));
    const double c = std::cos(w0);
    Biquad h;
    h.b0 = h.b2 = (1 + c) / 2;
    h.b1 = -(1 + c);
    h.a0 = 1 + alpha;
    h.a1 = -2 * c;
    h.a2 = 1 - alpha;
    return finish(h);
}

std::complex<double> biquad_at(const Biquad &c, double sin_w, double cos_w)
{
    const std::complex<double> z(cos_w, sin_w);
    const std::complex<double> z2 = z * z;
    return (c.b0 + c.b1 * z + c.b2 * z2) / (1.0 + c.a1 * z + c.a2 * z2);
}

BandResponse response_at(const Biquad &c, double sin_w, double cos_w)
{
    const std::complex<double> h = biquad_at(c, sin_w, cos_w);
    return {float(std::abs(h)), float(std::atan2(h.imag(), h.real()) * 180.0 / M_PI)};
}

BandResponse response_at_freq(const Biquad &c, double freq)
{
    const double w = 2.0 * M_PI * freq / eq_sample_rate;
    return response_at(c, std::sin(w), std::cos(w));
}

void grid_response(const Biquad &c, const PlotGrid *grid, QVector<float> *magnitude, QVector<float> *phase)
{
    magnitude->clear();
    phase->clear();
    if (!grid || !grid->valid)
        return;
    const int n = std::min(grid->width, int(grid->sin_w.size()));
    magnitude->reserve(n);
    phase->reserve(n);
    for (int i = 0; i < n; i++) {
        const BandResponse r = response_at(c, grid->sin_w[i], grid->cos_w[i]);
        magnitude->append(r.magnitude);
        phase->append(r.phase);
    }
}

float peaking_q_from_edge(float freq, float press_f_low, float press_f_high, float press_col_freq,
                          float pointer_col_freq)
{
    const double e = press_col_freq;
    const double f = freq;
    double ratio;
    if (e < f) {
        const double low = double(press_f_low + pointer_col_freq) - e;
        ratio = (f * f) / (low * low);
    } else {
        const double high = double(pointer_col_freq + press_f_high) - e;
        ratio = (high * high) / (f * f);
    }
    const double octaves = std::log10(ratio) / 0.301029995;
    // An edge dragged to 0 Hz makes the band infinitely wide: its Q is 0, not
    // the NaN that inf/inf would give.
    if (std::isinf(octaves) && octaves > 0.0)
        return 0.0f;
    // An edge dragged to or across the centre leaves no width. The largest
    // finite Q stands for that: a flat band like an infinite Q, but a number
    // that every reader of the band can still store and send.
    const double q = std::pow(2.0, octaves / 2.0) / (std::pow(2.0, octaves) - 1.0);
    if (!(octaves > 0.0) || !(q < double(FLT_MAX)))
        return FLT_MAX;
    return float(q);
}
