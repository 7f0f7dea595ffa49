// Mouse events go through the window, so that moves carry the held button.
#define QTEST_QPA_MOUSE_HANDLING

#include "eq/curve_widget.h"
#include "eq/filter.h"
#include "eq/plot_grid.h"

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalSpy>
#include <QTimer>
#include <QtTest>

#include <cfloat>
#include <cmath>
#include <limits>
#include <memory>

namespace {

// Builds an unattached parametric band. The variant is set before set_params because it only takes
// effect at the next design. The caller owns the result until a plot takes it.
FilterPEQ *peq(int index, float freq, float q, float gain, bool variant = false)
{
    auto *f = new FilterPEQ(index, nullptr);
    f->set_variant(variant);
    f->set_params({freq, q, gain});
    return f;
}

// Shelves take no Q, so 0 is passed for it.
FilterShelf *shelf(int index, bool high, float freq, float gain)
{
    auto *f = new FilterShelf(index, high);
    f->set_params({freq, 0.0f, gain});
    return f;
}

// A band that counts its deletions.
class TrackedBand final : public Filter {
public:
    explicit TrackedBand(int *deleted) : Filter(1, nullptr), deleted(deleted) { label = QStringLiteral("T"); }
    // Each destruction adds one to the shared counter, so a test can count the bands the plot
    // deleted.
    ~TrackedBand() override { ++*deleted; }
    void set_params(const FilterParams &) override {}
    void get_params(FilterParams *out) const override { *out = {}; }
    QString type_name() const override { return QStringLiteral("tracked"); }
    int *deleted;
};

// A shown, editable plot with its bands, painted once so that the handles
// have their positions.
std::unique_ptr<CurveWidget> plot(const QVector<Filter *> &bands, QSize size = {400, 200})
{
    // The plot takes the bands at construction and is made shown and editable before it appears,
    // as the drag tests need.
    auto w = std::make_unique<CurveWidget>(nullptr, bands);
    w->resize(size);
    w->set_show_plot(true);
    w->set_editable(true);
    w->show();
    // An unexposed window only warns, so the test carries on and fails at its own checks.
    if (!QTest::qWaitForWindowExposed(w.get()))
        qWarning("plot window not exposed");
    // grab renders the widget at once, without waiting for the event loop to paint.
    w->grab();
    return w;
}

QPoint handle_of(const Filter *f)
{
    // handle_x and handle_y are set by painting, so this is only valid after a grab.
    return {f->handle_x, f->handle_y};
}

void press(CurveWidget *w, QPoint p)
{
    QTest::mousePress(w, Qt::LeftButton, {}, p);
}

void move(CurveWidget *w, QPoint p)
{
    QTest::mouseMove(w, p);
}

void release(CurveWidget *w, QPoint p)
{
    QTest::mouseRelease(w, Qt::LeftButton, {}, p);
}

// Press, release in place and repaint: the band under p is selected and
// its controls have their hit areas.
void click(CurveWidget *w, QPoint p)
{
    press(w, p);
    release(w, p);
    w->grab();
}

// Number of pixels that are clearly red.
int red_pixels(const QImage &image)
{
    int n = 0;
    for (int y = 0; y < image.height(); y++) {
        for (int x = 0; x < image.width(); x++) {
            const QColor c = image.pixelColor(x, y);
            // Red must exceed 50 and three times both green and blue, so grey or white
            // antialiasing does not count.
            n += c.red() > 50 && c.red() > 3 * c.green() && c.red() > 3 * c.blue();
        }
    }
    return n;
}

int brightest_in_rows(const QImage &image, int x, int y0, int y1)
{
    int best = 0;
    // y0 and y1 are both included; qGray gives a luminance from 0 to 255.
    for (int y = y0; y <= y1; y++)
        best = std::max(best, qGray(image.pixel(x, y)));
    return best;
}

// Closes every message box that the action opens; returns title|text and
// button count of each.
QStringList capture_boxes(const std::function<void()> &action)
{
    QStringList seen;
    QTimer poll;
    poll.setInterval(5);
    // A modal box runs its own event loop, so this 5 ms timer still fires while the action is
    // blocked. It records the box as title|text|button count and closes it with done(Ok), which
    // returns control to the action.
    QObject::connect(&poll, &QTimer::timeout, &poll, [&] {
        if (auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget())) {
            seen << box->windowTitle() + QLatin1Char('|') + box->text() + QLatin1Char('|') +
                        QString::number(box->buttons().size());
            box->done(QMessageBox::Ok);
        }
    });
    poll.start();
    action();
    return seen;
}

// Used for the shelf's gain in the extreme-values test.
const float inf_f = std::numeric_limits<float>::infinity();

} // namespace

