#include "widgets/content_sized_tree_view.h"

#include <QAbstractItemDelegate>
#include <QAccessible>
#include <QEvent>
#include <QHeaderView>
#include <QIcon>
#include <QScrollBar>
#include <QStandardItemModel>
#include <QTimer>

#include <algorithm>

ContentSizedTreeView::ContentSizedTreeView(QWidget *parent) : QTreeView(parent)
{
    connect(this, &QAbstractItemView::iconSizeChanged, this, [this] { measure_all(); });
    header()->setSectionResizeMode(QHeaderView::Fixed);
    header()->setStretchLastSection(false);
    // A section shown again, or the sort arrow moving to another caption.
    connect(header(), &QHeaderView::sectionResized, this, [this] { fit_columns_later(); });
    connect(header(), &QHeaderView::sortIndicatorChanged, this, [this] { fit_columns_later(); });
    connect(header(), &QHeaderView::sectionCountChanged, this, [this] { fit_columns_later(); });
    paint_timer.setSingleShot(true);
    connect(&paint_timer, &QTimer::timeout, this, &ContentSizedTreeView::release_paints);
    // Input there paints at once, as on the list itself.
    verticalScrollBar()->installEventFilter(this);
    header()->viewport()->installEventFilter(this);
}

void ContentSizedTreeView::setModel(QAbstractItemModel *model)
{
    if (model == this->model())
        return;
    if (items)
        disconnect(items, nullptr, this, nullptr);
    // The view's own connections to it go as well, as they would in the setModel below.
    if (QAbstractItemModel *old = this->model())
        disconnect(old, nullptr, this, nullptr);
    release_paints();
    // Before the view's own connections: the repaints they ask for are held already.
    if (model) {
        connect(model, &QAbstractItemModel::dataChanged, this, [this] { pace_paints(); });
        connect(model, &QAbstractItemModel::rowsInserted, this, [this] { pace_paints(true); });
        connect(model, &QAbstractItemModel::rowsRemoved, this, [this] { pace_paints(); });
        connect(model, &QAbstractItemModel::layoutChanged, this, [this] { pace_paints(); });
        // The view's own handling of these expects the rows laid out.
        connect(model, &QAbstractItemModel::rowsAboutToBeInserted, this, [this](const QModelIndex &under, int first) {
            if (under.isValid() || first != this->model()->rowCount())
                settle_layout();
        });
        connect(model, &QAbstractItemModel::rowsAboutToBeRemoved, this, [this] { settle_layout(); });
        connect(model, &QAbstractItemModel::rowsAboutToBeMoved, this, [this] { settle_layout(); });
        connect(model, &QAbstractItemModel::layoutAboutToBeChanged, this, [this] { settle_layout(); });
        connect(model, &QAbstractItemModel::modelAboutToBeReset, this, [this] { settle_layout(); });
        connect(model, &QAbstractItemModel::columnsAboutToBeInserted, this, [this] { settle_layout(); });
        connect(model, &QAbstractItemModel::columnsAboutToBeRemoved, this, [this] { settle_layout(); });
    }
    QTreeView::setModel(model);
    items = qobject_cast<QStandardItemModel *>(model);
    if (items) {
        connect(items, &QAbstractItemModel::dataChanged, this, &ContentSizedTreeView::measure_range);
        connect(items, &QAbstractItemModel::rowsInserted, this, [this](const QModelIndex &, int first, int last) {
            for (int r = first; r <= last; r++) {
                for (int c = 0; c < items->columnCount(); c++)
                    measure(r, c);
            }
        });
        connect(items, &QAbstractItemModel::rowsAboutToBeRemoved, this,
                [this](const QModelIndex &, int first, int last) { forget_rows(first, last); });
        connect(items, &QAbstractItemModel::columnsInserted, this, [this] { measure_all(); });
        connect(items, &QAbstractItemModel::columnsRemoved, this, [this] { measure_all(); });
        connect(items, &QAbstractItemModel::modelReset, this, [this] { measure_all(); });
    }
    measure_all();
}

int ContentSizedTreeView::sizeHintForColumn(int column) const
{
    if (!items)
        return QTreeView::sizeHintForColumn(column);
    if (column < 0 || size_t(column) >= widths.size())
        return -1;
    if (stale[size_t(column)])
        const_cast<ContentSizedTreeView *>(this)->rebuild_column(column);
    const std::map<int, int> &w = widths[size_t(column)];
    return w.empty() ? -1 : w.rbegin()->first;
}

