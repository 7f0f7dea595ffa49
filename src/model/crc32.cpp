#include "crc32.h"

#include <array>

namespace {

// The bitwise CRC folded into a byte table: every answer and firmware header
// goes through here, so the eight shifts per byte are worth saving.
constexpr std::array<quint32, 256> make_table()
{
    std::array<quint32, 256> table{};
    for (quint32 n = 0; n < 256; n++) {
        quint32 c = n;
        for (int k = 0; k < 8; k++)
            c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
        table[n] = c;
    }
    return table;
}

// Built by the compiler, so it is ready for callers during static initialisation.
constexpr std::array<quint32, 256> crc_table = make_table();

} // namespace

quint32 crc32_update(quint32 crc, const void *data, size_t len)
{
    const auto *p = static_cast<const unsigned char *>(data);
    quint32 c = ~crc;
    for (size_t i = 0; i < len; i++)
        c = crc_table[(c ^ p[i]) & 0xFFu] ^ (c >> 8);
    return ~c;
}
