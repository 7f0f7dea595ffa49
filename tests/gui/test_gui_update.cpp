// The firmware update of the selected devices, against fake device TFTP
// servers on addresses of this test's own namespace: the image for each
// device's magic, the status text while and after it runs, the error texts,
// and the uploader's end.
#include "container_builder.h"
#include "failing_sockets.h"
#include "fake_tftp_server.h"
#include "gui_fixture.h"
#include "lab_network.h"
#include "step_clock.h"

#include "firmware/gui_update.h"
#include "firmware/tftp_uploader.h"
#include "firmware/upload_pool.h"
#include "model/clock.h"

#include <QElapsedTimer>
#include <QFileDialog>
#include <QNetworkInterface>
#include <QPointer>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <memory>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

// The window's network "lab" is the loopback link with 10.77.0.1; the fake
// devices listen on 10.77.0.2 and 10.77.0.3.
const QString lab = QStringLiteral("lab");
const QHostAddress local_addr(QStringLiteral("10.77.0.1"));
const QHostAddress dev_addr(QStringLiteral("10.77.0.2"));
const QHostAddress dev2_addr(QStringLiteral("10.77.0.3"));
// More devices for a batch with faults.
QHostAddress batch_addr(int i)
{
    return QHostAddress(QStringLiteral("10.77.0.%1").arg(4 + i));
}

constexpr quint32 magic_a = 0x1234;
constexpr quint32 magic_b = 0x5678;

InterfaceList lab_interfaces()
{
    return {lab_interface(local_addr)};
}

const QByteArray payload_a = fwbuild::pattern(3000, 1);
const QByteArray payload_b = fwbuild::pattern(700, 2);
const QByteArray leading = fwbuild::container_entry(fwbuild::pattern(200, 9));

// A container: its own entry, then split parts that join to images for
// magic_a and magic_b.
QByteArray container()
{
    const QByteArray inner = fwbuild::image(magic_a, payload_a) + fwbuild::image(magic_b, payload_b);
    return leading + fwbuild::parts(inner, {1000, 2500});
}

QJsonObject magic_member(qint64 magic)
{
    return QJsonObject{{QStringLiteral("fw_magic"), double(magic)}};
}

struct Fixture {
    Fixture()
    {
        gui.upload_resend_ms = 30;
        gui.upload_timeout_ms = 3000;
        gui.choose_firmware_file = [this] {
            chooser_calls++;
            return chosen;
        };
    }

    Device *add(const QString &id, const QHostAddress &at, const QJsonObject &extra, bool online = true)
    {
        gui.handle_device_message(at, device_info(id, 1000, extra), online, lab);
        return device(gui, id);
    }

    // A device of magic_a at dev_addr, selected, with file to be chosen.
    Device *selected(const QString &id, const QByteArray &file)
    {
        Device *dev = add(id, dev_addr, magic_member(magic_a));
        choose(file);
        select_devices(gui, {id});
        return dev;
    }

    // Writes the file the chooser hands out.
    void choose(const QByteArray &bytes)
    {
        QFile f(dir.filePath(QStringLiteral("fw.bin")));
        QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        QCOMPARE(f.write(bytes), qint64(bytes.size()));
        chosen = QStringList{f.fileName()};
    }

    QTemporaryDir dir;
    Gui gui;
    QStringList chosen;
    int chooser_calls = 0;
};

std::unique_ptr<FakeTftpServer> server_at(const QHostAddress &addr)
{
    auto s = std::make_unique<FakeTftpServer>(addr);
    return s->listen() ? std::move(s) : nullptr;
}

// The extractor's own answer, for comparing the sent bytes with.
QByteArray extracted(const QByteArray &file, quint32 magic)
{
    unsigned char *out = nullptr;
    size_t size = 0;
    if (firmware_extract_image(file.constData(), size_t(file.size()), magic, &out, &size) != FIRMWARE_ERR_OK)
        return QByteArray();
    const QByteArray b(reinterpret_cast<const char *>(out), int(size));
    free(out);
    return b;
}

// Peak resident memory of this process so far.
qint64 peak_rss_kib()
{
    QFile f(QStringLiteral("/proc/self/status"));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : f.readAll().split('\n')) {
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').front().toLongLong();
    }
    return -1;
}

// The device list, scrolled to a device's status, for a look at its text.
void save_grab(Gui &gui, const QString &id, const QString &name)
{
    gui.resize(1400, 400);
    gui.show();
    QVERIFY(QTest::qWaitForWindowExposed(&gui));
    const int col = column_of(gui, "Status");
    gui.tree->resizeColumnToContents(col);
    gui.tree->scrollTo(gui.model.index(row_of(gui, id), col));
    const QString dir = qEnvironmentVariable("TARNIX_BINARY_DIR", QDir::tempPath()) + QStringLiteral("/screenshots");
    QVERIFY(QDir().mkpath(dir));
    QVERIFY(gui.tree->grab().save(dir + QLatin1Char('/') + name));
}

int wrq_count(const FakeTftpServer &s)
{
    int n = 0;
    for (const FakeTftpServer::Packet &p : s.received)
        n += FakeTftpServer::opcode(p.bytes) == 2;
    return n;
}

// The click's file is read off the window's thread: its uploads start once
// the read has ended.
// Waits until the chosen file is read. The fixture's devices answer no
// discovery: they are kept fresh meanwhile as answering devices are, so a read
// that takes seconds on a loaded machine does not let them go offline.
bool file_read(Gui &gui)
{
    return QTest::qWaitFor(
        [&] {
            for (auto &entry : gui.devices)
                if (entry.second->online)
                    entry.second->last_seen = steady_ms();
            return !gui.reading_update_file();
        },
        20000);
}

} // namespace

class TestGuiUpdate final : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void one_device();
    void checks_per_device();
    void several_devices_at_once();
    void turns_shown_waiting();
    void row_waits_again_without_descriptor();
    void batch_starts_in_slices_data();
    void batch_starts_in_slices();
    void batch_with_faults();
    void extraction_errors_data();
    void extraction_errors();
    void default_magic_gets_leading_span();
    void error_texts_data();
    void error_texts();
    void lpi_sends_the_file_whole_data();
    void lpi_sends_the_file_whole();
    void too_large_refused_data();
    void too_large_refused();
    void large_container_still_serves();
    void huge_file_not_read_data();
    void huge_file_not_read();
    void image_cut_once_per_magic();
    void file_shrinks_while_read_data();
    void file_shrinks_while_read();
    void many_empty_images_bounded();
    void failed_upload_shown_data();
    void failed_upload_shown();
    void real_timeout();
    void update_again_restarts();
    void file_choice_stops_data();
    void file_choice_stops();
    void unknown_network_still_tries();
    void file_dialog();
    void records_end_during_upload();
    void records_end_during_file_read();
};

