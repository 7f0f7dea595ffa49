#pragma once

#include "widgets/content_sized_tree_view.h"

#include <QElapsedTimer>
#include <QHash>
#include <QStandardItem>
#include <QStandardItemModel>

#include <vector>

// A cell of the device list. Sorting moves what cells hold, never the cells.
class DeviceListItem final : public ContentSizedItem
{
public:
    static constexpr int TYPE = QStandardItem::UserType + 1;
    DeviceListItem() = default;
    int type() const override { return TYPE; }
    // Takes the other cell's data, flags and measure, without telling the model.
    void take_values_of(const DeviceListItem &other)
    {
        QStandardItem::operator=(other);
        measure = other.measure;
    }
    // Asks for what take_values_of reads and writes behind the cell.
    void fetch_values() const { __builtin_prefetch(d_ptr.data(), 1); }
};

// The device list's model. Its sort keeps every item where it is and moves
// their values instead: an item finds its own row from a hint of where it was
// last, and items moved by a sort would each search for it among all the
// model's cells on their next change (seconds for a discovery cycle of tens of
// thousands of rows). A sort that changes nothing tells the views nothing.
// Rows are ordered as QStandardItemModel orders them (stable, by sortRole,
// rows without an item in the column last); cells must be DeviceListItems,
// others are sorted the standard way.
//
// It also knows the row of each device by its id (the first cell's
// ROLE_DEVICE_ID). Persistent indexes would cost every insertion and sort a
// walk over all of them: the rows are followed through appends and this
// model's own sorts, and read again after anything else moved them.
class DeviceListModel final : public QStandardItemModel
{
    Q_OBJECT
public:
    explicit DeviceListModel(QObject *parent = nullptr);
    // Sorts every row anew.
    void sort(int column, Qt::SortOrder order = Qt::AscendingOrder) override;
    // The same order, found cheaply when the list was last sorted so: only
    // rows appended or whose sort value changed since are sorted into the
    // rest (thousands of new rows would otherwise cost a sort of the whole
    // list each time some arrive). Anything else that moved rows meanwhile
    // makes it sort every row.
    void sort_changes(int column, Qt::SortOrder order = Qt::AscendingOrder);
    // The device's row, -1 when it has none.
    int row_of(const QString &id);
    // The caller appended the device's row.
    void appended(const QString &id, int row) { row_by_id.insert(id, row); }
    void forget_row(const QString &id) { row_by_id.remove(id); }
    void forget_rows() { row_by_id.clear(); }
    // Cells keep the standard flags and rows have no children: said once
    // here, the view's layout of the whole list need not ask every cell.
    Qt::ItemFlags flags(const QModelIndex &index) const override;
    // Number of sorts that moved rows, for tests.
    int reorders() const { return reorder_count; }
    // Number of sorts that sorted only the changed rows, for tests.
    int partial_sorts() const { return partial_count; }

signals:
    // A sort moved the cells' contents: row r holds what row from[r] held.
    // Emitted between layoutAboutToBeChanged and layoutChanged.
    void rows_permuted(const std::vector<int> &from);

private:
    void sort_rows(int column, Qt::SortOrder order, bool changes_only);
    bool order_from_changes(int column, Qt::SortOrder order, std::vector<int> &from);
    void value_changed(const QModelIndex &top_left, const QModelIndex &bottom_right, const QVector<int> &roles);
    void read_rows();
    int reorder_count = 0;
    int partial_count = 0;
    // The order of the last sort, while its rows are known to keep it but
    // for the ones marked changed and those appended since.
    struct Sorted {
        bool valid = false;
        int column = -1;
        Qt::SortOrder order = Qt::AscendingOrder;
        int role = -1;
        int rows = 0;
    } sorted;
    std::vector<char> changed_rows;
    QHash<QString, int> row_by_id;
    bool rows_stale = false;
    bool rows_followed = false; // rows follow the sort under way
};

// When the device list sorts: a batch of answers costs one sort, and while a
// burst is still being read, sorts are spaced by what they cost. New rows
// are spaced so too even between bursts (devices coming up one after another
// would cost a sort of the whole list each), and while a burst brings them,
// by the longest gap: they are listed at once, and sorted in a little later.
class ListSortPacing
{
public:
    void want(bool new_row = false)
    {
        pending = true;
        new_rows = new_rows || new_row;
    }
    bool wanted() const { return pending; }
    // How long to wait before the sort; 0: sort now.
    qint64 wait_ms(bool burst) const;
    template <class Sort> void sort(Sort &&do_sort)
    {
        pending = false;
        new_rows = false;
        last.start();
        do_sort();
        last_ms = last.elapsed();
    }

private:
    bool pending = false;
    bool new_rows = false;
    QElapsedTimer last;
    qint64 last_ms = 0; // what the last one took
};

// QStandardItemModel's order of two sort values.
bool device_list_less(const QVariant &left, const QVariant &right);
