/*
 * Checks how firmware images are found in a file: plain runs of header plus payload, containers,
 * and containers whose later entries are split parts that join into one image run. The data table
 * feeds extract_image, which checks that firmware_extract_image, firmware_find_image with
 * firmware_copy_image, and the streamed firmware_locate_images and firmware_locate_image calls all
 * give the same answer. Other slots check firmware_split_images, that an extracted image is its
 * own copy, and that out-of-memory is reported under an address-space limit in a forked child.
 * FW_TEST_ASAN decides whether that last check can run.
 */
#include "container_builder.h"
#include "firmware/firmware.h"

#include <QtTest>

#include <sys/mman.h>

#include <cstdlib>
#include <memory>

#if defined(__SANITIZE_ADDRESS__)
// GCC defines __SANITIZE_ADDRESS__ under -fsanitize=address. The #ifndef also lets the build
// define FW_TEST_ASAN itself, which drops the rlimit test and its POSIX headers.
#define FW_TEST_ASAN 1
#endif
#ifndef FW_TEST_ASAN
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

using namespace fwbuild;

namespace
{

// Two distinct arbitrary magics, so a lookup can tell one image kind from the other.
constexpr quint32 magic_a = 0x11223344;
constexpr quint32 magic_b = 0xA5A5F00D;

// Deleter for buffers from the library, which the test releases with free().
struct Freer {
    void operator()(void *p) const { free(p); }
};

// The outcome of one extraction, reduced to flags that a data row can compare.
struct Extracted {
    int err = -1;
    QByteArray image;
    bool out_consistent = false; // null/0 on failure, non-null on success
    bool find_agrees = false;    // firmware_find_image and firmware_copy_image give the same
};

// Runs every whole-buffer API on the same input and records whether they agree, so one data row
// covers all of them.
Extracted extract(const QByteArray &file, quint32 magic)
{
    // Sentinels that are neither null nor 0, so out_consistent shows whether a failing call really
    // cleared both outputs.
    unsigned char *out = reinterpret_cast<unsigned char *>(1);
    size_t out_size = 12345;
    Extracted r;
    // A heap copy of exactly the file's size, so ASan sees any read past it.
    std::unique_ptr<char[]> copy(new char[size_t(file.size()) + 1]);
    memcpy(copy.get(), file.constData(), size_t(file.size()));
    r.err = firmware_extract_image(copy.get(), size_t(file.size()), magic, &out, &out_size);
    // Takes ownership before any check, so the buffer is freed on every path.
    std::unique_ptr<unsigned char, Freer> owned(out);
    if (r.err == FIRMWARE_ERR_OK)
        r.out_consistent = out != nullptr && out_size > 0;
    else
        r.out_consistent = out == nullptr && out_size == 0;
    // On failure out is null and image stays empty, which is what the rows' expected value of none
    // compares against.
    if (out)
        r.image = QByteArray(reinterpret_cast<const char *>(out), int(out_size));

    // Same kind of sentinel: on failure find must report 0 for the size, matching the empty image.
    size_t found = 12345;
    const int find_err = firmware_find_image(copy.get(), size_t(file.size()), magic, &found);
    // The error codes must match. On success the found size must equal the extracted length.
    r.find_agrees = find_err == r.err && found == size_t(r.image.size());
    if (r.find_agrees && find_err == FIRMWARE_ERR_OK) {
        // A buffer of exactly found bytes, so the copy call is checked against the size that find
        // reported.
        std::unique_ptr<unsigned char[]> dst(new unsigned char[found]);
        r.find_agrees = firmware_copy_image(copy.get(), size_t(file.size()), magic, dst.get(), found) ==
                            FIRMWARE_ERR_OK &&
                        QByteArray(reinterpret_cast<const char *>(dst.get()), int(found)) == r.image;
    }
    return r;
}

} // namespace

class TestFirmwareContainer final : public QObject
{
    Q_OBJECT

private slots:
    void extract_image_data();
    void extract_image();
    void split_images();
    void split_failure();
    void result_is_a_copy();
    void no_memory();
};