void TestGuiUpdate::initTestCase()
{
    QVERIFY2(add_lab_addresses({local_addr, dev_addr, dev2_addr, batch_addr(0), batch_addr(1), batch_addr(2),
                                batch_addr(3), batch_addr(4)}), "run through tests/isolate.sh (private network namespace)");
    set_app_identity();
    Gui::interface_source = lab_interfaces;
}

void TestGuiUpdate::init()
{
    use_fresh_config();
}

// One selected device: its image goes out byte for byte, the row shows the
// percentage while it runs, and done() is handled once, the uploader going later.
void TestGuiUpdate::one_device()
{
    auto server = server_at(dev_addr);
    QVERIFY(server);
    Fixture f;
    Device *dev = f.add("D1", dev_addr, magic_member(magic_a));
    dev->update_ok = true; // from an earlier run; must not survive this one's start
    const QByteArray file = container();
    f.choose(file);
    select_devices(f.gui, {"D1"});

    QStringList statuses;
    const int status_col = column_of(f.gui, "Status");
    connect(&f.gui.model, &QStandardItemModel::itemChanged, this, [&](QStandardItem *item) {
        if (item->column() == status_col && (statuses.isEmpty() || statuses.last() != item->text()))
            statuses << item->text();
    });

    f.gui.update_firmware_clicked();
    QCOMPARE(cell(f.gui, "D1", "Status"), QStringLiteral("Online, reading file"));
    QVERIFY(file_read(f.gui));
    QCOMPARE(f.chooser_calls, 1);
    QPointer<QTFTPFileUploader> up = dev->uploader;
    QVERIFY(up);
    QVERIFY(!dev->update_ok);
    QCOMPARE(up->parent(), &f.gui);
    QCOMPARE(cell(f.gui, "D1", "Status"), QStringLiteral("Online, updating 0%"));

    int done_seen = 0;
    connect(up.data(), &QTFTPFileUploader::done, this, [&](bool) {
        // Runs after the window's handler: detached, refreshed, not yet deleted.
        done_seen++;
        QVERIFY(!dev->uploader);
        QVERIFY(dev->update_ok);
        QCOMPARE(cell(f.gui, "D1", "Status"), QStringLiteral("Online"));
    });
    QTRY_VERIFY_WITH_TIMEOUT(up.isNull(), 10000);
    QCOMPARE(done_seen, 1);
    QVERIFY(server->complete);
    QCOMPARE(server->file_name, QByteArray("firmware.bin"));
    QCOMPARE(server->file, fwbuild::image(magic_a, payload_a));
    QCOMPARE(server->file, extracted(file, magic_a));
    // One transfer: a loaded machine may see the request resent before its
    // ACK, but never after the data began.
    bool data_seen = false;
    for (const FakeTftpServer::Packet &p : server->received) {
        data_seen = data_seen || FakeTftpServer::opcode(p.bytes) == 3;
        QVERIFY(!(data_seen && FakeTftpServer::opcode(p.bytes) == 2));
    }
    QVERIFY(wrq_count(*server) >= 1);
    QVERIFY(dev->update_ok);
    QVERIFY(dev->update_error.isEmpty());
    QCOMPARE(cell(f.gui, "D1", "Status"), QStringLiteral("Online"));

    // 3128 bytes: 7 blocks. The file is read first; the transfer reports
    // from its thread a few times a second, so the row shows 0, rising steps
    // of 14 percent (those the window got before the end), then 100 and the end.
    QVERIFY2(statuses.size() >= 4, qPrintable(statuses.join(" | ")));
    QCOMPARE(statuses.mid(0, 2), (QStringList{"Online, reading file", "Online, updating 0%"}));
    QCOMPARE(statuses.mid(statuses.size() - 2), (QStringList{"Online, updating 100%", "Online"}));
    int last = 0;
    for (int i = 2; i < statuses.size() - 2; i++) {
        const QString &s = statuses.at(i);
        QVERIFY2(s.startsWith("Online, updating ") && s.endsWith('%'), qPrintable(s));
        const int pct = s.mid(17, s.size() - 18).toInt();
        QVERIFY2(pct > last && (pct % 14 == 0 || pct == 99), qPrintable(statuses.join(" | ")));
        last = pct;
    }
}

// Offline, magic 0, no image for the magic, and a good one, in one go: the
// problems stop only their own device.
void TestGuiUpdate::checks_per_device()
{
    auto server = server_at(dev_addr);
    QVERIFY(server);
    Fixture f;
    Device *off = f.add("A", QHostAddress("10.77.0.9"), magic_member(magic_a), false);
    Device *zero = f.add("B", QHostAddress("10.77.0.8"), json(R"({"fw_magic":null})"));
    Device *good = f.add("C", dev_addr, magic_member(magic_a));
    Device *other = f.add("D", QHostAddress("10.77.0.7"), magic_member(0x9999));
    QCOMPARE(zero->fw_magic, 0u);
    for (Device *d : {off, zero, good, other})
        d->update_error = QStringLiteral("old");
    f.choose(container());
    select_devices(f.gui, {"A", "B", "C", "D"});
    f.gui.update_firmware_clicked();
    QVERIFY(file_read(f.gui));

    QCOMPARE(off->update_error, QStringLiteral("not updating"));
    QCOMPARE(zero->update_error, QStringLiteral("unknown device"));
    QCOMPARE(other->update_error, QStringLiteral("device not supported by image"));
    QVERIFY(good->update_error.isEmpty());
    QVERIFY(!off->uploader && !zero->uploader && !other->uploader);
    QVERIFY(good->uploader);
    QCOMPARE(cell(f.gui, "A", "Status"), QStringLiteral("Offline / not updating"));
    QCOMPARE(cell(f.gui, "B", "Status"), QStringLiteral("Online / unknown device"));
    QCOMPARE(cell(f.gui, "C", "Status"), QStringLiteral("Online, updating 0%"));
    QCOMPARE(cell(f.gui, "D", "Status"), QStringLiteral("Online / device not supported by image"));
    QTRY_VERIFY_WITH_TIMEOUT(!good->uploader, 10000);
    QVERIFY(good->update_ok);
    QCOMPARE(server->file, fwbuild::image(magic_a, payload_a));

    // The error stays until the next attempt, which clears it first.
    QCOMPARE(off->update_error, QStringLiteral("not updating"));
    server.reset();
    server = server_at(dev_addr); // a fresh device server
    QVERIFY(server);
    off->online = true;
    off->address = dev_addr;
    select_devices(f.gui, {"A"});
    f.gui.update_firmware_clicked();
    QVERIFY(file_read(f.gui));
    QVERIFY(off->update_error.isEmpty());
    QTRY_VERIFY_WITH_TIMEOUT(!off->uploader, 10000);
    QVERIFY(off->update_ok);
}

