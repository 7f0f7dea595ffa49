// Painting of a band's handle, own curve and drag controls, and the mouse
// operations of the shapes that have controls.
#include "eq/filter.h"

#include "eq/plot_colors.h"
#include "eq/plot_grid.h"
#include "eq/value_box.h"

#include <QMouseEvent>
#include <QPainter>
#include <QPolygon>

#include <cmath>

namespace {

// Geometry of the controls of the active band.
struct Controls {
    // hx and hy are the handle's column and row from the grid, fs is the grid's label font size,
    // hw is half the thickness of each bar, and w and h are the plot size; controls_of fills all
    // of them.
    int hx = 0;
    int hy = 0;
    int fs = 0;
    int hw = 0;
    int w = 0;
    int h = 0;
};

Controls controls_of(const PlotGrid &grid, float freq, float gain)
{
    Controls c;
    c.hx = grid.x_of_freq(freq);
    c.hy = grid.y_of_gain(gain);
    c.fs = grid.label_font_size;
    // Half thickness is a third of the font size plus 2, rounded down to even: size 12 gives 4+2 =
    // 6, size 15 gives 5+2 = 7 and then 6, and size 0 gives 2.
    c.hw = (c.fs / 3 + 2) & ~1;
    c.w = grid.width;
    c.h = grid.height;
    return c;
}

// Hit areas are a little larger than what is drawn.
void enlarge(QRect *r)
{
    // Grows the rectangle two pixels left and up and three right and down, so a bar 10 pixels wide
    // is hit over 15.
    r->adjust(-2, -2, 3, 3);
}

// The release table common to the shapes with controls.
bool release_drag(int *drag_mode, const QMouseEvent *event, int press_x, int press_y)
{
    // A null event drops any drag state and reports true.
    if (!event) {
        *drag_mode = DRAG_NONE;
        return true;
    }
    // The release counts as in place only when the rounded position equals the press point
    // exactly.
    const bool in_place = event_point(event) == QPoint(press_x, press_y);
    switch (*drag_mode) {
    // DRAG_GRAB comes from a press while nothing was active. Released in place, it selects the
    // band and returns false; moved, it leaves the band unselected and returns true.
    case DRAG_GRAB:
        *drag_mode = in_place ? DRAG_SELECTED : DRAG_NONE;
        return !in_place;
    // Reached when a press on a selected band hit none of its controls. Releasing in place
    // deselects it and returns true; a move keeps it selected and returns false.
    case DRAG_NONE:
        *drag_mode = in_place ? DRAG_NONE : DRAG_SELECTED;
        return in_place;
    // Any handle drag ends with the band selected and false returned.
    default:
        *drag_mode = DRAG_SELECTED;
        return false;
    }
}

} // namespace

QFont label_font(int point_size, bool bold)
{
    QFont font(QStringLiteral("Helvetica"));
    // A point size of zero or below keeps the font's default size.
    if (point_size > 0)
        font.setPointSize(point_size);
    font.setWeight(bold ? QFont::Bold : QFont::Normal);
    return font;
}

QPoint event_point(const QMouseEvent *event)
{
    // Rounds the event's fractional local position to whole pixels, the unit of every hit
    // rectangle and press coordinate.
    return event->localPos().toPoint();
}

Filter::HandleBox Filter::place_handle()
{
    // handle_x and handle_y are stored here as a side effect, so paint_handle and paint_bars read
    // them only after this call. For a label font size of 10: s = 15, r = 7, d = 14, t = 3, and
    // grab_radius = int(sqrt(98)) = 9.
    handle_x = grid->x_of_freq(freq);
    handle_y = grid->y_of_gain(gain);
    const int s = int(1.5 * grid->label_font_size);
    HandleBox b;
    b.r = s >> 1;
    b.d = s & ~1;
    b.t = b.d >> 2;
    grab_radius = int(std::sqrt(2.0 * b.r * b.r));
    return b;
}

