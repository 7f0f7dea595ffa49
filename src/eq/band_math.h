#pragma once

#include <QVector>

#include <complex>

class PlotGrid;

// Every band is designed for this rate, whatever the device runs at.
constexpr double eq_sample_rate = 96000.0;

// Parameters of one EQ band as the property rows hold them.
struct FilterParams {
    float freq = 0.0f; // centre or corner frequency, Hz
    float q = 0.0f;    // quality factor; 0 for shelves
    float gain = 0.0f; // dB; 0 for the high-pass
};

// Coefficients of one second-order section.
struct Biquad {
    double a0 = 1.0, a1 = 0.0, a2 = 0.0;
    double b0 = 1.0, b1 = 0.0, b2 = 0.0;

    void set_unity();
    void normalize();
};

// Band width and edges of a peaking band; q is the one the design uses.
struct PeakingShape {
    float q = 0.0f;
    float bandwidth = 0.0f; // octaves
    float f_low = 0.0f;
    float f_high = 0.0f;
};

// Magnitude and phase (degrees) of one section at one point.
struct BandResponse {
    float magnitude = 1.0f;
    float phase = 0.0f;
};

// The designs halve the decibel gain: a band of g dB has |H| = 10^(g/40) at
// its centre or on its shelf plateau. All return normalised coefficients,
// pass-through for a gain of 0 and for values that give no usable section.
Biquad design_shelf(float freq, float slope, float gain, bool high);
PeakingShape peaking_shape(float freq, float q);
// q as peaking_shape leaves it; variant false: "peq", true: "peq2".
Biquad design_peaking(float freq, float q, float gain, bool variant);
Biquad design_highpass(float freq, float q);

// H at z = cos w + j sin w (the plot's phase axis is laid out for this sign).
std::complex<double> biquad_at(const Biquad &c, double sin_w, double cos_w);
BandResponse response_at(const Biquad &c, double sin_w, double cos_w);
BandResponse response_at_freq(const Biquad &c, double freq);
// Response at the first grid.width points; both vectors empty while the grid
// is missing or not sized.
void grid_response(const Biquad &c, const PlotGrid *grid, QVector<float> *magnitude, QVector<float> *phase);

// Q of a peaking band whose edge is dragged: press_col_freq and
// pointer_col_freq are the grid frequencies of the press and pointer columns.
// Always finite: an edge at or across the centre gives the largest float.
float peaking_q_from_edge(float freq, float press_f_low, float press_f_high, float press_col_freq,
                          float pointer_col_freq);
