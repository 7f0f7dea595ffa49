// The device list's model: its sort orders rows as the standard model does,
// keeps every item in its place, carries selections along, and tells the
// views nothing when the order stays.
#include "gui/device_list_model.h"
#include "widgets/content_sized_tree_view.h"

#include <QItemSelectionModel>
#include <QtTest>

namespace
{

constexpr int TAG = Qt::UserRole + 40;
constexpr int KEY = Qt::UserRole + 41;

// Row i: column 0 holds its tag, column 1 its sort value (none: no item).
template <class Item, class Model> void fill(Model &m, const QVariantList &keys)
{
    m.setColumnCount(3);
    m.setSortRole(KEY);
    for (int i = 0; i < keys.size(); i++) {
        auto *tag = new Item;
        tag->setData(i, TAG);
        tag->setText(QString::number(i));
        m.setItem(i, 0, tag);
        if (keys[i].isValid()) {
            auto *key = new Item;
            key->setData(keys[i], KEY);
            key->setText(keys[i].toString());
            m.setItem(i, 1, key);
        }
    }
}

QList<int> tags(const QStandardItemModel &m)
{
    QList<int> out;
    for (int r = 0; r < m.rowCount(); r++)
        out << m.item(r, 0)->data(TAG).toInt();
    return out;
}

} // namespace

class TestDeviceListModel : public QObject
{
    Q_OBJECT
private slots:
    void orders_like_the_standard_model_data();
    void orders_like_the_standard_model();
    void items_stay_and_selection_follows();
    void same_order_tells_nothing();
    void changed_rows_sorted_in_data();
    void changed_rows_sorted_in();
    void column_widths_follow_a_sort();
    void only_top_cells_say_they_have_no_children();
};

void TestDeviceListModel::orders_like_the_standard_model_data()
{
    QTest::addColumn<QVariantList>("keys");
    QTest::addColumn<int>("column");
    const QVariant none;
    QTest::newRow("numbers") << QVariantList{5, -1, 12, 0, 3} << 1;
    QTest::newRow("ties keep their order") << QVariantList{2, 1, 2, 1, 2, 1} << 1;
    // Past the length where a sort falls back to inserting one by one.
    QVariantList many_ties;
    for (int i = 0; i < 300; i++)
        many_ties << (i * 7) % 4;
    QTest::newRow("many ties keep their order") << many_ties << 1;
    QTest::newRow("texts, case matters") << QVariantList{"b", "B", "a", "A", "ab", ""} << 1;
    QTest::newRow("decimals") << QVariantList{2.5, -0.5, 2.25, 1e9} << 1;
    QTest::newRow("rows without a value") << QVariantList{"x", none, "a", none, "m"} << 1;
    QTest::newRow("no value at all") << QVariantList{none, none, none} << 1;
    QTest::newRow("by a column of tags") << QVariantList{3, 2, 1} << 0;
    QTest::newRow("a column with no items") << QVariantList{3, 2, 1} << 2;
}

void TestDeviceListModel::orders_like_the_standard_model()
{
    QFETCH(QVariantList, keys);
    QFETCH(int, column);
    for (Qt::SortOrder order : {Qt::AscendingOrder, Qt::DescendingOrder}) {
        QStandardItemModel standard;
        DeviceListModel ours;
        fill<QStandardItem>(standard, keys);
        fill<DeviceListItem>(ours, keys);
        if (column == 0) {
            standard.setSortRole(TAG);
            ours.setSortRole(TAG);
        }
        standard.sort(column, order);
        ours.sort(column, order);
        QCOMPARE(tags(ours), tags(standard));
        for (int r = 0; r < ours.rowCount(); r++) {
            const QStandardItem *a = standard.item(r, 1), *b = ours.item(r, 1);
            // A row without a value may have an empty cell now; it shows the same.
            QCOMPARE(b ? b->text() : QString(), a ? a->text() : QString());
            QCOMPARE(b ? b->data(KEY) : QVariant(), a ? a->data(KEY) : QVariant());
            QCOMPARE(ours.item(r, 0)->text(), standard.item(r, 0)->text());
        }
    }
}

// The items are where they were; their rows, what they show and the
// selection follow the values.
void TestDeviceListModel::items_stay_and_selection_follows()
{
    constexpr int N = 500;
    QVariantList keys;
    for (int i = 0; i < N; i++)
        keys << (i * 7919) % N;
    DeviceListModel m;
    fill<DeviceListItem>(m, keys);
    std::vector<QStandardItem *> cells;
    for (int r = 0; r < N; r++)
        cells.push_back(m.item(r, 0));
    QItemSelectionModel selection(&m);
    for (int tag : {0, 1, 250, 499})
        selection.select(m.index(tag, 0), QItemSelectionModel::Select | QItemSelectionModel::Rows);
    selection.setCurrentIndex(m.index(250, 1), QItemSelectionModel::NoUpdate);
    QPersistentModelIndex kept(m.index(1, 1));

    m.sort(1, Qt::DescendingOrder);
    for (int r = 0; r < N; r++) {
        QCOMPARE(m.item(r, 0), cells[size_t(r)]);
        QCOMPARE(m.item(r, 0)->index().row(), r);
        QCOMPARE(m.item(r, 1)->data(KEY).toInt(), N - 1 - r);
        // The row's tag went with its value.
        QCOMPARE(m.item(r, 0)->data(TAG).toInt() * 7919 % N, N - 1 - r);
    }
    QSet<int> selected;
    for (const QModelIndex &i : selection.selectedRows(0))
        selected << m.item(i.row(), 0)->data(TAG).toInt();
    QCOMPARE(selected, (QSet<int>{0, 1, 250, 499}));
    QCOMPARE(m.item(selection.currentIndex().row(), 0)->data(TAG).toInt(), 250);
    QCOMPARE(selection.currentIndex().column(), 1);
    QCOMPARE(m.item(kept.row(), 0)->data(TAG).toInt(), 1);
    QCOMPARE(kept.column(), 1);
}