// QTest runs each private slot as one test case; a slot ending in _data supplies the rows for the
// slot of the same name.
class TestCurveWidget : public QObject {
    Q_OBJECT
private slots:
    void band_shapes_data();
    void band_shapes();
    void peaking_params();
    void unattached_band_has_no_response();
    void set_filters_owns_bands();
    void combined_curves();
    void painting_without_plot_is_black();
    void label_font_size_data();
    void label_font_size();
    void grid_and_curves_painted();
    void handle_positions();
    void hover_picks_nearest();
    void hovered_label_is_red();
    void drag_idle_band();
    void click_selects_and_controls_drag();
    void click_beside_controls();
    void edge_drag_across_centre_flattens();
    void shelf_bars();
    void gain_steps_in_tenths();
    void edit_mode_off_releases();
    void hint_when_not_editable();
    void value_box_keeps_its_side();
    void receiver_replaces_bands_during_drag();
    void band_without_controls();
    void extreme_device_values_paint();
};

void TestCurveWidget::band_shapes_data()
{
    // kind 0 is a low shelf, 1 a high shelf, 2 a PEQ, 3 a PEQ with the variant set and 4 a
    // high-pass.
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("label");
    QTest::addColumn<QString>("type_name");
    QTest::addRow("low shelf") << 0 << "SHELF" << "lshelf";
    QTest::addRow("high shelf") << 1 << "SHELF" << "hshelf";
    QTest::addRow("peq") << 2 << "PEQ" << "peq";
    QTest::addRow("peq2") << 3 << "PEQ" << "peq2";
    QTest::addRow("hpf") << 4 << "HPF" << "hpf";
}

void TestCurveWidget::band_shapes()
{
    QFETCH(int, kind);
    QFETCH(QString, label);
    QFETCH(QString, type_name);
    std::unique_ptr<Filter> f;
    // kind 0 and 1 pick a shelf, with high set only for 1; kind 2 and 3 pick a PEQ; kind 4 picks a
    // high-pass.
    if (kind < 2)
        f.reset(new FilterShelf(3, kind == 1));
    else if (kind < 4)
        f.reset(new FilterPEQ(3, nullptr));
    else
        f.reset(new FilterHPF(3, nullptr));
    // A new band is pass-through: a0 and b0 are 1 and the other coefficients sum to 0, until
    // set_params designs it.
    QCOMPARE(f->a0, 1.0);
    QCOMPARE(f->b0, 1.0);
    QCOMPARE(f->a1 + f->a2 + f->b1 + f->b2, 0.0);
    QCOMPARE(f->index, 3);
    // Not attached to a plot: no widget, no grid and no variant.
    QVERIFY(!f->widget && !f->grid && !f->variant);
    QCOMPARE(f->label, label);
    // Only kind 3 sets the variant, which changes the PEQ's type name to peq2.
    f->set_variant(kind == 3);
    f->set_params({500.0f, 2.0f, -4.5f});
    QCOMPARE(f->type_name(), type_name);
    FilterParams p;
    f->get_params(&p);
    QCOMPARE(p.freq, 500.0f);
    QCOMPARE(p.q, kind < 2 ? 0.0f : 2.0f);     // shelves report no Q
    QCOMPARE(p.gain, kind == 4 ? 0.0f : -4.5f); // the high-pass no gain
}

void TestCurveWidget::peaking_params()
{
    // A Q of 0.005 is raised to 0.01, and the bandwidth of 13.288 octaves follows from that raised
    // Q.
    std::unique_ptr<FilterPEQ> f(peq(1, 1000.0f, 0.005f, 3.0f));
    QCOMPARE(f->q, 0.01f);
    QCOMPARE(f->bandwidth, 13.288001f);
    FilterParams p;
    f->get_params(&p);
    QCOMPARE(p.q, 0.01f);

    f->set_params({1000.0f, 0.7071f, 3.0f});
    // Q 0.7071 gives 1.90 octaves, so f_low and f_high lie 0.95 octave on either side of 1000 Hz,
    // about 518 and 1932 Hz.
    QVERIFY(std::abs(f->bandwidth - 1.90f) < 0.001f);
    QVERIFY(std::abs(f->f_low - 1000.0f * std::pow(2.0f, -0.95f)) < 0.1f);
    QVERIFY(std::abs(f->f_high - 1000.0f * std::pow(2.0f, 0.95f)) < 0.5f);

    // The variant takes effect at the next design.
    const double b2 = f->b2;
    f->set_variant(true);
    QCOMPARE(f->b2, b2);
    f->set_params({1000.0f, 0.7071f, 3.0f});
    QVERIFY(f->b2 != b2);

    // A NaN gain: pass-through, the given values kept.
    f->set_params({900.0f, 2.0f, std::numeric_limits<float>::quiet_NaN()});
    QCOMPARE(f->a1, 0.0);
    QCOMPARE(f->freq, 900.0f);
    QVERIFY(std::isnan(f->gain));
}