void TestGuiUpdate::several_devices_at_once()
{
    auto s1 = server_at(dev_addr);
    auto s2 = server_at(dev2_addr);
    QVERIFY(s1 && s2);
    Fixture f;
    Device *d1 = f.add("E1", dev_addr, magic_member(magic_a));
    Device *d2 = f.add("E2", dev2_addr, magic_member(magic_b));
    f.choose(container());
    select_devices(f.gui, {"E1", "E2"});
    f.gui.update_firmware_clicked();
    QVERIFY(file_read(f.gui));
    QVERIFY(d1->uploader && d2->uploader);
    QVERIFY(d1->uploader != d2->uploader);
    QTRY_VERIFY_WITH_TIMEOUT(!d1->uploader && !d2->uploader, 10000);
    QVERIFY(d1->update_ok && d2->update_ok);
    QCOMPARE(s1->file, fwbuild::image(magic_a, payload_a));
    QCOMPARE(s2->file, fwbuild::image(magic_b, payload_b));
    QCOMPARE(cell(f.gui, "E1", "Status"), QStringLiteral("Online"));
    QCOMPARE(cell(f.gui, "E2", "Status"), QStringLiteral("Online"));
}

// With room for one transfer at a time, the second device's row says it
// waits its turn; it starts when the first ends, and both complete.
void TestGuiUpdate::turns_shown_waiting()
{
    auto s1 = server_at(dev_addr);
    auto s2 = server_at(dev2_addr);
    QVERIFY(s1 && s2);
    s1->behaviour.silent_from = 2; // holds its place until it times out
    Fixture f;
    f.gui.upload_resend_ms = 20;
    f.gui.upload_timeout_ms = 300;
    f.gui.upload_pool = std::make_shared<UploadPool>(1, 1);
    Device *d1 = f.add("W1", dev_addr, magic_member(magic_a));
    Device *d2 = f.add("W2", dev2_addr, magic_member(magic_b));
    f.choose(container());
    select_devices(f.gui, {"W1", "W2"});
    f.gui.update_firmware_clicked();
    QVERIFY(file_read(f.gui));
    QCOMPARE(cell(f.gui, "W1", "Status"), QStringLiteral("Online, updating 0%"));
    QCOMPARE(cell(f.gui, "W2", "Status"), QStringLiteral("Online, waiting"));
    QTRY_VERIFY_WITH_TIMEOUT(!d1->uploader, 10000);
    QCOMPARE(cell(f.gui, "W1", "Status"), QStringLiteral("Online, update failed: timeout"));
    QTRY_VERIFY_WITH_TIMEOUT(!d2->uploader, 10000);
    QVERIFY(d2->update_ok);
    QCOMPARE(s2->file, fwbuild::image(magic_b, payload_b));
    QCOMPARE(cell(f.gui, "W2", "Status"), QStringLiteral("Online"));
}

// With room for two, the second finds no descriptor while the first runs:
// its row says it waits again, and says "updating 0%" as soon as the
// first's end frees a place, before its own transfer reports anything.
void TestGuiUpdate::row_waits_again_without_descriptor()
{
    auto s1 = server_at(dev_addr);
    auto s2 = server_at(dev2_addr);
    QVERIFY(s1 && s2);
    s1->behaviour.silent_from = 0; // holds its place until it times out
    s2->behaviour.silent_from = 0; // no progress moves its row on, only its start
    step_clock::reset();
    Fixture f;
    f.gui.upload_clock = step_clock::read;
    f.gui.upload_resend_ms = 20;
    f.gui.upload_timeout_ms = 300;
    f.gui.upload_pool = std::make_shared<UploadPool>(1, 2);
    Device *d1 = f.add("R1", dev_addr, magic_member(magic_a));
    Device *d2 = f.add("R2", dev2_addr, magic_member(magic_b));
    f.choose(container());
    select_devices(f.gui, {"R1", "R2"});
    FailingSockets sockets(EMFILE);
    f.gui.update_firmware_clicked();
    QVERIFY(file_read(f.gui));
    QTRY_COMPARE(cell(f.gui, "R2", "Status"), QStringLiteral("Online, waiting"));
    QCOMPARE(cell(f.gui, "R1", "Status"), QStringLiteral("Online, updating 0%"));
    QCOMPARE(FailingSockets::calls.load(), 2);
    FailingSockets::failing = false;

    QVERIFY(step_clock::set(400)); // the first times out
    QTRY_VERIFY_WITH_TIMEOUT(!d1->uploader, 10000);
    QCOMPARE(cell(f.gui, "R1", "Status"), QStringLiteral("Online, update failed: timeout"));
    QCOMPARE(cell(f.gui, "R2", "Status"), QStringLiteral("Online, updating 0%"));
    QTRY_COMPARE(FailingSockets::calls.load(), 3);
    s2->behaviour.silent_from = -1;
    QVERIFY(step_clock::set(500)); // its request again, answered now
    QTRY_VERIFY_WITH_TIMEOUT(!d2->uploader, 10000);
    QVERIFY(d2->update_ok);
    QCOMPARE(s2->file, fwbuild::image(magic_b, payload_b));
}

// A batch's uploads start a slice at a time once the file is read, the
// window's events running between the slices; each device is started once,
// and one deleted meanwhile is not.
void TestGuiUpdate::batch_starts_in_slices_data()
{
    QTest::addColumn<qint64>("slice_ns");
    QTest::addColumn<quint64>("slices");
    QTest::newRow("one a slice") << qint64(0) << quint64(5);
    QTest::newRow("all in one") << qint64(10) * 1000 * 1000 * 1000 << quint64(1);
}

void TestGuiUpdate::batch_starts_in_slices()
{
    QFETCH(qint64, slice_ns);
    QFETCH(quint64, slices);
    std::vector<std::unique_ptr<FakeTftpServer>> servers;
    Fixture f;
    f.gui.upload_start_slice_ns = slice_ns;
    QStringList ids;
    for (int i = 0; i < 6; i++) {
        servers.push_back(server_at(batch_addr(i % 5)));
        ids << QStringLiteral("S%1").arg(i);
        f.add(ids.last(), batch_addr(i % 5), magic_member(magic_a));
    }
    f.choose(container());
    select_devices(f.gui, ids);
    f.gui.update_firmware_clicked();
    // Deleted while its file is read.
    select_devices(f.gui, {"S5"});
    f.gui.delete_selected_entries();
    int passes = 0;
    QTimer between;
    connect(&between, &QTimer::timeout, this, [&] { passes++; });
    QVERIFY(QTest::qWaitFor([&] { return f.gui.file_readers.empty(); }, 20000));
    between.start(0);
    QVERIFY(file_read(f.gui));
    between.stop();
    QCOMPARE(f.gui.upload_start_slices, slices);
    if (slices > 1)
        QVERIFY(passes > 0);
    for (int i = 0; i < 5; i++) {
        Device *dev = device(f.gui, ids[i]);
        QVERIFY(dev->uploader || dev->update_ok);
        QCOMPARE(dev->update_read, quint64(0));
    }
    for (int i = 0; i < 5; i++)
        QTRY_VERIFY_WITH_TIMEOUT(servers[size_t(i)]->complete, 10000);
    QCOMPARE(servers[0]->file, fwbuild::image(magic_a, payload_a));
}

