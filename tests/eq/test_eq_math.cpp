/*
 * Checks the band maths, the plot grid and the value box placement with Qt Test. Each `_data` slot
 * adds rows and its partner slot fetches them by column name and runs once per row. `design`
 * routes a shape name to one of the three designers. Coefficients are then either evaluated at one
 * frequency with `response_at_freq` or across a sized `PlotGrid` with `grid_response`. The grid
 * tests pin the mapping between columns and frequencies and between rows and gains, including
 * clamping and degenerate sizes.
 */
#include "eq/band_math.h"
#include "eq/plot_grid.h"
#include "eq/value_box.h"

#include <QtTest>

#include <cfloat>
#include <cmath>
#include <limits>

namespace {

// NaN and infinity are fed to the designers and the grid mappings to pin how they handle invalid
// input.
const float nan_f = std::numeric_limits<float>::quiet_NaN();
const float inf_f = std::numeric_limits<float>::infinity();

// Shelves ignore `q` and pass a fixed 12 as their second argument. "hpf" ignores `gain`. Every
// other name, "peq" included, designs a peaking section, with "peq2" selecting the variant flag.
Biquad design(const QString &shape, float freq, float q, float gain)
{
    if (shape == QLatin1String("lshelf") || shape == QLatin1String("hshelf"))
        return design_shelf(freq, 12.0f, gain, shape == QLatin1String("hshelf"));
    if (shape == QLatin1String("hpf"))
        return design_highpass(freq, q);
    // The Q goes through `peaking_shape` first, so a Q of 0.01 or less (zero and negatives too)
    // reaches the designer raised to 0.01, as `peaking_shape_data` expects.
    return design_peaking(freq, peaking_shape(freq, q).q, gain, shape == QLatin1String("peq2"));
}

bool is_unity(const Biquad &c)
{
    // Exact comparisons on purpose: a pass-through section must be the identity bit for bit, not
    // merely close to it.
    return c.a0 == 1.0 && c.a1 == 0.0 && c.a2 == 0.0 && c.b0 == 1.0 && c.b1 == 0.0 && c.b2 == 0.0;
}

} // namespace

class TestEqMath : public QObject {
    Q_OBJECT
private slots:
    void band_response_data();
    void band_response();
    void centre_gain_data();
    void centre_gain();
    void cut_acts_on_one_side();
    void pass_through_data();
    void pass_through();
    void peaking_shape_data();
    void peaking_shape();
    void grid_layout();
    void grid_degenerate_sizes();
    void gain_at_y_data();
    void gain_at_y();
    void freq_and_column_both_ways();
    void y_of_gain_guards();
    void grid_response_needs_sized_grid();
    void q_from_edge_data();
    void q_from_edge();
    void value_box_data();
    void value_box();
};