void TestDeviceListModel::same_order_tells_nothing()
{
    DeviceListModel m;
    fill<DeviceListItem>(m, {3, 1, 2});
    int about = 0, changed = 0;
    connect(&m, &QAbstractItemModel::layoutAboutToBeChanged, this, [&] { about++; });
    connect(&m, &QAbstractItemModel::layoutChanged, this, [&] { changed++; });
    m.sort(1);
    QCOMPARE(changed, 1);
    QCOMPARE(about, 1);
    QCOMPARE(tags(m), (QList<int>{1, 2, 0}));
    m.sort(1);
    m.sort(-1);
    QCOMPARE(changed, 1);
    QCOMPARE(m.reorders(), 1);
    // A value that moves its row is seen at the next sort.
    m.item(0, 1)->setData(9, KEY);
    m.sort(1);
    QCOMPARE(changed, 2);
    QCOMPARE(tags(m), (QList<int>{2, 0, 1}));
}

void TestDeviceListModel::changed_rows_sorted_in_data()
{
    QTest::addColumn<int>("column");
    QTest::addColumn<int>("order_value");
    for (int column : {0, 1, 2})
        for (int order : {int(Qt::AscendingOrder), int(Qt::DescendingOrder)})
            QTest::addRow("column %d, %s", column, order == Qt::AscendingOrder ? "ascending" : "descending")
                << column << order;
}

// Rows appended or changed after a sort, sorted in, end where a sort of
// every row puts them, ties in the same order, rows without a value last;
// so after anything else moved the rows.
void TestDeviceListModel::changed_rows_sorted_in()
{
    QFETCH(int, column);
    QFETCH(int, order_value);
    const auto order = Qt::SortOrder(order_value);
    // Column 0: tags, all different; 1: few keys, many ties, some rows
    // without a value; 2: texts.
    auto key_of = [](int tag, int round) -> QVariant {
        if ((tag + round) % 11 == 0)
            return QVariant();
        return (tag * 7 + round) % 5;
    };
    DeviceListModel ours;
    DeviceListModel full; // sorted whole each time
    for (DeviceListModel *m : {&ours, &full}) {
        m->setColumnCount(3);
        m->setSortRole(column == 0 ? TAG : KEY);
    }
    int next_tag = 0;
    auto append = [&](int count) {
        for (int i = 0; i < count; i++, next_tag++) {
            const int tag = next_tag;
            for (DeviceListModel *m : {&ours, &full}) {
                QList<QStandardItem *> row;
                auto *t = new DeviceListItem;
                t->setData(tag, TAG);
                row << t;
                const QVariant k = key_of(tag, 0);
                QStandardItem *key = nullptr;
                if (k.isValid()) {
                    key = new DeviceListItem;
                    key->setData(k, KEY);
                }
                row << key;
                auto *text = new DeviceListItem;
                text->setData(QStringLiteral("n%1").arg((tag * 13) % 17), KEY);
                row << text;
                m->appendRow(row);
            }
        }
    };
    // Changes the value of a row's cell in both, found by its tag.
    auto change = [&](int tag, int round) {
        for (DeviceListModel *m : {&ours, &full}) {
            for (int r = 0; r < m->rowCount(); r++) {
                if (m->item(r, 0)->data(TAG).toInt() != tag)
                    continue;
                if (QStandardItem *key = m->item(r, 1))
                    key->setData(key_of(tag, round), KEY);
                m->item(r, 2)->setData(QStringLiteral("n%1").arg((tag * 5 + round) % 17), KEY);
            }
        }
    };
    auto check = [&] {
        full.sort(column, order);
        ours.sort_changes(column, order);
        QCOMPARE(tags(ours), tags(full));
    };
    append(40);
    ours.sort(column, order);
    full.sort(column, order);
    QCOMPARE(tags(ours), tags(full));
    const int full_before = ours.partial_sorts();
    for (int round = 1; round <= 6; round++) {
        append(round * 3);
        for (int tag = round; tag < next_tag; tag += 7)
            change(tag, round);
        check();
    }
    QVERIFY(ours.partial_sorts() > full_before);
    // Rows removed, or a sort by another column, sort every row again.
    ours.removeRow(3);
    full.removeRow(3);
    append(5);
    check();
    ours.sort((column + 1) % 3, order);
    full.sort((column + 1) % 3, order);
    append(5);
    change(2, 9);
    check();
}