// One batch, healthy devices among faulty ones: each faulty row says why,
// the healthy ones get their image whole, once, and nothing failed reads as
// success.
void TestGuiUpdate::batch_with_faults()
{
    struct Row {
        const char *id;
        const char *fault;
        const char *status;
    };
    const std::vector<Row> rows = {
        {"B0", "", "Online"},
        {"B1", "silent", "Online, update failed: timeout"},
        {"B2", "error", "Online, update failed: got TFTP ERROR packet, code=2, msg='Access violation'"},
        {"B3", "half", "Online, update failed: timeout"},
        {"B4", "offline", "Offline, update failed: timeout"},
        {"B5", "", "Online"},
    };
    std::vector<std::unique_ptr<FakeTftpServer>> servers;
    Fixture f;
    f.gui.upload_timeout_ms = 600;
    QStringList ids;
    for (size_t i = 0; i < rows.size(); i++) {
        const QHostAddress at = i == 0 ? dev_addr : i == rows.size() - 1 ? dev2_addr : batch_addr(int(i) - 1);
        servers.push_back(server_at(at));
        QVERIFY(servers.back());
        FakeTftpServer::Behaviour &b = servers.back()->behaviour;
        const QByteArray fault = rows[i].fault;
        if (fault == "silent")
            b.silent_from = 0;
        else if (fault == "error")
            b.error_at = 1, b.error_packet = FakeTftpServer::error(2, "Access violation");
        else if (fault == "half" || fault == "offline")
            b.silent_from = 4; // of 7 blocks
        f.add(rows[i].id, at, magic_member(magic_a));
        ids << rows[i].id;
    }
    f.choose(container());
    select_devices(f.gui, ids);
    f.gui.update_firmware_clicked();
    QVERIFY(file_read(f.gui));
    for (const Row &r : rows)
        QCOMPARE(cell(f.gui, r.id, "Status"), QStringLiteral("Online, updating 0%"));

    // The offline one stops answering half way, then misses its discovery answers.
    FakeTftpServer &half_way = *servers[4];
    QTRY_VERIFY_WITH_TIMEOUT(std::count_if(half_way.received.begin(), half_way.received.end(),
                                      [](const FakeTftpServer::Packet &p) {
                                          return FakeTftpServer::opcode(p.bytes) == 3 &&
                                                 FakeTftpServer::block_of(p.bytes) == 4;
                                      }) > 0,
                             5000);
    Device *gone = device(f.gui, "B4");
    QVERIFY(gone->uploader);
    gone->last_seen -= 10000;
    for (const QString &id : ids)
        if (id != "B4")
            f.add(id, device(f.gui, id)->address, magic_member(magic_a));
    f.gui.send_discovery_packets();
    QVERIFY(!gone->online);
    QVERIFY(cell(f.gui, "B4", "Status").startsWith("Offline, updating "));

    QTRY_VERIFY_WITH_TIMEOUT(std::none_of(ids.begin(), ids.end(), [&](const QString &id) {
                                 return device(f.gui, id)->uploader != nullptr;
                             }),
                             10000);
    for (size_t i = 0; i < rows.size(); i++) {
        const Row &r = rows[i];
        Device *dev = device(f.gui, r.id);
        // Refreshed by a last answer, except the one gone offline.
        if (QByteArray(r.fault) != "offline")
            f.add(r.id, dev->address, magic_member(magic_a));
        QCOMPARE(cell(f.gui, r.id, "Status"), QString::fromLatin1(r.status));
        const bool healthy = QByteArray(r.fault).isEmpty();
        QCOMPARE(dev->update_ok, healthy);
        QCOMPARE(servers[i]->complete, healthy);
        if (healthy) {
            QCOMPARE(servers[i]->file, fwbuild::image(magic_a, payload_a));
            bool data_seen = false;
            for (const FakeTftpServer::Packet &p : servers[i]->received) {
                data_seen = data_seen || FakeTftpServer::opcode(p.bytes) == 3;
                QVERIFY2(!(data_seen && FakeTftpServer::opcode(p.bytes) == 2), "a second transfer");
            }
        }
    }
}

void TestGuiUpdate::extraction_errors_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<QString>("error");
    const QByteArray good = container();
    QByteArray bad_crc = good;
    bad_crc[20] = char(bad_crc[20] ^ 1);
    // A length past the end, with a header CRC that fits it.
    const QByteArray big_len = fwbuild::entry({magic_a, 0, 0, 0, 0xFFFFFFF0}, payload_a);

    QTest::newRow("empty") << QByteArray() << "invalid image";
    QTest::newRow("short of a header") << QByteArray(127, 'x') << "invalid image";
    QTest::newRow("text") << QByteArray("not firmware at all, just text of some length\n").repeated(10)
                          << "invalid image";
    QTest::newRow("header CRC broken") << bad_crc << "invalid image";
    QTest::newRow("cut inside a payload") << good.left(good.size() - 10) << "invalid image";
    QTest::newRow("trailing bytes") << good + "xyz" << "invalid image";
    QTest::newRow("length past the end") << big_len << "invalid image";
    QTest::newRow("joined parts not images") << leading + fwbuild::parts(fwbuild::pattern(300), {100})
                                             << "invalid image";
    QTest::newRow("no image for the magic") << fwbuild::image(magic_b, payload_b) << "device not supported by image";
    QTest::newRow("container without parts") << leading + fwbuild::image(magic_a, payload_a)
                                             << "device not supported by image";
}

// Malformed files never start an upload; the device's row tells why.
void TestGuiUpdate::extraction_errors()
{
    QFETCH(QByteArray, file);
    QFETCH(QString, error);
    auto server = server_at(dev_addr);
    QVERIFY(server);
    Fixture f;
    Device *dev = f.selected("X", file);
    f.gui.update_firmware_clicked();
    QVERIFY(file_read(f.gui));
    QCOMPARE(dev->update_error, error);
    QVERIFY(!dev->uploader);
    QVERIFY(!dev->update_ok);
    QCOMPARE(cell(f.gui, "X", "Status"), QStringLiteral("Online / ") + error);
    QTest::qWait(100);
    QVERIFY(server->received.empty());
}

// No "fw_magic": the container's own magic, which selects its leading span.
void TestGuiUpdate::default_magic_gets_leading_span()
{
    auto server = server_at(dev_addr);
    QVERIFY(server);
    Fixture f;
    Device *dev = f.add("M", dev_addr, {});
    QCOMPARE(dev->fw_magic, FIRMWARE_CONTAINER_MAGIC);
    f.choose(container());
    select_devices(f.gui, {"M"});
    f.gui.update_firmware_clicked();
    QVERIFY(file_read(f.gui));
    QTRY_VERIFY_WITH_TIMEOUT(!dev->uploader, 10000);
    QVERIFY(dev->update_ok);
    QCOMPARE(server->file, leading);
}

