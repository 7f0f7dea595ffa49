/*
 * Checks the cell painting from highlight_delegate.h against a reference drawing. through_document
 * lays the cell out in a QTextDocument with fill_cell_document, centres it vertically and clips
 * it. drawn paints the same cell with draw_cell_text, with or without a CellLineCache, onto an
 * identical white canvas, so the two images can be compared pixel for pixel. Data rows also state
 * whether draws_as_plain_line picks the plain-line path, which is false for matches and
 * right-to-left text. Every row must look the same either way. Further tests use inked to check
 * that text stays one line starting at the cell's left, and that sizeHint ignores breaks.
 */
#include "widgets/highlight_delegate.h"

#include <QAbstractTextDocumentLayout>
#include <QImage>
#include <QPainter>
#include <QStandardItemModel>
#include <QStyleOptionViewItem>
#include <QTextDocument>
#include <QtTest>

class TestHighlightDelegate : public QObject {
    Q_OBJECT
private slots:
    void plain_cell_looks_as_the_document_data();
    void plain_cell_looks_as_the_document();
    void cached_lines_follow_text_font_and_width();
    void cell_shows_one_line_from_the_left_data();
    void cell_shows_one_line_from_the_left();
    void size_hint_of_one_line();
};

namespace {

// The cell as the document draws it, into an image of its own.
QImage through_document(const QFont &font, const QRect &rect, const QString &text, const QString &filter)
{
    // Both helpers use a canvas 20 pixels past the cell's right and bottom, so ink leaking outside
    // the cell shows up and the two images always have equal sizes.
    QImage image(rect.right() + 20, rect.bottom() + 20, QImage::Format_ARGB32);
    image.fill(Qt::white);
    QPainter painter(&image);
    painter.setPen(Qt::darkBlue);
    QTextDocument doc;
    fill_cell_document(doc, font, rect.size(), text, filter);
    // Centres the document in the cell, truncating toward zero; for a 24-pixel cell and an
    // 18-pixel document the origin lands 3 pixels below the cell's top. The "odd height" row
    // exercises this rounding.
    painter.translate(rect.left(), rect.top() + int(rect.height() / 2 - 0.5 * doc.size().height()));
    // Given in the translated coordinates, so it starts at the document's origin; since
    // QRect::right() is left()+width()-1, a 160-by-24 cell gives a 159-by-23 clip.
    painter.setClipRect(QRect(0, 0, rect.right() - rect.left(), rect.bottom() - rect.top()), Qt::ReplaceClip);
    doc.drawContents(&painter);
    return image;
}

// The columns and rows of image that hold ink.
QRect inked(const QImage &image)
{
    // Starts null and grows by each non-white pixel, so an image with no ink yields an empty rect.
    QRect r;
    for (int y = 0; y < image.height(); y++) {
        for (int x = 0; x < image.width(); x++) {
            if (image.pixel(x, y) != qRgb(255, 255, 255))
                r |= QRect(x, y, 1, 1);
        }
    }
    return r;
}

// Same canvas and pen as through_document, so only the drawing path differs; a null cache draws
// without caching.
QImage drawn(const QFont &font, const QRect &rect, const QString &text, const QString &filter,
             CellLineCache *cache = nullptr)
{
    QImage image(rect.right() + 20, rect.bottom() + 20, QImage::Format_ARGB32);
    image.fill(Qt::white);
    QPainter painter(&image);
    painter.setPen(Qt::darkBlue);
    draw_cell_text(&painter, font, rect, text, filter, cache);
    return image;
}

} // namespace