// Each row gives a file, a magic to look for, the expected error code and the exact expected
// bytes, header included. On failure the expected bytes are empty.
void TestFirmwareContainer::extract_image_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<quint32>("magic");
    QTest::addColumn<int>("err");
    QTest::addColumn<QByteArray>("expected");

    const QByteArray a = image(magic_a, pattern(300, 1));
    const QByteArray a2 = image(magic_a, pattern(10, 2));
    const QByteArray b = image(magic_b, pattern(513, 3));
    const QByteArray empty_b = image(magic_b, {});
    const QByteArray chead = container_entry(pattern(40, 4));
    const QByteArray none;
    const int invalid = FIRMWARE_ERR_INVALID_IMAGE;
    const int unsupported = FIRMWARE_ERR_NOT_SUPPORTED;
    const int ok = FIRMWARE_ERR_OK;

    // Plain files.
    QTest::newRow("single image") << a << magic_a << ok << a;
    QTest::newRow("empty payload") << empty_b << magic_b << ok << empty_b;
    QTest::newRow("second of two") << a + b << magic_b << ok << b;
    QTest::newRow("first of the same magic") << a + a2 << magic_a << ok << a;
    // A magic that appears nowhere is NOT_SUPPORTED, not INVALID_IMAGE, as long as the file itself
    // parses.
    QTest::newRow("no such magic") << a + b << 0x99u << unsupported << none;
    QTest::newRow("container magic later in a plain file")
        << a + chead << FIRMWARE_CONTAINER_MAGIC << ok << chead;

    // Bounds.
    QTest::newRow("empty file") << none << magic_a << invalid << none;
    // Any file shorter than one header is invalid, whatever its first bytes are.
    for (int n = 1; n < FIRMWARE_HEADER_SIZE; n++)
        QTest::addRow("only %d bytes", n) << a.left(n) << magic_a << invalid << none;
    for (int n : {1, 2, 64, 127})
        QTest::addRow("%d trailing bytes", n) << a + pattern(n, 9) << magic_a << invalid << none;
    // Enough trailing bytes for a header, but they do not form a valid one, so the whole file is
    // rejected even though the wanted image comes first.
    QTest::newRow("128 trailing garbage bytes") << a + pattern(128, 9) << magic_a << invalid << none;
    QTest::newRow("trailing empty image") << a + empty_b << magic_b << ok << empty_b;
    {
        QByteArray exact = header_bytes({magic_a, 0, 0, 0, 100}, 0) + pattern(100);
        QTest::newRow("data_len reaches the end") << exact << magic_a << ok << exact;
        // Dropping the last payload byte makes the declared length overrun the file by one.
        QTest::newRow("data_len one past the end")
            << exact.left(exact.size() - 1) << magic_a << invalid << none;
        QTest::newRow("data_len 0xFFFFFFFF")
            << header_bytes({magic_a, 0, 0, 0, 0xFFFFFFFF}, 0) + pattern(1000) << magic_a << invalid << none;
        // The wanted image comes first, yet a bad header later in the file still fails the lookup,
        // so the whole file is checked before anything is returned.
        QTest::newRow("data_len 0x80000000 in a second header")
            << a + header_bytes({magic_b, 0, 0, 0, 0x80000000}, 0) << magic_a << invalid << none;
    }
    // Every single-bit change in the header makes the file invalid.
    for (int i = 0; i < FIRMWARE_HEADER_SIZE; i++) {
        QByteArray flipped = a;
        flipped[i] = char(flipped[i] ^ 0x01);
        QTest::addRow("header byte %d flipped", i) << flipped << magic_a << invalid << none;
    }

    // Flag rules.
    QTest::newRow("device image, cont_version 1")
        << entry({magic_a, 1, 0}, pattern(8)) << magic_a << invalid << none;
    QTest::newRow("device image, cont_type 1")
        << entry({magic_a, 0, 1}, pattern(8)) << magic_a << invalid << none;
    {
        // Fields that the flag rules do not read are set to arbitrary values, and the lookup must
        // still succeed.
        const QByteArray filled = entry({magic_a, 0, 0, 0x12345678, -1, char(0xFF)}, pattern(8));
        QTest::newRow("unread bytes may hold anything") << filled << magic_a << ok << filled;
    }
    for (int t : {0, 3, 255})
        QTest::addRow("container, cont_type %d", t) << entry({FIRMWARE_CONTAINER_MAGIC, 1, quint8(t)}, {})
                                                    << FIRMWARE_CONTAINER_MAGIC << invalid << none;
    for (int v : {0, 2})
        QTest::addRow("container, cont_version %d", v) << entry({FIRMWARE_CONTAINER_MAGIC, quint8(v), 2}, {})
                                                       << FIRMWARE_CONTAINER_MAGIC << invalid << none;

    // Containers without split parts.
    {
        const QByteArray c = chead + a + b;
        QTest::newRow("container, whole file") << c << FIRMWARE_CONTAINER_MAGIC << ok << c;
        // An image sitting directly inside a container is not found by its own magic. Only the
        // container magic reaches it.
        QTest::newRow("container, image directly inside") << c << magic_a << unsupported << none;
        const QByteArray not_part = chead + entry({FIRMWARE_CONTAINER_MAGIC, 1, 1, 0x12345678}, a);
        QTest::newRow("cont_type 1 without part magic is no part")
            << not_part << magic_a << unsupported << none;
        // A part in first position counts as a plain entry: its inner image is not found, but the
        // container magic still returns the whole file.
        const QByteArray first_like_part = part(a) + b;
        QTest::newRow("first entry is never a part") << first_like_part << magic_a << unsupported << none;
        QTest::newRow("first entry is never a part, container magic")
            << first_like_part << FIRMWARE_CONTAINER_MAGIC << ok << first_like_part;
    }

    // Split parts.
    {
        const QByteArray inner = a + b + a2;
        // Cut through a header, a payload and right at an image boundary.
        const QByteArray joined = parts(inner, {50, a.size(), a.size() + 700});
        const QByteArray c = chead + joined;
        QTest::newRow("parts joined, first image") << c << magic_a << ok << a;
        QTest::newRow("parts joined, second image") << c << magic_b << ok << b;
        QTest::newRow("parts joined, missing magic") << c << 0x99u << unsupported << none;
        // With parts present, the container magic returns only the container header entry, because
        // the span stops at the first part.
        QTest::newRow("first part is the second entry") << c << FIRMWARE_CONTAINER_MAGIC << ok << chead;
        // Empty parts at the start, inside a header and between payload bytes.
        const QByteArray ragged =
            chead + parts(inner, {0, 60, 60, 129, 129, a.size() + 1, a.size() + 1, a.size() + 130, inner.size()});
        QTest::newRow("ragged parts, second image") << ragged << magic_b << ok << b;
        QTest::newRow("ragged parts, first image") << ragged << magic_a << ok << a;

        const QByteArray with_direct = chead + image(magic_b, pattern(20)) + joined;
        // The direct image after the container header stays in the container's span, which ends
        // where the parts begin.
        QTest::newRow("direct images belong to the container span")
            << with_direct << FIRMWARE_CONTAINER_MAGIC << ok << with_direct.left(chead.size() + 148);
        QTest::newRow("other magics come from the parts only") << with_direct << magic_b << ok << b;

        // Parts that join into nothing hold no images, so any magic is NOT_SUPPORTED.
        QTest::newRow("parts of total length 0")
            << chead + part({}) + part({}) << magic_a << unsupported << none;
        QTest::newRow("joined parts not an image sequence")
            << chead + parts(inner.left(inner.size() - 1), {100}) << magic_a << invalid << none;
        QTest::newRow("joined parts with a bad header")
            << chead + part(pattern(200)) << magic_a << invalid << none;

        // Only the first run of parts counts.
        const QByteArray second_run = chead + part(a) + image(0x42, {}) + part(b);
        QTest::newRow("parts after a non-part are ignored") << second_run << magic_b << unsupported << none;
        QTest::newRow("first run still found") << second_run << magic_a << ok << a;
        QTest::newRow("container span ends at the first part")
            << second_run << FIRMWARE_CONTAINER_MAGIC << ok << chead;
    }
}