void TestGuiUpdate::error_texts_data()
{
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("text");
    QTest::newRow("1") << int(FIRMWARE_ERR_INVALID_IMAGE) << "invalid image";
    QTest::newRow("2") << int(FIRMWARE_ERR_NOT_SUPPORTED) << "device not supported by image";
    QTest::newRow("3") << int(FIRMWARE_ERR_NO_MEMORY) << "out of memory";
    QTest::newRow("4") << int(FIRMWARE_ERR_READ) << "cannot read file";
    QTest::newRow("5") << 5 << "unknown";
    QTest::newRow("-1") << -1 << "unknown";
}

// "out of memory" and "unknown" need a failing allocation or a code the
// parser never returns: the mapping is checked directly.
void TestGuiUpdate::error_texts()
{
    QFETCH(int, code);
    QFETCH(QString, text);
    QCOMPARE(update_error_text(code), text);
}

void TestGuiUpdate::lpi_sends_the_file_whole_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::newRow("empty") << QByteArray();
    QTest::newRow("not a container") << fwbuild::pattern(1500, 5);
    QTest::newRow("a container") << container();
}

void TestGuiUpdate::lpi_sends_the_file_whole()
{
    QFETCH(QByteArray, file);
    auto server = server_at(dev_addr);
    QVERIFY(server);
    Fixture f;
    Device *dev = f.selected("L", file);
    f.gui.update_lpi_clicked();
    QVERIFY(file_read(f.gui));
    QVERIFY(dev->uploader);
    QTRY_VERIFY_WITH_TIMEOUT(!dev->uploader, 10000);
    QVERIFY(dev->update_ok);
    QVERIFY(server->complete);
    QCOMPARE(server->file_name, QByteArray("lpi.bin"));
    QCOMPARE(server->file, file);
}

void TestGuiUpdate::too_large_refused_data()
{
    QTest::addColumn<QString>("remote");
    QTest::addColumn<int>("image_size"); // of the image, header included, or of the whole file
    QTest::addColumn<bool>("refused");
    const int max = int(QTFTPFileUploader::max_upload_size);
    QTest::newRow("whole file, one byte too many") << "lpi.bin" << max + 1 << true;
    QTest::newRow("whole file, the largest") << "lpi.bin" << max << false;
    QTest::newRow("image, one byte too many") << "firmware.bin" << max + 1 << true;
    QTest::newRow("image, the largest") << "firmware.bin" << max << false;
}

// What no upload can carry is refused before the upload, and says so in the
// row of every device it was meant for.
void TestGuiUpdate::too_large_refused()
{
    QFETCH(QString, remote);
    QFETCH(int, image_size);
    QFETCH(bool, refused);
    auto server = server_at(dev_addr);
    QVERIFY(server);
    server->behaviour.silent_from = 0;
    Fixture f;
    f.add("T1", dev_addr, magic_member(magic_a));
    f.add("T2", dev_addr, magic_member(magic_a));
    f.choose(fwbuild::image(magic_a, QByteArray(image_size - FIRMWARE_HEADER_SIZE, 'z')));
    select_devices(f.gui, {"T1", "T2"});
    const int before = f.gui.findChildren<QTFTPFileUploader *>().size();
    f.gui.choose_and_update(remote);
    QVERIFY(file_read(f.gui));
    for (const char *id : {"T1", "T2"}) {
        Device *dev = device(f.gui, id);
        if (refused) {
            QCOMPARE(dev->update_error, QStringLiteral("file size too large"));
            QVERIFY(!dev->uploader);
            QCOMPARE(cell(f.gui, id, "Status"), QStringLiteral("Online / file size too large"));
        } else {
            QVERIFY(dev->update_error.isEmpty());
            QVERIFY(dev->uploader);
            QCOMPARE(cell(f.gui, id, "Status"), QStringLiteral("Online, updating 0%"));
        }
    }
    QCOMPARE(f.gui.findChildren<QTFTPFileUploader *>().size(), before + (refused ? 0 : 2));
}

// A container larger than any upload still serves each device the image of
// its magic when that image fits.
void TestGuiUpdate::large_container_still_serves()
{
    auto server = server_at(dev_addr);
    QVERIFY(server);
    server->behaviour.silent_from = 0;
    Fixture f;
    const int max = int(QTFTPFileUploader::max_upload_size);
    const QByteArray a = fwbuild::image(magic_a, QByteArray(max - FIRMWARE_HEADER_SIZE, 'a'));
    const QByteArray b = fwbuild::image(magic_b, QByteArray(max / 2, 'b'));
    f.add("C1", dev_addr, magic_member(magic_a));
    f.add("C2", dev_addr, magic_member(magic_b));
    f.choose(leading + fwbuild::parts(a + b, {max / 3, max + 7}));
    select_devices(f.gui, {"C1", "C2"});
    f.gui.update_firmware_clicked();
    QVERIFY(file_read(f.gui));
    QCOMPARE(cell(f.gui, "C1", "Status"), QStringLiteral("Online, updating 0%"));
    QCOMPARE(cell(f.gui, "C2", "Status"), QStringLiteral("Online, updating 0%"));
}

void TestGuiUpdate::huge_file_not_read_data()
{
    QTest::addColumn<QString>("remote");
    QTest::addColumn<QString>("layout");
    QTest::newRow("whole file") << "lpi.bin" << "plain";
    QTest::newRow("plain image") << "firmware.bin" << "plain";
    QTest::newRow("image in split parts") << "firmware.bin" << "parts";
}

// A 2,000,000,000-byte file (sparse) is refused without being read into
// memory: the peak memory of the process does not grow by anything like it.
void TestGuiUpdate::huge_file_not_read()
{
    QFETCH(QString, remote);
    QFETCH(QString, layout);
    const qint64 size = 2000000000;
    Fixture f;
    f.add("H1", dev_addr, magic_member(magic_a));
    f.add("H2", dev2_addr, magic_member(magic_a));
    QFile file(f.dir.filePath(QStringLiteral("huge.bin")));
    QVERIFY(file.open(QIODevice::WriteOnly));
    if (layout == "plain") {
        QVERIFY(file.write(fwbuild::header_bytes({magic_a}, size - FIRMWARE_HEADER_SIZE)) > 0);
    } else {
        // The container's entry, then one split part whose payload is one image.
        const qint64 part_len = size - FIRMWARE_HEADER_SIZE - leading.size();
        QVERIFY(file.write(leading) > 0);
        QVERIFY(file.write(fwbuild::header_bytes({FIRMWARE_CONTAINER_MAGIC, 1, 1, FIRMWARE_PART_MAGIC}, part_len)) >
                0);
        QVERIFY(file.write(fwbuild::header_bytes({magic_a}, part_len - FIRMWARE_HEADER_SIZE)) > 0);
    }
    QVERIFY(file.resize(size)); // the rest is a hole
    file.close();
    f.chosen = QStringList{file.fileName()};
    select_devices(f.gui, {"H1", "H2"});

    const qint64 peak_before = peak_rss_kib();
    f.gui.choose_and_update(remote);
    QVERIFY(file_read(f.gui));
    const qint64 grown_mib = (peak_rss_kib() - peak_before) / 1024;
    for (const char *id : {"H1", "H2"}) {
        QCOMPARE(device(f.gui, id)->update_error, QStringLiteral("file size too large"));
        QVERIFY(!device(f.gui, id)->uploader);
    }
    QVERIFY2(grown_mib < 200, qPrintable(QStringLiteral("peak memory grew by %1 MiB").arg(grown_mib)));
}