// A sized view measures each cell when it changes: after a sort moved the
// texts between cells, a column is still as wide as its widest shown text,
// as a view measuring everything afresh finds.
void TestDeviceListModel::column_widths_follow_a_sort()
{
    constexpr int N = 60;
    DeviceListModel m;
    m.setColumnCount(2);
    m.setSortRole(KEY);
    // Every text a width of its own; the sort turns the list round.
    for (int r = 0; r < N; r++) {
        auto *name = new DeviceListItem;
        name->setText(QString(1 + r, QLatin1Char('W')));
        auto *key = new DeviceListItem;
        key->setData(N - r, KEY);
        key->setText(QString::number(N - r));
        m.setItem(r, 0, name);
        m.setItem(r, 1, key);
    }
    ContentSizedTreeView view;
    view.setModel(&m);
    connect(&m, &DeviceListModel::rows_permuted, &view, &ContentSizedTreeView::rows_permuted);
    view.set_row_hidden(5, true);

    auto same_as_fresh = [&]() -> bool {
        QStandardItemModel fresh;
        fresh.setColumnCount(2);
        for (int r = 0; r < m.rowCount(); r++)
            for (int c = 0; c < 2; c++)
                fresh.setItem(r, c, m.item(r, c)->clone());
        ContentSizedTreeView check;
        check.setFont(view.font());
        check.setModel(&fresh);
        for (int r = 0; r < m.rowCount(); r++)
            check.set_row_hidden(r, view.isRowHidden(r, QModelIndex()));
        for (int c = 0; c < 2; c++) {
            if (view.sizeHintForColumn(c) != check.sizeHintForColumn(c)) {
                qWarning() << "column" << c << "is" << view.sizeHintForColumn(c) << "wide, its texts need"
                           << check.sizeHintForColumn(c);
                return false;
            }
        }
        return true;
    };
    m.sort(1);
    QCOMPARE(m.item(0, 0)->text().size(), N);
    QVERIFY(view.isRowHidden(N - 1 - 5, QModelIndex())); // the hidden row went along
    QVERIFY(same_as_fresh());
    // The widest text goes: the column narrows to the next.
    m.item(0, 0)->setText(QStringLiteral("W"));
    QVERIFY(same_as_fresh());
    // Back round, with a row hidden and another grown on the way.
    view.set_row_hidden(1, true);
    m.item(30, 0)->setText(QString(N + 5, QLatin1Char('W')));
    m.sort(1, Qt::DescendingOrder);
    QVERIFY(same_as_fresh());
    m.item(29, 0)->setText(QStringLiteral("W"));
    QVERIFY(same_as_fresh());
    // One row sorted in between others: only the rows between its old and
    // new place move.
    m.item(40, 1)->setData(m.item(10, 1)->data(KEY), KEY);
    m.item(40, 0)->setText(QString(N + 9, QLatin1Char('W')));
    m.sort_changes(1, Qt::DescendingOrder);
    QCOMPARE(m.item(11, 0)->text().size(), N + 9); // after the row it ties with
    QVERIFY(same_as_fresh());
    m.item(11, 0)->setText(QStringLiteral("W"));
    m.item(10, 0)->setText(QStringLiteral("W"));
    QVERIFY(same_as_fresh());
    // The widest shown row removed after the sorts moved it: its measure goes too.
    int widest = -1;
    for (int r = 0; r < m.rowCount(); r++)
        if (!view.isRowHidden(r, QModelIndex()) &&
            (widest < 0 || m.item(r, 0)->text().size() > m.item(widest, 0)->text().size()))
            widest = r;
    QVERIFY(widest > 0);
    m.removeRow(widest);
    QVERIFY(same_as_fresh());
    // Everything measured afresh in another font, then sorted again.
    QFont font = view.font();
    font.setPointSize(font.pointSize() + 6);
    view.setFont(font);
    QVERIFY(same_as_fresh());
    m.item(3, 0)->setText(QString(N + 2, QLatin1Char('W')));
    m.sort(1);
    QVERIFY(same_as_fresh());
    m.removeRow(0);
    QVERIFY(same_as_fresh());
}

// The view lays out every row asking each for children: cells at the top
// say at once they have none; a cell under another keeps the standard flags.
void TestDeviceListModel::only_top_cells_say_they_have_no_children()
{
    DeviceListModel m;
    fill<DeviceListItem>(m, {1, 2});
    auto *child = new QStandardItem(QStringLiteral("under"));
    m.item(1, 0)->appendRow(child);
    QVERIFY(m.flags(m.index(0, 1)) & Qt::ItemNeverHasChildren);
    QVERIFY(m.flags(m.index(1, 0)) & Qt::ItemIsSelectable);
    QVERIFY(!(m.flags(child->index()) & Qt::ItemNeverHasChildren));
    QCOMPARE(m.flags(child->index()), child->flags());
    QCOMPARE(m.flags(QModelIndex()), m.QStandardItemModel::flags(QModelIndex()));
}

QTEST_MAIN(TestDeviceListModel)
#include "test_device_list_model.moc"
