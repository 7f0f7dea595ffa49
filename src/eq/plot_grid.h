#pragma once

#include <QVector>

// Pixel geometry of the EQ plot and the evaluation grid its bands share: one
// logarithmically spaced frequency per pixel column (with sin w and cos w at
// the bands' sample rate), and the mapping between rows and decibels.
class PlotGrid final {
public:
    PlotGrid() = default;

    float f_min = 16.0f;
    float f_max = 25000.0f;
    float db_range = 20.0f;
    bool valid = false;
    int label_font_size = 0;
    QVector<float> freqs;
    QVector<float> sin_w;
    QVector<float> cos_w;
    int width = 0;
    int height = 0;
    float zero_y = 0.0f;
    float px_per_db = 0.0f;
    float ln_scale = 0.0f;

    void resize(int new_width, int new_height);
    // Column of the first grid point at or above f; -1 below the grid or on
    // an empty grid, the last point above it (or for NaN).
    int x_of_freq(float f) const;
    // Row of a gain (truncated); NaN maps to the 0 dB row and far-off gains
    // are held to a range that any int arithmetic of the painting survives.
    int y_of_gain(float gain) const;
    // A row held to the same range, NaN on the 0 dB line: curves of bands
    // with a zero or a pole on the unit circle stay drawable.
    float bounded_row(float y) const;
    // Gain of a row (clamped to the plot) in truncated tenths of a dB.
    float gain_at_y(int y) const;
    // Grid frequency of a column clamped to the plot.
    float freq_at_x(int x) const;
    float step_ratio(int n) const;
};
