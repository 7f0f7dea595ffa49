#include "firmware/firmware.h"

#include "model/crc32.h"

#include <cassert>
#include <cstdlib>
#include <cstring>

namespace
{

uint32_t read_le32(const unsigned char *p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void decode_header(const unsigned char *p, firmware_header *h)
{
    memcpy(h->bytes, p, FIRMWARE_HEADER_SIZE);
    h->magic = read_le32(p + 0);
    h->crc = read_le32(p + 4);
    h->cont_version = p[8];
    h->cont_type = p[10];
    h->data_len = read_le32(p + 44);
    h->part_magic = read_le32(p + 48);
}

bool header_valid(const firmware_header &h)
{
    unsigned char copy[FIRMWARE_HEADER_SIZE];
    memcpy(copy, h.bytes, sizeof copy);
    memset(copy + 4, 0, 4);
    if (crc32_update(0, copy, sizeof copy) != h.crc)
        return false;
    if (h.magic == FIRMWARE_CONTAINER_MAGIC)
        return h.cont_version == 1 && (h.cont_type == 1 || h.cont_type == 2);
    return h.cont_version == 0 && h.cont_type == 0;
}

bool is_split_part(const firmware_header &h)
{
    return h.magic == FIRMWARE_CONTAINER_MAGIC && h.cont_type == 1 && h.part_magic == FIRMWARE_PART_MAGIC;
}

// Size of the image an entry describes, header included; it lies within the
// parsed buffer, so it fits size_t.
size_t image_size(const firmware_image &e)
{
    return FIRMWARE_HEADER_SIZE + size_t(e.header.data_len);
}

const firmware_image *find_magic(const firmware_image *e, uint32_t magic)
{
    for (; e->data; e++)
        if (e->header.magic == magic)
            return e;
    return nullptr;
}

firmware_err copy_out(const unsigned char *from, size_t len, unsigned char **out, size_t *out_size)
{
    auto *p = static_cast<unsigned char *>(malloc(len));
    if (!p)
        return FIRMWARE_ERR_NO_MEMORY;
    memcpy(p, from, len);
    *out = p;
    *out_size = len;
    return FIRMWARE_ERR_OK;
}

firmware_err extract_from(const firmware_image *entries, const unsigned char *buf, size_t size,
                          uint32_t magic, unsigned char **out, size_t *out_size)
{
    if (entries[0].header.magic != FIRMWARE_CONTAINER_MAGIC) {
        const firmware_image *e = find_magic(entries, magic);
        if (!e)
            return FIRMWARE_ERR_NOT_SUPPORTED;
        return copy_out(e->data, image_size(*e), out, out_size);
    }

    // The container header itself is never a split part.
    const firmware_image *first_part = entries + 1;
    while (first_part->data && !is_split_part(first_part->header))
        first_part++;

    if (magic == FIRMWARE_CONTAINER_MAGIC) {
        const size_t span = first_part->data ? size_t(first_part->data - buf) : size;
        return copy_out(buf, span, out, out_size);
    }
    if (!first_part->data)
        return FIRMWARE_ERR_NOT_SUPPORTED;

    // Only the first run of consecutive parts is joined. Each part lies in the
    // buffer, so their sum is at most `size`; the 64-bit sum cannot overflow.
    const firmware_image *end = first_part;
    uint64_t full_sz = 0;
    for (; end->data && is_split_part(end->header); end++)
        full_sz += end->header.data_len;
    if (full_sz == 0)
        return FIRMWARE_ERR_NOT_SUPPORTED;
    if (full_sz > size)
        return FIRMWARE_ERR_INVALID_IMAGE;

    auto *joined = static_cast<unsigned char *>(calloc(size_t(full_sz), 1));
    if (!joined)
        return FIRMWARE_ERR_NO_MEMORY;
    size_t pos = 0;
    for (const firmware_image *p = first_part; p != end; p++) {
        assert(p->data);
        const size_t len = p->header.data_len;
        assert(pos <= full_sz && len <= full_sz - pos);
        memcpy(joined + pos, p->data + FIRMWARE_HEADER_SIZE, len);
        pos += len;
    }

    int err = FIRMWARE_ERR_OK;
    firmware_image *inner = firmware_split_images(joined, size_t(full_sz), &err);
    firmware_err result = FIRMWARE_ERR_NOT_SUPPORTED;
    if (!inner) {
        result = firmware_err(err);
    } else if (const firmware_image *e = find_magic(inner, magic)) {
        assert(err == FIRMWARE_ERR_OK);
        result = copy_out(e->data, image_size(*e), out, out_size);
    }
    free(inner);
    free(joined);
    return result;
}

} // namespace

firmware_image *firmware_split_images(const void *buf, size_t size, int *err)
{
    const auto *bytes = static_cast<const unsigned char *>(buf);
    if (size == 0 || !bytes) {
        *err = FIRMWARE_ERR_INVALID_IMAGE;
        return nullptr;
    }

    size_t count = 1; // entries, terminator not included
    auto *entries = static_cast<firmware_image *>(calloc(count + 1, sizeof(firmware_image)));
    if (!entries) {
        *err = FIRMWARE_ERR_NO_MEMORY;
        return nullptr;
    }

    size_t pos = 0;
    for (;;) {
        firmware_image &e = entries[count - 1];
        const size_t left = size - pos;
        if (left < FIRMWARE_HEADER_SIZE) {
            *err = FIRMWARE_ERR_INVALID_IMAGE;
            break;
        }
        decode_header(bytes + pos, &e.header);
        if (!header_valid(e.header) || uint64_t(e.header.data_len) > uint64_t(left - FIRMWARE_HEADER_SIZE)) {
            *err = FIRMWARE_ERR_INVALID_IMAGE;
            break;
        }
        e.data = bytes + pos;
        memset(&entries[count], 0, sizeof(firmware_image));

        pos += FIRMWARE_HEADER_SIZE + size_t(e.header.data_len);
        if (pos == size)
            return entries;

        // Grow one entry at a time; count + 2 entries (with the terminator)
        // must not overflow the byte count.
        if (count + 2 < count || count + 2 > SIZE_MAX / sizeof(firmware_image)) {
            *err = FIRMWARE_ERR_NO_MEMORY;
            break;
        }
        auto *grown = static_cast<firmware_image *>(realloc(entries, (count + 2) * sizeof(firmware_image)));
        if (!grown) {
            *err = FIRMWARE_ERR_NO_MEMORY;
            break;
        }
        entries = grown;
        count++;
        memset(&entries[count - 1], 0, 2 * sizeof(firmware_image));
    }
    free(entries);
    return nullptr;
}

firmware_err firmware_extract_image(const void *buf, size_t size, uint32_t magic, unsigned char **out,
                                    size_t *out_size)
{
    *out = nullptr;
    *out_size = 0;
    int err = FIRMWARE_ERR_OK;
    firmware_image *entries = firmware_split_images(buf, size, &err);
    if (!entries)
        return firmware_err(err);
    const firmware_err result =
        extract_from(entries, static_cast<const unsigned char *>(buf), size, magic, out, out_size);
    free(entries);
    return result;
}
