#include "device_list_model.h"

#include "gui/roles.h"

#include <QDate>
#include <QDateTime>
#include <QTime>

#include <algorithm>
#include <numeric>
#include <vector>

DeviceListModel::DeviceListModel(QObject *parent) : QStandardItemModel(parent)
{
    // Rows only appended keep their numbers; anything else that moves rows
    // makes them be read again when next needed.
    // The same goes for the order of the last sort.
    auto stale = [this] {
        rows_stale = true;
        sorted.valid = false;
    };
    connect(this, &QAbstractItemModel::layoutChanged, this, [this] {
        if (!rows_followed) {
            rows_stale = true;
            sorted.valid = false;
        }
        rows_followed = false;
    });
    connect(this, &QAbstractItemModel::rowsRemoved, this, stale);
    connect(this, &QAbstractItemModel::rowsMoved, this, stale);
    connect(this, &QAbstractItemModel::modelReset, this, stale);
    connect(this, &QAbstractItemModel::columnsInserted, this, [this] { sorted.valid = false; });
    connect(this, &QAbstractItemModel::columnsRemoved, this, [this] { sorted.valid = false; });
    connect(this, &QAbstractItemModel::rowsInserted, this, [this, stale](const QModelIndex &under, int, int last) {
        if (under.isValid())
            return;
        if (last != rowCount() - 1)
            stale();
    });
    connect(this, &QAbstractItemModel::dataChanged, this, &DeviceListModel::value_changed);
}

void DeviceListModel::value_changed(const QModelIndex &top_left, const QModelIndex &bottom_right,
                                    const QVector<int> &roles)
{
    if (!sorted.valid || top_left.parent().isValid())
        return;
    if (sorted.column < top_left.column() || sorted.column > bottom_right.column())
        return;
    if (!roles.isEmpty() && !roles.contains(sorted.role))
        return;
    for (int r = std::max(0, top_left.row()); r <= bottom_right.row() && r < sorted.rows; r++)
        changed_rows[size_t(r)] = 1;
}

int DeviceListModel::row_of(const QString &id)
{
    if (rows_stale)
        read_rows();
    auto it = row_by_id.find(id);
    return it == row_by_id.end() ? -1 : it.value();
}

void DeviceListModel::read_rows()
{
    row_by_id.clear();
    for (int r = 0; r < rowCount(); r++)
        row_by_id.insert(item(r, 0)->data(ROLE_DEVICE_ID).toString(), r);
    rows_stale = false;
}

qint64 ListSortPacing::wait_ms(bool burst) const
{
    // A sort at least four times its own length apart: with a very long
    // list it would otherwise take most of the window's time.
    const qint64 gap = std::max<qint64>(burst && new_rows ? SORT_LONGEST_INTERVAL_MS : SORT_BURST_INTERVAL_MS,
                                        4 * last_ms);
    const qint64 since = last.isValid() ? last.elapsed() : gap;
    return (burst || new_rows) && since < gap ? gap - since : 0;
}

bool device_list_less(const QVariant &left, const QVariant &right)
{
    if (left.userType() == QMetaType::UnknownType)
        return false;
    if (right.userType() == QMetaType::UnknownType)
        return true;
    switch (left.userType()) {
    case QMetaType::Int:
        return left.toInt() < right.toInt();
    case QMetaType::UInt:
        return left.toUInt() < right.toUInt();
    case QMetaType::LongLong:
        return left.toLongLong() < right.toLongLong();
    case QMetaType::ULongLong:
        return left.toULongLong() < right.toULongLong();
    case QMetaType::Float:
        return left.toFloat() < right.toFloat();
    case QMetaType::Double:
        return left.toDouble() < right.toDouble();
    case QMetaType::QChar:
        return left.toChar() < right.toChar();
    case QMetaType::QDate:
        return left.toDate() < right.toDate();
    case QMetaType::QTime:
        return left.toTime() < right.toTime();
    case QMetaType::QDateTime:
        return left.toDateTime() < right.toDateTime();
    case QMetaType::QString:
        // Most columns sort by text: compared where it lies, not copied out.
        if (right.userType() == QMetaType::QString)
            return static_cast<const QString *>(left.constData())
                       ->compare(*static_cast<const QString *>(right.constData()), Qt::CaseSensitive) < 0;
        [[fallthrough]];
    default:
        return left.toString().compare(right.toString(), Qt::CaseSensitive) < 0;
    }
}