// Reference values: the same section designs evaluated by scipy.signal.freqz
// (phase negated: the bands evaluate at z = e^(+jw)).
void TestEqMath::band_response_data()
{
    QTest::addColumn<QString>("shape");
    QTest::addColumn<float>("freq");
    QTest::addColumn<float>("q");
    QTest::addColumn<float>("gain");
    QTest::addColumn<double>("at");
    QTest::addColumn<double>("magnitude");
    QTest::addColumn<double>("phase");
    // Names each row from its inputs, e.g. "peq 1000 Hz q 0.7071 +6 dB at 31.5 Hz".
    const auto row = [](const char *shape, float freq, float q, float gain, double at, double magnitude,
                        double phase) {
        QTest::addRow("%s %g Hz q %g %+g dB at %g Hz", shape, double(freq), double(q), double(gain), at)
            << QString::fromLatin1(shape) << freq << q << gain << at << magnitude << phase;
    };
    row("peq", 1000, 0.7071, 6, 31.5, 1.00069881, -0.884698);
    row("peq", 1000, 0.7071, 6, 250, 1.04450028, -6.535956);
    // At the centre a +6 dB peaking band gives 10^(6/40) = 1.41253754 with zero phase, half the
    // gain in dB, as `centre_gain` checks for any Q.
    row("peq", 1000, 0.7071, 6, 1000, 1.41253754, 0.000000);
    row("peq", 1000, 0.7071, 6, 3150, 1.07158972, 7.879486);
    row("peq", 1000, 0.7071, 6, 20000, 1.00128302, 1.197575);
    row("peq", 8000, 1, -12, 31.5, 0.999988943, 0.155309);
    row("peq", 8000, 1, -12, 250, 0.999303298, 1.232448);
    row("peq", 8000, 1, -12, 1000, 0.98878807, 4.918972);
    row("peq", 8000, 1, -12, 3150, 0.884299111, 14.847991);
    row("peq", 8000, 1, -12, 20000, 0.90574856, -13.601059);
    row("peq2", 250, 2, 6, 31.5, 1.00202886, -1.504044);
    row("peq2", 250, 2, 6, 250, 1.41253754, 0.000000);
    row("peq2", 250, 2, 6, 1000, 1.00864837, 3.070301);
    row("peq2", 250, 2, 6, 3150, 1.00078638, 0.938359);
    row("peq2", 250, 2, 6, 20000, 1.00001415, 0.126019);
    row("peq2", 3150, 4, -9, 31.5, 0.999994357, 0.096895);
    row("peq2", 3150, 4, -9, 250, 0.999640439, 0.773239);
    row("peq2", 3150, 4, -9, 1000, 0.993098686, 3.371580);
    // A -9 dB cut at its centre: 10^(-9/40) = 0.595662.
    row("peq2", 3150, 4, -9, 3150, 0.595662144, 0.000000);
    row("peq2", 3150, 4, -9, 20000, 0.998931531, -1.332256);
    // The q column is 0 for shelves because `design` never passes it on.
    row("lshelf", 200, 0, 6, 31.5, 1.40817504, 2.573269);
    row("lshelf", 200, 0, 6, 250, 1.12494978, 11.496553);
    row("lshelf", 200, 0, 6, 1000, 1.00514943, 3.278516);
    row("lshelf", 200, 0, 6, 3150, 1.00047747, 1.027582);
    row("lshelf", 200, 0, 6, 20000, 1.0000086, 0.138365);
    row("hshelf", 5000, 0, -8, 31.5, 0.999993762, 0.135369);
    row("hshelf", 5000, 0, -8, 250, 0.999604996, 1.075196);
    row("hshelf", 5000, 0, -8, 1000, 0.993196814, 4.344107);
    row("hshelf", 5000, 0, -8, 3150, 0.909908731, 13.237362);
    row("hshelf", 5000, 0, -8, 20000, 0.636116659, 4.720800);
    // Gain 0 here is unused, since the high-pass design takes only frequency and Q.
    row("hpf", 100, 0.7071, 0, 31.5, 0.0987392971, -153.685224);
    row("hpf", 100, 0.7071, 0, 250, 0.98743859, -33.957274);
    row("hpf", 100, 0.7071, 0, 1000, 0.999949882, -8.126878);
    row("hpf", 100, 0.7071, 0, 3150, 0.99999948, -2.564103);
    row("hpf", 100, 0.7071, 0, 20000, 0.999999999, -0.345576);
}

void TestEqMath::band_response()
{
    QFETCH(QString, shape);
    QFETCH(float, freq);
    QFETCH(float, q);
    QFETCH(float, gain);
    QFETCH(double, at);
    QFETCH(double, magnitude);
    QFETCH(double, phase);
    const Biquad c = design(shape, freq, q, gain);
    // Every design is normalised, so a0 is exactly 1.
    QCOMPARE(c.a0, 1.0);
    const BandResponse r = response_at_freq(c, at);
    // The magnitude tolerance is relative (2e-6 of the expected value), the phase tolerance
    // absolute. A failure prints the measured value to 9 significant digits.
    QVERIFY2(std::abs(r.magnitude - magnitude) <= 2e-6 * magnitude, qPrintable(QString::number(r.magnitude, 'g', 9)));
    QVERIFY2(std::abs(r.phase - phase) <= 1e-3, qPrintable(QString::number(r.phase, 'g', 9)));
}

void TestEqMath::centre_gain_data()
{
    QTest::addColumn<QString>("shape");
    QTest::addColumn<float>("gain");
    for (const char *shape : {"peq", "peq2"}) {
        for (float gain : {6.0f, -6.0f, 15.5f, -0.1f})
            QTest::addRow("%s %+g dB", shape, double(gain)) << QString::fromLatin1(shape) << gain;
    }
}