void TestCurveWidget::unattached_band_has_no_response()
{
    std::unique_ptr<FilterPEQ> f(peq(1, 1000.0f, 1.0f, 6.0f));
    QVERIFY(f->magnitude.isEmpty() && f->phase.isEmpty());
    PlotGrid unsized;
    // A grid that was never sized offers no columns, so the response stays empty.
    f->grid = &unsized;
    f->set_params({1000.0f, 1.0f, 6.0f});
    QVERIFY(f->magnitude.isEmpty());
    unsized.resize(50, 20);
    // Once the grid is 50 wide, update_response fills one sample per column.
    f->update_response();
    QCOMPARE(f->magnitude.size(), 50);
}

void TestCurveWidget::set_filters_owns_bands()
{
    int deleted = 0;
    auto *a = new TrackedBand(&deleted);
    auto *b = new TrackedBand(&deleted);
    {
        // The plot links each band to itself and to its grid.
        auto w = plot({a, b});
        QCOMPARE(a->widget, w.get());
        QCOMPARE(a->grid, w->grid);
        w->hover_index = 1;
        w->active_index = 0;
        // Handing in the current bands again keeps them.
        w->set_filters(w->filters);
        QCOMPARE(deleted, 0);
        QCOMPARE(w->hover_index, -1);
        QCOMPARE(w->active_index, -1);

        FilterPEQ *c = peq(1, 1000.0f, 1.0f, 6.0f);
        // A band left out of the new list is deleted: a goes and b stays. c is attached and gets
        // 400 samples, one per column of the 400-pixel plot.
        w->set_filters({b, c});
        QCOMPARE(deleted, 1); // a
        QCOMPARE(c->magnitude.size(), 400);
        // This time b is left out and deleted.
        w->set_filters({c});
        QCOMPARE(deleted, 2);
    }
    QCOMPARE(deleted, 2); // c was no TrackedBand; the leak checker sees it freed
}

void TestCurveWidget::combined_curves()
{
    // At height 201 the 0 dB line is row 100, and with no bands each of the 400 magnitude points
    // lies on it.
    auto w = plot({}, {400, 201});
    QCOMPARE(w->magnitude_points.size(), 400);
    for (const QPointF &p : qAsConst(w->magnitude_points))
        QCOMPARE(p.y(), 100.0);
    for (const QPointF &p : qAsConst(w->phase_points))
        QCOMPARE(p.y(), 150.0); // height - 1 - trunc(zero_y) / 2
    // With no bands the polygon is exactly the point list.
    QCOMPARE(w->magnitude_polygon, w->magnitude_points);

    // The plot shows each band's set gain: +6 dB is 6 dB above the 0 dB line.
    w->set_filters({peq(1, 1000.0f, 1.0f, 6.0f)});
    const int x = w->grid->x_of_freq(1000.0f);
    // Rows grow downward, so +6 dB sits 6 * px_per_db rows above row 100.
    QVERIFY(std::abs(w->magnitude_points[x].y() - (100.0 - 6 * w->grid->px_per_db)) < 0.2);
    // Two bands add in dB.
    w->set_filters({peq(1, 1000.0f, 1.0f, 6.0f), shelf(2, false, 200.0f, -6.0f)});
    // Column 0 is far below 1 kHz, where the -6 dB low shelf dominates, so the curve lies about 6
    // dB below the line.
    const double low = w->magnitude_points[0].y() - 100.0;
    QVERIFY(std::abs(low - 6 * w->grid->px_per_db) < 0.5);
    FilterShelf alone(1, false);
    alone.grid = w->grid;
    alone.set_params({200.0f, 0.0f, -6.0f});
    FilterPEQ other(2, w->grid);
    other.set_params({1000.0f, 1.0f, 6.0f});
    // The expected offset is the log of the two bands' linear magnitudes multiplied, each band
    // designed on its own. It is negated because rows grow downward, and ln_scale turns the log
    // into pixels.
    const double sum = -std::log(double(alone.magnitude[x]) * other.magnitude[x]) * w->grid->ln_scale;
    QVERIFY(std::abs(w->magnitude_points[x].y() - 100.0 - sum) < 1e-3);
}

void TestCurveWidget::painting_without_plot_is_black()
{
    auto w = plot({peq(1, 1000.0f, 1.0f, 6.0f)});
    w->set_show_plot(false);
    const QImage image = w->grab().toImage();
    for (int y = 0; y < image.height(); y++) {
        for (int x = 0; x < image.width(); x++)
            QCOMPARE(image.pixel(x, y) & 0xffffff, 0u);
    }
}