// The image for one magic is cut once and shared by every device of it.
void TestGuiUpdate::image_cut_once_per_magic()
{
    UpdateFile file(container());
    QByteArray a1, a2, b;
    QVERIFY(file.image_for(magic_a, a1).isEmpty());
    QVERIFY(file.image_for(magic_a, a2).isEmpty());
    QVERIFY(file.image_for(magic_b, b).isEmpty());
    QCOMPARE(a1, fwbuild::image(magic_a, payload_a));
    QCOMPARE(b, fwbuild::image(magic_b, payload_b));
    QCOMPARE(a1.constData(), a2.constData()); // one copy
    QByteArray none;
    QCOMPARE(file.image_for(0x9999, none), QStringLiteral("device not supported by image"));
    QVERIFY(none.isEmpty());
}

void TestGuiUpdate::file_shrinks_while_read_data()
{
    QTest::addColumn<QString>("remote");
    QTest::addColumn<int>("keep"); // bytes left of the file
    QTest::newRow("image, cut in a payload") << "firmware.bin" << int(leading.size()) + 1200;
    QTest::newRow("image, cut in a header") << "firmware.bin" << int(leading.size()) + 60;
    QTest::newRow("image, emptied") << "firmware.bin" << 0;
    QTest::newRow("whole file") << "lpi.bin" << 100;
}

// Another program shortens the chosen file after it was opened (a copy still
// running): the rows say so, and nothing crashes.
void TestGuiUpdate::file_shrinks_while_read()
{
    QFETCH(QString, remote);
    QFETCH(int, keep);
    Fixture f;
    Device *dev = f.add("T", dev_addr, magic_member(magic_a));
    f.choose(container());
    UpdateFile file;
    QVERIFY(file.open(f.chosen.front()).isEmpty());
    QVERIFY(QFile::resize(f.chosen.front(), keep));
    f.gui.update_device(dev, file, remote);
    QCOMPARE(dev->update_error, QStringLiteral("cannot read file: it was cut short"));
    QVERIFY(!dev->uploader);
    QCOMPARE(cell(f.gui, "T", "Status"), QStringLiteral("Online / cannot read file: it was cut short"));
}

// 512 Ki empty images and the wanted one last, 64 MiB: the update reads them
// through a small window and keeps nothing per image, so the peak memory
// hardly moves (mapped and split whole, such a file took twice its size).
void TestGuiUpdate::many_empty_images_bounded()
{
    Fixture f;
    Device *dev = f.add("E", dev_addr, magic_member(magic_a));
    QFile out(f.dir.filePath(QStringLiteral("many.bin")));
    QVERIFY(out.open(QIODevice::WriteOnly));
    const QByteArray empty = fwbuild::image(magic_b, {});
    const QByteArray chunk = empty.repeated(8192);
    for (int i = 0; i < 64; i++)
        QCOMPARE(out.write(chunk), qint64(chunk.size()));
    const QByteArray wanted = fwbuild::image(magic_a, payload_a);
    QCOMPARE(out.write(wanted), qint64(wanted.size()));
    out.close();
    f.chosen = QStringList{out.fileName()};
    select_devices(f.gui, {"E"});

    const qint64 peak_before = peak_rss_kib();
    f.gui.update_firmware_clicked();
    QVERIFY(file_read(f.gui));
    const qint64 grown_mib = (peak_rss_kib() - peak_before) / 1024;
    QVERIFY2(grown_mib < 16, qPrintable(QStringLiteral("peak memory grew by %1 MiB").arg(grown_mib)));
    QVERIFY(dev->update_error.isEmpty());
    QVERIFY(dev->uploader);
    QCOMPARE(cell(f.gui, "E", "Status"), QStringLiteral("Online, updating 0%"));
}

void TestGuiUpdate::failed_upload_shown_data()
{
    QTest::addColumn<QString>("failure");
    QTest::addColumn<QString>("status");
    QTest::newRow("device ERROR") << "error"
                                  << "Online, update failed: got TFTP ERROR packet, code=3, msg='Disk full'";
    QTest::newRow("timeout") << "timeout"
                             << "Online, update failed: timeout";
}

// A failed upload stays in the row with its reason, across the device's
// answers, until the next update of the device.
void TestGuiUpdate::failed_upload_shown()
{
    QFETCH(QString, failure);
    QFETCH(QString, status);
    auto server = server_at(dev_addr);
    QVERIFY(server);
    if (failure == "error") {
        server->behaviour.error_at = 2;
        server->behaviour.error_packet = FakeTftpServer::error(3, "Disk full");
    } else {
        server->behaviour.silent_from = 1;
    }
    Fixture f;
    f.gui.upload_timeout_ms = 500;
    Device *dev = f.selected("F", container());
    f.gui.update_firmware_clicked();
    QVERIFY(file_read(f.gui));
    QPointer<QTFTPFileUploader> up = dev->uploader;
    QVERIFY(up);
    QTRY_VERIFY_WITH_TIMEOUT(up.isNull(), 10000);
    QVERIFY(!dev->uploader);
    QVERIFY(!dev->update_ok);
    QVERIFY(dev->update_error.isEmpty());
    QCOMPARE(cell(f.gui, "F", "Status"), status);
    f.add("F", dev_addr, magic_member(magic_a)); // its next answer
    QCOMPARE(cell(f.gui, "F", "Status"), status);

    if (failure == "error")
        save_grab(f.gui, QStringLiteral("F"), QStringLiteral("update_failed.png"));

    // The next update starts clean and, when it succeeds, shows no failure.
    server.reset();
    server = server_at(dev_addr);
    QVERIFY(server);
    f.gui.update_firmware_clicked();
    QVERIFY(file_read(f.gui));
    QCOMPARE(cell(f.gui, "F", "Status"), QStringLiteral("Online, updating 0%"));
    QTRY_VERIFY_WITH_TIMEOUT(!dev->uploader, 10000);
    QVERIFY(dev->update_ok);
    QCOMPARE(cell(f.gui, "F", "Status"), QStringLiteral("Online"));
}

