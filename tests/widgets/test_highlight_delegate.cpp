#include "widgets/highlight_delegate.h"

#include <QAbstractTextDocumentLayout>
#include <QImage>
#include <QPainter>
#include <QTextDocument>
#include <QtTest>

class TestHighlightDelegate : public QObject {
    Q_OBJECT
private slots:
    void plain_cell_looks_as_the_document_data();
    void plain_cell_looks_as_the_document();
    void cached_lines_follow_text_font_and_width();
};

namespace {

// The cell as the document draws it, into an image of its own.
QImage through_document(const QFont &font, const QRect &rect, const QString &text, const QString &filter)
{
    QImage image(rect.right() + 20, rect.bottom() + 20, QImage::Format_ARGB32);
    image.fill(Qt::white);
    QPainter painter(&image);
    painter.setPen(Qt::darkBlue);
    QTextDocument doc;
    fill_cell_document(doc, font, rect.size(), text, filter);
    painter.translate(rect.left(), rect.top() + int(rect.height() / 2 - 0.5 * doc.size().height()));
    painter.setClipRect(QRect(0, 0, rect.right() - rect.left(), rect.bottom() - rect.top()), Qt::ReplaceClip);
    doc.drawContents(&painter);
    return image;
}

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
    const QRect cell(7, 3, 160, 24);
    QTest::newRow("name") << "Stage left" << "" << cell << true;
    QTest::newRow("run of blanks") << "Stage    left" << "" << cell << true;
    QTest::newRow("tabs") << "x\t\tStage" << "" << cell << true;
    QTest::newRow("blanks at both ends") << "  Stage  " << "" << cell << true;
    QTest::newRow("markup as text") << "a<b & c</span>" << "" << cell << true;
    QTest::newRow("empty") << "" << "" << cell << true;
    QTest::newRow("cut at the edge") << QString(80, QLatin1Char('W')) << "" << cell << true;
    QTest::newRow("taller than the cell") << "Stage" << "" << QRect(2, 2, 50, 6) << true;
    QTest::newRow("odd height") << "169.254.10.2" << "" << QRect(0, 0, 90, 33) << true;
    QTest::newRow("accents and symbols") << QString::fromUtf8("Bühne – Saal № 2 ✓") << "" << cell << true;
    QTest::newRow("filter without a match") << "Stage" << "zz" << cell << true;
    QTest::newRow("match: a document") << "Stage" << "tag" << cell << false;
    QTest::newRow("line break: a document") << "Stage\nleft" << "" << cell << false;
    QTest::newRow("right to left: a document") << QString::fromUtf8("במה") << "" << cell << false;
}

void TestHighlightDelegate::plain_cell_looks_as_the_document()
{
    QFETCH(QString, text);
    QFETCH(QString, filter);
    QFETCH(QRect, rect);
    QFETCH(bool, plain);
    QCOMPARE(draws_as_plain_line(text, filter), plain);
    QFont font;
    font.setPointSize(11);
    const QImage expected = through_document(font, rect, text, filter);
    QCOMPARE(drawn(font, rect, text, filter), expected);
    // Laid out into the cache, then drawn from it.
    CellLineCache cache;
    QCOMPARE(drawn(font, rect, text, filter, &cache), expected);
    QCOMPARE(drawn(font, rect, text, filter, &cache), expected);
}

// A cell drawn from the cache shows its text as it is now, in the font and
// width it is drawn with, also when the cache is full.
void TestHighlightDelegate::cached_lines_follow_text_font_and_width()
{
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

QTEST_MAIN(TestHighlightDelegate)
#include "test_highlight_delegate.moc"
