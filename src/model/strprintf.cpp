#include "strprintf.h"

#include <cstdio>

std::string strprintf(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    std::string r = vstrprintf(fmt, ap);
    va_end(ap);
    return r;
}

std::string vstrprintf(const char *fmt, va_list ap)
{
    // The list is walked twice (measure, then format): each pass gets its own copy.
    va_list measure;
    va_copy(measure, ap);
    int n = vsnprintf(nullptr, 0, fmt, measure);
    va_end(measure);
    if (n < 0)
        return "<error>";
    std::string buf(size_t(n) + 1, '\0');
    va_list fill;
    va_copy(fill, ap);
    vsnprintf(&buf[0], buf.size(), fmt, fill);
    va_end(fill);
    buf.resize(size_t(n));
    return buf;
}
