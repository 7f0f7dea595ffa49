#pragma once

#include <QObject>
#include <QRect>

#include <vector>

class QPainter;
class QWidget;

// Level meter of one device: levels in dB (wire value - 70), the displayed
// levels with peak hold and fall, and the overdrive flags as received. No
// widgets: device records embed it.
class MeterObject final : public QObject {
    Q_OBJECT
public:
    explicit MeterObject(QObject *parent = nullptr);

    std::vector<float> levels;
    std::vector<float> shown;
    std::vector<bool> overdrive;

    void setLevels(const std::vector<float> &new_levels, const std::vector<bool> &new_overdrive);
    void clear();
    void tick();
    // Draws the bar graph into r, framed in w's style; in the widgets library.
    void paint(QPainter *painter, QWidget *w, const QRect &r) const;

signals:
    // After every tick: views repaint.
    void onUpdate();
};

// Width fraction (0..1) of a bar for a displayed level in dB: a piecewise scale
// from -70 dB (empty) to 0 dB (full).
float meter_fraction(float level);
// The meter's box inside a list cell: at most 50 x 20, centred.
QRect meter_box(const QRect &cell);