void TestCurveWidget::label_font_size_data()
{
    // The size's area picks the label font: 9999 gives 6 points, 10000 and 59999 give 8, 80000
    // gives 10, 300000 gives 12 and 1000000 gives 14.
    QTest::addColumn<QSize>("size");
    QTest::addColumn<int>("points");
    QTest::addRow("9999") << QSize(99, 101) << 6;
    QTest::addRow("10000") << QSize(100, 100) << 8;
    QTest::addRow("59999") << QSize(59999, 1) << 8;
    QTest::addRow("80000") << QSize(400, 200) << 10;
    QTest::addRow("300000") << QSize(600, 500) << 12;
    QTest::addRow("1000000") << QSize(1000, 1000) << 14;
}

void TestCurveWidget::label_font_size()
{
    QFETCH(QSize, size);
    QFETCH(int, points);
    // The area is taken in 64 bits before the lookup.
    QCOMPARE(plot_label_font_size(qint64(size.width()) * size.height()), points);
    // The 59999 x 1 row is not shown as a window, so only the function is checked for it.
    if (size.width() > 2000)
        return;
    auto w = plot({}, size);
    QCOMPARE(w->grid->label_font_size, points);
}

void TestCurveWidget::grid_and_curves_painted()
{
    auto w = plot({});
    const QImage image = w->grab().toImage();
    // A column between two frequency lines.
    const int x = (w->grid->x_of_freq(3000.0f) + w->grid->x_of_freq(4000.0f)) / 2;
    // Each horizontal line is checked over two rows because it may fall on either.
    for (int row : {25, 50, 75, 125, 150, 175})
        QVERIFY2(brightest_in_rows(image, x, row - 1, row) > 40, qPrintable(QString::number(row)));
    // Rows 110 to 115 lie between lines and must stay dark.
    QVERIFY(brightest_in_rows(image, x, 110, 115) < 10);
    // The flat magnitude curve in green on the 0 dB line.
    const QColor on_curve = image.pixelColor(x, 99);
    QVERIFY(on_curve.green() > on_curve.red() && on_curve.green() > 60);
    // A frequency line from top to bottom at 1 kHz.
    const int fx = w->grid->x_of_freq(1000.0f);
    // The vertical line may land one column left of x_of_freq, so both columns are tried.
    QVERIFY(brightest_in_rows(image, fx, 110, 110) > 30 || brightest_in_rows(image, fx - 1, 110, 110) > 30);
}

void TestCurveWidget::handle_positions()
{
    // 10 Hz lies left of the first column, 16 Hz on column 0 and 30 kHz at or past the right edge.
    auto w = plot({shelf(1, false, 10.0f, 6.0f), peq(2, 16.0f, 1.0f, -20.0f), shelf(3, true, 30000.0f, 20.0f)});
    QCOMPARE(w->filters[0]->handle_x, -1);
    QCOMPARE(w->filters[1]->handle_x, 0);
    QVERIFY(w->filters[2]->handle_x >= 400);
    // On a 200-row plot +20 dB is row 0, -20 dB row 200 and 0 dB row 100, so 5 rows per dB: +6 dB
    // gives row 70.
    QCOMPARE(w->filters[0]->handle_y, 70);
    QCOMPARE(w->filters[1]->handle_y, 200);
    QCOMPARE(w->filters[2]->handle_y, 0);
    QCOMPARE(w->filters[0]->grab_radius, 9); // font 10: s 15, r 7
}

void TestCurveWidget::hover_picks_nearest()
{
    // Bands 0 and 1 share one handle position, and band 2 lies 3 to 8 pixels to the right.
    auto w = plot({peq(1, 1000.0f, 1.0f, 0.0f), peq(2, 1000.0f, 1.0f, 0.0f), peq(3, 1100.0f, 1.0f, 0.0f)});
    const QPoint h0 = handle_of(w->filters[0]);
    const QPoint h2 = handle_of(w->filters[2]);
    QVERIFY(h2.x() - h0.x() > 2 && h2.x() - h0.x() < 9);
    move(w.get(), h0 + QPoint(0, -3));
    QCOMPARE(w->hover_index, 0); // equal distance: the earlier band
    move(w.get(), h2 + QPoint(0, 2));
    QCOMPARE(w->hover_index, 2);
    // 40 rows below is beyond the 9-pixel grab radius, so nothing is hovered.
    move(w.get(), h0 + QPoint(0, 40));
    QCOMPARE(w->hover_index, -1);
}

