#pragma once

#include <QStandardItem>
#include <QStandardItemModel>

#include <vector>

// A cell of the device list. Sorting moves what cells hold, never the cells.
class DeviceListItem final : public QStandardItem
{
public:
    static constexpr int TYPE = QStandardItem::UserType + 1;
    DeviceListItem() = default;
    int type() const override { return TYPE; }
    // Takes the other cell's data and flags, without telling the model.
    void take_values_of(const QStandardItem &other) { QStandardItem::operator=(other); }
};

// The device list's model. Its sort keeps every item where it is and moves
// their values instead: an item finds its own row from a hint of where it was
// last, and items moved by a sort would each search for it among all the
// model's cells on their next change (seconds for a discovery cycle of tens of
// thousands of rows). A sort that changes nothing tells the views nothing.
// Rows are ordered as QStandardItemModel orders them (stable, by sortRole,
// rows without an item in the column last); cells must be DeviceListItems,
// others are sorted the standard way.
class DeviceListModel final : public QStandardItemModel
{
    Q_OBJECT
public:
    using QStandardItemModel::QStandardItemModel;
    void sort(int column, Qt::SortOrder order = Qt::AscendingOrder) override;
    // Cells keep the standard flags and rows have no children: said once
    // here, the view's layout of the whole list need not ask every cell.
    Qt::ItemFlags flags(const QModelIndex &index) const override;
    // Number of sorts that moved rows, for tests.
    int reorders() const { return reorder_count; }

signals:
    // A sort moved the cells' contents: row r holds what row from[r] held.
    // Emitted between layoutAboutToBeChanged and layoutChanged.
    void rows_permuted(const std::vector<int> &from);

private:
    int reorder_count = 0;
};

// QStandardItemModel's order of two sort values.
bool device_list_less(const QVariant &left, const QVariant &right);
