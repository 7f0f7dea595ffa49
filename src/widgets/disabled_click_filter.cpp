#include "widgets/disabled_click_filter.h"

#include <QEvent>
#include <QWidget>

DisabledClickFilter::DisabledClickFilter(QWidget *t) : QObject(t), target(t)
{
    target->installEventFilter(this);
}

bool DisabledClickFilter::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == target && !target->isEnabled() && event->type() == QEvent::MouseButtonRelease) {
        emit onClick(target);
        // Only when the handler enabled it: a read-only editor stays out of reach.
        if (target->isEnabled())
            target->setFocus(Qt::OtherFocusReason);
    }
    return false;
}
