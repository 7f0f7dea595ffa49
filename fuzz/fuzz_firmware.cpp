// libFuzzer target: firmware_extract_image, firmware_find_image,
// firmware_copy_image and firmware_split_images over arbitrary bytes. Built
// and run by scripts/fuzz.sh.
#include "firmware/firmware.h"
#include "model/crc32.h"

#include <cstdlib>
#include <cstring>
#include <vector>

namespace
{

uint32_t le32(const uint8_t *p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void put_le32(uint8_t *p, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        p[i] = uint8_t(v >> (8 * i));
}

void check(bool ok)
{
    if (!ok)
        __builtin_trap();
}

// Random bytes almost never carry a valid header CRC; fix the CRCs along the
// chain of headers so that mutations reach the code behind the checks.
void repair_crcs(uint8_t *p, size_t size)
{
    size_t pos = 0;
    while (size - pos >= FIRMWARE_HEADER_SIZE) {
        uint8_t *h = p + pos;
        put_le32(h + 4, 0);
        put_le32(h + 4, crc32_update(0, h, FIRMWARE_HEADER_SIZE));
        const uint64_t len = le32(h + 44);
        if (len > size - pos - FIRMWARE_HEADER_SIZE)
            break;
        pos += FIRMWARE_HEADER_SIZE + size_t(len);
    }
}

void run(const uint8_t *data, size_t size)
{
    int err = FIRMWARE_ERR_OK;
    if (firmware_image *entries = firmware_split_images(data, size, &err)) {
        check(err == FIRMWARE_ERR_OK);
        size_t covered = 0;
        for (const firmware_image *e = entries; e->data; e++) {
            check(e->data == data + covered);
            check(memcmp(e->header.bytes, e->data, FIRMWARE_HEADER_SIZE) == 0);
            covered += FIRMWARE_HEADER_SIZE + size_t(e->header.data_len);
            check(covered <= size);
        }
        check(covered == size);
        free(entries);
    } else {
        check(err == FIRMWARE_ERR_INVALID_IMAGE || err == FIRMWARE_ERR_NO_MEMORY);
    }

    uint32_t magics[4] = {FIRMWARE_CONTAINER_MAGIC, 0, 0, 0};
    if (size >= 4)
        magics[1] = le32(data + size - 4);
    if (size >= FIRMWARE_HEADER_SIZE + 4)
        magics[2] = le32(data + FIRMWARE_HEADER_SIZE);
    for (uint32_t magic : magics) {
        unsigned char *out = nullptr;
        size_t out_size = 0;
        const firmware_err r = firmware_extract_image(data, size, magic, &out, &out_size);
        // Finding and copying without the extraction's buffer gives the same.
        size_t found = 1;
        check(firmware_find_image(data, size, magic, &found) == r);
        check(found == out_size);
        if (r == FIRMWARE_ERR_OK) {
            check(out && out_size >= FIRMWARE_HEADER_SIZE && out_size <= size);
            if (magic != FIRMWARE_CONTAINER_MAGIC)
                check(le32(out) == magic && out_size == FIRMWARE_HEADER_SIZE + size_t(le32(out + 44)));
            std::vector<unsigned char> copy(out_size);
            check(firmware_copy_image(data, size, magic, copy.data(), copy.size()) == FIRMWARE_ERR_OK);
            check(memcmp(copy.data(), out, out_size) == 0);
            free(out);
        } else {
            check(!out && out_size == 0);
            check(r == FIRMWARE_ERR_INVALID_IMAGE || r == FIRMWARE_ERR_NOT_SUPPORTED ||
                  r == FIRMWARE_ERR_NO_MEMORY);
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // Exact-size heap copies, so AddressSanitizer catches any read past the end.
    std::vector<uint8_t> raw(data, data + size);
    run(raw.data(), raw.size());
    repair_crcs(raw.data(), raw.size());
    run(raw.data(), raw.size());
    return 0;
}