void Filter::paint_handle(QPainter *painter, bool highlighted)
{
    if (!grid)
        return;
    const HandleBox b = place_handle();
    // Index 0 shows the bare label; any other index is appended after a space.
    const QString text = index > 0 ? label + QLatin1Char(' ') + QString::number(index) : label;
    // The label is never drawn larger than 8 points, whatever the grid's font size.
    painter->setFont(label_font(std::min(grid->label_font_size, 8), false));
    QRect box = painter->boundingRect(QRect(), Qt::AlignLeft, text);

    const int x = handle_x;
    const int y = handle_y;
    painter->drawRoundedRect(QRect(x - b.r, y - b.r, b.d, b.d), b.t, b.t);
    painter->drawLine(x, y - b.t, x, y + b.t);
    painter->drawLine(x - b.t, y, x + b.t, y);

    // Centres the label on the handle's column and rests its bottom one pixel above the handle
    // square.
    box.moveLeft(x - (box.width() >> 1));
    box.moveBottom(y - b.r - 1);
    box.adjust(-1, 0, 2, 0);
    // The backing is drawn at 40% opacity so the plot stays visible under it; opacity returns to 1
    // for the text.
    painter->setOpacity(0.4);
    painter->fillRect(box, highlighted ? highlight_color : background_color);
    painter->setOpacity(1.0);
    painter->drawText(box, Qt::AlignCenter, text);
}

void Filter::paint_curve(QPainter *painter)
{
    if (!grid || magnitude.isEmpty())
        return;
    QVector<QPointF> points;
    // Three extra slots hold the closing points appended after the polyline.
    points.reserve(magnitude.size() + 3);
    for (int i = 0; i < magnitude.size(); i++) {
        // Column i takes the magnitude at grid point i, and ln_scale turns its natural log into
        // rows above zero_y. A zero magnitude gives an infinite row, which bounded_row holds to
        // its limit, and NaN lands on zero_y.
        const float y = grid->zero_y - std::log(magnitude[i]) * grid->ln_scale;
        points.append(QPointF(i, grid->bounded_row(y)));
    }
    painter->setPen(QPen(band_curve_color, 2));
    painter->drawPolyline(points.constData(), points.size());

    // Close the fill along the 0 dB line, also when the curve starts below
    // the plot, so that the filled area is always between curve and 0 dB.
    points.append(QPointF(grid->width, points.last().y()));
    points.append(QPointF(grid->width, grid->zero_y));
    points.append(QPointF(0, grid->zero_y));
    // The brush and the 0.5 opacity stay set on the painter after return.
    painter->setPen(Qt::transparent);
    painter->setBrush(highlight_color);
    painter->setOpacity(0.5);
    painter->drawPolygon(points.constData(), points.size(), Qt::OddEvenFill);
}

// Shapes without controls draw nothing and ignore the mouse; their release always reports true.
void Filter::paint_controls(QPainter *) {}
void Filter::mouse_press(QMouseEvent *) {}
void Filter::mouse_drag(QMouseEvent *) {}
bool Filter::mouse_release(QMouseEvent *)
{
    return true;
}

float Filter::dragged_freq(float start, int press_x, int x) const
{
    // Adds the grid-frequency difference between the press column and the current column, so
    // grabbing off-centre does not make the value jump. Example: press at a 1000 Hz column, now at
    // 1200 Hz, start 990 gives 1190.
    return start + grid->freq_at_x(x) - grid->freq_at_x(press_x);
}

float Filter::dragged_gain(float start, int press_y, int y) const
{
    // gain_at_y truncates to tenths, so the offset added to start comes from two values in tenths
    // of a dB.
    return start + grid->gain_at_y(y) - grid->gain_at_y(press_y);
}

QRect Filter::paint_bars(QPainter *painter, const QVector<QPoint> &outline, int *box_flags)
{
    // Draws the bar outline, the centre square and the value box. The flags returned by
    // draw_value_box are written back so the next paint keeps the same side. The returned square
    // is the centre hit area before enlargement.
    painter->setBrush(QBrush(control_color));
    painter->drawPolygon(QPolygon(outline), Qt::OddEvenFill);
    const HandleBox b = place_handle();
    const QRect center(handle_x - b.r, handle_y - b.r, b.d, b.d);
    painter->drawRoundedRect(center, b.t, b.t);
    // Unlike paint_handle, the index is appended even when it is 0.
    const QString text = label + QLatin1Char(' ') + QString::number(index);
    *box_flags = draw_value_box(painter, QPoint(handle_x, handle_y), text, *box_flags);
    return center;
}

