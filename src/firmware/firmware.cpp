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

// Where the image for a magic lies: a span of the buffer, or a span of the
// joined split parts (never materialised: parts are read through a cursor).
struct located {
    const unsigned char *at = nullptr;     // in the buffer, or null for the parts
    const firmware_image *parts = nullptr; // first split part
    const firmware_image *parts_end = nullptr;
    uint64_t joined_pos = 0; // offset of the image in the joined parts
    size_t len = 0;
};

// Reads the payloads of a run of split parts as one joined byte sequence.
struct part_cursor {
    const firmware_image *part;
    const firmware_image *end;
    size_t off; // into the current part's payload
};

// Copies (dst) or skips (dst null) n bytes; the caller knows they exist.
void cursor_take(part_cursor *c, unsigned char *dst, uint64_t n)
{
    while (n > 0) {
        assert(c->part != c->end && c->part->data);
        const size_t avail = size_t(c->part->header.data_len) - c->off;
        if (avail == 0) {
            c->part++;
            c->off = 0;
            continue;
        }
        const size_t k = n < avail ? size_t(n) : avail;
        if (dst) {
            memcpy(dst, c->part->data + FIRMWARE_HEADER_SIZE + c->off, k);
            dst += k;
        }
        c->off += k;
        n -= k;
    }
}

// Validates the joined parts as an image sequence, as the splitter would, and
// finds the first image for magic in it. Only headers are read.
firmware_err locate_in_parts(const firmware_image *first, const firmware_image *end, uint64_t full_sz,
                             uint32_t magic, located *loc)
{
    part_cursor cur{first, end, 0};
    uint64_t pos = 0;
    bool found = false;
    for (;;) {
        const uint64_t left = full_sz - pos;
        if (left < FIRMWARE_HEADER_SIZE)
            return FIRMWARE_ERR_INVALID_IMAGE;
        unsigned char bytes[FIRMWARE_HEADER_SIZE];
        cursor_take(&cur, bytes, FIRMWARE_HEADER_SIZE);
        firmware_header h;
        decode_header(bytes, &h);
        if (!header_valid(h) || uint64_t(h.data_len) > left - FIRMWARE_HEADER_SIZE)
            return FIRMWARE_ERR_INVALID_IMAGE;
        if (!found && h.magic == magic) {
            found = true;
            loc->parts = first;
            loc->parts_end = end;
            loc->joined_pos = pos;
            loc->len = FIRMWARE_HEADER_SIZE + size_t(h.data_len);
        }
        cursor_take(&cur, nullptr, h.data_len);
        pos += FIRMWARE_HEADER_SIZE + uint64_t(h.data_len);
        assert(pos <= full_sz);
        if (pos == full_sz)
            return found ? FIRMWARE_ERR_OK : FIRMWARE_ERR_NOT_SUPPORTED;
    }
}

firmware_err locate(const firmware_image *entries, const unsigned char *buf, size_t size, uint32_t magic,
                    located *loc)
{
    if (entries[0].header.magic != FIRMWARE_CONTAINER_MAGIC) {
        const firmware_image *e = find_magic(entries, magic);
        if (!e)
            return FIRMWARE_ERR_NOT_SUPPORTED;
        loc->at = e->data;
        loc->len = image_size(*e);
        return FIRMWARE_ERR_OK;
    }

    // The container header itself is never a split part.
    const firmware_image *first_part = entries + 1;
    while (first_part->data && !is_split_part(first_part->header))
        first_part++;

    if (magic == FIRMWARE_CONTAINER_MAGIC) {
        loc->at = buf;
        loc->len = first_part->data ? size_t(first_part->data - buf) : size;
        return FIRMWARE_ERR_OK;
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
    return locate_in_parts(first_part, end, full_sz, magic, loc);
}

void copy_located(const located &loc, unsigned char *dst)
{
    if (loc.at) {
        memcpy(dst, loc.at, loc.len);
        return;
    }
    part_cursor cur{loc.parts, loc.parts_end, 0};
    cursor_take(&cur, nullptr, loc.joined_pos);
    cursor_take(&cur, dst, loc.len);
}

// Splits buf and locates the image; *entries must be freed by the caller.
firmware_err split_and_locate(const void *buf, size_t size, uint32_t magic, firmware_image **entries,
                              located *loc)
{
    int err = FIRMWARE_ERR_OK;
    *entries = firmware_split_images(buf, size, &err);
    if (!*entries)
        return firmware_err(err);
    return locate(*entries, static_cast<const unsigned char *>(buf), size, magic, loc);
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
    firmware_image *entries = nullptr;
    located loc;
    firmware_err result = split_and_locate(buf, size, magic, &entries, &loc);
    if (result == FIRMWARE_ERR_OK) {
        auto *p = static_cast<unsigned char *>(malloc(loc.len));
        if (p) {
            copy_located(loc, p);
            *out = p;
            *out_size = loc.len;
        } else {
            result = FIRMWARE_ERR_NO_MEMORY;
        }
    }
    free(entries);
    return result;
}

firmware_err firmware_find_image(const void *buf, size_t size, uint32_t magic, size_t *image_size)
{
    *image_size = 0;
    firmware_image *entries = nullptr;
    located loc;
    const firmware_err result = split_and_locate(buf, size, magic, &entries, &loc);
    if (result == FIRMWARE_ERR_OK)
        *image_size = loc.len;
    free(entries);
    return result;
}

firmware_err firmware_copy_image(const void *buf, size_t size, uint32_t magic, unsigned char *dst,
                                 size_t dst_size)
{
    firmware_image *entries = nullptr;
    located loc;
    firmware_err result = split_and_locate(buf, size, magic, &entries, &loc);
    if (result == FIRMWARE_ERR_OK) {
        // A file that changed between the two calls.
        if (loc.len == dst_size)
            copy_located(loc, dst);
        else
            result = FIRMWARE_ERR_INVALID_IMAGE;
    }
    free(entries);
    return result;
}
