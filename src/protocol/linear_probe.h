#pragma once

#include <cstddef>

// Open addressing as the receive path's tables do it: walking on from
// `start` (the table's size a power of two, the table never full), the first
// cell that `stops` accepts, the key's own or a free one.
template <class Cells, class Stops> auto &linear_probe(Cells &cells, size_t start, Stops stops)
{
    const size_t mask = cells.size() - 1;
    for (size_t i = start & mask;; i = (i + 1) & mask) {
        if (stops(cells[i]))
            return cells[i];
    }
}