void FilterShelf::paint_controls(QPainter *painter)
{
    if (!grid)
        return;
    const Controls c = controls_of(*grid, freq, gain);
    const int hx = c.hx, hy = c.hy, hw = c.hw;
    // A plus shape traced round from the left end of the horizontal bar. That bar spans the plot
    // width and the vertical one its height, both 2*hw thick, with ends at -1 and w+1 or h+1 so
    // they lie outside the plot.
    const QVector<QPoint> outline{{-1, hy - hw},     {hx - hw, hy - hw},    {hx - hw, -1},      {hx + hw, -1},
                                  {hx + hw, hy - hw}, {c.w + 1, hy - hw},   {c.w + 1, hy + hw}, {hx + hw, hy + hw},
                                  {hx + hw, c.h + 1}, {hx - hw, c.h + 1},   {hx - hw, hy + hw}, {-1, hy + hw},
                                  {-1, hy - hw}};
    // The two hit rectangles overlap at the centre, so mouse_press tests center_handle first.
    gain_handle = QRect(QPoint(-1, hy - hw), QPoint(c.w + 1, hy + hw));
    freq_handle = QRect(QPoint(hx - hw, -1), QPoint(hx + hw, c.h + 1));
    center_handle = paint_bars(painter, outline, &box_flags);
    // Enlarged after painting, so each hit area is a few pixels larger than what was drawn.
    for (QRect *r : {&gain_handle, &freq_handle, &center_handle})
        enlarge(r);
}

void FilterPEQ::paint_controls(QPainter *painter)
{
    if (!grid)
        return;
    const Controls c = controls_of(*grid, freq, gain);
    // tab is twice the label font size, the distance the edge tabs stick out above and below the
    // horizontal bar.
    const int hx = c.hx, hy = c.hy, hw = c.hw, tab = 2 * c.fs;
    const int xl = grid->x_of_freq(f_low);
    const int xh = grid->x_of_freq(f_high);
    // The same plus as the shelf, with a tab above and below the horizontal bar at the columns of
    // f_low and f_high.
    const QVector<QPoint> outline{
        {-1, hy - hw},           {xl - hw, hy - hw},       {xl - hw, hy - hw - tab}, {xl + hw, hy - hw - tab},
        {xl + hw, hy - hw},      {hx - hw, hy - hw},       {hx - hw, -1},            {hx + hw, -1},
        {hx + hw, hy - hw},      {xh - hw, hy - hw},       {xh - hw, hy - hw - tab}, {xh + hw, hy - hw - tab},
        {xh + hw, hy - hw},      {c.w + 1, hy - hw},       {c.w + 1, hy + hw},       {xh + hw, hy + hw},
        {xh + hw, hy + hw + tab}, {xh - hw, hy + hw + tab}, {xh - hw, hy + hw},       {hx + hw, hy + hw},
        {hx + hw, c.h + 1},      {hx - hw, c.h + 1},       {hx - hw, hy + hw},       {xl + hw, hy + hw},
        {xl + hw, hy + hw + tab}, {xl - hw, hy + hw + tab}, {xl - hw, hy + hw},       {-1, hy + hw},
        {-1, hy - hw}};
    gain_handle = QRect(QPoint(-1, hy - hw), QPoint(c.w + 1, hy + hw));
    freq_handle = QRect(QPoint(hx - hw, -1), QPoint(hx + hw, c.h + 1));
    // The edge hit areas cover the tabs and the bar between them and lie inside gain_handle, so
    // mouse_press tests them before the frequency and gain bars.
    low_edge_handle = QRect(QPoint(xl - hw, hy - hw - tab), QPoint(xl + hw, hy + hw + tab));
    high_edge_handle = QRect(QPoint(xh - hw, hy - hw - tab), QPoint(xh + hw, hy + hw + tab));
    center_handle = paint_bars(painter, outline, &box_flags);
    for (QRect *r : {&gain_handle, &freq_handle, &center_handle, &low_edge_handle, &high_edge_handle})
        enlarge(r);
}

void FilterShelf::mouse_press(QMouseEvent *event)
{
    const QPoint p = event_point(event);
    // A press while nothing is active starts a grab that moves the whole handle wherever the click
    // is. Otherwise the centre wins over the overlapping bars, and a click on no control drops the
    // drag state.
    if (drag_mode == DRAG_NONE)
        drag_mode = DRAG_GRAB;
    else if (center_handle.contains(p))
        drag_mode = DRAG_CENTER;
    else if (freq_handle.contains(p))
        drag_mode = DRAG_SHELF_FREQ;
    else if (gain_handle.contains(p))
        drag_mode = DRAG_SHELF_GAIN;
    else
        drag_mode = DRAG_NONE;
    // Press point and values are kept so each drag event recomputes from the start instead of
    // adding up steps.
    press_x = p.x();
    press_y = p.y();
    press_freq = freq;
    press_gain = gain;
}

