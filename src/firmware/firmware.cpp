/*
 * Finds and extracts images in a firmware file of back-to-back headed images, each header carrying
 * a CRC, a type and the length of the data after it. A file that starts with a container header
 * may hold a run of split parts whose payloads, joined, form a second image sequence.
 * firmware_locate_images walks the headers once through a firmware_source read callback. For
 * joined images it records the run's start and the offset inside the joined bytes.
 * firmware_copy_located reads an image back through a part_cursor, and the buffer functions wrap
 * both steps. firmware_split_images lists the top-level images of a buffer in an array ended by a
 * zeroed entry.
 */
#include "firmware/firmware.h"

#include "model/crc32.h"

#include <cassert>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace
{

uint32_t read_le32(const unsigned char *p)
{
    // Little-endian: bytes 01 02 03 04 give 0x04030201.
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void decode_header(const unsigned char *p, firmware_header *h)
{
    // The raw header bytes are kept for the CRC check.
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
    // The CRC field is zeroed before hashing, so the stored CRC covers the header with that field
    // as zero.
    memset(copy + 4, 0, 4);
    if (crc32_update(0, copy, sizeof copy) != h.crc)
        return false;
    // Container headers need version 1 and type 1 or 2; any other magic needs version and type
    // both 0.
    if (h.magic == FIRMWARE_CONTAINER_MAGIC)
        return h.cont_version == 1 && (h.cont_type == 1 || h.cont_type == 2);
    return h.cont_version == 0 && h.cont_type == 0;
}

bool is_split_part(const firmware_header &h)
{
    return h.magic == FIRMWARE_CONTAINER_MAGIC && h.cont_type == 1 && h.part_magic == FIRMWARE_PART_MAGIC;
}

// Reads a header at off; its data_len is checked against the bytes after it.
firmware_err read_header(const firmware_source *src, uint64_t off, uint64_t end, firmware_header *h)
{
    // Checked first, so end - off - FIRMWARE_HEADER_SIZE below cannot wrap.
    if (end - off < FIRMWARE_HEADER_SIZE)
        return FIRMWARE_ERR_INVALID_IMAGE;
    unsigned char bytes[FIRMWARE_HEADER_SIZE];
    if (!src->read(src->ctx, off, bytes, FIRMWARE_HEADER_SIZE))
        return FIRMWARE_ERR_READ;
    decode_header(bytes, h);
    // Data may not run past end: with 100 bytes after the header, a data_len of 101 is rejected.
    if (!header_valid(*h) || uint64_t(h->data_len) > end - off - FIRMWARE_HEADER_SIZE)
        return FIRMWARE_ERR_INVALID_IMAGE;
    return FIRMWARE_ERR_OK;
}

// Reads the payloads of a run of split parts as one joined byte sequence;
// the parts lie back to back, so the next one's header follows the payload.
struct part_cursor {
    const firmware_source *src;
    uint64_t part;   // offset of the current part's header
    uint32_t len;    // its data_len
    uint64_t off;    // into its payload
};

// Copies (dst) or skips (dst null) n bytes; the caller knows they exist.
firmware_err cursor_take(part_cursor *c, unsigned char *dst, uint64_t n)
{
    while (n > 0) {
        const uint64_t avail = uint64_t(c->len) - c->off;
        // When the current payload is used up, the next part's header is read right after it.
        if (avail == 0) {
            c->part += FIRMWARE_HEADER_SIZE + uint64_t(c->len);
            firmware_header h;
            const firmware_err e = read_header(c->src, c->part, c->src->size, &h);
            // Valid in the first walk: a file that changed since.
            if (e != FIRMWARE_ERR_OK || !is_split_part(h))
                return FIRMWARE_ERR_READ;
            c->len = h.data_len;
            c->off = 0;
            continue;
        }
        // Takes at most what is left of this payload, so one request can span several parts.
        const uint64_t k = n < avail ? n : avail;
        if (dst) {
            if (!c->src->read(c->src->ctx, c->part + FIRMWARE_HEADER_SIZE + c->off, dst, size_t(k)))
                return FIRMWARE_ERR_READ;
            dst += k;
        }
        c->off += k;
        n -= k;
    }
    return FIRMWARE_ERR_OK;
}

// Validates the joined parts as an image sequence, as the splitter would, and
// finds the first image for each wanted magic in it. Only headers are read.
firmware_err locate_in_parts(const firmware_source *src, uint64_t first_part, uint32_t first_len,
                             uint64_t full_sz, const uint32_t *magics, size_t n, firmware_location *locs,
                             bool *found)
{
    part_cursor cur{src, first_part, first_len, 0};
    // pos counts bytes in the joined sequence, not file offsets.
    uint64_t pos = 0;
    for (;;) {
        const uint64_t left = full_sz - pos;
        if (left < FIRMWARE_HEADER_SIZE)
            return FIRMWARE_ERR_INVALID_IMAGE;
        unsigned char bytes[FIRMWARE_HEADER_SIZE];
        firmware_err e = cursor_take(&cur, bytes, FIRMWARE_HEADER_SIZE);
        if (e != FIRMWARE_ERR_OK)
            return e;
        firmware_header h;
        decode_header(bytes, &h);
        if (!header_valid(h) || uint64_t(h.data_len) > left - FIRMWARE_HEADER_SIZE)
            return FIRMWARE_ERR_INVALID_IMAGE;
        for (size_t i = 0; i < n; i++) {
            // Only the first image with each magic is recorded; later ones are skipped.
            if (found[i] || h.magic != magics[i])
                continue;
            found[i] = true;
            locs[i].joined = true;
            // A joined location keeps the first part and its length, from which
            // firmware_copy_located walks again to joined_pos.
            locs[i].at = first_part;
            locs[i].first_len = first_len;
            locs[i].joined_pos = pos;
            locs[i].len = FIRMWARE_HEADER_SIZE + size_t(h.data_len);
        }
        // The payload is skipped without reading, so only headers are fetched.
        e = cursor_take(&cur, nullptr, h.data_len);
        if (e != FIRMWARE_ERR_OK)
            return e;
        pos += FIRMWARE_HEADER_SIZE + uint64_t(h.data_len);
        assert(pos <= full_sz);
        // The walk ends only when the images fill full_sz exactly; a header that does not fit what
        // is left is rejected above.
        if (pos == full_sz)
            return FIRMWARE_ERR_OK;
    }
}

bool read_memory(const void *ctx, uint64_t off, void *dst, size_t n)
{
    memcpy(dst, static_cast<const unsigned char *>(ctx) + off, n);
    return true;
}

firmware_source memory_source(const void *buf, size_t size)
{
    return firmware_source{buf, size, read_memory};
}

} // namespace

firmware_err firmware_locate_image(const firmware_source *src, uint32_t magic, firmware_location *loc)
{
    firmware_err err = FIRMWARE_ERR_OK;
    // Single-magic form of firmware_locate_images.
    firmware_locate_images(src, &magic, 1, loc, &err);
    return err;
}

// One walk over the headers for all the magics, holding none of them: the
// memory needed does not grow with the number of images in the file.
void firmware_locate_images(const firmware_source *src, const uint32_t *magics, size_t n, firmware_location *locs,
                            firmware_err *errs)
{
    // Sets every entry's error to one value, for failures that affect the whole file.
    const auto all = [&](firmware_err e) {
        for (size_t i = 0; i < n; i++)
            errs[i] = e;
    };
    for (size_t i = 0; i < n; i++)
        locs[i] = firmware_location{};
    const uint64_t size = src->size;
    if (size == 0)
        return all(FIRMWARE_ERR_INVALID_IMAGE);

    // vector<char> is the storage because vector<bool> has no addressable elements.
    std::vector<char> found_store(n, 0);
    bool *found = reinterpret_cast<bool *>(found_store.data());
    bool container = false;
    bool part_found = false, in_run = false;
    uint64_t first_part = 0, full_sz = 0;
    uint32_t first_len = 0;
    for (uint64_t pos = 0; pos < size;) {
        firmware_header h;
        const firmware_err e = read_header(src, pos, size, &h);
        if (e != FIRMWARE_ERR_OK)
            return all(e);
        const uint64_t len = FIRMWARE_HEADER_SIZE + uint64_t(h.data_len);
        if (pos == 0) {
            // The container header itself is never a split part.
            container = h.magic == FIRMWARE_CONTAINER_MAGIC;
        } else if (container) {
            // Only the first run of consecutive parts is joined.
            const bool part = is_split_part(h);
            // Only the first part seen becomes the run's start.
            if (part && !part_found) {
                part_found = in_run = true;
                first_part = pos;
                first_len = h.data_len;
            }
            // full_sz sums only that run's payloads. The first non-part ends the run, and later
            // parts are not added because part_found stays set.
            if (in_run && part)
                full_sz += h.data_len;
            else
                in_run = false;
        }
        // In a container file no top-level image is matched here; only the container itself is
        // recorded, below.
        if (!container) {
            for (size_t i = 0; i < n; i++) {
                if (!found[i] && h.magic == magics[i]) {
                    found[i] = true;
                    locs[i].at = pos;
                    locs[i].len = size_t(len);
                }
            }
        }
        pos += len;
    }

    if (container) {
        bool others = false;
        for (size_t i = 0; i < n; i++) {
            if (magics[i] != FIRMWARE_CONTAINER_MAGIC) {
                others = true;
                continue;
            }
            found[i] = true;
            locs[i].at = 0;
            // The container image runs from the start up to the first part, or over the whole file
            // when there is none.
            locs[i].len = size_t(part_found ? first_part : size);
        }
        // Each part lies in the file, so their sum is below its size.
        if (others && part_found && full_sz > 0) {
            const firmware_err e = locate_in_parts(src, first_part, first_len, full_sz, magics, n, locs, found);
            // A failure in the joined sequence sets the error on every non-container magic and
            // clears its location, while container entries still report success.
            if (e != FIRMWARE_ERR_OK) {
                for (size_t i = 0; i < n; i++)
                    if (magics[i] != FIRMWARE_CONTAINER_MAGIC)
                        errs[i] = e, locs[i] = firmware_location{};
                for (size_t i = 0; i < n; i++)
                    if (magics[i] == FIRMWARE_CONTAINER_MAGIC)
                        errs[i] = FIRMWARE_ERR_OK;
                return;
            }
        }
    }
    // A magic found neither at top level nor in the parts reports FIRMWARE_ERR_NOT_SUPPORTED.
    for (size_t i = 0; i < n; i++)
        errs[i] = found[i] ? FIRMWARE_ERR_OK : FIRMWARE_ERR_NOT_SUPPORTED;
}

firmware_err firmware_copy_located(const firmware_source *src, const firmware_location *loc, unsigned char *dst)
{
    if (!loc->joined)
        return src->read(src->ctx, loc->at, dst, loc->len) ? FIRMWARE_ERR_OK : FIRMWARE_ERR_READ;
    part_cursor cur{src, loc->at, loc->first_len, 0};
    // Skips joined_pos bytes through the parts, then copies len bytes, which may span several
    // parts.
    const firmware_err e = cursor_take(&cur, nullptr, loc->joined_pos);
    return e != FIRMWARE_ERR_OK ? e : cursor_take(&cur, dst, loc->len);
}


firmware_image *firmware_split_images(const void *buf, size_t size, int *err)
{
    const auto *bytes = static_cast<const unsigned char *>(buf);
    if (size == 0 || !bytes) {
        *err = FIRMWARE_ERR_INVALID_IMAGE;
        return nullptr;
    }

    size_t count = 1; // entries, terminator not included
    // calloc zeroes the first entry and the terminator.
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
        // data points into the caller's buffer at the header; only the entry array is allocated
        // here.
        e.data = bytes + pos;
        // The entry after the current one is zeroed as the terminator before any return.
        memset(&entries[count], 0, sizeof(firmware_image));

        pos += FIRMWARE_HEADER_SIZE + size_t(e.header.data_len);
        // Success needs the images to end exactly at size.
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
        // Zeroes the new entry and the terminator after it.
        memset(&entries[count - 1], 0, 2 * sizeof(firmware_image));
    }
    // On any failure the whole array is freed, with err already set.
    free(entries);
    return nullptr;
}