Qt::ItemFlags DeviceListModel::flags(const QModelIndex &index) const
{
    // A cell at the top has the root for its parent; asking index.parent()
    // costs the view's layout of every row a lookup.
    if (!index.isValid() || index.internalPointer() != invisibleRootItem())
        return QStandardItemModel::flags(index);
    return Qt::ItemIsSelectable | Qt::ItemIsEnabled | Qt::ItemIsEditable | Qt::ItemIsDragEnabled |
           Qt::ItemIsDropEnabled | Qt::ItemNeverHasChildren;
}

namespace
{

// A row's place in the order: rows with a sort value by it (a stable sort:
// ties by row), then those without an item in the column, by row.
struct Key {
    QVariant value;
    bool none;
    int row;
};

struct KeyLess {
    Qt::SortOrder order;
    bool operator()(const Key &a, const Key &b) const
    {
        if (a.none != b.none)
            return b.none;
        if (!a.none) {
            if (order == Qt::AscendingOrder ? device_list_less(a.value, b.value) : device_list_less(b.value, a.value))
                return true;
            if (order == Qt::AscendingOrder ? device_list_less(b.value, a.value) : device_list_less(a.value, b.value))
                return false;
        }
        return a.row < b.row;
    }
};

} // namespace

void DeviceListModel::sort(int column, Qt::SortOrder order)
{
    sort_rows(column, order, false);
}

void DeviceListModel::sort_changes(int column, Qt::SortOrder order)
{
    sort_rows(column, order, true);
}

// The rows kept in order since the last sort stay in order among
// themselves; the others are sorted apart and each put into them where a
// sort of every row would put it.
bool DeviceListModel::order_from_changes(int column, Qt::SortOrder order, std::vector<int> &from)
{
    const int rows = rowCount();
    if (!sorted.valid || sorted.column != column || sorted.order != order || sorted.role != sortRole() ||
        sorted.rows > rows)
        return false;
    const int role = sortRole();
    auto key = [&](int r) {
        const QStandardItem *it = item(r, column);
        return it ? Key{it->data(role), false, r} : Key{QVariant(), true, r};
    };
    std::vector<int> kept;
    std::vector<Key> moving;
    kept.reserve(size_t(rows));
    for (int r = 0; r < rows; r++) {
        if (r < sorted.rows && !changed_rows[size_t(r)])
            kept.push_back(r);
        else
            moving.push_back(key(r));
    }
    const KeyLess less{order};
    std::sort(moving.begin(), moving.end(), less);
    from.clear();
    from.reserve(size_t(rows));
    auto next = kept.begin();
    for (const Key &m : moving) {
        // The first kept row after it; they are in order, so are the
        // positions. Searched from the last one found in steps that double,
        // then halved: a few kept rows between neighbours (thousands of new
        // ones) cost a few looks, one changed row in a long list a dozen.
        const auto before_m = [&](int r) { return less(key(r), m); };
        auto lo = next;
        auto hi = kept.end();
        for (std::ptrdiff_t step = 1; lo != kept.end(); step *= 2) {
            const auto probe = lo + std::min<std::ptrdiff_t>(step - 1, kept.end() - lo - 1);
            if (!before_m(*probe)) {
                hi = probe;
                break;
            }
            lo = probe + 1;
        }
        const auto at = std::partition_point(lo, hi, before_m);
        from.insert(from.end(), next, at);
        from.push_back(m.row);
        next = at;
    }
    from.insert(from.end(), next, kept.end());
    return true;
}