void ContentSizedTreeView::set_row_hidden(int row, bool hide)
{
    if (isRowHidden(row, QModelIndex()) == hide)
        return;
    setRowHidden(row, QModelIndex(), hide);
    if (!items)
        return;
    for (int c = 0; c < items->columnCount(); c++) {
        Cell *cell = stale[size_t(c)] ? nullptr : cell_of(items->item(row, c));
        if (!cell || cell->counted == !hide)
            continue;
        cell->counted = !hide;
        count(cell->column, cell->width, hide ? -1 : 1);
    }
    fit_columns_later();
}

void ContentSizedTreeView::rows_permuted(const std::vector<int> &from)
{
    if (!items || int(from.size()) != items->rowCount())
        return measure_all();
    // Cells that keep their own measure had it moved with their values.
    if (cells.empty())
        return fit_columns_later();
    // Each column's widths stay the same; only which cell has which moves,
    // and only between the first and the last row that moved (rows sorted
    // in move those below them, not those above).
    int first = 0, last = int(from.size()) - 1;
    while (first <= last && from[size_t(first)] == first)
        first++;
    while (last >= first && from[size_t(last)] == last)
        last--;
    const int rows = last - first + 1;
    if (rows <= 0)
        return;
    std::vector<Cell *> kept(static_cast<size_t>(rows), nullptr);
    std::vector<Cell> before(static_cast<size_t>(rows));
    for (int c = 0; c < items->columnCount(); c++) {
        if (stale[size_t(c)])
            continue;
        int measured = 0;
        for (int r = 0; r < rows; r++) {
            auto it = cells.find(items->item(first + r, c));
            kept[size_t(r)] = it == cells.end() ? nullptr : &it->second;
            measured += kept[size_t(r)] ? 1 : 0;
        }
        if (measured == 0)
            continue;
        if (measured != rows) {
            // Not measured alike: measured again when next asked for.
            drop_column(c);
            continue;
        }
        for (int r = 0; r < rows; r++)
            before[size_t(r)] = *kept[size_t(r)];
        for (int r = 0; r < rows; r++)
            *kept[size_t(r)] = before[size_t(from[size_t(first + r)] - first)];
    }
    fit_columns_later();
}

void ContentSizedTreeView::changeEvent(QEvent *event)
{
    QTreeView::changeEvent(event);
    options_known = false;
    if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange)
        measure_all();
}

void ContentSizedTreeView::pace_paints(bool new_rows)
{
    if (last_paint_ms < 0 || (held && (held_for_rows || !new_rows)))
        return;
    const qint64 since = clock_ms() - last_paint_ms;
    const int interval = new_rows ? std::max(paint_interval_ms, rows_paint_interval_ms) : paint_interval_ms;
    const qint64 gap = std::max<qint64>(interval, 4 * paint_cost_ms);
    if (since >= gap)
        return;
    // Held already for a change: new rows make it wait the longer interval.
    if (!held)
        hold_updates(true);
    held = true;
    held_for_rows = new_rows;
    paint_timer.start(int(gap - since));
}

void ContentSizedTreeView::release_paints()
{
    paint_timer.stop();
    settle_layout();
    if (!held)
        return;
    held = false;
    held_for_rows = false;
    // Repaints them whole, whatever changed meanwhile.
    hold_updates(false);
}

void ContentSizedTreeView::rowsInserted(const QModelIndex &parent, int start, int end)
{
    // The tree lays out every row again for new ones; rows appended to a
    // list that waits for its paint are laid out with it. Until then the
    // view knows the rows it had (not painted yet anyway).
    if (held_for_rows && !parent.isValid() && model() && end == model()->rowCount() - 1) {
        layout_owed = true;
        QAbstractItemView::rowsInserted(parent, start, end);
        return;
    }
    QTreeView::rowsInserted(parent, start, end);
}

void ContentSizedTreeView::dataChanged(const QModelIndex &top_left, const QModelIndex &bottom_right,
                                       const QVector<int> &roles)
{
    // While a layout is owed, the tree would look for each changed cell
    // among all the rows it has (in vain for those not laid out yet), to
    // repaint a viewport that waits anyway; the layout to come and its
    // paint show every cell as it is then. An open editor still hears of it.
    if (layout_owed && state() != EditingState && top_left == bottom_right && top_left.isValid() &&
        !isPersistentEditorOpen(top_left) && !QAccessible::isActive())
        return;
    QTreeView::dataChanged(top_left, bottom_right, roles);
}