// Both peaking variants put 10^(gain/40) at the centre, whatever the Q.
void TestEqMath::centre_gain()
{
    QFETCH(QString, shape);
    QFETCH(float, gain);
    // Sweeping Q from 0.3 to 20 shows that the centre gain does not depend on Q.
    for (float q : {0.3f, 1.0f, 20.0f}) {
        const BandResponse r = response_at_freq(design(shape, 1234.0f, q, gain), 1234.0);
        // For example, -6 dB expects 10^(-0.15) = 0.7079.
        QVERIFY(std::abs(r.magnitude - std::pow(10.0, gain / 40.0)) < 1e-6);
        QVERIFY(std::abs(r.phase) < 1e-4);
    }
}

// A -6 dB cut: "peq2" keeps its numerator at 1 +- alpha, "peq" scales alpha
// by 10^(-6/80) there.
void TestEqMath::cut_acts_on_one_side()
{
    // The designers work at 96 kHz, the same rate the grid test uses for its sin/cos tables.
    const double w0 = 2 * M_PI * 1000.0 / 96000.0;
    // With Q = 1, alpha = sin(w0) / (2Q) reduces to sin(w0) / 2.
    const double alpha = std::sin(w0) / 2.0;
    const Biquad v2 = design_peaking(1000.0f, 1.0f, -6.0f, true);
    // The ratio b2/b0 cancels the division by a0 that normalisation applies, so the numerator
    // shape can be checked directly.
    QVERIFY(std::abs(v2.b2 / v2.b0 - (1 - alpha) / (1 + alpha)) < 1e-12);
    const Biquad v1 = design_peaking(1000.0f, 1.0f, -6.0f, false);
    // For a -6 dB cut the plain variant scales alpha by 10^(-6/80) ≈ 0.841 in the numerator.
    const double a = std::pow(10.0, -6.0 / 80.0);
    QVERIFY(std::abs(v1.b2 / v1.b0 - (1 - alpha * a) / (1 + alpha * a)) < 1e-12);
    // A boost of "peq2" leaves the denominator at 1 +- alpha instead.
    const Biquad boost = design_peaking(1000.0f, 1.0f, 6.0f, true);
    // a0 is 1 after normalisation, so a2 itself carries (1 - alpha) / (1 + alpha).
    QVERIFY(std::abs(boost.a2 - (1 - alpha) / (1 + alpha)) < 1e-12);
}

void TestEqMath::pass_through_data()
{
    QTest::addColumn<QString>("shape");
    QTest::addColumn<float>("freq");
    QTest::addColumn<float>("q");
    QTest::addColumn<float>("gain");
    // Each gain-using shape gets eight degenerate rows: zero or NaN gain, a centre at or beyond 48
    // kHz (half of 96 kHz), at or below 0 Hz, and a NaN or infinite centre.
    for (const char *shape : {"peq", "peq2", "lshelf", "hshelf"}) {
        const QString s = QString::fromLatin1(shape);
        QTest::addRow("%s gain 0", shape) << s << 1000.0f << 1.0f << 0.0f;
        QTest::addRow("%s gain NaN", shape) << s << 1000.0f << 1.0f << nan_f;
        QTest::addRow("%s at Nyquist", shape) << s << 48000.0f << 1.0f << 6.0f;
        QTest::addRow("%s beyond Nyquist", shape) << s << 60000.0f << 1.0f << 6.0f;
        QTest::addRow("%s at 0 Hz", shape) << s << 0.0f << 1.0f << 6.0f;
        QTest::addRow("%s below 0 Hz", shape) << s << -500.0f << 1.0f << -6.0f;
        QTest::addRow("%s freq NaN", shape) << s << nan_f << 1.0f << 6.0f;
        QTest::addRow("%s freq inf", shape) << s << inf_f << 1.0f << 6.0f;
    }
    // Q rows are added only for the shapes whose design actually uses Q.
    QTest::addRow("peq q NaN") << QStringLiteral("peq") << 1000.0f << nan_f << 6.0f;
    QTest::addRow("peq2 q NaN") << QStringLiteral("peq2") << 1000.0f << nan_f << -6.0f;
    QTest::addRow("hpf q 0") << QStringLiteral("hpf") << 1000.0f << 0.0f << 0.0f;
    QTest::addRow("hpf q NaN") << QStringLiteral("hpf") << 1000.0f << nan_f << 0.0f;
    QTest::addRow("hpf beyond Nyquist") << QStringLiteral("hpf") << 50000.0f << 0.7f << 0.0f;
}

