#include "gui/gui.h"

#include "model/device.h"

#include <QTreeView>

#include <algorithm>
#include <iterator>

void Gui::on_meter_timer()
{
    // Only meters with levels move; one that was just cleared ticks once more
    // so that its views show it empty.
    for (auto it = ticking_meters.begin(); it != ticking_meters.end();) {
        MeterObject &meter = (*it)->meter;
        meter.tick();
        it = meter.levels.empty() ? ticking_meters.erase(it) : std::next(it);
    }
    auto it = std::find(column_ids.begin(), column_ids.end(), "meter");
    if (it == column_ids.end())
        return;
    const int column = int(it - column_ids.begin());
    for (int r = 0; r < model.rowCount(); r++)
        tree->update(model.index(r, column));
}