// The uploader's own timings, on a clock the test moves: the request is
// resent every 500 ms, and the upload fails once more than 20 s pass without
// an answer.
void TestGuiUpdate::real_timeout()
{
    auto server = server_at(dev_addr);
    QVERIFY(server);
    server->behaviour.silent_from = 0;
    Fixture f;
    f.gui.upload_resend_ms = 0;
    f.gui.upload_timeout_ms = 0;
    step_clock::reset();
    f.gui.upload_clock = step_clock::read;
    Device *dev = f.selected("Z", container());
    // The device goes on answering discovery; only its TFTP server is silent.
    QTimer answers;
    connect(&answers, &QTimer::timeout, this, [&] { f.add("Z", dev_addr, magic_member(magic_a)); });
    answers.start(500);
    f.gui.update_firmware_clicked();
    QVERIFY(file_read(f.gui));
    QPointer<QTFTPFileUploader> up = dev->uploader;
    QVERIFY(up);
    QTRY_COMPARE(wrq_count(*server), 1);
    for (int k = 1; k <= 40; k++) {
        if (k <= 3) {
            QVERIFY(step_clock::set(500 * k - 1));
            QCOMPARE(wrq_count(*server), k); // not yet
        }
        QVERIFY(step_clock::set(500 * k));
        QTRY_COMPARE(wrq_count(*server), k + 1);
    }
    // 20 s without an answer are not more than 20 s.
    QVERIFY(dev->uploader);
    QCOMPARE(cell(f.gui, "Z", "Status"), QStringLiteral("Online, updating 0%"));
    step_clock::now_ms += 1;
    QTRY_VERIFY(!dev->uploader);
    QCOMPARE(dev->upload_error, QStringLiteral("timeout"));
    QCOMPARE(cell(f.gui, "Z", "Status"), QStringLiteral("Online, update failed: timeout"));
    QCOMPARE(wrq_count(*server), 41);
}

// Updating again during an upload drops the running one at once; it reports
// nothing, and the new one starts from the write request.
void TestGuiUpdate::update_again_restarts()
{
    auto server = server_at(dev_addr);
    QVERIFY(server);
    server->behaviour.silent_from = 0;
    Fixture f;
    Device *dev = f.selected("R", container());
    f.gui.update_firmware_clicked();
    QVERIFY(file_read(f.gui));
    QPointer<QTFTPFileUploader> first = dev->uploader;
    QVERIFY(first);
    QSignalSpy first_done(first.data(), &QTFTPFileUploader::done);
    QTRY_VERIFY(wrq_count(*server) >= 2); // resent while unanswered

    server->behaviour.silent_from = -1;
    f.gui.update_firmware_clicked();
    QVERIFY(file_read(f.gui));
    QVERIFY(first.isNull());
    QVERIFY(first_done.isEmpty());
    QVERIFY(dev->uploader);
    QCOMPARE(cell(f.gui, "R", "Status"), QStringLiteral("Online, updating 0%"));
    QTRY_VERIFY_WITH_TIMEOUT(!dev->uploader, 10000);
    QVERIFY(dev->update_ok);
    QCOMPARE(server->file, fwbuild::image(magic_a, payload_a));
}

void TestGuiUpdate::file_choice_stops_data()
{
    // "@" stands for a written firmware file, "unreadable" for one without
    // read permission; the row text, or "kept" when nothing may change.
    QTest::addColumn<QStringList>("chosen");
    QTest::addColumn<QString>("error");
    QTest::newRow("cancelled") << QStringList() << "kept";
    QTest::newRow("two files") << QStringList{"@", "@"} << "kept";
    QTest::newRow("missing file") << QStringList{"/nonexistent/fw.bin"}
                                  << "cannot read file: No such file or directory";
    QTest::newRow("unreadable") << QStringList{"unreadable"} << "cannot read file: Permission denied";
    QTest::newRow("a directory") << QStringList{"/"} << "cannot read file: Is a directory";
    QTest::newRow("endless device file") << QStringList{"/dev/zero"} << "cannot read file: not a regular file";
    QTest::newRow("size says 0, has content") << QStringList{"/proc/self/status"}
                                              << "cannot read file: its size is unknown";
    QTest::newRow("a FIFO") << QStringList{"fifo"} << "cannot read file: not a regular file";
}

// A choice that yields no single file changes nothing; a file that cannot be
// read whole is named as such in every selected row, and nothing is sent.
void TestGuiUpdate::file_choice_stops()
{
    QFETCH(QStringList, chosen);
    QFETCH(QString, error);
    Fixture f;
    Device *dev = f.add("S", dev_addr, magic_member(magic_a));
    dev->update_error = QStringLiteral("kept");
    f.choose(container());
    for (QString &c : chosen) {
        if (c == "@")
            c = f.chosen.front();
    }
    f.chosen = chosen;
    if (chosen == QStringList{"unreadable"}) {
        if (geteuid() == 0)
            QSKIP("root reads any file");
        const QString written = f.dir.filePath(QStringLiteral("fw.bin"));
        QVERIFY(QFile::setPermissions(written, QFile::Permissions()));
        f.chosen = QStringList{written};
    }
    // Opening a FIFO for reading would wait for a writer: one comes after 3 s,
    // so a window frozen in open() fails here instead of hanging.
    std::atomic<bool> chosen_done{false};
    std::unique_ptr<QThread> writer;
    if (chosen == QStringList{"fifo"}) {
        const QByteArray fifo = QFile::encodeName(f.dir.filePath(QStringLiteral("fifo.bin")));
        QVERIFY(mkfifo(fifo.constData(), 0600) == 0);
        f.chosen = QStringList{QFile::decodeName(fifo)};
        writer.reset(QThread::create([fifo, &chosen_done] {
            for (int i = 0; i < 60 && !chosen_done; i++)
                QThread::msleep(50);
            const int w = ::open(fifo.constData(), O_WRONLY | O_NONBLOCK);
            if (w >= 0)
                ::close(w);
        }));
        writer->start();
    }
    select_devices(f.gui, {"S"});
    QElapsedTimer clock;
    clock.start();
    f.gui.update_firmware_clicked();
    QVERIFY(file_read(f.gui));
    chosen_done = true;
    if (writer)
        writer->wait();
    QVERIFY2(clock.elapsed() < 2500, "the window froze opening the file");
    QCOMPARE(f.chooser_calls, 1);
    QCOMPARE(dev->update_error, error);
    QVERIFY(!dev->uploader);
    if (error != "kept")
        QCOMPARE(cell(f.gui, "S", "Status"), "Online / " + error);

    // No device selected: the choice is still offered, nothing else happens.
    dev->update_error = QStringLiteral("kept");
    f.choose(container());
    select_devices(f.gui, {});
    f.gui.update_firmware_clicked();
    QVERIFY(file_read(f.gui));
    QCOMPARE(f.chooser_calls, 2);
    QCOMPARE(dev->update_error, QStringLiteral("kept"));
    QVERIFY(!dev->uploader);
}

