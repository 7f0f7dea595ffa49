#pragma once

#include <cstdarg>
#include <string>

// printf-style formatting into a byte string; "<error>" when the format
// cannot be produced.
std::string strprintf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
std::string vstrprintf(const char *fmt, va_list ap) __attribute__((format(printf, 1, 0)));
