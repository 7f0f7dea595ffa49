#include "gui/gui.h"

#include "model/device.h"

#include <QTreeView>

#include <algorithm>

void Gui::on_meter_timer()
{
    for (auto &entry : devices)
        entry.second->meter.tick();
    auto it = std::find(column_ids.begin(), column_ids.end(), "meter");
    if (it == column_ids.end())
        return;
    const int column = int(it - column_ids.begin());
    for (int r = 0; r < model.rowCount(); r++)
        tree->update(model.index(r, column));
}
