#pragma once

#include "model/meter_object.h"

#include <QAbstractItemView>
#include <QMetaType>
#include <QStyledItemDelegate>
#include <QWidget>

Q_DECLARE_METATYPE(MeterObject *)

// A fixed 50 x 20 view of one device's meter.
class MeterWidget final : public QWidget {
    Q_OBJECT
public:
    explicit MeterWidget(QWidget *parent = nullptr);
    void setMeter(MeterObject *m);

    MeterObject *meter = nullptr;

protected:
    void paintEvent(QPaintEvent *event) override;
};

// Paints the meter held under `role` into list cells.
class MeterItemDelegate final : public QStyledItemDelegate {
    Q_OBJECT
public:
    MeterItemDelegate(QAbstractItemView *view, int role, QObject *parent = nullptr);
    void paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const override;

    QAbstractItemView *view = nullptr;
    int role = 0;
};
