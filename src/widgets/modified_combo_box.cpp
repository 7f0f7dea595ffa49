/*
 * A combo box that changes its choice by wheel only with focus, otherwise ignoring it.
 */
#include "widgets/modified_combo_box.h"

#include <QWheelEvent>

ModifiedComboBox::ModifiedComboBox(QWidget *parent) : QComboBox(parent)
{
    setFocusPolicy(Qt::StrongFocus);
}

void ModifiedComboBox::wheelEvent(QWheelEvent *event)
{
    if (hasFocus())
        QComboBox::wheelEvent(event);
    else
        event->ignore();
}
