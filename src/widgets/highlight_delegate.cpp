#include "highlight_delegate.h"

#include <QAbstractTextDocumentLayout>
#include <QPainter>
#include <QPalette>
#include <QTextDocument>
#include <QTextLayout>

#include <algorithm>

bool HighlightDelegate::matches(const QString &text) const
{
    return filter.isEmpty() || text.contains(filter, Qt::CaseInsensitive);
}

namespace
{

bool is_line_break(QChar c)
{
    return c == QLatin1Char('\n') || c == QLatin1Char('\r') || c == QChar::LineSeparator ||
           c == QChar::ParagraphSeparator;
}

// The row has room for one line: a break shows as a blank, one for one, so
// that the matches found in the model's text stay where they were.
QString one_line(const QString &text)
{
    if (std::none_of(text.begin(), text.end(), is_line_break))
        return text;
    QString out = text;
    for (QChar &c : out) {
        if (is_line_break(c))
            c = QLatin1Char(' ');
    }
    return out;
}

QTextOption cell_text_option()
{
    QTextOption opt;
    // Left whatever the text's direction, as every other cell: a
    // right-to-left name flush right in a wide column looks like none.
    opt.setAlignment(Qt::AlignVCenter | Qt::AlignLeft | Qt::AlignAbsolute);
    opt.setWrapMode(QTextOption::ManualWrap);
    return opt;
}

// Lays text out as one line of the cell; its natural width.
qreal lay_out(QTextLayout &layout, const QFont &font, const QString &text, int width)
{
    layout.setText(text);
    layout.setFont(font);
    layout.setTextOption(cell_text_option());
    layout.beginLayout();
    QTextLine line = layout.createLine();
    if (line.isValid()) {
        line.setLeadingIncluded(true);
        line.setLineWidth(width);
        line.setPosition(QPointF(0, 0));
    }
    layout.endLayout();
    return line.isValid() ? line.naturalTextWidth() : 0;
}

QString elided(const QFont &font, const QString &text, int width)
{
    return QFontMetrics(font).elidedText(text, Qt::ElideRight, width);
}

} // namespace

QString cell_line_text(const QFont &font, const QString &text, int width)
{
    const QString line = one_line(text);
    QTextLayout layout;
    layout.setCacheEnabled(false);
    return lay_out(layout, font, line, width) > width ? elided(font, line, width) : line;
}

void fill_cell_document(QTextDocument &doc, const QFont &font, const QSize &size, const QString &text,
                        const QString &filter)
{
    doc.setDocumentMargin(0);
    doc.setDefaultFont(font);
    QTextOption opt = cell_text_option();
    doc.setDefaultTextOption(opt);
    doc.setPageSize(QSizeF(size));
    doc.setTextWidth(size.width());
    // HTML folds runs of blanks and tabs into one blank: the cell shows the
    // value as it is, as the panel does.
    doc.setHtml(QStringLiteral("<span style='white-space: pre'>") +
                highlight_text(cell_line_text(font, text, size.width()), filter) + QStringLiteral("</span>"));
}

bool draws_as_plain_line(const QString &text, const QString &filter)
{
    if (!filter.isEmpty() && text.contains(filter, Qt::CaseInsensitive))
        return false;
    // The document orders right-to-left text by its own paragraph
    // direction; a text without any lays out alike on its own.
    for (const QChar c : text) {
        if (c.direction() == QChar::DirR || c.direction() == QChar::DirAL || c.direction() == QChar::DirRLE ||
            c.direction() == QChar::DirRLO || c.direction() == QChar::DirRLI)
            return false;
    }
    return true;
}

namespace
{

void lay_out_line(CellLineCache::Line &out, const QFont &font, const QString &text, int width)
{
    QTextLayout &layout = out.layout;
    const QString line_text = one_line(text);
    // Laid out once as it is: most texts fit.
    if (lay_out(layout, font, line_text, width) > width)
        lay_out(layout, font, elided(font, line_text, width), width);
    const QTextLine line = layout.lineAt(0);
    out.height = line.isValid() ? line.height() : QFontMetricsF(font).height();
}

} // namespace

const CellLineCache::Line &CellLineCache::line(const QFont &font, const QString &text, int width)
{
    if (font != this->font) {
        lines.clear();
        this->font = font;
    }
    const QPair<QString, int> key(text, width);
    if (Line *line = lines.object(key))
        return *line;
    auto *line = new Line;
    // Kept laid out: drawing it again shapes nothing.
    line->layout.setCacheEnabled(true);
    lay_out_line(*line, font, text, width);
    lines.insert(key, line);
    return *line;
}

void draw_cell_text(QPainter *painter, const QFont &font, const QRect &rect, const QString &text,
                    const QString &filter, CellLineCache *cache)
{
    const QRect clip(0, 0, rect.right() - rect.left(), rect.bottom() - rect.top());
    painter->save();
    if (draws_as_plain_line(text, filter)) {
        // Most cells, and all while nothing is searched for: the line the
        // document would lay out, without building one for every cell.
        CellLineCache::Line own;
        const CellLineCache::Line *line = &own;
        if (cache) {
            line = &cache->line(font, text, rect.width());
        } else {
            own.layout.setCacheEnabled(false);
            lay_out_line(own, font, text, rect.width());
        }
        painter->translate(rect.left(), rect.top() + int(rect.height() / 2 - 0.5 * line->height));
        painter->setClipRect(clip, Qt::ReplaceClip);
        // The document's colour: the application palette's text.
        painter->setPen(QPalette().color(QPalette::Text));
        line->layout.draw(painter, QPointF(0, 0));
    } else {
        QTextDocument doc;
        fill_cell_document(doc, font, rect.size(), text, filter);
        painter->translate(rect.left(), rect.top() + int(rect.height() / 2 - 0.5 * doc.size().height()));
        painter->setClipRect(clip, Qt::ReplaceClip);
        doc.drawContents(painter);
    }
    painter->restore();
}

void HighlightDelegate::drawDisplay(QPainter *painter, const QStyleOptionViewItem &option, const QRect &rect,
                                    const QString &text) const
{
    draw_cell_text(painter, option.font, rect, text, filter, &lines);
}

QString highlight_text(const QString &text, const QString &filter)
{
    QString out;
    QString rest = text;
    while (!rest.isEmpty() && !filter.isEmpty()) {
        const int i = rest.indexOf(filter, 0, Qt::CaseInsensitive);
        if (i < 0)
            break;
        out += rest.left(i).toHtmlEscaped();
        out += QStringLiteral("<span style='background-color: #FFFF00'>") + rest.mid(i, filter.size()).toHtmlEscaped() +
               QStringLiteral("</span>");
        rest = rest.mid(i + filter.size());
    }
    out += rest.toHtmlEscaped();
    return out;
}

QSize HighlightDelegate::sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const
{
    QSize size = QItemDelegate::sizeHint(option, index);
    const QString text = index.data(Qt::DisplayRole).toString();
    if (std::any_of(text.begin(), text.end(), is_line_break)) {
        // Measured as the one line it is drawn as, not as the lines the base
        // class lays out; unwrapped, as the base class measures it.
        const QRect bounds(0, 0, QWIDGETSIZE_MAX, 0);
        const QRect as_lines = textRectangle(nullptr, bounds, option.font, text);
        const QRect as_one = textRectangle(nullptr, bounds, option.font, one_line(text));
        size.rwidth() += as_one.width() - as_lines.width();
        size.rheight() -= as_lines.height() - as_one.height();
    }
    size.setHeight(std::max(size.height(), option.decorationSize.height()));
    return size;
}
