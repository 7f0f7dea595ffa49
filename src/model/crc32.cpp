#include "crc32.h"

quint32 crc32_update(quint32 crc, const void *data, size_t len)
{
    const auto *p = static_cast<const unsigned char *>(data);
    quint32 c = ~crc;
    for (size_t i = 0; i < len; i++) {
        c ^= p[i];
        for (int k = 0; k < 8; k++)
            c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
    }
    return ~c;
}