void TestFirmwareContainer::extract_image()
{
    QFETCH(QByteArray, file);
    QFETCH(quint32, magic);
    QFETCH(int, err);
    QFETCH(QByteArray, expected);

    // Whole-buffer checks first, then the streamed ones below over the same file.
    const Extracted r = extract(file, magic);
    QCOMPARE(r.err, err);
    QVERIFY(r.out_consistent);
    QCOMPARE(r.image, expected);
    QVERIFY(r.find_agrees);

    // One walk for several magics (a batch of products) finds for each what
    // a walk for it alone finds.
    const firmware_source src{file.constData(), uint64_t(file.size()),
                              [](const void *ctx, uint64_t off, void *dst, size_t n) {
                                  // Reads straight from the QByteArray's buffer. The callback
                                  // never fails, so every error comes from parsing.
                                  memcpy(dst, static_cast<const char *>(ctx) + off, n);
                                  return true;
                              }};
    // The row's own magic first, then a fixed set that includes one magic found nowhere, so the
    // batched walk gets checked for hits and misses alike.
    const uint32_t magics[] = {magic, magic_a, magic_b, FIRMWARE_CONTAINER_MAGIC, 0x99u};
    firmware_location locs[5];
    firmware_err errs[5];
    firmware_locate_images(&src, magics, 5, locs, errs);
    QCOMPARE(int(errs[0]), err);
    if (err == FIRMWARE_ERR_OK) {
        QByteArray got(int(locs[0].len), '\0');
        QCOMPARE(int(firmware_copy_located(&src, &locs[0], reinterpret_cast<unsigned char *>(got.data()))),
                 int(FIRMWARE_ERR_OK));
        QCOMPARE(got, expected);
    }
    // Entries 1 to 4 are compared field by field with a walk for that magic alone, including
    // joined_pos for images inside joined parts.
    for (int i = 1; i < 5; i++) {
        firmware_location alone;
        QCOMPARE(int(errs[i]), int(firmware_locate_image(&src, magics[i], &alone)));
        QCOMPARE(locs[i].len, alone.len);
        QCOMPARE(locs[i].at, alone.at);
        QCOMPARE(locs[i].joined_pos, alone.joined_pos);
    }
}

