/*
 * Paints a meter object's level bars inside a sunken one-pixel frame, along two routes. A
 * fixed-size widget repaints whenever its meter emits onUpdate. An item delegate reads a
 * MeterObject pointer from a model role and draws it over a list cell. Both routes end in
 * MeterObject::paint, which gets the painter, a widget for style and the rectangle to fill.
 */
#include "widgets/meter_paint.h"

#include <QFrame>
#include <QPainter>
#include <QStyle>
#include <QStyleOptionFrame>
#include <QWidget>

void MeterObject::paint(QPainter *painter, QWidget *w, const QRect &r) const
{
    painter->save();
    QStyleOptionFrame frame;
    frame.initFrom(w);
    frame.rect = r;
    frame.frameShape = QFrame::Panel;
    frame.state |= QStyle::State_Sunken;
    frame.lineWidth = 1;
    w->style()->drawControl(QStyle::CE_ShapedFrame, &frame, painter, w);

    painter->setPen(Qt::NoPen);
    // The frame takes one pixel on each side, so the inside is 2 pixels narrower and lower; the
    // translate moves 0,0 to its corner.
    const int width = r.width() - 2;
    const int height = r.height() - 2;
    painter->translate(r.left() + 1, r.top() + 1);
    if (width > 0 && height > 0) {
        // A meter with no levels fills the whole inside grey.
        if (levels.empty()) {
            painter->fillRect(0, 0, width, height, QColor(QStringLiteral("#808080")));
        } else {
            const int n = int(levels.size());
            // Integer division: with height 18 and 4 levels each bar is 4 rows, and the last 2
            // rows stay unfilled.
            const int h = height / n;
            for (int i = 0; i < n; i++) {
                // Overdrive may be shorter than levels; a level with no entry counts as not
                // overdriven and paints green.
                const bool over = size_t(i) < overdrive.size() && overdrive[size_t(i)];
                const int len = int(float(width) * meter_fraction(shown[size_t(i)]));
                painter->fillRect(0, i * h, len, h, QColor(over ? QStringLiteral("#ffff00") : QStringLiteral("#00ff00")));
            }
        }
    }
    painter->restore();
}

MeterWidget::MeterWidget(QWidget *parent) : QWidget(parent)
{
    setBackgroundRole(QPalette::Base);
    setAutoFillBackground(true);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    setMinimumSize(50, 20);
    setMaximumSize(50, 20);
}

void MeterWidget::setMeter(MeterObject *m)
{
    if (m == meter)
        return;
    // The old meter is disconnected first, so a meter that was replaced no longer triggers
    // repaints here.
    if (meter)
        disconnect(meter, &MeterObject::onUpdate, this, nullptr);
    meter = m;
    if (meter)
        connect(meter, &MeterObject::onUpdate, this, qOverload<>(&QWidget::update));
}

void MeterWidget::paintEvent(QPaintEvent *)
{
    if (!meter)
        return;
    QPainter p(this);
    meter->paint(&p, this, QRect(0, 0, width(), height()));
}

MeterItemDelegate::MeterItemDelegate(QAbstractItemView *view_, int role_, QObject *parent)
    : QStyledItemDelegate(parent), view(view_), role(role_)
{
}

void MeterItemDelegate::paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const
{
    // The normal cell is painted first, and the meter bars go over it.
    QStyledItemDelegate::paint(painter, option, index);
    painter->save();
    const QVariant v = view->model()->data(index, role);
    if (v.canConvert<MeterObject *>()) {
        if (MeterObject *m = v.value<MeterObject *>())
            m->paint(painter, view, meter_box(view->visualRect(index)));
    }
    painter->restore();
}