// Values that give no usable section leave the band flat, exactly.
void TestEqMath::pass_through()
{
    QFETCH(QString, shape);
    QFETCH(float, freq);
    QFETCH(float, q);
    QFETCH(float, gain);
    const Biquad c = design(shape, freq, q, gain);
    QVERIFY(is_unity(c));
    // The grid path must be exact too: 300 columns of magnitude 1 and phase 0, one per visible
    // column.
    PlotGrid grid;
    grid.resize(300, 100);
    QVector<float> magnitude, phase;
    grid_response(c, &grid, &magnitude, &phase);
    QCOMPARE(magnitude, QVector<float>(300, 1.0f));
    QCOMPARE(phase, QVector<float>(300, 0.0f));
}

void TestEqMath::peaking_shape_data()
{
    QTest::addColumn<float>("q");
    QTest::addColumn<float>("used_q");
    QTest::addColumn<float>("bandwidth");
    // Bandwidth is in octaves, since the edge checks below use 2^(±bandwidth/2).
    QTest::addRow("0.7071") << 0.7071f << 0.7071f << 1.8999845f;
    QTest::addRow("0.3") << 0.3f << 0.3f << 3.7042511f;
    QTest::addRow("20") << 20.0f << 20.0f << 0.072127238f;
    // Any Q below 0.01, including zero and negatives, is raised to 0.01, which gives 13.288
    // octaves.
    QTest::addRow("0.005 raised") << 0.005f << 0.01f << 13.288001f;
    QTest::addRow("0.01 raised") << 0.01f << 0.01f << 13.288001f;
    QTest::addRow("negative raised") << -3.0f << 0.01f << 13.288001f;
    QTest::addRow("0 raised") << 0.0f << 0.01f << 13.288001f;
    // An infinite Q has zero width, so both edges sit at 1000 Hz.
    QTest::addRow("infinite: no width") << inf_f << inf_f << 0.0f;
}

void TestEqMath::peaking_shape()
{
    QFETCH(float, q);
    QFETCH(float, used_q);
    QFETCH(float, bandwidth);
    const PeakingShape s = ::peaking_shape(1000.0f, q);
    QCOMPARE(s.q, used_q);
    QCOMPARE(s.bandwidth, bandwidth);
    // The edges are symmetric on a log axis. For Q 0.7071 (1.9 octaves), f_low ≈ 1000 * 2^-0.95 ≈
    // 518 Hz and f_high ≈ 1932 Hz.
    QCOMPARE(s.f_low, 1000.0f * float(std::pow(2.0, -double(bandwidth) / 2)));
    QCOMPARE(s.f_high, 1000.0f * float(std::pow(2.0, double(bandwidth) / 2)));
    QVERIFY(s.f_low <= 1000.0f && s.f_high >= 1000.0f);

    // NaN is not raised like small Q values; it propagates into every field.
    const PeakingShape bad = ::peaking_shape(1000.0f, nan_f);
    QVERIFY(std::isnan(bad.q) && std::isnan(bad.bandwidth) && std::isnan(bad.f_low));
}

void TestEqMath::grid_layout()
{
    PlotGrid g;
    // A default grid is unusable until `resize` fills it.
    QVERIFY(!g.valid);
    g.resize(400, 200);
    QVERIFY(g.valid);
    // Height 200 puts the 0 dB row at 100, and 5 px per dB spans ±20 dB.
    QCOMPARE(g.zero_y, 100.0f);
    QCOMPARE(g.px_per_db, 5.0f);
    // 8.685889638 is 20 / ln 10, the number of dB in one neper.
    QCOMPARE(g.ln_scale, float(5.0 * 8.685889638 * 2));
    // The grid holds twice the width: 400 visible columns from 16 Hz to 25 kHz, then 400 more
    // points that continue the same ratio far above.
    QCOMPARE(g.freqs.size(), 800);
    QCOMPARE(g.sin_w.size(), 800);
    QCOMPARE(g.cos_w.size(), 800);
    QCOMPARE(g.freqs[0], 16.0f);
    QVERIFY(std::abs(g.freqs[399] - 25000.0f) < 0.5f);
    QVERIFY(g.freqs[799] > 25000.0f * 1500);
    // Each column sits at a fixed ratio above the previous one: (25000/16)^(1/399) ≈ 1.0186, about
    // 1.9 % per column.
    QCOMPARE(g.step_ratio(400), std::exp(std::log(25000.0f / 16.0f) / 399.0f));
    for (int i : {0, 123, 399, 650}) {
        // The sin and cos tables cover every grid point, those beyond Nyquist (index 650)
        // included.
        const double w = double(g.freqs[i]) * 2 * M_PI / 96000;
        QCOMPARE(g.sin_w[i], float(std::sin(w)));
        QCOMPARE(g.cos_w[i], float(std::cos(w)));
    }
    // The frequencies rise strictly across both halves.
    for (int i = 1; i < g.freqs.size(); i++)
        QVERIFY(g.freqs[i] > g.freqs[i - 1]);
    // Resizing rebuilds everything: width 120 gives 240 points and height 50 gives the zero row
    // 25.
    g.resize(120, 50);
    QCOMPARE(g.freqs.size(), 240);
    QCOMPARE(g.zero_y, 25.0f);
}

