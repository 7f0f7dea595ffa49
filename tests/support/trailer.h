#pragma once

// The CRC trailer devices may append to a datagram: "\n//#" and the CRC-32
// of the body in eight hex digits.

#include "model/crc32.h"

#include <QByteArray>

inline QByteArray hex8(quint32 v)
{
    return QByteArray::number(v, 16).rightJustified(8, '0');
}

// xor_crc spoils the CRC it writes (0: the right one).
inline QByteArray with_trailer(const QByteArray &body, quint32 xor_crc = 0)
{
    return body + "\n//#" + hex8(crc32_update(0, body.constData(), size_t(body.size())) ^ xor_crc);
}
