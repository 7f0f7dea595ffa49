/*
 * Keeps one device's meter levels along with a displayed copy that falls slowly. It also maps a dB
 * level to a bar width fraction and a list cell to a centred box.
 */
#include "model/meter_object.h"

#include <algorithm>

MeterObject::MeterObject(QObject *parent) : QObject(parent) {}

void MeterObject::setLevels(const std::vector<float> &new_levels, const std::vector<bool> &new_overdrive)
{
    // Nothing changes when old and new are both empty, so clearing a cleared meter is a no-op.
    if (levels.empty() && new_levels.empty())
        return;
    levels = new_levels;
    overdrive = new_overdrive;
    // A wire value of 70 becomes 0 dB and 0 becomes -70 dB.
    for (float &l : levels)
        l -= 70;
    // A new channel count shows the new levels at once; otherwise the next
    // tick raises the display where a level went up.
    if (new_levels.size() != shown.size())
        shown = levels;
}

void MeterObject::clear()
{
    setLevels({}, {});
}

// Lifts each displayed level to the current one or lowers it by 4.25 dB; below -69 it stays put.
// shown and levels have equal sizes here, because setLevels resets shown on any size change.
void MeterObject::tick()
{
    for (size_t i = 0; i < levels.size(); i++) {
        if (levels[i] >= shown[i])
            shown[i] = levels[i];
        else if (shown[i] >= -69)
            shown[i] -= 4.25f;
    }
    emit onUpdate();
}

// -25 dB gives 30 + 2*5 = 40, so 0.4. The pieces meet at -60 (2.5), -50 (7.5), -40 (15), -30 (30)
// and -20 (50), and 0 dB or more returns 1.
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

QRect meter_box(const QRect &cell)
{
    const int w = std::min(cell.width(), 50);
    const int h = std::min(cell.height(), 20);
    // For a cell 0..99 wide, cx is 49 and the 50-wide box starts at 25.
    const int cx = (cell.left() + cell.right()) / 2;
    const int cy = (cell.top() + cell.bottom()) / 2;
    return QRect(cx - (w - 1) / 2, cy - (h - 1) / 2, w, h);
}