void TestEqMath::grid_degenerate_sizes()
{
    PlotGrid unsized;
    // An unsized grid maps every frequency to -1, every column to 16 Hz and every row to 0 dB.
    QCOMPARE(unsized.x_of_freq(1000.0f), -1);
    QCOMPARE(unsized.freq_at_x(5), 16.0f);
    QCOMPARE(unsized.gain_at_y(5), 0.0f);

    PlotGrid empty;
    // A zero size still counts as valid but holds no points, so the mappings fall back to the same
    // defaults.
    empty.resize(0, 0);
    QVERIFY(empty.valid);
    QVERIFY(empty.freqs.isEmpty());
    QCOMPARE(empty.x_of_freq(1000.0f), -1);
    QCOMPARE(empty.gain_at_y(3), 0.0f);

    // One column: the step ratio is infinite, only the first point is finite.
    PlotGrid one;
    // With one column the ratio is exp(x / 0), which is infinite. A frequency above 16 Hz then
    // lands on index 1, the first point above it.
    one.resize(1, 10);
    QCOMPARE(one.freqs.size(), 2);
    QCOMPARE(one.freqs[0], 16.0f);
    QVERIFY(std::isinf(one.freqs[1]));
    QCOMPARE(one.x_of_freq(1000.0f), 1);
    QCOMPARE(one.freq_at_x(7), 16.0f);
}

void TestEqMath::gain_at_y_data()
{
    QTest::addColumn<int>("height");
    QTest::addColumn<int>("y");
    QTest::addColumn<float>("gain");
    // For height 200 the gain is (100 - y) / 5. Row 199 gives -19.8, and rows outside 0..199 clamp
    // to the nearest end.
    QTest::addRow("top") << 200 << 0 << 20.0f;
    QTest::addRow("middle") << 200 << 100 << 0.0f;
    QTest::addRow("last row") << 200 << 199 << -19.8f;
    QTest::addRow("below clamped") << 200 << 500 << -19.8f;
    QTest::addRow("above clamped") << 200 << -40 << 20.0f;
    // For height 120 the gain is (60 - y) / 3. Row 56 gives 1.333, cut to 1.3. Row 64 gives
    // -1.333, cut toward zero to -1.3. Row 59 gives 0.3.
    QTest::addRow("120 up: tenths truncated") << 120 << 56 << 1.3f;
    QTest::addRow("120 down: toward zero") << 120 << 64 << -1.3f;
    QTest::addRow("120 one row") << 120 << 59 << 0.3f;
}

void TestEqMath::gain_at_y()
{
    QFETCH(int, height);
    QFETCH(int, y);
    QFETCH(float, gain);
    PlotGrid g;
    g.resize(400, height);
    QCOMPARE(g.gain_at_y(y), gain);
}

