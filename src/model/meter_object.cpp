#include "model/meter_object.h"

MeterObject::MeterObject(QObject *parent) : QObject(parent) {}

void MeterObject::setLevels(const std::vector<float> &new_levels, const std::vector<bool> &new_overdrive)
{
    if (levels.empty() && new_levels.empty())
        return;
    levels = new_levels;
    overdrive = new_overdrive;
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
