#pragma once

#include <QItemDelegate>
#include <QString>

// Item delegate of the device list: draws cell texts with every match of the
// search text highlighted.
class HighlightDelegate final : public QItemDelegate {
    Q_OBJECT
public:
    explicit HighlightDelegate(QObject *parent = nullptr) : QItemDelegate(parent) {}

    QString filter;

    bool matches(const QString &text) const;

protected:
    void drawDisplay(QPainter *painter, const QStyleOptionViewItem &option, const QRect &rect,
                     const QString &text) const override;
};

// HTML of text with every case-insensitive match of filter in a highlight span.
QString highlight_text(const QString &text, const QString &filter);
