#include "gui/gui.h"
#include "gui/roles.h"

#include <QComboBox>
#include <QSignalBlocker>
#include <QTreeView>

#include <numeric>

void Gui::apply_search_filter()
{
    const QString text = search_combo->currentText();
    std::vector<int> rows;
    if (text != highlight_delegate.filter) {
        // A new text can change the match of every row.
        highlight_delegate.filter = text;
        rows.resize(size_t(model.rowCount()));
        std::iota(rows.begin(), rows.end(), 0);
    } else {
        // Otherwise only rows refreshed since the last pass can have changed theirs.
        for (const QString &id : filter_pending) {
            auto it = devices.find(id);
            const int r = it == devices.end() ? -1 : find_device_row(it->second);
            if (r >= 0)
                rows.push_back(r);
        }
    }
    filter_pending.clear();
    filter_rows(rows);
}

void Gui::filter_rows(const std::vector<int> &rows)
{
    // Sorting waits for the event loop, so the row numbers hold throughout.
    bool selection_changed = false;
    for (int r : rows) {
        bool visible = false;
        for (int c = 0; c < model.columnCount() && !visible; c++) {
            if (tree->isColumnHidden(c))
                continue;
            const QStandardItem *item = model.item(r, c);
            visible = item && highlight_delegate.matches(item->text());
        }
        const bool hidden = !visible;
        // The panel is refreshed once, for the final selection, below.
        if (hidden != tree->isRowHidden(r, QModelIndex()) &&
            tree->selectionModel()->isSelected(model.index(r, 0)))
            selection_changed = true;
        tree->set_row_hidden(r, hidden);
    }
    tree->viewport()->update();
    // Rows filtered out of view stay selected: editing goes on, and the
    // unconfirmed edits stay, for the selected rows still shown.
    if (selection_changed)
        show_selection();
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
    if (search_combo->count() > SEARCH_HISTORY_MAX)
        search_combo->removeItem(search_combo->count() - 1);
    if (search_combo->currentText() != t)
        search_combo->setEditText(t);
}
