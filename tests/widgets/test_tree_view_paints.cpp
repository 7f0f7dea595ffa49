#include "widgets/content_sized_tree_view.h"

#include <QHeaderView>
#include <QScrollBar>
#include <QStandardItemModel>
#include <QStyledItemDelegate>
#include <QtTest>

#include <limits>

// The list's repaints while its model changes.
class TestTreeViewPaints : public QObject {
    Q_OBJECT
private slots:
    void changes_wait_for_the_next_paint();
    void input_paints_at_once();
    void long_paints_are_spaced_by_their_length();
    void new_rows_wait_for_their_own_interval();
    void appended_rows_are_laid_out_with_the_paint();
};

namespace {

struct PaintCounter : QObject {
    int paints = 0;
    bool eventFilter(QObject *, QEvent *event) override
    {
        if (event->type() == QEvent::Paint)
            paints++;
        return false;
    }
};

struct Fixture {
    QStandardItemModel model{0, 2};
    ContentSizedTreeView view;
    PaintCounter counter;
    PaintCounter bar_counter;
    qint64 now = 1000;
    Fixture()
    {
        view.clock_ms = [this] { return now; };
        view.setModel(&model);
        view.viewport()->installEventFilter(&counter);
        view.verticalScrollBar()->installEventFilter(&bar_counter);
        view.resize(300, 200);
        for (int i = 0; i < 100; i++) // the scroll bar is there from the start
            add(QStringLiteral("row %1").arg(i));
        view.show();
    }
    void add(const QString &text) { model.appendRow({new QStandardItem(text), new QStandardItem(text)}); }
    void flush()
    {
        for (int i = 0; i < 5; i++)
            QCoreApplication::processEvents();
    }
    // Shown with these intervals, its first paint over.
    void shown(int rows_interval_ms)
    {
        view.paint_interval_ms = 30;
        view.rows_paint_interval_ms = rows_interval_ms;
        QTRY_VERIFY(counter.paints > 0);
        flush();
    }
    // Painted, then quiet for longer than the plain interval.
    void painted_a_while_ago()
    {
        view.viewport()->repaint();
        now += 40;
    }
    // Painted just now, then a change.
    bool hold()
    {
        view.viewport()->repaint();
        model.item(0)->setText(model.item(0)->text() + QLatin1Char('x'));
        return view.paints_held();
    }
};

// Each cell it paints takes cost_ms of the view's clock.
struct SlowDelegate : QStyledItemDelegate {
    qint64 *now = nullptr;
    qint64 cost_ms = 0;
    void paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const override
    {
        *now += cost_ms;
        QStyledItemDelegate::paint(painter, option, index);
    }
};

} // namespace

void TestTreeViewPaints::changes_wait_for_the_next_paint()
{
    Fixture f;
    f.view.paint_interval_ms = 30;
    QTRY_VERIFY(f.counter.paints > 0);
    f.flush();
    // A change right after a paint waits; others on top of it cost nothing more.
    QVERIFY(f.hold());
    const int painted = f.counter.paints;
    f.flush();
    const int bar_painted = f.bar_counter.paints;
    // The scroll bar's range changes with the rows: it waits as well.
    for (int i = 0; i < 50; i++)
        f.add(QStringLiteral("more %1").arg(i));
    f.model.item(1)->setText(QStringLiteral("changed"));
    f.model.removeRow(3);
    f.flush();
    QCOMPARE(f.counter.paints, painted);
    QCOMPARE(f.bar_counter.paints, bar_painted);

    // Once the interval is over, one paint shows every change.
    QTRY_VERIFY(!f.view.paints_held());
    QTRY_VERIFY(f.counter.paints > painted);
    QTRY_VERIFY(f.bar_counter.paints > bar_painted);
    const QImage shown = f.view.viewport()->grab().toImage();
    f.view.viewport()->repaint();
    QCOMPARE(f.view.viewport()->grab().toImage(), shown);

    // Quiet for longer than the interval: the next change paints at once.
    f.view.viewport()->repaint();
    f.now += 30;
    f.model.item(2)->setText(QStringLiteral("later"));
    QVERIFY(!f.view.paints_held());
}

void TestTreeViewPaints::input_paints_at_once()
{
    Fixture f;
    f.view.paint_interval_ms = 1000000;
    QTRY_VERIFY(f.counter.paints > 0);
    QVERIFY(f.hold());
    QTest::mouseClick(f.view.viewport(), Qt::LeftButton, {}, QPoint(5, 5));
    QVERIFY(!f.view.paints_held());
    QVERIFY(f.hold());
    QTest::keyClick(&f.view, Qt::Key_Down);
    QVERIFY(!f.view.paints_held());
    QVERIFY(f.hold());
    f.view.verticalScrollBar()->setValue(f.view.verticalScrollBar()->value() + 3);
    QVERIFY(!f.view.paints_held());
    QVERIFY(f.hold());
    QTest::mousePress(f.view.verticalScrollBar(), Qt::LeftButton, {}, QPoint(3, 3));
    QVERIFY(!f.view.paints_held());
    QTest::mouseRelease(f.view.verticalScrollBar(), Qt::LeftButton, {}, QPoint(3, 3));
    QVERIFY(f.hold());
    QTest::mouseClick(f.view.header()->viewport(), Qt::LeftButton, {}, QPoint(5, 5));
    QVERIFY(!f.view.paints_held());
    QVERIFY(f.hold());
    f.view.resize(320, 220);
    QTRY_VERIFY(!f.view.paints_held());
}

