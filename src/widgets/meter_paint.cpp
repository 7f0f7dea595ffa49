#include "model/meter_object.h"
#include "widgets/meter_paint.h"

#include <QFrame>
#include <QPainter>
#include <QStyle>
#include <QStyleOptionFrame>
#include <QWidget>

float meter_fraction(float level)
{
    float percent;
    if (level < -70)
        percent = 0;
    else if (level < -60)
        percent = 0.25f * (level + 70);
    else if (level < -50)
        percent = 2.5f + 0.5f * (level + 60);
    else if (level < -40)
        percent = 7.5f + 0.75f * (level + 50);
    else if (level < -30)
        percent = 15 + 1.5f * (level + 40);
    else if (level < -20)
        percent = 30 + 2 * (level + 30);
    else if (level < 0)
        percent = 50 + 2.5f * (level + 20);
    else
        return 1;
    return percent * 0.01f;
}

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
    const int width = r.width() - 2;
    const int height = r.height() - 2;
    painter->translate(r.left() + 1, r.top() + 1);
    if (width > 0 && height > 0) {
        if (levels.empty()) {
            painter->fillRect(0, 0, width, height, QColor(QStringLiteral("#808080")));
        } else {
            const int n = int(levels.size());
            const int h = height / n;
            for (int i = 0; i < n; i++) {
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

QRect meter_box(const QRect &cell)
{
    const int w = std::min(cell.width(), 50);
    const int h = std::min(cell.height(), 20);
    const int cx = (cell.left() + cell.right()) / 2;
    const int cy = (cell.top() + cell.bottom()) / 2;
    return QRect(cx - (w - 1) / 2, cy - (h - 1) / 2, w, h);
}

void MeterItemDelegate::paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const
{
    QStyledItemDelegate::paint(painter, option, index);
    painter->save();
    const QVariant v = view->model()->data(index, role);
    if (v.canConvert<MeterObject *>()) {
        if (MeterObject *m = v.value<MeterObject *>())
            m->paint(painter, view, meter_box(view->visualRect(index)));
    }
    painter->restore();
}