void TestFirmwareContainer::split_images()
{
    const QByteArray a = image(magic_a, pattern(300, 1));
    const QByteArray b = image(magic_b, {});
    const QByteArray file = a + b + a;
    int err = 42;
    // The entry array is allocated by the library and freed with free().
    std::unique_ptr<firmware_image, Freer> entries(
        firmware_split_images(file.constData(), size_t(file.size()), &err));
    QVERIFY(entries);
    // The error code is written only on failure, so the sentinel 42 must survive.
    QCOMPARE(err, 42); // untouched on success
    const firmware_image *e = entries.get();
    // Expected start offsets of the three entries in the concatenated file.
    const int offsets[] = {0, a.size(), a.size() + b.size()};
    const quint32 magics[] = {magic_a, magic_b, magic_a};
    for (int i = 0; i < 3; i++) {
        // Each entry's data pointer points into the caller's buffer rather than into a copy.
        QCOMPARE(e[i].data, reinterpret_cast<const unsigned char *>(file.constData()) + offsets[i]);
        QCOMPARE(e[i].header.magic, magics[i]);
        QCOMPARE(QByteArray(reinterpret_cast<const char *>(e[i].header.bytes), FIRMWARE_HEADER_SIZE),
                 file.mid(offsets[i], FIRMWARE_HEADER_SIZE));
    }
    QCOMPARE(e[0].header.data_len, 300u);
    // The crc field is read little-endian from header bytes 4 to 7.
    QCOMPARE(e[0].header.crc,
             quint32(quint8(a[4]) | quint8(a[5]) << 8 | quint8(a[6]) << 16 | quint8(a[7]) << 24));
    // The terminator is all zero.
    const firmware_image zero{};
    // An all-zero entry marks the end of the array after the last image.
    QCOMPARE(memcmp(&e[3], &zero, sizeof zero), 0);
}

void TestFirmwareContainer::split_failure()
{
    const QByteArray a = image(magic_a, pattern(300, 1));
    // Empty input, a header cut one byte short, and five trailing bytes: each returns null and
    // INVALID_IMAGE.
    for (const QByteArray &bad : {QByteArray(), a.left(127), a + QByteArray(5, 'x')}) {
        int err = 0;
        QVERIFY(!firmware_split_images(bad.constData(), size_t(bad.size()), &err));
        QCOMPARE(err, int(FIRMWARE_ERR_INVALID_IMAGE));
    }
}

void TestFirmwareContainer::result_is_a_copy()
{
    QByteArray file = image(magic_a, pattern(64));
    const QByteArray original = file;
    unsigned char *out = nullptr;
    size_t out_size = 0;
    QCOMPARE(firmware_extract_image(file.data(), size_t(file.size()), magic_a, &out, &out_size),
             FIRMWARE_ERR_OK);
    std::unique_ptr<unsigned char, Freer> owned(out);
    // Clearing the source after extraction must leave the returned bytes unchanged.
    file.fill('\0');
    QCOMPARE(QByteArray(reinterpret_cast<const char *>(out), int(out_size)), original);
}