// A paint that took long (a long list, a busy machine): changes wait four
// times as long as it took, not just the interval; input still paints at once.
void TestTreeViewPaints::long_paints_are_spaced_by_their_length()
{
    Fixture f;
    f.view.paint_interval_ms = 30;
    SlowDelegate slow;
    slow.now = &f.now;
    f.view.setItemDelegate(&slow);
    QTRY_VERIFY(f.counter.paints > 0);
    f.flush();
    // A dozen cells or more shown: a paint well over the interval.
    slow.cost_ms = 10;
    const qint64 before = f.now;
    f.view.viewport()->repaint();
    const qint64 cost = f.now - before;
    QVERIFY(cost >= 100);
    slow.cost_ms = 0;
    f.now += 2 * cost;
    f.model.item(0)->setText(QStringLiteral("soon after"));
    QVERIFY(f.view.paints_held());
    QTest::keyClick(&f.view, Qt::Key_Down);
    QVERIFY(!f.view.paints_held());

    // Cheap paints again: the interval alone.
    f.view.viewport()->repaint();
    f.now += 30;
    f.model.item(0)->setText(QStringLiteral("later"));
    QVERIFY(!f.view.paints_held());
    slow.cost_ms = 10;
    f.view.viewport()->repaint();
    f.now += 4 * cost + 1;
    f.model.item(0)->setText(QStringLiteral("much later"));
    QVERIFY(!f.view.paints_held());
}

// New rows pouring in wait the rows' longer interval; a changed cell only the
// plain one, and a change held for the plain one waits longer once rows come.
void TestTreeViewPaints::new_rows_wait_for_their_own_interval()
{
    Fixture f;
    f.shown(1000000);
    f.painted_a_while_ago();
    f.model.item(0)->setText(QStringLiteral("changed"));
    QVERIFY(!f.view.paints_held());
    f.painted_a_while_ago();
    f.add(QStringLiteral("new"));
    QVERIFY(f.view.paints_held());
    const int painted = f.counter.paints;
    f.flush();
    QCOMPARE(f.counter.paints, painted);
    // Input still paints at once.
    QTest::keyClick(&f.view, Qt::Key_Down);
    QVERIFY(!f.view.paints_held());

    // Held for a change (its timer would end it after 30 ms), then rows come.
    f.view.rows_paint_interval_ms = 200;
    QVERIFY(f.hold());
    f.add(QStringLiteral("newer"));
    QVERIFY(f.view.paints_held());
    QTRY_VERIFY(!f.view.paints_held());
    QTRY_VERIFY(f.counter.paints > painted);
    QVERIFY(!f.view.isRowHidden(f.model.rowCount() - 1, QModelIndex()));
}

namespace {

// Every row of the model has its place in the view, in order.
bool all_rows_laid_out(ContentSizedTreeView &view, const QStandardItemModel &model)
{
    int last_top = std::numeric_limits<int>::min();
    for (int r = 0; r < model.rowCount(); r++) {
        const QRect rect = view.visualRect(model.index(r, 0));
        if (!rect.isValid() || rect.top() <= last_top)
            return false;
        last_top = rect.top();
    }
    view.scrollToBottom();
    const QModelIndex last = model.index(model.rowCount() - 1, 0);
    return view.indexAt(view.visualRect(last).center()) == last;
}

} // namespace

// Rows appended while the paints wait are laid out once, for the paint;
// anything else that changes the rows meanwhile finds them laid out.
void TestTreeViewPaints::appended_rows_are_laid_out_with_the_paint()
{
    Fixture f;
    f.shown(1000000);
    f.painted_a_while_ago();
    f.add(QStringLiteral("new 1"));
    QVERIFY(f.view.paints_held());
    f.add(QStringLiteral("new 2"));
    f.flush();
    QVERIFY(!f.view.visualRect(f.model.index(f.model.rowCount() - 1, 0)).isValid());
    // A row not laid out yet changes: shown as it is now, its column as wide.
    const QString longer(QStringLiteral("longer than any other row")); // yet within the view
    f.model.item(f.model.rowCount() - 1, 1)->setText(longer);

    // A removal, an insertion in the middle, a sort and a move, each between appends.
    f.model.removeRow(3);
    f.add(QStringLiteral("new 3"));
    f.model.insertRow(5, {new QStandardItem(QStringLiteral("middle")), new QStandardItem(QStringLiteral("m"))});
    f.add(QStringLiteral("new 4"));
    f.flush();
    f.model.sort(0, Qt::DescendingOrder);
    f.add(QStringLiteral("new 5"));
    f.model.moveRow(QModelIndex(), 0, QModelIndex(), 10);
    f.add(QStringLiteral("new 6"));
    f.flush();
    QVERIFY(f.view.paints_held());
    QTest::keyClick(&f.view, Qt::Key_End);
    QVERIFY(!f.view.paints_held());
    QCOMPARE(f.view.currentIndex().row(), f.model.rowCount() - 1);
    QVERIFY(all_rows_laid_out(f.view, f.model));
    QTRY_VERIFY(f.view.columnWidth(1) > f.view.fontMetrics().horizontalAdvance(longer));
    const QList<QStandardItem *> found = f.model.findItems(longer, Qt::MatchExactly, 1);
    QCOMPARE(found.size(), 1);
    QVERIFY(f.view.visualRect(found.front()->index()).isValid());

    // Held again: the interval's end lays them out too.
    f.view.rows_paint_interval_ms = 100;
    f.painted_a_while_ago();
    for (int i = 0; i < 20; i++)
        f.add(QStringLiteral("later %1").arg(i));
    QVERIFY(f.view.paints_held());
    QTRY_VERIFY(!f.view.paints_held());
    QVERIFY(all_rows_laid_out(f.view, f.model));
}

QTEST_MAIN(TestTreeViewPaints)
#include "test_tree_view_paints.moc"