firmware_err firmware_extract_image(const void *buf, size_t size, uint32_t magic, unsigned char **out,
                                    size_t *out_size)
{
    *out = nullptr;
    *out_size = 0;
    // A null buffer is treated as size 0, which locate reports as invalid.
    const firmware_source src = memory_source(buf, buf ? size : 0);
    firmware_location loc;
    firmware_err result = firmware_locate_image(&src, magic, &loc);
    if (result != FIRMWARE_ERR_OK)
        return result;
    // The buffer comes from malloc and passes to the caller through out only on success.
    auto *p = static_cast<unsigned char *>(malloc(loc.len));
    if (!p)
        return FIRMWARE_ERR_NO_MEMORY;
    result = firmware_copy_located(&src, &loc, p);
    if (result != FIRMWARE_ERR_OK) {
        free(p);
        return result;
    }
    *out = p;
    *out_size = loc.len;
    return FIRMWARE_ERR_OK;
}

firmware_err firmware_find_image(const void *buf, size_t size, uint32_t magic, size_t *image_size)
{
    *image_size = 0;
    // Gives only the size; firmware_copy_image then locates again and requires dst_size to match.
    const firmware_source src = memory_source(buf, buf ? size : 0);
    firmware_location loc;
    const firmware_err result = firmware_locate_image(&src, magic, &loc);
    if (result == FIRMWARE_ERR_OK)
        *image_size = loc.len;
    return result;
}

firmware_err firmware_copy_image(const void *buf, size_t size, uint32_t magic, unsigned char *dst,
                                 size_t dst_size)
{
    const firmware_source src = memory_source(buf, buf ? size : 0);
    firmware_location loc;
    const firmware_err result = firmware_locate_image(&src, magic, &loc);
    if (result != FIRMWARE_ERR_OK)
        return result;
    // A buffer that changed between the two calls.
    if (loc.len != dst_size)
        return FIRMWARE_ERR_INVALID_IMAGE;
    return firmware_copy_located(&src, &loc, dst);
}