void TestGuiUpdate::unknown_network_still_tries()
{
    auto server = server_at(dev_addr);
    QVERIFY(server);
    Fixture f;
    Device *dev = f.add("U", dev_addr, magic_member(magic_a));
    dev->interface = QStringLiteral("gone");
    f.choose(container());
    select_devices(f.gui, {"U"});
    QTest::ignoreMessage(QtDebugMsg, "attempting update to unknown network \"gone\"");
    f.gui.update_firmware_clicked();
    QVERIFY(file_read(f.gui));
    QVERIFY(dev->uploader);
    // Unbound to a local address, the upload still reaches the device.
    QTRY_VERIFY_WITH_TIMEOUT(!dev->uploader, 10000);
    QVERIFY(dev->update_ok);
    QCOMPARE(server->file, fwbuild::image(magic_a, payload_a));
}

// The real dialog: modal, the window its parent, read-only, no filter of ours.
void TestGuiUpdate::file_dialog()
{
    Fixture f;
    f.gui.choose_firmware_file = nullptr;
    Device *dev = f.selected("G", QByteArray("junk"));

    // Only the cancelled round: picking a file in the widget dialog offscreen
    // raced with its directory listing; the chosen-file path is covered through
    // choose_firmware_file.
    for (bool accept : {false}) {
        QString seen;
        QTimer poll;
        poll.setInterval(10);
        connect(&poll, &QTimer::timeout, this, [&] {
            auto *dialog = qobject_cast<QFileDialog *>(QApplication::activeModalWidget());
            if (!dialog)
                return;
            seen = QStringLiteral("%1|%2|%3")
                       .arg(dialog->parentWidget() == &f.gui)
                       .arg(dialog->testOption(QFileDialog::ReadOnly))
                       .arg(dialog->nameFilters().join(','));
            if (accept) {
                dialog->selectFile(f.chosen.front());
                // Past the dialog's own checks, which may wait for its directory listing.
                static_cast<QDialog *>(dialog)->done(QDialog::Accepted); // protected in QFileDialog
            } else {
                dialog->reject();
            }
        });
        poll.start();
        f.gui.update_firmware_clicked();
        QVERIFY(file_read(f.gui));
        poll.stop();
        QCOMPARE(seen, QStringLiteral("1|1|All Files (*)")); // the default filter
        QCOMPARE(dev->update_error, accept ? QStringLiteral("invalid image") : QString());
    }
}

// An entry is not deleted while its upload runs: the device would be left
// with part of an image. Closing the window frees the records before the
// uploads, which then report to nobody.
void TestGuiUpdate::records_end_during_upload()
{
    auto server = server_at(dev_addr);
    QVERIFY(server);
    Fixture f;
    f.add("K0", batch_addr(0), magic_member(magic_a));
    f.add("K1", dev_addr, magic_member(magic_a));
    const QByteArray image = fwbuild::image(magic_a, fwbuild::pattern(20000));
    f.choose(image);
    select_devices(f.gui, {"K1"});
    f.gui.update_firmware_clicked();
    QVERIFY(file_read(f.gui));
    QVERIFY(device(f.gui, "K1")->uploader);
    select_devices(f.gui, {"K0", "K1"});
    QCOMPARE(capture_message_box([&] { f.gui.delete_selected_entries(); }),
             QStringLiteral("Delete entry|Not deleted while its firmware update runs:\n10.77.0.2"));
    QVERIFY(!device(f.gui, "K0"));
    QVERIFY(device(f.gui, "K1"));
    QTRY_VERIFY_WITH_TIMEOUT(server->complete, 20000);
    QCOMPARE(server->file, image);
    QTRY_VERIFY(!device(f.gui, "K1")->uploader);
    QCOMPARE(cell(f.gui, "K1", "Status"), QStringLiteral("Online"));
    // Done, it goes without a word.
    select_devices(f.gui, {"K1"});
    QCOMPARE(capture_message_box([&] { f.gui.delete_selected_entries(); }), QString());
    QVERIFY(!device(f.gui, "K1"));

    auto server2 = server_at(dev2_addr);
    QVERIFY(server2);
    server2->behaviour.drop_every = 2; // slow enough to close the window during it
    f.add("K2", dev2_addr, magic_member(magic_a));
    f.choose(fwbuild::image(magic_a, fwbuild::pattern(20000)));
    select_devices(f.gui, {"K2"});
    f.gui.update_firmware_clicked();
    QVERIFY(file_read(f.gui));
    QPointer<QTFTPFileUploader> up = device(f.gui, "K2")->uploader;
    QVERIFY(up);
    QTRY_VERIFY(server2->received.size() > 3);
    QVERIFY(up && up->is_active());
    f.gui.close();
    QVERIFY(f.gui.devices.empty());
    QVERIFY(up);
    QTRY_VERIFY_WITH_TIMEOUT(server2->complete, 20000); // it ran on, reporting to no record
}

// The file is read off the window's thread: an entry deleted meanwhile is
// simply not updated, the others are; a window closed meanwhile waits for
// nothing and sends nothing.
void TestGuiUpdate::records_end_during_file_read()
{
    auto server = server_at(dev_addr);
    auto server2 = server_at(dev2_addr);
    QVERIFY(server && server2);
    {
        Fixture f;
        f.add("R1", dev_addr, magic_member(magic_a));
        f.add("R2", dev2_addr, magic_member(magic_a));
        f.choose(container());
        select_devices(f.gui, {"R1", "R2"});
        f.gui.update_firmware_clicked();
        // The read's end comes through this thread's events: none ran yet.
        QCOMPARE(cell(f.gui, "R1", "Status"), QStringLiteral("Online, reading file"));
        QCOMPARE(cell(f.gui, "R2", "Status"), QStringLiteral("Online, reading file"));
        select_devices(f.gui, {"R1"});
        f.gui.delete_selected_entries();
        QVERIFY(!device(f.gui, "R1"));
        QVERIFY(file_read(f.gui));
        QVERIFY(device(f.gui, "R2")->uploader);
        QTRY_VERIFY_WITH_TIMEOUT(server2->complete, 10000);
        QCOMPARE(server2->file, fwbuild::image(magic_a, payload_a));
    }
    const size_t seen = server2->received.size();
    {
        auto f = std::make_unique<Fixture>();
        f->add("R3", dev2_addr, magic_member(magic_a));
        f->choose(container());
        select_devices(f->gui, {"R3"});
        f->gui.update_firmware_clicked();
        QVERIFY(f->gui.reading_update_file());
        f.reset();
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
    }
    QVERIFY(server->received.empty());
    QCOMPARE(server2->received.size(), seen);
}

QTEST_MAIN(TestGuiUpdate)
#include "test_gui_update.moc"
