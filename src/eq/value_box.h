#pragma once

#include <QPoint>
#include <QRect>
#include <QSize>

// Side bits of a band's value box.
enum ValueBoxFlag { VALUE_BOX_BELOW = 1, VALUE_BOX_LEFT = 2 };

// Places a value box of the given size beside anchor inside window: it keeps
// the side given by flags while it still fits there and flips only when it
// would leave the window. Returns the updated flags.
int place_value_box(const QRect &window, QPoint anchor, QSize size, int flags, QRect *box);