void TestEqMath::freq_and_column_both_ways()
{
    PlotGrid g;
    g.resize(400, 200);
    // Below 16 Hz gives -1. Exactly 16 Hz gives column 0, and anything just above rounds up to the
    // next column.
    QCOMPARE(g.x_of_freq(10.0f), -1);
    QCOMPARE(g.x_of_freq(16.0f), 0);
    QCOMPARE(g.x_of_freq(16.001f), 1);
    // Above 25 kHz the result runs into the extended half. 1e12, infinity and NaN clamp to the
    // last point, 799, while -infinity gives -1.
    QVERIFY(g.x_of_freq(25001.0f) >= 400);
    QVERIFY(g.x_of_freq(30000.0f) > 400);
    QCOMPARE(g.x_of_freq(1e12f), 799);
    QCOMPARE(g.x_of_freq(inf_f), 799);
    QCOMPARE(g.x_of_freq(nan_f), 799);
    QCOMPARE(g.x_of_freq(-inf_f), -1);
    // Column to frequency and back must return the same visible column.
    for (int x : {0, 1, 57, 200, 398, 399})
        QCOMPARE(g.x_of_freq(g.freq_at_x(x)), x);
    // A frequency between two columns maps to the upper one.
    QCOMPARE(g.x_of_freq(0.5f * (g.freq_at_x(200) + g.freq_at_x(201))), 201);
    // `freq_at_x` clamps to the visible columns 0..399, not to the extended half.
    QCOMPARE(g.freq_at_x(-5), 16.0f);
    QCOMPARE(g.freq_at_x(4000), g.freqs[399]);
    // 1 kHz lies where the logarithmic axis puts it.
    QCOMPARE(g.x_of_freq(1000.0f), int(std::ceil(399 * std::log(1000.0 / 16) / std::log(25000.0 / 16) - 1e-3)));
}

void TestEqMath::y_of_gain_guards()
{
    PlotGrid g;
    g.resize(400, 200);
    // 6 dB gives 100 - 6*5 = 70, and -1.3 dB gives 106.5, truncated to 106. NaN maps to the zero
    // row. Huge and infinite gains clamp to ±2^20 rows.
    QCOMPARE(g.y_of_gain(0.0f), 100);
    QCOMPARE(g.y_of_gain(20.0f), 0);
    QCOMPARE(g.y_of_gain(6.0f), 70);
    QCOMPARE(g.y_of_gain(-1.3f), 106);
    QCOMPARE(g.y_of_gain(nan_f), 100);
    QCOMPARE(g.y_of_gain(1e30f), -(1 << 20));
    QCOMPARE(g.y_of_gain(-inf_f), 1 << 20);
    // `bounded_row` clamps its argument to ±2^20 and sends NaN to the zero row.
    QCOMPARE(g.bounded_row(nan_f), 100.0f);
    QCOMPARE(g.bounded_row(inf_f), float(1 << 20));
}

void TestEqMath::grid_response_needs_sized_grid()
{
    const Biquad c = design_peaking(1000.0f, 1.0f, 6.0f, false);
    // The vectors start non-empty so the test can show that a missing or unsized grid clears them.
    QVector<float> magnitude{1.0f}, phase{2.0f};
    grid_response(c, nullptr, &magnitude, &phase);
    QVERIFY(magnitude.isEmpty() && phase.isEmpty());
    PlotGrid g;
    grid_response(c, &g, &magnitude, &phase);
    QVERIFY(magnitude.isEmpty() && phase.isEmpty());

    g.resize(256, 100);
    grid_response(c, &g, &magnitude, &phase);
    // Only the visible columns are filled, not every grid point.
    QCOMPARE(magnitude.size(), 256); // the visible columns only, not every grid point
    for (int i : {0, 100, 255}) {
        // Each column is evaluated from the grid's own sin/cos entries, so exact equality is
        // expected.
        const BandResponse r = response_at(c, g.sin_w[i], g.cos_w[i]);
        QCOMPARE(magnitude[i], r.magnitude);
        QCOMPARE(phase[i], r.phase);
    }
}

void TestEqMath::q_from_edge_data()
{
    QTest::addColumn<float>("q");
    for (float q : {0.3f, 0.7071f, 2.0f, 20.0f})
        QTest::addRow("%g", double(q)) << q;
}

