#pragma once

#include <QObject>

class QPainter;
class QRect;
class QWidget;

#include <vector>

// Level meter of one device: levels in dB (wire value - 70), the displayed
// levels with peak hold and fall, and the overdrive flags as received.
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