void TestCurveWidget::hovered_label_is_red()
{
    // Flat bands: no fill under their own curve, so red can only be a label box.
    auto w = plot({peq(1, 300.0f, 1.0f, 0.0f), peq(2, 5000.0f, 1.0f, 0.0f)});
    // Before any hover no pixel is red.
    QCOMPARE(red_pixels(w->grab().toImage()), 0);
    move(w.get(), handle_of(w->filters[1]));
    QCOMPARE(w->hover_index, 1);
    const QImage image = w->grab().toImage();
    // Hovering band 1 paints its label box in red.
    QVERIFY(red_pixels(image) > 20);
    // The label box sits above the handle; its text covers some of it, and
    // where depends on the font, so look for the box's own colour beside it.
    const int hx = w->filters[1]->handle_x;
    const int hy = w->filters[1]->handle_y;
    bool red_box = false;
    for (int y = hy - 20; y <= hy - 8 && !red_box; y++) {
        for (int x = hx - 10; x <= hx + 10 && !red_box; x++) {
            const QColor box = image.pixelColor(x, y);
            // The box colour is strong red with almost no green, unlike antialiased text edges.
            red_box = box.red() > 60 && box.green() < 30;
        }
    }
    QVERIFY(red_box);
}

void TestCurveWidget::drag_idle_band()
{
    auto w = plot({peq(1, 1000.0f, 1.0f, 6.0f)});
    auto *f = static_cast<FilterPEQ *>(w->filters[0]);
    QSignalSpy spy(w.get(), &CurveWidget::on_filter_edited);
    const QPoint start = handle_of(f);
    // The move sets hover_index to this band before the press.
    move(w.get(), start);
    press(w.get(), start);
    QCOMPARE(w->active_index, 0);
    // A press on a band that is not selected grabs it: DRAG_GRAB moves frequency and gain
    // together.
    QCOMPARE(f->drag_mode, int(DRAG_GRAB));
    move(w.get(), start + QPoint(20, -10));
    move(w.get(), start + QPoint(40, -20));
    // Each move during the drag emits one edit, carrying the band.
    QCOMPARE(spy.count(), 2);
    QCOMPARE(spy.at(1).at(0).value<Filter *>(), static_cast<Filter *>(f));
    const PlotGrid &g = *w->grid;
    // Frequency shifts by the difference between the frequencies under the two columns. At 5 rows
    // per dB, 20 rows up adds 4 dB, so 6 becomes 10, while Q stays.
    QCOMPARE(f->freq, 1000.0f + g.freq_at_x(start.x() + 40) - g.freq_at_x(start.x()));
    QCOMPARE(f->gain, 10.0f);
    QCOMPARE(f->q, 1.0f);
    // At the new centre the linear magnitude is 10^(10/40), about 1.778.
    QVERIFY(std::abs(f->magnitude[g.x_of_freq(f->freq)] - std::pow(10.0f, 10.0f / 40)) < 0.01f);
    release(w.get(), start + QPoint(40, -20));
    // Releasing a grab deselects the band and sends no further edit.
    QCOMPARE(w->active_index, -1);
    QCOMPARE(f->drag_mode, int(DRAG_NONE));
    QCOMPARE(spy.count(), 2);
}

void TestCurveWidget::click_selects_and_controls_drag()
{
    auto w = plot({peq(1, 1000.0f, 1.0f, 6.0f)});
    auto *f = static_cast<FilterPEQ *>(w->filters[0]);
    QSignalSpy spy(w.get(), &CurveWidget::on_filter_edited);
    const QPoint h = handle_of(f);
    move(w.get(), h);
    // A press and release in place selects the band without editing it, and the repaint in click
    // lays out its hit areas.
    click(w.get(), h);
    QCOMPARE(w->active_index, 0);
    QCOMPARE(f->drag_mode, int(DRAG_SELECTED));
    QCOMPARE(spy.count(), 0);
    QVERIFY(f->center_handle.contains(h));

    // The horizontal bar far from the centre: gain only.
    press(w.get(), {20, h.y()});
    QCOMPARE(f->drag_mode, int(DRAG_PEQ_GAIN));
    move(w.get(), {60, h.y() - 10});
    // 10 rows up is +2 dB, 6 to 8; the 40-column move sideways leaves the frequency alone.
    QCOMPARE(f->gain, 8.0f);
    QCOMPARE(f->freq, 1000.0f);
    release(w.get(), {60, h.y() - 10});
    QCOMPARE(w->active_index, 0);
    // Releasing a control drag returns the band to selected rather than deselecting it.
    QCOMPARE(f->drag_mode, int(DRAG_SELECTED));
    // The repaint moves the hit areas to the new gain.
    w->grab();

    // The vertical bar near the top: frequency only.
    const QPoint top(f->handle_x, 5);
    press(w.get(), top);
    QCOMPARE(f->drag_mode, int(DRAG_PEQ_FREQ));
    move(w.get(), top + QPoint(-30, 50));
    QCOMPARE(f->gain, 8.0f);
    // The 50-row drop leaves the gain at 8 while the frequency follows the 30 columns to the left.
    QCOMPARE(f->freq, 1000.0f + w->grid->freq_at_x(top.x() - 30) - w->grid->freq_at_x(top.x()));
    release(w.get(), top + QPoint(-30, 50));
    w->grab();

    // The centre square: both.
    const QPoint centre = handle_of(f);
    const float freq = f->freq;
    press(w.get(), centre);
    QCOMPARE(f->drag_mode, int(DRAG_CENTER));
    // 5 rows down is -1 dB, 8 to 7; 10 columns right raises the frequency.
    move(w.get(), centre + QPoint(10, 5));
    QCOMPARE(f->gain, 7.0f);
    QVERIFY(f->freq > freq);
    release(w.get(), centre + QPoint(10, 5));
    QCOMPARE(w->active_index, 0);
    // Three control drags, one move each, make three edits.
    QCOMPARE(spy.count(), 3);
}