// An edge released where it was pressed gives back the band's own Q; an edge
// dragged to or across the centre gives the largest finite Q (a flat band),
// one dragged to 0 Hz a Q of 0.
void TestEqMath::q_from_edge()
{
    QFETCH(float, q);
    const float freq = 1000.0f;
    const PeakingShape s = ::peaking_shape(freq, q);
    for (float press : {400.0f, 900.0f}) {
        // In these rows the press position picks the edge by its side of the centre, and that edge
        // moves by release minus press. Equal press and release leave the Q unchanged.
        const float same = peaking_q_from_edge(freq, s.f_low, s.f_high, press, press);
        QVERIFY2(std::abs(same - q) < 1e-4f * q, qPrintable(QString::number(same)));
    }
    const float upper = peaking_q_from_edge(freq, s.f_low, s.f_high, 3000.0f, 3000.0f);
    QVERIFY(std::abs(upper - q) < 1e-4f * q);
    // Widening the band lowers Q, narrowing raises it.
    QVERIFY(peaking_q_from_edge(freq, s.f_low, s.f_high, 500.0f, 450.0f) < q);
    QVERIFY(peaking_q_from_edge(freq, s.f_low, s.f_high, 2000.0f, 2100.0f) < q);
    QVERIFY(peaking_q_from_edge(freq, s.f_low, s.f_high, 500.0f, 510.0f) > q);

    // The lower edge to the centre and beyond.
    QCOMPARE(peaking_q_from_edge(freq, s.f_low, s.f_high, s.f_low, freq), FLT_MAX);
    QCOMPARE(peaking_q_from_edge(freq, s.f_low, s.f_high, s.f_low, freq + 3000.0f), FLT_MAX);
    // The upper edge inward across the centre.
    QCOMPARE(peaking_q_from_edge(freq, s.f_low, s.f_high, s.f_high, 100.0f), FLT_MAX);
    // Just short of the centre: a huge Q, still a number.
    const float narrow = peaking_q_from_edge(freq, s.f_low, s.f_high, s.f_low, freq - 0.01f);
    // An edge 0.01 Hz short of the centre must still give a finite Q.
    QVERIFY2(std::isfinite(narrow) && narrow > 1000.0f, qPrintable(QString::number(narrow)));
    // The lower edge to 0 Hz: an infinitely wide band.
    QCOMPARE(peaking_q_from_edge(freq, s.f_low, s.f_high, 1000.0f - 1.0f, 1000.0f - 1.0f - s.f_low), 0.0f);
}

void TestEqMath::value_box_data()
{
    QTest::addColumn<QPoint>("anchor");
    QTest::addColumn<int>("flags");
    QTest::addColumn<QRect>("box");
    QTest::addColumn<int>("new_flags");
    const int below = VALUE_BOX_BELOW, left = VALUE_BOX_LEFT;
    // Window 400 x 200, box 60 x 30.
    QTest::addRow("right and above") << QPoint(100, 100) << 0 << QRect(124, 46, 60, 30) << 0;
    QTest::addRow("right edge: left") << QPoint(350, 100) << 0 << QRect(266, 46, 60, 30) << left;
    QTest::addRow("just fits right") << QPoint(316, 100) << 0 << QRect(340, 46, 60, 30) << 0;
    // 317 + 24 + 60 = 401 overflows the 400 px width, so the box flips left to x = 317 - 24 - 60 =
    // 233.
    QTest::addRow("one more: left") << QPoint(317, 100) << 0 << QRect(233, 46, 60, 30) << left;
    // A side given in `flags` is kept while it still fits: 120 - 84 = 36 ≥ 0. At 83 it would start
    // at -1, so the box returns to the right.
    QTest::addRow("left kept while it fits") << QPoint(120, 100) << left << QRect(36, 46, 60, 30) << left;
    QTest::addRow("left no longer fits") << QPoint(83, 100) << left << QRect(107, 46, 60, 30) << 0;
    QTest::addRow("top edge: below") << QPoint(100, 40) << 0 << QRect(124, 64, 60, 30) << below;
    // Below keeps its side at anchor 145 even though above would also fit, and flips back to above
    // at 146.
    QTest::addRow("below kept while it fits") << QPoint(100, 145) << below << QRect(124, 169, 60, 30) << below;
    QTest::addRow("below no longer fits") << QPoint(100, 146) << below << QRect(124, 92, 60, 30) << 0;
    QTest::addRow("fits nowhere: below") << QPoint(100, 50) << 0 << QRect(124, 74, 60, 30) << below;
}

void TestEqMath::value_box()
{
    QFETCH(QPoint, anchor);
    QFETCH(int, flags);
    QFETCH(QRect, box);
    QFETCH(int, new_flags);
    QRect placed;
    // `place_value_box` returns the side flags it chose and writes the rectangle through the last
    // argument.
    QCOMPARE(place_value_box(QRect(0, 0, 400, 200), anchor, QSize(60, 30), flags, &placed), new_flags);
    QCOMPARE(placed, box);
}

// Runs the tests without a GUI application object.
QTEST_GUILESS_MAIN(TestEqMath)
#include "test_eq_math.moc"
