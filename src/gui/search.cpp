#include "gui/gui.h"

#include <QComboBox>
#include <QSignalBlocker>
#include <QTreeView>

void Gui::apply_search_filter()
{
    highlight_delegate.filter = search_combo->currentText();
    bool selection_changed = false;
    for (int r = 0; r < model.rowCount(); r++) {
        bool visible = false;
        for (int c = 0; c < model.columnCount() && !visible; c++) {
            if (tree->isColumnHidden(c))
                continue;
            const QStandardItem *item = model.item(r, c);
            visible = item && highlight_delegate.matches(item->text());
        }
        const bool hidden = !visible;
        if (hidden != tree->isRowHidden(r, QModelIndex()) &&
            tree->selectionModel()->isSelected(model.index(r, 0))) {
            set_editing(false);
            refresh_all_props();
            selection_changed = true;
        }
        tree->setRowHidden(r, QModelIndex(), hidden);
    }
    tree->viewport()->update();
    if (selection_changed)
        on_selection_changed();
}

void Gui::on_search_entered()
{
    const QString t = search_combo->currentText();
    // Removing the entry that is current makes the box show another
    // one; the text typed stays the search text and the filter, which
    // therefore need not run again.
    const QSignalBlocker quiet(search_combo);
    if (!t.isEmpty()) {
        const int i = search_combo->findText(t, Qt::MatchExactly | Qt::MatchCaseSensitive);
        if (i >= 0)
            search_combo->removeItem(i);
        search_combo->insertItem(0, t);
    }
    if (search_combo->count() > 10)
        search_combo->removeItem(search_combo->count() - 1);
    if (search_combo->currentText() != t)
        search_combo->setEditText(t);
}
