#include "highlight_delegate.h"

#include <QAbstractTextDocumentLayout>
#include <QPainter>
#include <QTextDocument>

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

void HighlightDelegate::drawDisplay(QPainter *painter, const QStyleOptionViewItem &option, const QRect &rect,
                                    const QString &text) const
{
    QTextDocument doc;
    fill_cell_document(doc, option.font, rect.size(), text, filter);

    painter->save();
    painter->translate(rect.left(), rect.top() + int(rect.height() / 2 - 0.5 * doc.size().height()));
    painter->setClipRect(QRect(0, 0, rect.right() - rect.left(), rect.bottom() - rect.top()), Qt::ReplaceClip);
    doc.drawContents(painter);
    painter->restore();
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
