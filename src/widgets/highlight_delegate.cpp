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

void fill_cell_document(QTextDocument &doc, const QFont &font, const QSize &size, const QString &text,
                        const QString &filter)
{
    doc.setDocumentMargin(0);
    doc.setDefaultFont(font);
    QTextOption opt;
    opt.setAlignment(Qt::AlignVCenter);
    opt.setWrapMode(QTextOption::ManualWrap);
    doc.setDefaultTextOption(opt);
    doc.setPageSize(QSizeF(size));
    doc.setTextWidth(size.width());
    // HTML folds runs of blanks and tabs into one blank: the cell shows the
    // value as it is, as the panel does.
    doc.setHtml(QStringLiteral("<span style='white-space: pre'>") + highlight_text(text, filter) +
                QStringLiteral("</span>"));
}

bool draws_as_plain_line(const QString &text, const QString &filter)
{
    if (!filter.isEmpty() && text.contains(filter, Qt::CaseInsensitive))
        return false;
    // The document would break lines there, or align right-to-left text to
    // the right; a text without either lays out alike on its own.
    for (const QChar c : text) {
        if (c == QLatin1Char('\n') || c == QLatin1Char('\r') || c == QChar::LineSeparator ||
            c == QChar::ParagraphSeparator || c.direction() == QChar::DirR || c.direction() == QChar::DirAL ||
            c.direction() == QChar::DirRLE || c.direction() == QChar::DirRLO || c.direction() == QChar::DirRLI)
            return false;
    }
    return true;
}

namespace
{

void lay_out_line(CellLineCache::Line &out, const QFont &font, const QString &text, int width)
{
    QTextLayout &layout = out.layout;
    layout.setText(text);
    layout.setFont(font);
    QTextOption opt;
    opt.setAlignment(Qt::AlignVCenter);
    opt.setWrapMode(QTextOption::ManualWrap);
    layout.setTextOption(opt);
    layout.beginLayout();
    QTextLine line = layout.createLine();
    if (line.isValid()) {
        line.setLeadingIncluded(true);
        line.setLineWidth(width);
        line.setPosition(QPointF(0, 0));
    }
    layout.endLayout();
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
    size.setHeight(std::max(size.height(), option.decorationSize.height()));
    return size;
}
