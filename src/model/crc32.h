#pragma once

#include <QtGlobal>

#include <cstddef>

// CRC-32 of IEEE 802.3 (reflected 0xEDB88320, complemented before and after),
// as zlib's crc32() computes it. Continuable: crc32_update(crc32_update(0, a), b)
// is the CRC of a+b.
quint32 crc32_update(quint32 crc, const void *data, size_t len);
