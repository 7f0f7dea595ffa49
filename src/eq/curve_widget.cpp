/*
 * Draws the EQ response plot and routes mouse input to its bands. set_filters and resizeEvent
 * recompute each band's per-column response on the shared grid. update_curves then multiplies the
 * magnitudes and adds the phases column by column into two polylines. paintEvent draws those
 * polylines over the dB and frequency grids, then the band handles, with the hovered or active
 * band last. Mouse handling keeps two indexes: hover_index, the handle nearest the pointer, and
 * active_index, the band pressed in edit mode; drags go to the active band and rebuild the curves.
 */
#include "eq/curve_widget.h"

#include "eq/filter.h"
#include "eq/plot_colors.h"
#include "eq/plot_grid.h"

#include <QMessageBox>
#include <QMouseEvent>
#include <QPainter>
#include <QResizeEvent>

#include <cmath>

namespace {

// Negative labels use this character instead of a hyphen; it is also part of the text that sets
// the label column's width.
const QChar minus_sign(0x2212);

// A grid label: its box darkened at the given opacity, the text centred over it.
void draw_label(QPainter *painter, const QRect &box, const QString &text, qreal opacity)
{
    // Only the background fill is translucent; opacity goes back to 1 before the text, so the text
    // is drawn opaque.
    painter->setOpacity(opacity);
    painter->fillRect(box, background_color);
    painter->setOpacity(1.0);
    painter->drawText(box, Qt::AlignCenter, text);
}

QRect text_box(QPainter *painter, const QString &text)
{
    // Measuring against an empty rectangle gives the unwrapped text size at the origin; callers
    // move the box into place.
    return painter->boundingRect(QRect(), Qt::AlignLeft, text);
}

} // namespace

// Example: a 400 by 300 widget has an area of 120000, which falls in the third range and gives 10
// points.
int plot_label_font_size(qint64 area)
{
    if (area < 10000)
        return 6;
    if (area < 60000)
        return 8;
    if (area < 300000)
        return 10;
    if (area < 1000000)
        return 12;
    return 14;
}

// The grid exists before set_filters runs, so every band receives a valid grid pointer.
// Registering the metatype lets Filter pointers travel through queued signal connections.
CurveWidget::CurveWidget(QWidget *parent, const QVector<Filter *> &list) : QWidget(parent), grid(new PlotGrid)
{
    qRegisterMetaType<Filter *>();
    set_filters(list);
    setMouseTracking(true);
}

// An empty list holds none of the current bands, so all of them are deleted. This happens before
// the grid they point to is deleted.
CurveWidget::~CurveWidget()
{
    set_filters({});
    delete grid;
}

Filter *CurveWidget::band(int i) const
{
    // Any index out of range, including -1 for none, gives null.
    return i >= 0 && i < filters.size() ? filters[i] : nullptr;
}

void CurveWidget::set_filters(const QVector<Filter *> &list)
{
    // Bands that appear in both the old and new lists survive; the others are deleted.
    for (Filter *old : qAsConst(filters)) {
        if (!list.contains(old))
            delete old;
    }
    filters = list;
    for (Filter *f : qAsConst(filters)) {
        f->widget = this;
        f->grid = grid;
    }
    // Both indexes referred to positions in the old list, so they are cleared.
    hover_index = -1;
    active_index = -1;
    for (Filter *f : qAsConst(filters))
        f->update_response();
    update_curves();
    update();
}

void CurveWidget::set_show_plot(bool on)
{
    if (show_plot == on)
        return;
    show_plot = on;
    update();
}

void CurveWidget::set_editable(bool on)
{
    if (editable == on)
        return;
    // The release has to run while editable is still true, because mouseReleaseEvent ignores input
    // when editing is off.
    if (!on)
        mouseReleaseEvent(nullptr);
    editable = on;
    update();
}

void CurveWidget::resizeEvent(QResizeEvent *event)
{
    // The grid is resized first, so the responses recomputed below have one value per new column.
    grid->resize(event->size().width(), event->size().height());
    for (Filter *f : qAsConst(filters))
        f->update_response();
    update_curves();
}