void ContentSizedTreeView::settle_layout()
{
    if (!layout_owed)
        return;
    layout_owed = false;
    // What the tree's own handling of the new rows would have asked for.
    scheduleDelayedItemsLayout();
}

void ContentSizedTreeView::hold_updates(bool hold)
{
    // A new row changes the scroll bar's range, a wider text a caption's place.
    for (QWidget *w : {viewport(), static_cast<QWidget *>(verticalScrollBar()), header()->viewport()})
        w->setUpdatesEnabled(!hold);
}

bool ContentSizedTreeView::eventFilter(QObject *watched, QEvent *event)
{
    switch (event->type()) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick:
    case QEvent::MouseMove:
    case QEvent::Wheel:
        if (watched == verticalScrollBar() || watched == header()->viewport())
            release_paints();
        break;
    default:
        break;
    }
    return QTreeView::eventFilter(watched, event);
}

bool ContentSizedTreeView::viewportEvent(QEvent *event)
{
    switch (event->type()) {
    case QEvent::Paint: {
        last_paint_ms = clock_ms();
        const bool done = QTreeView::viewportEvent(event);
        paint_cost_ms = clock_ms() - last_paint_ms;
        return done;
    }
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick:
    case QEvent::MouseMove:
    case QEvent::Wheel:
        release_paints();
        break;
    case QEvent::Resize:
        release_paints();
        fit_columns_later(); // the widest a column may be follows the view
        break;
    default:
        break;
    }
    return QTreeView::viewportEvent(event);
}

bool ContentSizedTreeView::event(QEvent *event)
{
    switch (event->type()) {
    case QEvent::KeyPress:
    case QEvent::KeyRelease:
    case QEvent::FocusIn:
    case QEvent::FocusOut:
    case QEvent::Show:
        release_paints();
        break;
    default:
        break;
    }
    return QTreeView::event(event);
}

void ContentSizedTreeView::scrollContentsBy(int dx, int dy)
{
    release_paints();
    QTreeView::scrollContentsBy(dx, dy);
}

void ContentSizedTreeView::measure(int row, int column)
{
    if (column < 0 || size_t(column) >= stale.size() || stale[size_t(column)])
        return;
    if (isColumnHidden(column))
        return drop_column(column);
    record(row, column);
}

void ContentSizedTreeView::drop_column(int column)
{
    for (int r = 0; r < items->rowCount(); r++)
        forget_cell(items->item(r, column));
    widths[size_t(column)].clear();
    stale[size_t(column)] = true;
}

void ContentSizedTreeView::rebuild_column(int column)
{
    drop_column(column);
    stale[size_t(column)] = false;
    for (int r = 0; r < items->rowCount(); r++)
        record(r, column);
}

void ContentSizedTreeView::record(int row, int column)
{
    const QStandardItem *item = items->item(row, column);
    if (!item)
        return;
    const int width = cell_width(item, items->index(row, column));
    Cell *found = cell_of(item);
    if (!found) {
        const bool counted = !isRowHidden(row, QModelIndex());
        const Cell cell{this, column, width, counted};
        if (auto *own = dynamic_cast<ContentSizedItem *>(const_cast<QStandardItem *>(item));
            own && (!own->measure.view || own->measure.view == this))
            own->measure = cell;
        else
            cells.emplace(item, cell);
        if (counted)
            count(column, width, 1);
        return;
    }
    Cell &cell = *found;
    if (cell.width == width && cell.column == column)
        return;
    if (cell.counted) {
        count(cell.column, cell.width, -1);
        count(column, width, 1);
    }
    cell.column = column;
    cell.width = width;
}

int ContentSizedTreeView::cell_width(const QStandardItem *item, const QModelIndex &index)
{
    QAbstractItemDelegate *delegate = itemDelegate(index);
    // Cells of the list's own delegate that hold only a text and an icon
    // measure alike when both are alike, and most columns hold a few texts
    // in thousands of rows.
    qint64 icon_key = -1;
    bool alike = delegate == itemDelegate();
    for (int role : {int(Qt::FontRole), int(Qt::CheckStateRole), int(Qt::SizeHintRole)})
        alike = alike && !item->data(role).isValid();
    if (alike) {
        const QVariant decoration = item->data(Qt::DecorationRole);
        if (decoration.userType() == QMetaType::QIcon) {
            const QIcon icon = decoration.value<QIcon>();
            icon_key = icon.isNull() ? 0 : icon.cacheKey();
        } else {
            alike = !decoration.isValid();
        }
    }
    if (!options_known) {
        measure_options = viewOptions();
        options_known = true;
    }
    if (!alike)
        return delegate->sizeHint(measure_options, index).width();
    auto &known = known_widths[size_t(index.column())];
    const auto key = qMakePair(item->text(), icon_key);
    auto it = known.constFind(key);
    if (it != known.constEnd())
        return *it;
    // Names and addresses are mostly all different: what is kept stays bounded.
    if (known.size() >= 4096)
        known.clear();
    const int width = delegate->sizeHint(measure_options, index).width();
    known.insert(key, width);
    return width;
}