void TestHighlightDelegate::plain_cell_looks_as_the_document_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("filter");
    QTest::addColumn<QRect>("rect");
    QTest::addColumn<bool>("plain");
    // The offset origin (7, 3) makes any error in positioning change the pixels.
    const QRect cell(7, 3, 160, 24);
    QTest::newRow("name") << "Stage left" << "" << cell << true;
    QTest::newRow("run of blanks") << "Stage    left" << "" << cell << true;
    QTest::newRow("tabs") << "x\t\tStage" << "" << cell << true;
    QTest::newRow("blanks at both ends") << "  Stage  " << "" << cell << true;
    QTest::newRow("markup as text") << "a<b & c</span>" << "" << cell << true;
    QTest::newRow("empty") << "" << "" << cell << true;
    QTest::newRow("cut at the edge") << QString(80, QLatin1Char('W')) << "" << cell << true;
    // A cell 6 pixels high, shorter than the font, so the clip and centring cut the glyphs.
    QTest::newRow("taller than the cell") << "Stage" << "" << QRect(2, 2, 50, 6) << true;
    QTest::newRow("odd height") << "169.254.10.2" << "" << QRect(0, 0, 90, 33) << true;
    QTest::newRow("accents and symbols") << QString::fromUtf8("Bühne – Saal № 2 ✓") << "" << cell << true;
    QTest::newRow("filter without a match") << "Stage" << "zz" << cell << true;
    // "tag" occurs in "Stage", so the match takes the document path.
    QTest::newRow("match: a document") << "Stage" << "tag" << cell << false;
    QTest::newRow("line break") << "Stage\nleft"
                                << "" << cell << true;
    QTest::newRow("longer than the cell") << QString(3000, QLatin1Char('n')) << "" << cell << true;
    QTest::newRow("right to left: a document") << QString::fromUtf8("במה") << "" << cell << false;
    QTest::newRow("right to left, longer than the cell: a document")
        << QString::fromUtf8("שלום abc 123 ").repeated(40) << "" << cell << false;
    QTest::newRow("match, longer than the cell: a document")
        << QString(3000, QLatin1Char('n')) << "nn" << cell << false;
}

void TestHighlightDelegate::plain_cell_looks_as_the_document()
{
    QFETCH(QString, text);
    QFETCH(QString, filter);
    QFETCH(QRect, rect);
    QFETCH(bool, plain);
    // First the choice of path, then the pixels, which must agree whichever path is taken.
    QCOMPARE(draws_as_plain_line(text, filter), plain);
    QFont font;
    // A fixed point size keeps glyph metrics the same across both drawings.
    font.setPointSize(11);
    const QImage expected = through_document(font, rect, text, filter);
    QCOMPARE(drawn(font, rect, text, filter), expected);
    // Laid out into the cache, then drawn from it.
    CellLineCache cache;
    QCOMPARE(drawn(font, rect, text, filter, &cache), expected);
    // The second draw must use the entry the first one stored and still match.
    QCOMPARE(drawn(font, rect, text, filter, &cache), expected);
}

// A cell drawn from the cache shows its text as it is now, in the font and
// width it is drawn with, also when the cache is full.
void TestHighlightDelegate::cached_lines_follow_text_font_and_width()
{
    // Nine steps cover six distinct font, width and text combinations, more than the two entries
    // the cache may hold. Some steps must therefore replace an entry while others may reuse one.
    CellLineCache cache(2);
    QFont font;
    font.setPointSize(11);
    QFont bold = font;
    bold.setBold(true);
    const QRect cell(7, 3, 160, 24), narrow(7, 3, 40, 24);
    struct Step {
        QFont font;
        QRect rect;
        QString text;
    };
    // Neighbouring steps change one thing at a time: the text (first to second), the font (third
    // to fourth) and the width (fifth to sixth).
    const Step steps[] = {
        {font, cell, "Stage left"},  {font, cell, "Stage right"}, {font, cell, "Stage left"},
        {bold, cell, "Stage left"},  {font, cell, "Stage left"},  {font, narrow, "Stage left"},
        {font, cell, "Hall 1"},      {font, cell, "Hall 2"},      {font, cell, "Stage right"},
    };
    for (const Step &s : steps) {
        QCOMPARE(drawn(s.font, s.rect, s.text, QString(), &cache), through_document(s.font, s.rect, s.text, QString()));
        QVERIFY(cache.size() <= 2);
    }
}

