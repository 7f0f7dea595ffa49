#pragma once

#include <QtGlobal>

// Internal invariant, kept in release builds: a broken one is a program
// fault, never a state that input can reach.
#define TARNIX_CHECK(cond)                                                                                        \
    do {                                                                                                          \
        if (!(cond))                                                                                              \
            qFatal("ASSERT: \"%s\" in file %s, line %d", #cond, __FILE__, __LINE__);                              \
    } while (0)
