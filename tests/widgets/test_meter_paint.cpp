/*
 * Grabs MeterWidget and MeterItemDelegate into images and counts pixels of one colour per row.
 * This checks bar lengths, channel rows, the overdrive colour, the grey empty box and switching
 * meters. bar_length skips the outer columns, leaving the 48 pixels the bars span in the 50-by-20
 * widget.
 */
#include "widgets/meter_paint.h"

#include <QImage>
#include <QStandardItemModel>
#include <QTreeView>
#include <QtTest>

namespace {

// Length of the painted bar of row y inside the widget's bar area.
int bar_length(const QImage &img, int y, QRgb colour)
{
    int n = 0;
    for (int x = 1; x < img.width() - 1; x++)
        n += img.pixel(x, y) == colour;
    return n;
}

const QRgb GREEN = qRgb(0, 255, 0);
const QRgb YELLOW = qRgb(255, 255, 0);
const QRgb GREY = qRgb(0x80, 0x80, 0x80);

} // namespace

class TestMeterPaint : public QObject {
    Q_OBJECT
private slots:
    void widget_bars();
    void overdrive_and_empty();
    void widget_follows_ticks();
};

void TestMeterPaint::widget_bars()
{
    MeterObject m;
    MeterWidget w;
    QCOMPARE(w.size(), QSize(50, 20));
    w.setMeter(&m);
    // -30 dB fills 30 % of 48 pixels: 14.
    m.setLevels({40.f}, {});
    QImage img = w.grab().toImage();
    QCOMPARE(bar_length(img, 10, GREEN), 14);

    // Eight channels: rows of 18 / 8 = 2 pixels, the bottom two rows empty.
    m.setLevels(std::vector<float>(8, 70.f), {});
    img = w.grab().toImage();
    // Eight channels of two rows each fill rows 1 to 16.
    for (int y = 1; y <= 16; y++)
        QCOMPARE(bar_length(img, y, GREEN), 48);
    QCOMPARE(bar_length(img, 17, GREEN), 0);
    QCOMPARE(bar_length(img, 18, GREEN), 0);
}

void TestMeterPaint::overdrive_and_empty()
{
    MeterObject m;
    MeterWidget w;
    w.setMeter(&m);
    QImage img = w.grab().toImage();
    QCOMPARE(bar_length(img, 10, GREY), 48); // no channels: grey box
    // Four flags mark the first four channels; channel 4 holds rows 7 and 8, so row 9 belongs to
    // channel 5.
    m.setLevels(std::vector<float>(8, 70.f), {true, true, true, true});
    img = w.grab().toImage();
    QCOMPARE(bar_length(img, 1, YELLOW), 48);  // channel 1
    QCOMPARE(bar_length(img, 7, YELLOW), 48);  // channel 4
    QCOMPARE(bar_length(img, 9, GREEN), 48);   // channel 5: no flag
    // Once detached, no bar is drawn.
    w.setMeter(nullptr);
    img = w.grab().toImage();
    QCOMPARE(bar_length(img, 10, GREEN), 0);
}

void TestMeterPaint::widget_follows_ticks()
{
    MeterObject m;
    MeterWidget w;
    w.setMeter(&m);
    // Setting the same meter twice must leave the widget working.
    w.setMeter(&m);
    m.setLevels({70.f}, {});
    MeterObject other;
    other.setLevels({40.f}, {});
    // The bar must follow the new meter's level (14 pixels), not the old full one.
    w.setMeter(&other);
    QCOMPARE(bar_length(w.grab().toImage(), 10, GREEN), 14);

    // The delegate paints the meter held in its role.
    QStandardItemModel model(1, 1);
    model.setItem(0, 0, new QStandardItem);
    QTreeView view;
    view.setModel(&model);
    // The role matches the one passed to setData below.
    MeterItemDelegate delegate(&view, Qt::UserRole + 3);
    view.setItemDelegateForColumn(0, &delegate);
    m.setLevels({70.f}, {});
    model.item(0, 0)->setData(QVariant::fromValue(&m), Qt::UserRole + 3);
    view.resize(300, 200);
    view.show();
    const QImage img = view.viewport()->grab().toImage();
    int green = 0;
    for (int y = 0; y < img.height(); y++)
        green += bar_length(img, y, GREEN) > 0;
    QVERIFY(green > 0);
}

QTEST_MAIN(TestMeterPaint)
#include "test_meter_paint.moc"
