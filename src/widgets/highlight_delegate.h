#pragma once

#include <QCache>
#include <QFont>
#include <QItemDelegate>
#include <QPair>
#include <QString>
#include <QTextLayout>

class QPainter;
class QRect;
class QTextDocument;

// Lines of plain cell texts laid out once: shaping the text is most of what a
// paint of the list costs, and repaints mostly draw the texts they drew
// before. Kept by text and width for one font; a new text is a new entry.
class CellLineCache final {
public:
    struct Line {
        QTextLayout layout;
        qreal height = 0;
    };
    explicit CellLineCache(int capacity = 2048) : lines(capacity) {}
    const Line &line(const QFont &font, const QString &text, int width);
    int size() const { return lines.size(); }

private:
    QFont font;
    QCache<QPair<QString, int>, Line> lines;
};

// Item delegate of the device list: draws cell texts with every match of the
// search text highlighted.
class HighlightDelegate final : public QItemDelegate {
    Q_OBJECT
public:
    explicit HighlightDelegate(QObject *parent = nullptr) : QItemDelegate(parent) {}

    QString filter;
    mutable CellLineCache lines;

    bool matches(const QString &text) const;
    // At least as high as an icon: the tree's uniform row height is measured
    // on the columns scrolled into view, which need not hold the product icon.
    QSize sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const override;

protected:
    void drawDisplay(QPainter *painter, const QStyleOptionViewItem &option, const QRect &rect,
                     const QString &text) const override;
};

// HTML of text with every case-insensitive match of filter in a highlight span.
QString highlight_text(const QString &text, const QString &filter);
// Draws a cell's text into rect: a text without a match as one line of its
// own, the rest through the document below; both look alike.
// With a cache, plain lines laid out before are drawn from it.
void draw_cell_text(QPainter *painter, const QFont &font, const QRect &rect, const QString &text,
                    const QString &filter, CellLineCache *cache = nullptr);
// The one line a cell shows of text in a width: breaks as blanks, elided at
// its end when longer.
QString cell_line_text(const QFont &font, const QString &text, int width);
// Whether draw_cell_text draws the text without a document.
bool draws_as_plain_line(const QString &text, const QString &filter);
// The document a cell's text is drawn from, for a rectangle of that size.
void fill_cell_document(QTextDocument &doc, const QFont &font, const QSize &size, const QString &text,
                        const QString &filter);
