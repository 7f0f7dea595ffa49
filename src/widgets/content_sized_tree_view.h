#pragma once

#include <QElapsedTimer>
#include <QHash>
#include <QPair>
#include <QString>
#include <QTimer>
#include <QTreeView>

#include <functional>
#include <map>
#include <unordered_map>
#include <vector>

#include <QStandardItem>

class QStandardItemModel;
class ContentSizedTreeView;

// A cell that keeps its own measure for the view sizing its column, instead
// of an entry in the view's table: found without a lookup, and a model that
// moves what cells hold between them (see DeviceListItem) moves the measure
// along with the values.
class ContentSizedItem : public QStandardItem {
public:
    struct Measure {
        const ContentSizedTreeView *view = nullptr; // the one that measured it; none: not measured
        int column = 0;
        int width = 0;
        bool counted = true;
    };
    Measure measure;
};

// A tree view over a flat QStandardItemModel whose visible columns are kept
// sized to their contents, as wide as the widest cell or the caption, at any
// number of rows: each cell is measured when it changes and every column
// keeps the widths of its cells, so sizing a column never walks its rows.
// The header's sections are Fixed (the user cannot resize them, as with
// ResizeToContents, whose own sizing measures every row on each change). A hidden column is not
// kept: it is measured whole when the header next asks for it. Rows hidden
// through set_row_hidden leave the measure, as they would for the plain view.
//
// Changes of the model repaint the list at most once every paint_interval_ms,
// or four times as long as the last paint took, while they pour in
// (thousands of answers would otherwise cost a paint of the whole viewport
// every few milliseconds, and a long list on a busy machine most of the
// window's time); new rows at most once every rows_paint_interval_ms (a
// network of new devices coming up at once is listed in a few seconds
// anyway, and its paints would cost a good part of them); the scroll bar and
// the captions wait along. Input to the list, its scroll bar or captions, a
// resize or a scroll paints at once. Rows appended meanwhile are laid out
// once when the paints are let go (or anything else changes the rows), not
// on every pass of the event loop that brings some: each layout walks every
// row of the list. Until then a changed cell only waits for that layout.
class ContentSizedTreeView final : public QTreeView {
    Q_OBJECT
public:
    explicit ContentSizedTreeView(QWidget *parent = nullptr);

    void setModel(QAbstractItemModel *model) override;
    int sizeHintForColumn(int column) const override;
    void set_row_hidden(int row, bool hide);
    // The model moved the contents of its cells between rows, not the cells:
    // the contents of row r are now those of row from[r]. What was measured
    // goes with them.
    void rows_permuted(const std::vector<int> &from);
    // Sizes the columns at the next pass of the event loop, once however
    // often it is called.
    void fit_columns_later();
    int paint_interval_ms = 35;
    int rows_paint_interval_ms = 250;
    // Milliseconds of a monotonic clock; tests replace it.
    std::function<qint64()> clock_ms = [] {
        QElapsedTimer t;
        t.start();
        return t.msecsSinceReference();
    };
    // Whether model changes wait for the next paint now.
    bool paints_held() const { return held; }

protected:
    void changeEvent(QEvent *event) override;
    bool viewportEvent(QEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;
    bool event(QEvent *event) override;
    void scrollContentsBy(int dx, int dy) override;
    void rowsInserted(const QModelIndex &parent, int start, int end) override;
    void dataChanged(const QModelIndex &top_left, const QModelIndex &bottom_right,
                     const QVector<int> &roles = QVector<int>()) override;

private:
    using Cell = ContentSizedItem::Measure;

    void measure(int row, int column);
    // The cell's measure, null when it has none.
    Cell *cell_of(const QStandardItem *item);
    void forget_cell(const QStandardItem *item);
    int cell_width(const QStandardItem *item, const QModelIndex &index);
    void record(int row, int column);
    void drop_column(int column);
    void rebuild_column(int column);
    void measure_range(const QModelIndex &top_left, const QModelIndex &bottom_right, const QVector<int> &roles);
    void forget_rows(int first, int last);
    void measure_all();
    void count(int column, int width, int delta);
    void fit_columns();

    QStandardItemModel *items = nullptr;
    // Measures of cells that do not keep their own.
    std::unordered_map<const QStandardItem *, Cell> cells;
    // Per column: cell width -> number of counted cells that wide.
    std::vector<std::map<int, int>> widths;
    // Per column: widths of the texts (with an icon's key) measured lately.
    std::vector<QHash<QPair<QString, qint64>, int>> known_widths;
    // The view's options for measuring, built once until the widget or its
    // model or icon size change (building them costs more than a known width).
    QStyleOptionViewItem measure_options;
    bool options_known = false;
    // Columns whose cells are not kept, to be measured when asked for.
    std::vector<bool> stale;
    bool resize_pending = false;

    void pace_paints(bool new_rows = false);
    void release_paints();
    void hold_updates(bool hold);
    qint64 last_paint_ms = -1; // when the last paint began
    qint64 paint_cost_ms = 0;  // what it took
    QTimer paint_timer;
    bool held = false;
    bool held_for_rows = false; // until the rows' interval is over
    // Rows were appended and the layout that takes them in is still to come.
    bool layout_owed = false;
    void settle_layout();
};