void CurveWidget::update_curves()
{
    magnitude_points.clear();
    phase_points.clear();
    // k is the 0 dB row. The phase scale puts 360 degrees over half the height. With height 400
    // and zero_y 200, s is about 0.556 px per degree and base is 299, so 0 degrees sits on row 299
    // and +90 on about row 349.
    const int k = int(grid->zero_y);
    const float s = float(grid->height * 0.5 / 360.0);
    const float base = float(grid->height - 1 - 0.5 * k);
    magnitude_points.reserve(grid->width);
    phase_points.reserve(grid->width);
    for (int i = 0; i < grid->width; i++) {
        double product = 1.0;
        double sum = 0.0;
        for (const Filter *f : qAsConst(filters)) {
            // A band whose response is shorter than the grid (for example, with no valid grid)
            // counts as 1 and 0 degrees in the missing columns.
            if (i < f->magnitude.size()) {
                product *= f->magnitude[i];
                sum += f->phase[i];
            }
        }
        // Product and sum give the combined response of the sections in series. Larger gains get a
        // smaller y, so they are drawn higher.
        const float y = float(k - std::log(product) * grid->ln_scale);
        magnitude_points.append(QPointF(i, grid->bounded_row(y)));
        phase_points.append(QPointF(i, grid->bounded_row(float(sum * s + base))));
    }
    magnitude_polygon = magnitude_points;
    phase_polygon = phase_points;
}

void CurveWidget::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.fillRect(painter.window(), background_color);
    if (!show_plot)
        return;

    // The size is stored on the shared grid as well as used for this painter.
    grid->label_font_size = plot_label_font_size(qint64(width()) * height());
    painter.setFont(label_font(grid->label_font_size, true));
    // The dB labels are centred in a column as wide as the text −200 in the bold label font. Grid
    // lines other than 0 dB start to its right.
    const int label_column_width = text_box(&painter, minus_sign + QStringLiteral("200")).width();
    paint_db_grid(&painter, label_column_width);
    paint_freq_grid(&painter, label_column_width);

    QPen pen(curve_color, 2);
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);
    // The magnitude curve is drawn 2 px wide, the phase 1 px, and the bands are painted after both
    // so they sit on top.
    painter.drawPolyline(magnitude_polygon.constData(), magnitude_polygon.size());
    pen.setWidth(1);
    pen.setColor(phase_color);
    painter.setPen(pen);
    painter.drawPolyline(phase_polygon.constData(), phase_polygon.size());

    paint_bands(&painter);
}

void CurveWidget::paint_db_grid(QPainter *painter, int label_column_width)
{
    painter->setPen(QPen(grid_color, 1));
    const int k = int(grid->zero_y);
    const QString phase_labels[] = {QStringLiteral("90"), QStringLiteral("0"), minus_sign + QStringLiteral("90")};
    // Lines are drawn every 5 dB above and below the zero row. At i = 0 both lines are the same
    // full-width zero line, with no label. The right-hand phase labels sit on the lower lines: i =
    // 5 gives 90, 10 gives 0, and 15 gives −90.
    for (int i = 0; i < grid->db_range; i += 5) {
        const float m = float(i) * grid->px_per_db;
        const float lower = float(k) + m;
        const float upper = float(k) - m;
        const int x0 = i == 0 ? 0 : label_column_width;
        painter->drawLine(x0, int(lower), width(), int(lower));
        painter->drawLine(x0, int(upper), width(), int(upper));
        if (i == 0)
            continue;
        const auto place = [](QRect box, float y_line) {
            // Centres the box vertically on the line, raised by one pixel.
            box.moveTop(int(y_line - float(box.height() >> 1) - 1.0f));
            return box;
        };
        const auto db_label = [&](const QString &text, float y_line) {
            QRect box = text_box(painter, text);
            box.moveLeft((label_column_width - box.width()) >> 1);
            draw_label(painter, place(box, y_line), text, 0.6);
        };
        db_label(QLatin1Char('+') + QString::number(i), upper);
        db_label(minus_sign + QString::number(i), lower);
        if (i <= 15) {
            const QString &text = phase_labels[i / 5 - 1];
            QRect box = text_box(painter, text);
            box.moveRight(width() - 1);
            draw_label(painter, place(box, lower), text, 0.6);
        }
    }
}

