/*
 * Chooses on which side of an anchor a value box goes, first left or right, then above or below.
 * It keeps the sides recorded in flags while they fit and returns updated flags, so the next call
 * starts from the chosen sides.
 */
#include "eq/value_box.h"

int place_value_box(const QRect &window, QPoint anchor, QSize size, int flags, QRect *box)
{
    const int x = anchor.x();
    const int y = anchor.y();
    const int w = size.width();
    const int h = size.height();

    bool left = (flags & VALUE_BOX_LEFT) && x - w > 23;
    if (!left) {
        flags &= ~VALUE_BOX_LEFT;
        // Example: anchor x 700, width 100, window right 799. Then 700+23+100 = 823 > 799, so the
        // box goes left with its left edge at 576.
        if (x + 23 + w > window.right()) {
            left = true;
            flags |= VALUE_BOX_LEFT;
        }
    }

    const bool fits_above = y - 24 - h >= window.top();
    bool below;
    if ((flags & VALUE_BOX_BELOW) && y + 24 + h <= window.bottom()) {
        below = true;
    } else {
        // Without a kept below side, the box goes above whenever it fits there.
        below = !fits_above;
        if (below)
            flags |= VALUE_BOX_BELOW;
        else
            flags &= ~VALUE_BOX_BELOW;
    }

    const int box_left = left ? x - 24 - w : x + 24;
    const int box_top = below ? y + 24 : y - 24 - h;
    *box = QRect(box_left, box_top, w, h);
    return flags;
}