void ContentSizedTreeView::measure_range(const QModelIndex &top_left, const QModelIndex &bottom_right,
                                         const QVector<int> &roles)
{
    // Sort keys and ids change no text, icon or font.
    static const int size_roles[] = {Qt::DisplayRole, Qt::DecorationRole, Qt::FontRole, Qt::CheckStateRole,
                                     Qt::SizeHintRole};
    if (!roles.isEmpty() &&
        std::none_of(std::begin(size_roles), std::end(size_roles), [&](int r) { return roles.contains(r); }))
        return;
    if (top_left.parent().isValid())
        return;
    for (int r = top_left.row(); r <= bottom_right.row(); r++) {
        for (int c = top_left.column(); c <= bottom_right.column(); c++)
            measure(r, c);
    }
}

void ContentSizedTreeView::forget_rows(int first, int last)
{
    for (int r = first; r <= last; r++) {
        for (int c = 0; c < items->columnCount(); c++) {
            const QStandardItem *item = items->item(r, c);
            const Cell *cell = stale[size_t(c)] ? nullptr : cell_of(item);
            if (!cell)
                continue;
            if (cell->counted)
                count(cell->column, cell->width, -1);
            forget_cell(item);
        }
    }
}

ContentSizedTreeView::Cell *ContentSizedTreeView::cell_of(const QStandardItem *item)
{
    if (!item)
        return nullptr;
    if (auto *own = dynamic_cast<ContentSizedItem *>(const_cast<QStandardItem *>(item));
        own && own->measure.view == this)
        return &own->measure;
    auto it = cells.find(item);
    return it == cells.end() ? nullptr : &it->second;
}

void ContentSizedTreeView::forget_cell(const QStandardItem *item)
{
    if (auto *own = dynamic_cast<ContentSizedItem *>(const_cast<QStandardItem *>(item));
        own && own->measure.view == this)
        own->measure.view = nullptr;
    else
        cells.erase(item);
}

void ContentSizedTreeView::measure_all()
{
    // Cells keeping their own measure are forgotten as their columns are
    // measured again: every column is stale below.
    cells.clear();
    widths.clear();
    stale.clear();
    known_widths.clear();
    options_known = false;
    if (!items)
        return;
    widths.resize(size_t(std::max(0, items->columnCount())));
    known_widths.resize(widths.size());
    stale.assign(widths.size(), true);
    fit_columns_later();
}

void ContentSizedTreeView::count(int column, int width, int delta)
{
    std::map<int, int> &w = widths[size_t(column)];
    // Only the widest cell sizes the column: another as wide changes nothing.
    const int widest = w.empty() ? -1 : w.rbegin()->first;
    int &n = w[width];
    n += delta;
    if (n <= 0)
        w.erase(width);
    if ((w.empty() ? -1 : w.rbegin()->first) != widest)
        fit_columns_later();
}

void ContentSizedTreeView::fit_columns_later()
{
    if (resize_pending)
        return;
    resize_pending = true;
    QTimer::singleShot(0, this, [this] {
        resize_pending = false;
        fit_columns();
    });
}

void ContentSizedTreeView::fit_columns()
{
    QHeaderView *h = header();
    // No wider than the view shows: one long text would push every later
    // column out of sight; the cell elides it. Not shown, the view has no
    // width of its own yet.
    const int shows = isVisible() ? viewport()->width() : h->maximumSectionSize();
    const int widest = std::max(h->minimumSectionSize(), std::min(shows, h->maximumSectionSize()));
    for (int c = 0; c < h->count(); c++) {
        if (h->isSectionHidden(c))
            continue;
        // As the toolkit sizes a ResizeToContents section.
        const int w =
            qBound(h->minimumSectionSize(), std::max(sizeHintForColumn(c), h->sectionSizeHint(c)), widest);
        if (h->sectionSize(c) != w)
            h->resizeSection(c, w);
    }
}