void TestHighlightDelegate::cell_shows_one_line_from_the_left_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("filter");
    // Each line-break character is drawn as one blank. "\n" matches "Stage left", and "\r\n"
    // matches the two blanks in "Stage  left".
    QTest::addColumn<QString>("same_as"); // a text drawn alike; empty: none
    const QString rtl = QString::fromUtf8("שלום abc 123");
    QTest::newRow("left to right") << "Stage left"
                                   << ""
                                   << "";
    QTest::newRow("right to left") << rtl << ""
                                   << "";
    QTest::newRow("right to left, searched") << rtl << "abc"
                                             << "";
    QTest::newRow("right to left only") << QString::fromUtf8("שלום") << ""
                                        << "";
    QTest::newRow("line break") << "Stage\nleft"
                                << ""
                                << "Stage left";
    QTest::newRow("line break, searched") << "Stage\nleft"
                                          << "left"
                                          << "";
    QTest::newRow("carriage return and line break") << "Stage\r\nleft"
                                                    << ""
                                                    << "Stage  left";
    QTest::newRow("unicode line separator") << QString("Stage") + QChar(QChar::LineSeparator) + "left"
                                            << ""
                                            << "Stage left";
    QTest::newRow("very long") << QString(3000, QLatin1Char('n')) << ""
                               << "";
    QTest::newRow("very long, searched") << QString(3000, QLatin1Char('n')) << "n"
                                         << "";
}

// Whatever its direction, length or breaks, a cell's text starts at the left
// of the cell and shows as one line inside it.
void TestHighlightDelegate::cell_shows_one_line_from_the_left()
{
    QFETCH(QString, text);
    QFETCH(QString, filter);
    QFETCH(QString, same_as);
    QFont font;
    font.setPointSize(11);
    // 400 pixels wide, so only the very long rows exceed the cell.
    const QRect cell(7, 3, 400, 24);
    const QImage image = drawn(font, cell, text, filter);
    const QRect ink = inked(image);
    QVERIFY(!ink.isEmpty());
    // Allows a few pixels of side bearing: the leftmost ink must lie before x = 15.
    QVERIFY2(ink.left() < cell.left() + 8, qPrintable(QString::number(ink.left())));
    QVERIFY(ink.right() <= cell.right());
    QVERIFY(ink.top() >= cell.top() && ink.bottom() <= cell.bottom());
    // No taller than one line of the font, so a break never adds a second line.
    QVERIFY(ink.height() <= QFontMetrics(font).height());
    if (!same_as.isEmpty())
        QCOMPARE(image, drawn(font, cell, same_as, filter));
    // A text past the cell's width ends in an ellipsis.
    const QString line = cell_line_text(font, text, cell.width());
    // 3000 'n' glyphs exceed 400 pixels; the other rows fit.
    if (QFontMetrics(font).horizontalAdvance(text) > cell.width()) {
        QVERIFY(line.endsWith(QChar(0x2026)));
        QVERIFY(QFontMetrics(font).horizontalAdvance(line) <= cell.width());
    } else {
        // Same length as the text, so breaks are replaced, not dropped.
        QCOMPARE(line.size(), text.size());
        QVERIFY(!line.contains('\n') && !line.contains('\r') && !line.contains(QChar(QChar::LineSeparator)));
    }
}

// Measured as drawn: a text with a break is one line high and as wide as the
// whole text.
void TestHighlightDelegate::size_hint_of_one_line()
{
    QStandardItemModel model;
    // One row holding the text with and without a break in two columns.
    model.appendRow({new QStandardItem("Stage left"), new QStandardItem("Stage\nleft")});
    HighlightDelegate delegate;
    QStyleOptionViewItem option;
    option.font.setPointSize(11);
    // Set with the font so both describe the same 11-point font.
    option.fontMetrics = QFontMetrics(option.font);
    const QSize one = delegate.sizeHint(option, model.index(0, 0));
    const QSize broken = delegate.sizeHint(option, model.index(0, 1));
    // Equal sizes: the break adds no height, and the width counts the whole text as one line.
    QCOMPARE(broken, one);
}

QTEST_MAIN(TestHighlightDelegate)
#include "test_highlight_delegate.moc"
