#pragma once

// Firmware container parser. Firmware files come from the user and are hostile
// input: every length is checked against the bytes really left before it is
// used, and header fields are decoded byte by byte.

#include <cstddef>
#include <cstdint>

enum { FIRMWARE_HEADER_SIZE = 128 };

// A header with this magic is a container header (or a split part); any other
// magic is the firmware magic of a device image.
constexpr uint32_t FIRMWARE_CONTAINER_MAGIC = 0x354A2935u;
constexpr uint32_t FIRMWARE_PART_MAGIC = 0xF020A0B0u;

enum firmware_err {
    FIRMWARE_ERR_OK = 0,
    FIRMWARE_ERR_INVALID_IMAGE = 1,
    FIRMWARE_ERR_NOT_SUPPORTED = 2,
    FIRMWARE_ERR_NO_MEMORY = 3,
    // The bytes could not be read (a file that shrank or failed while read).
    FIRMWARE_ERR_READ = 4,
};

// One 128-byte image header: the fields the system reads, decoded from their
// little-endian bytes, and the header bytes as stored (crc included).
struct firmware_header {
    uint32_t magic;       // offset 0
    uint32_t crc;         // offset 4: CRC-32 of the header with this field zeroed
    uint8_t cont_version; // offset 8
    uint8_t cont_type;    // offset 10
    uint32_t data_len;    // offset 44: payload bytes after the header
    uint32_t part_magic;  // offset 48
    unsigned char bytes[FIRMWARE_HEADER_SIZE];
};

struct firmware_image {
    firmware_header header;
    // The image's header inside the parsed buffer; the payload follows it.
    const unsigned char *data;
};

// Splits buf into its images. Returns a malloc'ed array ended by an all-zero
// entry (data == nullptr), to be released with free(); the data pointers point
// into buf. On failure returns nullptr and sets *err to FIRMWARE_ERR_INVALID_IMAGE
// or FIRMWARE_ERR_NO_MEMORY; *err is left alone on success.
firmware_image *firmware_split_images(const void *buf, size_t size, int *err);

// Cuts the image for `magic` out of a plain firmware file or a container.
// On FIRMWARE_ERR_OK *out is a malloc'ed copy of the image (header and payload)
// of *out_size bytes, owned by the caller; otherwise *out is nullptr and
// *out_size 0.
firmware_err firmware_extract_image(const void *buf, size_t size, uint32_t magic, unsigned char **out,
                                    size_t *out_size);

// The same image without a copy: *image_size is its length (0 on failure), so
// a caller can refuse one it cannot use before it allocates anything.
firmware_err firmware_find_image(const void *buf, size_t size, uint32_t magic, size_t *image_size);

// Copies that image into dst, which holds exactly dst_size bytes, the length
// firmware_find_image gave.
firmware_err firmware_copy_image(const void *buf, size_t size, uint32_t magic, unsigned char *dst,
                                 size_t dst_size);

// Bytes to parse that need not be in memory: read(ctx, offset, dst, n) fills
// dst with the n bytes at offset (offset + n <= size) or returns false.
struct firmware_source {
    const void *ctx;
    uint64_t size;
    bool (*read)(const void *ctx, uint64_t offset, void *dst, size_t n);
};

// Where the image for a magic lies: a span of the source, or (joined) a span
// of the joined split parts whose first part's header is at `at`.
struct firmware_location {
    bool joined = false;
    uint64_t at = 0;
    uint32_t first_len = 0;  // data_len of that first part
    uint64_t joined_pos = 0; // offset of the image in the joined parts
    size_t len = 0;          // header and payload
};

// The image firmware_extract_image would give, found with reads of headers
// only and nothing kept per image; FIRMWARE_ERR_READ when a read fails.
firmware_err firmware_locate_image(const firmware_source *src, uint32_t magic, firmware_location *loc);
// The same for several magics in one walk of the headers: locs[i] and errs[i]
// for magics[i].
void firmware_locate_images(const firmware_source *src, const uint32_t *magics, size_t n, firmware_location *locs,
                            firmware_err *errs);
// Copies the located image into dst (loc->len bytes).
firmware_err firmware_copy_located(const firmware_source *src, const firmware_location *loc, unsigned char *dst);
