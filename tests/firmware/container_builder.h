#pragma once

// Builds firmware files for the tests and the fuzz seeds: image headers with
// their CRC-32, containers and split parts. Header only, QtCore only.

#include "firmware/firmware.h"
#include "model/crc32.h"

#include <QByteArray>
#include <QList>

namespace fwbuild
{

struct Header {
    quint32 magic = 0;
    quint8 cont_version = 0;
    quint8 cont_type = 0;
    quint32 part_magic = 0;
    qint64 data_len = -1; // -1: the payload's length
    char filler = 0;      // the bytes the parser does not read (9, 11..43, 52..127)
};

inline void put_le32(QByteArray &b, int at, quint32 v)
{
    for (int i = 0; i < 4; i++)
        b[at + i] = char(v >> (8 * i));
}

inline QByteArray header_bytes(const Header &h, qint64 payload_len)
{
    QByteArray b(FIRMWARE_HEADER_SIZE, h.filler);
    put_le32(b, 0, h.magic);
    put_le32(b, 4, 0);
    b[8] = char(h.cont_version);
    b[10] = char(h.cont_type);
    put_le32(b, 44, quint32(h.data_len < 0 ? payload_len : h.data_len));
    put_le32(b, 48, h.part_magic);
    put_le32(b, 4, crc32_update(0, b.constData(), size_t(b.size())));
    return b;
}

inline QByteArray entry(const Header &h, const QByteArray &payload)
{
    return header_bytes(h, payload.size()) + payload;
}

// A device image.
inline QByteArray image(quint32 magic, const QByteArray &payload)
{
    return entry({magic}, payload);
}

// A container-magic entry that is not a split part.
inline QByteArray container_entry(const QByteArray &payload, quint8 cont_type = 2)
{
    return entry({FIRMWARE_CONTAINER_MAGIC, 1, cont_type}, payload);
}

inline QByteArray part(const QByteArray &payload)
{
    return entry({FIRMWARE_CONTAINER_MAGIC, 1, 1, FIRMWARE_PART_MAGIC}, payload);
}

// `inner` cut at the given offsets into consecutive split parts.
inline QByteArray parts(const QByteArray &inner, const QList<int> &cuts)
{
    QByteArray out;
    int from = 0;
    for (int cut : cuts) {
        out += part(inner.mid(from, cut - from));
        from = cut;
    }
    return out + part(inner.mid(from));
}

// A payload whose bytes differ from block to block, so misplaced data shows.
inline QByteArray pattern(int size, quint8 seed = 1)
{
    QByteArray b(size, '\0');
    quint32 x = seed * 2654435761u + 1;
    for (int i = 0; i < size; i++) {
        x = x * 1103515245u + 12345u;
        b[i] = char(x >> 16);
    }
    return b;
}

} // namespace fwbuild