void CurveWidget::paint_freq_grid(QPainter *painter, int label_column_width)
{
    // Lines are drawn at steps 1 to 9 of each decade from 10 Hz, but the last decade stops at 30
    // kHz. Only steps 1, 2 and 5 get a label, and values from 1000 up are written in k, so 2000
    // becomes 2k.
    for (int decade = 10; decade <= 10000; decade *= 10) {
        const int steps = decade == 10000 ? 3 : 9;
        for (int step = 1; step <= steps; step++) {
            const int f = step * decade;
            const int x = grid->x_of_freq(float(f));
            // Low-frequency lines that would fall inside the dB label column are skipped.
            if (decade == 10 && x <= label_column_width)
                continue;
            painter->setPen(QPen(step == 1 ? grid_color : grid_minor_color, 1));
            painter->drawLine(x, 0, x, height() - 1);
            if (step != 1 && step != 2 && step != 5)
                continue;
            const QString text =
                f < 1000 ? QString::number(f) : QString::number(f / 1000) + QLatin1Char('k');
            QRect box = text_box(painter, text);
            box.moveLeft(x - (box.width() >> 1));
            box.moveBottom(height() - 1);
            draw_label(painter, box, text, decade == 10 ? 0.6 : 0.4);
        }
    }
}

void CurveWidget::paint_bands(QPainter *painter)
{
    // While a band is active, hover is ignored. The active or hovered band is left out of the
    // first loop and painted last, so its curve and controls lie above the other handles. save and
    // restore keep each band's pen and brush changes from leaking.
    Filter *active = band(active_index);
    Filter *hovered = active ? nullptr : band(hover_index);
    for (Filter *f : qAsConst(filters)) {
        if (f == active || f == hovered)
            continue;
        painter->save();
        f->paint_handle(painter, false);
        painter->restore();
    }
    if (active) {
        painter->save();
        active->paint_controls(painter);
        painter->restore();
        painter->save();
        active->paint_curve(painter);
        painter->restore();
    } else if (hovered) {
        painter->save();
        hovered->paint_handle(painter, true);
        painter->restore();
        painter->save();
        hovered->paint_curve(painter);
        painter->restore();
    }
}

void CurveWidget::mouseMoveEvent(QMouseEvent *event)
{
    const QPoint p = event_point(event);
    // Hover is only tracked while no band is active, so a drag never switches to another band.
    if (active_index < 0) {
        int best = -1;
        double best_distance = -1.0;
        for (int i = 0; i < filters.size(); i++) {
            const Filter *f = filters[i];
            const double d = std::hypot(double(p.x()) - f->handle_x, double(p.y()) - f->handle_y);
            // The first candidate must be within its own grab radius. After that, any band nearer
            // than the best so far wins, and ties go to the lower index.
            if (best_distance < 0.0 ? d < f->grab_radius : d < best_distance) {
                best = i;
                best_distance = d;
            }
        }
        if (best != hover_index) {
            hover_index = best;
            update();
        }
    }
    if ((event->buttons() & Qt::LeftButton) && band(active_index)) {
        // The band may be deleted by a receiver of on_filter_edited.
        band(active_index)->mouse_drag(event);
        update_curves();
        update();
    }
}

void CurveWidget::mousePressEvent(QMouseEvent *event)
{
    if (editable) {
        // Runs the move handler first, so hover_index matches the press point. A press away from
        // every handle leaves no band active.
        mouseMoveEvent(event);
        active_index = hover_index;
        if (Filter *f = band(active_index)) {
            f->mouse_press(event);
            update();
        }
        return;
    }
    // When editing is off, the third press shows the hint. Restarting the count at -2 means the
    // next hint comes five presses later.
    if (++click_count == 3) {
        QMessageBox::warning(this, QStringLiteral("Hint"),
                             QStringLiteral("Press the <b>Edit</b> button on the top right<br> if you want to make "
                                            "changes."),
                             QMessageBox::Ok, QMessageBox::NoButton);
        click_count = -2;
    }
}

void CurveWidget::mouseReleaseEvent(QMouseEvent *event)
{
    Filter *f = editable ? band(active_index) : nullptr;
    if (!f)
        return;
    // A band whose mouse_release returns false stays active after the button is released.
    if (f->mouse_release(event))
        active_index = -1;
    update();
}