void TestCurveWidget::click_beside_controls()
{
    auto w = plot({peq(1, 1000.0f, 1.0f, 6.0f)});
    auto *f = static_cast<FilterPEQ *>(w->filters[0]);
    QSignalSpy spy(w.get(), &CurveWidget::on_filter_edited);
    move(w.get(), handle_of(f));
    click(w.get(), handle_of(f));
    const QPoint beside(30, 180);
    // The point (30,180) lies on neither bar.
    QVERIFY(!f->gain_handle.contains(beside) && !f->freq_handle.contains(beside));

    // Press beside and move: still selected, nothing changed.
    press(w.get(), beside);
    // A press beside the controls starts no drag.
    QCOMPARE(f->drag_mode, int(DRAG_NONE));
    move(w.get(), beside + QPoint(15, -15));
    release(w.get(), beside + QPoint(15, -15));
    // A press beside that moves keeps the band selected and changes nothing.
    QCOMPARE(w->active_index, 0);
    QCOMPARE(f->drag_mode, int(DRAG_SELECTED));
    QCOMPARE(f->freq, 1000.0f);
    QCOMPARE(f->gain, 6.0f);

    // A click beside: released.
    press(w.get(), beside);
    release(w.get(), beside);
    QCOMPARE(w->active_index, -1);
    QCOMPARE(f->drag_mode, int(DRAG_NONE));
    QCOMPARE(spy.count(), 0);
}

void TestCurveWidget::edge_drag_across_centre_flattens()
{
    auto w = plot({peq(1, 1000.0f, 1.0f, 6.0f)});
    auto *f = static_cast<FilterPEQ *>(w->filters[0]);
    QSignalSpy spy(w.get(), &CurveWidget::on_filter_edited);
    move(w.get(), handle_of(f));
    click(w.get(), handle_of(f));
    // The low-edge tab sits on the f_low column, 8 rows above the handle.
    const QPoint tab(w->grid->x_of_freq(f->f_low), f->handle_y - 8);
    QVERIFY(f->low_edge_handle.contains(tab));

    // Widening first: Q falls.
    press(w.get(), tab);
    QCOMPARE(f->drag_mode, int(DRAG_PEQ_EDGE));
    // Moving left widens the band, so Q falls; the 30-row drop is ignored.
    move(w.get(), tab + QPoint(-10, 30));
    QVERIFY(f->q < 1.0f);
    QCOMPARE(f->gain, 6.0f); // the pointer's row does not matter
    // Right of the centre: the largest finite Q, a flat band.
    move(w.get(), {w->grid->x_of_freq(2000.0f), tab.y()});
    QCOMPARE(f->q, FLT_MAX);
    QCOMPARE(f->bandwidth, 0.0f);
    QCOMPARE(f->f_low, f->freq);
    for (float m : qAsConst(f->magnitude))
        QCOMPARE(m, 1.0f);
    // Two moves, two edits.
    QCOMPARE(spy.count(), 2);
    release(w.get(), {w->grid->x_of_freq(2000.0f), tab.y()});
    QCOMPARE(w->active_index, 0);
    w->grab(); // the controls of a band without width still paint
}