void DeviceListModel::sort_rows(int column, Qt::SortOrder order, bool changes_only)
{
    const int rows = rowCount();
    const int columns = columnCount();
    if (column < 0 || column >= columns || rows == 0)
        return;
    // Rows without an item in the column go last, and get an empty one
    // below, which no longer sorts as none: they are sorted in again next time.
    int without = 0;
    for (int r = 0; r < rows; r++)
        without += item(r, column) ? 0 : 1;
    std::vector<int> from; // new row -> old row
    if (changes_only && order_from_changes(column, order, from)) {
        partial_count++;
    } else {
        std::vector<Key> keys;
        keys.reserve(size_t(rows));
        const int role = sortRole();
        for (int r = 0; r < rows; r++) {
            const QStandardItem *it = item(r, column);
            keys.push_back(it ? Key{it->data(role), false, r} : Key{QVariant(), true, r});
        }
        std::sort(keys.begin(), keys.end(), KeyLess{order});
        from.resize(size_t(rows));
        for (size_t i = 0; i < keys.size(); i++)
            from[i] = keys[i].row;
    }
    // Sorted so from now on, whether rows move or not.
    auto keep_order = [&] {
        sorted = Sorted{true, column, order, sortRole(), rows};
        changed_rows.assign(size_t(rows), 0);
        std::fill(changed_rows.end() - without, changed_rows.end(), 1);
    };
    // Only the rows from the first to the last that moved change; new rows
    // sorted in move those below them, not those above.
    int first = 0, last = rows - 1;
    while (first < rows && from[size_t(first)] == first)
        first++;
    if (first == rows)
        return keep_order();
    while (from[size_t(last)] == last)
        last--;

    // Which columns have cells in every moving row, in none, or in some;
    // read row by row, as the model keeps its cells.
    std::vector<bool> whole(static_cast<size_t>(columns), true), empty(static_cast<size_t>(columns), true);
    for (int r = first; r <= last; r++) {
        for (int c = 0; c < columns; c++) {
            const QStandardItem *it = item(r, c);
            if (!it) {
                whole[size_t(c)] = false;
                continue;
            }
            empty[size_t(c)] = false;
            if (it->type() != DeviceListItem::TYPE) {
                QStandardItemModel::sort(column, order);
                return;
            }
        }
    }

    // A column with cells missing in some rows: the missing ones are made
    // first, so that every value has a cell to go to.
    std::vector<int> filled;
    for (int c = 0; c < columns; c++) {
        if (empty[size_t(c)])
            continue;
        filled.push_back(c);
        if (whole[size_t(c)])
            continue;
        for (int r = first; r <= last; r++)
            if (!item(r, c))
                setItem(r, c, new DeviceListItem);
    }

    emit layoutAboutToBeChanged({}, QAbstractItemModel::VerticalSortHint);
    {
        const QSignalBlocker quiet(this);
        // Along each cycle of the permutation, every cell of a row takes the
        // values of the one in the row it follows (values are shared, not
        // copied), all columns of a row at once.
        std::vector<DeviceListItem> held(filled.size());
        std::vector<char> done(static_cast<size_t>(last - first + 1));
        // The moving rows' cells, read once in row order; a cycle visits
        // them in no order at all, so the cells a few steps ahead are
        // fetched while the current ones move (each is cold after thousands
        // of others).
        const size_t width = filled.size();
        std::vector<DeviceListItem *> cells(size_t(last - first + 1) * width);
        for (int r = first; r <= last; r++)
            for (size_t k = 0; k < width; k++)
                cells[size_t(r - first) * width + k] = static_cast<DeviceListItem *>(item(r, filled[k]));
        auto cell = [&](int row, size_t k) { return cells[size_t(row - first) * width + k]; };
        auto take = [&](int to_row, int from_row) {
            for (size_t k = 0; k < width; k++)
                cell(to_row, k)->take_values_of(*cell(from_row, k));
            done[size_t(to_row - first)] = 1;
        };
        constexpr int FAR = 8, NEAR = 3;
        for (int start = first; start <= last; start++) {
            if (done[size_t(start - first)] || from[size_t(start)] == start)
                continue;
            for (size_t k = 0; k < width; k++)
                held[k].take_values_of(*cell(start, k));
            // Rows FAR and NEAR steps along the cycle: their cells, then
            // what the cells point to.
            int far = start, near = start;
            for (int i = 0; i < FAR; i++)
                far = from[size_t(far)];
            for (int i = 0; i < NEAR; i++)
                near = from[size_t(near)];
            int r = start;
            while (from[size_t(r)] != start) {
                for (size_t k = 0; k < width; k++) {
                    __builtin_prefetch(cell(far, k));
                    cell(near, k)->fetch_values();
                }
                far = from[size_t(far)];
                near = from[size_t(near)];
                take(r, from[size_t(r)]);
                r = from[size_t(r)];
            }
            for (size_t k = 0; k < width; k++)
                cell(r, k)->take_values_of(held[k]);
            done[size_t(r - first)] = 1;
        }
    }
    std::vector<int> to(static_cast<size_t>(rows)); // old row -> new row
    for (int r = 0; r < rows; r++)
        to[size_t(from[size_t(r)])] = r;
    const QModelIndexList old_indexes = persistentIndexList();
    QModelIndexList new_indexes;
    new_indexes.reserve(old_indexes.size());
    for (const QModelIndex &i : old_indexes)
        new_indexes << (i.parent().isValid() ? i : index(to[size_t(i.row())], i.column()));
    changePersistentIndexList(old_indexes, new_indexes);
    reorder_count++;
    // The device rows follow the sort instead of being read again.
    rows_followed = true;
    if (!rows_stale) {
        for (auto it = row_by_id.begin(); it != row_by_id.end(); ++it) {
            if (it.value() < 0 || it.value() >= int(to.size())) {
                rows_stale = true;
                break;
            }
            it.value() = to[size_t(it.value())];
        }
    }
    emit rows_permuted(from);
    emit layoutChanged({}, QAbstractItemModel::VerticalSortHint);
    keep_order();
}
