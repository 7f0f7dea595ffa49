#pragma once

#include <QtGlobal>

// Milliseconds of a monotonic clock: time-outs must not follow wall-clock steps.
qint64 steady_ms();

// For tests: steady_ms() returns what this gives (nullptr: the system's clock again).
void set_steady_clock(qint64 (*clock)());