void TestCurveWidget::shelf_bars()
{
    auto w = plot({shelf(1, true, 2000.0f, -4.0f)});
    auto *f = static_cast<FilterShelf *>(w->filters[0]);
    move(w.get(), handle_of(f));
    click(w.get(), handle_of(f));
    QCOMPARE(f->drag_mode, int(DRAG_SELECTED));
    const QPoint h = handle_of(f);

    // Row 10 on the handle's column hits the shelf's frequency bar.
    press(w.get(), {h.x(), 10});
    QCOMPARE(f->drag_mode, int(DRAG_SHELF_FREQ));
    // Moving right raises the frequency; the 50-row drop is ignored.
    move(w.get(), {h.x() + 25, 60});
    QCOMPARE(f->gain, -4.0f);
    QVERIFY(f->freq > 2000.0f);
    release(w.get(), {h.x() + 25, 60});
    w->grab();

    // x 15 on the handle's row hits the shelf's gain bar.
    press(w.get(), {15, h.y()});
    QCOMPARE(f->drag_mode, int(DRAG_SHELF_GAIN));
    const float freq = f->freq;
    // 20 rows down at 5 rows per dB is -4 dB, so -4 becomes -8; the x movement is ignored.
    move(w.get(), {300, h.y() + 20});
    QCOMPARE(f->gain, -8.0f);
    QCOMPARE(f->freq, freq);
    FilterParams p;
    f->get_params(&p);
    QCOMPARE(p.q, 0.0f);
    // Column 399, the highest frequency, has the high shelf's full -8 dB: 10^(-8/40) is about
    // 0.631.
    QVERIFY(std::abs(f->magnitude[399] - std::pow(10.0f, -8.0f / 40)) < 0.01f);

    // Dragged to 0 dB: pass-through.
    move(w.get(), {300, h.y()});
    QCOMPARE(f->gain, -4.0f);
    move(w.get(), {300, h.y() - 20});
    QCOMPARE(f->gain, 0.0f);
    // At 0 dB each of the 400 samples is exactly 1.
    QCOMPARE(f->magnitude, QVector<float>(400, 1.0f));
}

void TestCurveWidget::gain_steps_in_tenths()
{
    // 3 pixels per dB: rows fall between tenths.
    auto w = plot({peq(1, 1000.0f, 1.0f, 1.25f)}, {400, 120});
    auto *f = static_cast<FilterPEQ *>(w->filters[0]);
    const QPoint h = handle_of(f);
    move(w.get(), h);
    press(w.get(), h);
    for (int dy : {1, 2, 4, 7, -1, -5, -11}) {
        move(w.get(), h + QPoint(0, dy));
        const double steps = (double(f->gain) - 1.25) * 10;
        QVERIFY2(std::abs(steps - std::round(steps)) < 1e-4, qPrintable(QString::number(f->gain)));
        QCOMPARE(f->gain, 1.25f + w->grid->gain_at_y(h.y() + dy) - w->grid->gain_at_y(h.y()));
    }
    release(w.get(), h);
}

void TestCurveWidget::edit_mode_off_releases()
{
    auto w = plot({peq(1, 1000.0f, 1.0f, 6.0f)});
    auto *f = static_cast<FilterPEQ *>(w->filters[0]);
    move(w.get(), handle_of(f));
    click(w.get(), handle_of(f));
    QCOMPARE(w->active_index, 0);
    // Leaving edit mode drops the selection, and turning it on again does not restore it.
    w->set_editable(false);
    QVERIFY(!w->editable);
    QCOMPARE(w->active_index, -1);
    QCOMPARE(f->drag_mode, int(DRAG_NONE));
    w->set_editable(true);
    QCOMPARE(f->drag_mode, int(DRAG_NONE));
}

void TestCurveWidget::hint_when_not_editable()
{
    auto w = plot({peq(1, 1000.0f, 1.0f, 6.0f)});
    w->set_editable(false);
    QList<int> shown_at;
    // Eight presses on a handle while not editable; only the third and eighth open the hint, a box
    // with one button.
    for (int n = 1; n <= 8; n++) {
        const QStringList boxes = capture_boxes([&] { press(w.get(), handle_of(w->filters[0])); });
        if (!boxes.isEmpty()) {
            shown_at << n;
            QCOMPARE(boxes.first(),
                     QStringLiteral("Hint|Press the <b>Edit</b> button on the top right<br> if you want to make "
                                    "changes.|1"));
        }
        // Each press is released whether or not a box appeared.
        release(w.get(), handle_of(w->filters[0]));
    }
    QCOMPARE(shown_at, (QList<int>{3, 8}));
    // No press selects a band while not editable.
    QCOMPARE(w->active_index, -1);
}

