// Stand-ins for property-panel members whose full behaviour comes with the
// panel's editors: they keep the row state the callers rely on.
#include "gui/gui.h"

void Gui::set_editor_value(PropRow *row, const QVariant &value, bool known)
{
    row->value = value;
    row->known = known;
}

void Gui::on_editor_changed(PropRow *row)
{
    if (editing)
        row->modified = true;
}
