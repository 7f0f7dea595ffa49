/*
 * Applies a device's incoming JSON to its stored values and schedules the window updates the
 * change calls for.
 */
#include "gui/gui.h"

#include "gui/device_values.h"
#include "gui/roles.h"
#include "model/device.h"

void Gui::apply_device_data(Device *dev, QJsonObject obj)
{
    const AppliedValues applied = apply_device_values(obj, dev->descs, dev->values, dev->sessions);
    const bool selected = is_device_selected(dev);
    PropRow *product_row = find_prop("product_id");
    if (applied.product_changed && product_row)
        mark_dependent_props(product_row);
    // Only the selected device's rows are flagged; an already running panel timer is left alone,
    // so rapid updates share one refresh.
    if (selected) {
        for (const std::string *path : applied.changed_paths) {
            if (PropRow *row = find_prop(*path))
                row->needs_refresh = true;
        }
        if (!panel_timer.isActive())
            panel_timer.start();
    }
    update_device_row(dev);
    if (selected && !editing)
        eq_timer.start(0);
    if (!highlight_delegate.filter.isEmpty())
        search_timer.start(0);
}