void FilterPEQ::mouse_press(QMouseEvent *event)
{
    const QPoint p = event_point(event);
    if (drag_mode == DRAG_NONE)
        drag_mode = DRAG_GRAB;
    else if (center_handle.contains(p))
        drag_mode = DRAG_CENTER;
    else if (low_edge_handle.contains(p) || high_edge_handle.contains(p))
        drag_mode = DRAG_PEQ_EDGE;
    else if (freq_handle.contains(p))
        drag_mode = DRAG_PEQ_FREQ;
    else if (gain_handle.contains(p))
        drag_mode = DRAG_PEQ_GAIN;
    else
        drag_mode = DRAG_NONE;
    press_x = p.x();
    press_y = p.y();
    // The edge frequencies at the press feed peaking_q_from_edge during an edge drag.
    press_f_low = f_low;
    press_f_high = f_high;
    press_freq = freq;
    press_gain = gain;
}

bool FilterShelf::mouse_release(QMouseEvent *event)
{
    return release_drag(&drag_mode, event, press_x, press_y);
}

bool FilterPEQ::mouse_release(QMouseEvent *event)
{
    return release_drag(&drag_mode, event, press_x, press_y);
}

// Both drags end by reporting the band; a receiver may delete it, so nothing
// touches the band after notify_edited.
void FilterShelf::mouse_drag(QMouseEvent *event)
{
    if (!grid)
        return;
    const QPoint p = event_point(event);
    // A grab or centre drag moves both values and a bar drag moves one; any other mode returns
    // without recomputing or notifying.
    const bool moves_freq = drag_mode == DRAG_GRAB || drag_mode == DRAG_CENTER || drag_mode == DRAG_SHELF_FREQ;
    const bool moves_gain = drag_mode == DRAG_GRAB || drag_mode == DRAG_CENTER || drag_mode == DRAG_SHELF_GAIN;
    if (!moves_freq && !moves_gain)
        return;
    if (moves_freq)
        freq = dragged_freq(press_freq, press_x, p.x());
    if (moves_gain)
        gain = dragged_gain(press_gain, press_y, p.y());
    // Coefficients are recomputed before notify_edited, so receivers see the new response.
    compute_coefficients();
    notify_edited();
}

void FilterPEQ::mouse_drag(QMouseEvent *event)
{
    if (!grid)
        return;
    const QPoint p = event_point(event);
    // Q changes only on an edge drag; every other case passes the current q back through
    // set_params.
    float new_q = q;
    switch (drag_mode) {
    case DRAG_GRAB:
    case DRAG_CENTER:
        freq = dragged_freq(press_freq, press_x, p.x());
        gain = dragged_gain(press_gain, press_y, p.y());
        break;
    case DRAG_PEQ_FREQ:
        freq = dragged_freq(press_freq, press_x, p.x());
        break;
    case DRAG_PEQ_GAIN:
        gain = dragged_gain(press_gain, press_y, p.y());
        break;
    case DRAG_PEQ_EDGE:
        new_q = peaking_q_from_edge(freq, press_f_low, press_f_high, grid->freq_at_x(press_x),
                                    grid->freq_at_x(p.x()));
        break;
    default:
        // Modes without an action return before set_params, so nothing is reported.
        return;
    }
    set_params(FilterParams{freq, new_q, gain});
    notify_edited();
}

int draw_value_box(QPainter *painter, QPoint anchor, const QString &text, int flags)
{
    // Painter state is saved and restored, so the font set here does not leak to the caller.
    painter->save();
    painter->setFont(label_font(12, false));
    const QRect text_rect = painter->boundingRect(QRect(), Qt::AlignLeft, text);
    // Six pixels of padding on each side of the text; the text is drawn at the box's top-left plus
    // (6, 6).
    const QSize size(text_rect.width() + 12, text_rect.height() + 12);
    QRect box;
    // place_value_box picks the side from the painter's window and the previous flags, and the
    // updated flags are returned to the caller.
    flags = place_value_box(painter->window(), anchor, size, flags, &box);
    painter->drawRoundedRect(box, 6, 6);
    painter->setOpacity(1.0);
    painter->drawText(QRect(box.topLeft() + QPoint(6, 6), size), Qt::AlignLeft, text);
    painter->restore();
    return flags;
}