void TestCurveWidget::value_box_keeps_its_side()
{
    // At 20 kHz the handle lies near the right edge, so the value box opens on the left.
    auto w = plot({peq(1, 20000.0f, 2.0f, 0.0f)});
    auto *f = static_cast<FilterPEQ *>(w->filters[0]);
    move(w.get(), handle_of(f));
    click(w.get(), handle_of(f));
    QVERIFY(f->box_flags & 2); // no room on the right
    // Back to the middle with the centre square: the box stays on the left.
    const QPoint h = handle_of(f);
    press(w.get(), h);
    QCOMPARE(f->drag_mode, int(DRAG_CENTER));
    move(w.get(), {200, h.y()});
    w->grab();
    // A box on the left stays there while the band moves back to the middle.
    QVERIFY(f->box_flags & 2);
    // Near the left edge it flips.
    move(w.get(), {h.x() - 360, h.y()});
    w->grab();
    QVERIFY(f->handle_x < 60);
    QVERIFY(!(f->box_flags & 2));
    release(w.get(), {h.x() - 360, h.y()});
}

// A receiver may replace the bands while a drag step reports the band: the
// drag ends and the deleted band is not touched again.
void TestCurveWidget::receiver_replaces_bands_during_drag()
{
    auto w = plot({peq(1, 1000.0f, 1.0f, 6.0f)});
    int edits = 0;
    // The receiver replaces the list with a copy of the band it was given, deleting that band
    // while the drag step still runs.
    connect(w.get(), &CurveWidget::on_filter_edited, w.get(), [&](Filter *band) {
        edits++;
        FilterParams p;
        band->get_params(&p);
        w->set_filters({peq(1, p.freq, p.q, p.gain)});
    });
    const QPoint h = handle_of(w->filters[0]);
    move(w.get(), h);
    press(w.get(), h);
    move(w.get(), h + QPoint(10, -10));
    // Replacing the bands during the step ended the drag, so no band is active.
    QCOMPARE(edits, 1);
    QCOMPARE(w->active_index, -1);
    // Later moves and the release must not reach the new band or touch the deleted one.
    move(w.get(), h + QPoint(20, -20));
    release(w.get(), h + QPoint(20, -20));
    QCOMPARE(edits, 1);
    // The copy keeps the gain of the one step: 10 rows up is +2 dB, 6 to 8.
    QCOMPARE(w->filters[0]->gain, 8.0f);
    w->grab();
}

void TestCurveWidget::band_without_controls()
{
    // A high-pass band can be grabbed but has no drag controls, so moving changes nothing.
    auto *hpf = new FilterHPF(1, nullptr);
    hpf->set_params({200.0f, 0.7071f, 0.0f});
    auto w = plot({hpf});
    QSignalSpy spy(w.get(), &CurveWidget::on_filter_edited);
    move(w.get(), handle_of(hpf));
    press(w.get(), handle_of(hpf));
    QCOMPARE(w->active_index, 0);
    w->grab();
    move(w.get(), handle_of(hpf) + QPoint(30, 30));
    QCOMPARE(hpf->freq, 200.0f);
    release(w.get(), handle_of(hpf) + QPoint(30, 30));
    // The release deselects, and no edit was sent.
    QCOMPARE(w->active_index, -1);
    QCOMPARE(spy.count(), 0);
}

// Device values far outside the plot: handles and curves stay in int range
// and the plot paints.
void TestCurveWidget::extreme_device_values_paint()
{
    const float nan_f = std::numeric_limits<float>::quiet_NaN();
    // Each band carries an extreme value: a huge gain, a NaN frequency, a frequency near 48 kHz
    // with low Q, a NaN Q with a huge negative gain, and a negative frequency with -inf gain.
    auto w = plot({peq(1, 1000.0f, 1.0f, 1e30f), shelf(2, false, nan_f, 6.0f), peq(3, 47990.0f, 0.3f, 20.0f),
                   peq(4, 300.0f, nan_f, -1e9f), shelf(5, true, -100.0f, -inf_f)});
    // Handle rows are clamped to plus or minus 2^20, which is 1048576.
    QCOMPARE(w->filters[0]->handle_y, -(1 << 20));
    QCOMPARE(w->filters[4]->handle_y, 1 << 20);
    // Every combined magnitude point stays finite despite the extreme bands.
    for (const QPointF &p : qAsConst(w->magnitude_points))
        QVERIFY(std::isfinite(p.y()));
    // Each band is painted once hovered and once active; the loop checks only that these paints
    // complete.
    for (Filter *f : qAsConst(w->filters)) {
        w->active_index = -1;
        w->hover_index = w->filters.indexOf(f);
        w->grab();
        w->hover_index = -1;
        w->active_index = w->filters.indexOf(f);
        w->grab();
    }
}

// QTEST_MAIN creates the QApplication the widgets need and runs each test slot in turn.
QTEST_MAIN(TestCurveWidget)
#include "test_curve_widget.moc"
