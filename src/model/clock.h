#pragma once

#include <QtGlobal>

// Milliseconds of a monotonic clock: time-outs must not follow wall-clock steps.
qint64 steady_ms();