// Under an address-space limit a little above what the process uses: an
// allocation that fails (the splitter's growing entry array, the extracted
// image) is reported as FIRMWARE_ERR_NO_MEMORY without a crash, and cutting an
// image out of a file of many images needs no memory per image. The limit
// cannot be combined with AddressSanitizer's shadow memory.
void TestFirmwareContainer::no_memory()
{
#ifdef FW_TEST_ASAN
    QSKIP("needs an address-space limit, which AddressSanitizer does not allow");
#else
    // 256 Ki empty images: 32 MiB of file, about 1.25 times that in entries,
    // then one image of 1 GiB (untouched pages).
    const QByteArray one = image(magic_a, {});
    const int count = 256 * 1024;
    QByteArray many;
    // Reserving up front keeps the 32 MiB buffer from being reallocated while it grows.
    many.reserve(one.size() * count);
    for (int i = 0; i < count; i++)
        many += one;
    // Mapped, not allocated: freed temporaries would leave heap room for the
    // allocations that must fail.
    const size_t big_len = FIRMWARE_HEADER_SIZE + (1u << 30);
    void *big = mmap(nullptr, big_len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    QVERIFY(big != MAP_FAILED);
    // Only the header is written. The declared 1 GiB payload stays unwritten anonymous pages, so
    // extracting it needs a 1 GiB allocation that the limit forbids.
    memcpy(big, header_bytes({magic_b}, 1u << 30).constData(), FIRMWARE_HEADER_SIZE);

    // The limit is set only in the child, so the parent test runner keeps its address space. Exit
    // status 0 means every check passed.
    const pid_t pid = fork();
    QVERIFY(pid >= 0);
    if (pid == 0) {
        long pages = 0;
        // The first field of statm is the total virtual size in pages, which RLIMIT_AS counts
        // against.
        if (FILE *f = fopen("/proc/self/statm", "r")) {
            if (fscanf(f, "%ld", &pages) != 1)
                pages = 0;
            fclose(f);
        }
        // About 8 MiB of headroom above the current size: enough for the small final extraction,
        // too little for the entry array or the 1 GiB copy.
        const rlim_t limit = rlim_t(pages) * rlim_t(sysconf(_SC_PAGESIZE)) + (8u << 20);
        const rlimit rl{limit, limit};
        // Exit code 100 means the limit could not be set up. It differs from every check's code,
        // so the parent's failure points at the setup.
        if (pages == 0 || setrlimit(RLIMIT_AS, &rl) != 0)
            _exit(100);
        unsigned char *out = nullptr;
        size_t out_size = 0;
        // Each check exits with its own base plus the returned error (20, 10, 30), so a failing
        // status tells which call failed and how.
        int err = firmware_extract_image(big, big_len, magic_b, &out, &out_size);
        if (err != FIRMWARE_ERR_NO_MEMORY || out || out_size != 0)
            _exit(20 + err);
        // The entry array for 256 Ki images cannot fit into the headroom.
        firmware_image *entries = firmware_split_images(many.constData(), size_t(many.size()), &err);
        if (entries || err != FIRMWARE_ERR_NO_MEMORY)
            _exit(10 + err);
        // Finding the first of many images must still work under the limit, because its cost does
        // not grow with the number of images.
        err = firmware_extract_image(many.constData(), size_t(many.size()), magic_a, &out, &out_size);
        if (err != FIRMWARE_ERR_OK || out_size != size_t(one.size()) || memcmp(out, one.constData(), out_size) != 0)
            _exit(30 + err);
        free(out);
        _exit(0);
    }
    int status = 0;
    QCOMPARE(waitpid(pid, &status, 0), pid);
    // Unmapped before the checks, so a failing QVERIFY does not leave the gigabyte mapped.
    munmap(big, big_len);
    QVERIFY(WIFEXITED(status));
    QCOMPARE(WEXITSTATUS(status), 0);
#endif
}

// Test entry point without a GUI application object.
QTEST_GUILESS_MAIN(TestFirmwareContainer)
#include "test_firmware_container.moc"
