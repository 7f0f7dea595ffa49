// The device list and the device records, fed with messages directly (no
// network): record creation and update, status texts, columns, sorting,
// applying data and the run-time choice lists.
#include "gui_fixture.h"

#include "gui/device_values.h"
#include "gui/status_text.h"
#include "model/json_values.h"
#include "widgets/main_window_with_close_signal.h"

#include <QAction>
#include <QComboBox>
#include <QHeaderView>
#include <QJsonArray>
#include <QLineEdit>
#include <QNetworkDatagram>
#include <QScopeGuard>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPainter>
#include <QPushButton>
#include <QScrollBar>
#include <QTextBlock>
#include <QtTest>

class TestGuiDevices : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    // Qt Test calls init before every test function and initTestCase once before the first, so
    // each function below starts from use_fresh_config rather than from whatever the previous
    // function left behind.
    void init() { use_fresh_config(); }
    void info_creates_record_and_row();
    void not_device_info_is_reply_data();
    void not_device_info_is_reply();
    void reply_reaches_the_devices_at_its_address();
    void fw_magic_data();
    void fw_magic();
    void offline_message_keeps_offline();
    void offline_time_out_boundary_data();
    void offline_time_out_boundary();
    void offline_check_marks_exactly_the_silent();
    void address_change();
    void status_text_parts();
    void product_fallback();
    void sort_product_and_ip();
    void resort_when_a_value_changes();
    void column_menu_hides_and_refills();
    void columns_fit_contents();
    void long_name_stays_within_the_view();
    void default_columns();
    void sessions_and_stream_choices();
    void shared_choices_change_per_device();
    void product_change_replaces_descriptors();
    void rx_channel_choices_data();
    void rx_channel_choices();
    void format_values_data();
    void format_values();
    void marks_have_glyphs();
    void delete_entry();
    void row_height_after_delete_scrolled_sideways();
    void identify_follows_online_state();
    void row_changes_do_not_walk_the_selection();
    void lost_discovery_requests_take_nobody_offline();
    void hostile_member_types();
    void log_colours();
    void log_window_outlives_close();
};

void TestGuiDevices::initTestCase()
{
    set_app_identity();
}

// A slow run lets an earlier function's cache save fire: its devices are not this one's.
void TestGuiDevices::info_creates_record_and_row()
{
    Gui gui;
    const QHostAddress from(QStringLiteral("169.254.1.7"));
    // The last two arguments are the online flag and the network name; the network name ends up in
    // dev->interface, as the check below shows.
    gui.handle_device_message(
        from,
        device_info(QStringLiteral("A1"), 1000,
                    json(R"({"ui":{"name":"Stage left","loc":"FOH","order":3},"rtp":{"lock":7},"firmware_version":"2.1"})")),
        true, QStringLiteral("eth-x"));
    Device *dev = device(gui, QStringLiteral("A1"));
    QVERIFY(dev);
    QVERIFY(dev->online);
    QCOMPARE(dev->address, from);
    QCOMPARE(dev->interface, QStringLiteral("eth-x"));
    // The message has no fw_magic member, so the record keeps the same default value that the
    // "absent" row of fw_magic_data expects.
    QCOMPARE(dev->fw_magic, quint32(0x354A2935));
    // The descriptors are taken from the product table entry for the id passed to device_info, so
    // their count matches that entry.
    QCOMPARE(dev->descs.size(), find_product(1000).descs.size());
    QCOMPARE(cell(gui, "A1", "Product"), QStringLiteral("KX2102 AES67 Module"));
    QCOMPARE(cell(gui, "A1", "Name"), QStringLiteral("Stage left"));
    QCOMPARE(cell(gui, "A1", "Location"), QStringLiteral("FOH"));
    QCOMPARE(cell(gui, "A1", "IP"), QStringLiteral("169.254.1.7"));
    // An rtp lock of 7 is shown as "locked", the same text that the "clock 7" row of
    // format_values_data expects.
    QCOMPARE(cell(gui, "A1", "AES67 Clock Status"), QStringLiteral("locked"));
    QCOMPARE(cell(gui, "A1", "Status"), QStringLiteral("Online"));
    // Besides its text, the Product cell carries the product icon's resource path in the
    // ROLE_ICON_METER role.
    const int pc = column_of(gui, "Product");
    QCOMPARE(gui.model.item(row_of(gui, "A1"), pc)->data(ROLE_ICON_METER).toString(),
             QStringLiteral(":/icons/kx-sign.png"));
    QCOMPARE(gui.model.rowCount(), 1);

    // A second answer updates the same row.
    gui.handle_device_message(from, device_info("A1", 1000, json(R"({"ui":{"name":"Stage right"}})")), true,
                              QStringLiteral("eth-x"));
    QCOMPARE(gui.model.rowCount(), 1);
    QCOMPARE(cell(gui, "A1", "Name"), QStringLiteral("Stage right"));
    QCOMPARE(cell(gui, "A1", "Location"), QStringLiteral("?")); // gone from the data
}

void TestGuiDevices::not_device_info_is_reply_data()
{
    QTest::addColumn<QByteArray>("message");
    // Each row differs in one member from a message that creates a record, such as the hand-built
    // one in fw_magic (the product string, a non-empty string device_id and a numeric seq of 0).
    // Each must therefore be handled as a reply.
    QTest::newRow("seq 1") << QByteArray(R"({"product":"TELRO","device_id":"B1","seq":1})");
    QTest::newRow("seq string") << QByteArray(R"({"product":"TELRO","device_id":"B1","seq":"0"})");
    QTest::newRow("no seq") << QByteArray(R"({"product":"TELRO","device_id":"B1"})");
    QTest::newRow("empty id") << QByteArray(R"({"product":"TELRO","device_id":"","seq":0})");
    QTest::newRow("id number") << QByteArray(R"({"product":"TELRO","device_id":5,"seq":0})");
    QTest::newRow("other product") << QByteArray(R"({"product":"telro","device_id":"B1","seq":0})");
}

void TestGuiDevices::not_device_info_is_reply()
{
    QFETCH(QByteArray, message);
    Gui gui;
    const QHostAddress at(QStringLiteral("169.254.1.8"));
    // A1 and A2 share an address and C1 has another, so the reply below can only tell devices
    // apart by address and network.
    gui.handle_device_message(at, device_info("A1"), true, "n1");
    gui.handle_device_message(at, device_info("A2"), true, "n1");
    gui.handle_device_message(QHostAddress("169.254.1.9"), device_info("C1"), true, "n1");
    // Both flags are set on all three devices so the checks can see exactly which records the one
    // reply cleared.
    for (Device *d : {device(gui, "A1"), device(gui, "A2"), device(gui, "C1")}) {
        d->awaiting_reply = true;
        d->broken_net = true;
    }
    // A2 now differs from the reply's network "n1" in interface only, so a match needs both the
    // address and the network.
    device(gui, "A2")->interface = "other";
    // The reply clears awaiting_reply and broken_net on A1 alone, and A1's Status goes back to
    // plain "Online".
    gui.handle_device_message(at, json(message.constData()), true, "n1");
    QCOMPARE(gui.devices.size(), size_t(3)); // nothing created
    QVERIFY(!device(gui, "A1")->awaiting_reply);
    QVERIFY(!device(gui, "A1")->broken_net);
    QCOMPARE(cell(gui, "A1", "Status"), QStringLiteral("Online"));
    QVERIFY(device(gui, "A2")->awaiting_reply); // other network
    QVERIFY(device(gui, "C1")->awaiting_reply); // other address
}

// Replies find their devices by address: the index follows new devices,
// address changes, deletions and the network's change.
void TestGuiDevices::reply_reaches_the_devices_at_its_address()
{
    Gui gui;
    const QHostAddress a(QStringLiteral("169.254.1.8")), b(QStringLiteral("169.254.1.9"));
    // Ids starting with 'A' answer from address a, and the others from address b.
    for (const char *id : {"A1", "A2", "B1", "B2"})
        gui.handle_device_message(id[0] == 'A' ? a : b, device_info(id), true, "n1");
    // Lists the ids still waiting after a reply. The expected lists below are in ascending id
    // order, which is the order in which gui.devices yields them here.
    auto waiting = [&] {
        QStringList ids;
        for (auto &entry : gui.devices)
            if (entry.second->awaiting_reply)
                ids << entry.first;
        return ids;
    };
    // Re-arms every device before each reply, so each check sees only what that single reply
    // cleared.
    auto expect_replies = [&] {
        for (auto &entry : gui.devices)
            entry.second->awaiting_reply = true;
    };
    // Its seq of 1 makes this a reply and not a device record, so the device_id "x" is never
    // looked up.
    const QJsonObject reply = json(R"({"product":"TELRO","device_id":"x","seq":1})");

    // A2 moves to b; B2 is deleted.
    gui.handle_device_message(b, device_info("A2"), true, "n1");
    select_devices(gui, {"B2"});
    gui.delete_selected_entries();
    QCOMPARE(gui.device_addresses.at(a).size(), size_t(1));
    QCOMPARE(gui.device_addresses.at(b).size(), size_t(2));
    expect_replies();
    // A reply from b clears A2 and B1, so only A1 is still waiting.
    gui.handle_device_message(b, reply, true, "n1");
    QCOMPARE(waiting(), (QStringList{"A1"}));
    expect_replies();
    gui.handle_device_message(a, reply, true, "n1");
    QCOMPARE(waiting(), (QStringList{"A2", "B1"}));
    expect_replies();
    // No device is at this address any more (B2 was deleted), so the reply clears nobody.
    gui.handle_device_message(QHostAddress(QStringLiteral("169.254.1.7")), reply, true, "n1");
    QCOMPARE(waiting(), (QStringList{"A1", "A2", "B1"}));

    // Back at a, and on another network: a reply on the old one reaches none.
    gui.handle_device_message(a, device_info("A2"), true, "n2");
    QCOMPARE(gui.device_addresses.at(b).size(), size_t(1));
    expect_replies();
    // Through n1 the reply reaches A1 only, because A2 at the same address is on n2.
    gui.handle_device_message(a, reply, true, "n1");
    QCOMPARE(waiting(), (QStringList{"A2", "B1"}));
    expect_replies();
    // Through n2 the same reply reaches A2 and not A1.
    gui.handle_device_message(a, reply, true, "n2");
    QCOMPARE(waiting(), (QStringList{"A1", "B1"}));
}

void TestGuiDevices::fw_magic_data()
{
    QTest::addColumn<QByteArray>("member");
    QTest::addColumn<quint32>("magic");
    // These rows trace the conversion to quint32. Non-numbers give 0, 2.9 is truncated to 2, and
    // -1 wraps to all ones. Magnitudes far outside the 32-bit range, such as ±1e300, give 0 rather
    // than wrapping.
    QTest::newRow("absent") << QByteArray() << quint32(0x354A2935);
    QTest::newRow("255") << QByteArray(R"("fw_magic":255)") << quint32(0xFF);
    QTest::newRow("null") << QByteArray(R"("fw_magic":null)") << quint32(0);
    QTest::newRow("string") << QByteArray(R"("fw_magic":"255")") << quint32(0);
    QTest::newRow("max") << QByteArray(R"("fw_magic":4294967295)") << quint32(0xFFFFFFFF);
    QTest::newRow("2.9") << QByteArray(R"("fw_magic":2.9)") << quint32(2);
    QTest::newRow("-1") << QByteArray(R"("fw_magic":-1)") << quint32(0xFFFFFFFF);
    QTest::newRow("1e300") << QByteArray(R"("fw_magic":1e300)") << quint32(0);
    QTest::newRow("-1e300") << QByteArray(R"("fw_magic":-1e300)") << quint32(0);
}

void TestGuiDevices::fw_magic()
{
    QFETCH(QByteArray, member);
    QFETCH(quint32, magic);
    Gui gui;
    // The message is built by hand with seq 0, so it creates a record.
    QByteArray text = R"({"product":"TELRO","device_id":"M","seq":0)";
    // The member is appended only when non-empty, so the "absent" row sends no fw_magic at all.
    if (!member.isEmpty())
        text += "," + member;
    text += "}";
    gui.handle_device_message(QHostAddress("169.254.1.1"), json(text.constData()), true, "n");
    QCOMPARE(device(gui, "M")->fw_magic, magic);
}

void TestGuiDevices::offline_message_keeps_offline()
{
    Gui gui;
    // The online flag is false, so the record is created offline.
    gui.handle_device_message(QHostAddress("169.254.1.1"), device_info("K", 1000, json(R"({"fw_magic":9})")),
                              false, "cached-net");
    Device *dev = device(gui, "K");
    QVERIFY(!dev->online);
    // An update error is planted to see whether later offline messages keep it.
    dev->update_error = "old error";
    // A second offline message, even from another address and network, still updates values such
    // as fw_magic and the name. It leaves online, update_error and last_seen untouched.
    gui.handle_device_message(QHostAddress("169.254.1.2"),
                              device_info("K", 1000, json(R"({"fw_magic":10,"ui":{"name":"x"}})")), false, "n2");
    QVERIFY(!dev->online);
    QCOMPARE(dev->fw_magic, quint32(10));
    QCOMPARE(dev->update_error, QStringLiteral("old error"));
    QCOMPARE(dev->last_seen, qint64(0));
    QCOMPARE(cell(gui, "K", "Name"), QStringLiteral("x"));
    // The offline state and the update error are joined by " / ", the separator that
    // status_text_parts takes apart.
    QCOMPARE(cell(gui, "K", "Status"), QStringLiteral("Offline / old error"));
    // Coming online empties the local update error.
    gui.handle_device_message(QHostAddress("169.254.1.2"), device_info("K"), true, "n2");
    QVERIFY(dev->online);
    QVERIFY(dev->update_error.isEmpty());
    QVERIFY(dev->last_seen > 0);
}

void TestGuiDevices::offline_time_out_boundary_data()
{
    QTest::addColumn<int>("silent_ms");
    QTest::addColumn<bool>("online");
    // The limit lies between 1999 and 2000 ms of silence: 1999 ms keeps the device online, while
    // 2000 and 2001 ms take it offline through send_discovery_packets.
    QTest::newRow("1,999 ms") << 1999 << true;
    QTest::newRow("2,000 ms") << 2000 << false;
    QTest::newRow("2,001 ms") << 2001 << false;
}

void TestGuiDevices::offline_time_out_boundary()
{
    QFETCH(int, silent_ms);
    QFETCH(bool, online);
    Gui gui;
    qint64 now = 100000;
    // clock_ms is replaced by a lambda reading the local now, so time moves only when the test
    // adds to it. This is why last_seen is exactly 100000 below.
    gui.clock_ms = [&] { return now; };
    gui.handle_device_message(QHostAddress("169.254.1.1"), device_info("T"), true, "n");
    Device *dev = device(gui, "T");
    QCOMPARE(dev->last_seen, qint64(100000));
    now += silent_ms;
    // Besides sending, send_discovery_packets runs the offline check, and it leaves the discovery
    // timer running every 500 ms.
    gui.send_discovery_packets();
    QCOMPARE(dev->online, online);
    QCOMPARE(cell(gui, "T", "Status"), online ? QStringLiteral("Online") : QStringLiteral("Offline"));
    QCOMPARE(gui.discovery_timer.interval(), 500);
    QVERIFY(gui.discovery_timer.isActive());
}

// Devices answering at different times, some written to directly: each
// check marks exactly those silent for longer than the time-out.
void TestGuiDevices::offline_check_marks_exactly_the_silent()
{
    Gui gui;
    qint64 now = 5000;
    gui.clock_ms = [&] { return now; };
    const int count = 300;
    auto id = [](int i) { return QStringLiteral("D%1").arg(i); };
    auto answer = [&](int i) {
        // Each index gets its own IPv4 address, counted up from a fixed base, so no two devices
        // share an address.
        gui.handle_device_message(QHostAddress(quint32(0xA9FE0100u + quint32(i))), device_info(qPrintable(id(i))),
                                  true, "n");
    };
    // Device i answers every (i % 7 + 1) * 300 ms, or never again when i % 11 == 0.
    for (int i = 0; i < count; i++)
        answer(i);
    // For each id, heard mirrors the time the test last made the device count as heard. Each check
    // is compared against this rather than against the device's own fields.
    std::map<QString, qint64> heard;
    for (int i = 0; i < count; i++)
        heard[id(i)] = now;
    // 40 steps of 100 ms each, 4000 ms in all, with every fifth step running a check.
    for (int step = 1; step <= 40; step++) {
        now += 100;
        for (int i = 0; i < count; i++) {
            // Worked example for i = 1: (1 % 7 + 1) * 3 = 6, so it answers at steps 6, 12, …, 36.
            // Ids with i % 11 == 0 (0, 11, 22, …) stay silent after the first round.
            if (i % 11 != 0 && step % ((i % 7 + 1) * 3) == 0) {
                answer(i);
                heard[id(i)] = now;
            }
        }
        // Written to as tests and benches do: later, just before its time-out;
        // earlier, once it was filed anew.
        if (step == 18) {
            // D22 never answers, yet its last_seen is moved to the present. The check must
            // therefore go by the field as written and keep D22 online until its new time-out.
            device(gui, id(22))->last_seen = now;
            heard[id(22)] = now;
        }
        if (step == 32) {
            // D1 last answered at step 30. Moving it 10 s into the past makes the step 35 check
            // take it offline; its answer at step 36 brings it back, and at step 40 it is only 400
            // ms old.
            device(gui, id(1))->last_seen -= 10000;
            heard[id(1)] -= 10000;
        }
        // Flags only change on a check, so the loop below compares them only on those steps.
        if (step % 5 == 0)
            gui.mark_silent_devices_offline();
        for (int i = 0; i < count; i++) {
            const Device *dev = device(gui, id(i));
            if (step % 5 == 0)
                QVERIFY2(dev->online == (now - heard[id(i)] <= OFFLINE_AFTER_MS),
                         qPrintable(QStringLiteral("%1 at step %2").arg(id(i)).arg(step)));
        }
    }
    // Answering again brings one back, and the next check judges it anew.
    answer(0);
    QVERIFY(device(gui, id(0))->online);
    // One millisecond past the time-out since that answer, the next check takes it offline again.
    now += OFFLINE_AFTER_MS + 1;
    gui.mark_silent_devices_offline();
    QVERIFY(!device(gui, id(0))->online);
}

void TestGuiDevices::address_change()
{
    Gui gui;
    gui.handle_device_message(QHostAddress("169.254.1.1"), device_info("D"), true, "n");
    // Marks the debug line printed when a known id answers from a new address as expected output.
    QTest::ignoreMessage(QtDebugMsg, QRegularExpression("apparently changing fromaddress"));
    gui.handle_device_message(QHostAddress("169.254.1.2"), device_info("D"), true, "n");
    Device *dev = device(gui, "D");
    QCOMPARE(dev->address, QHostAddress("169.254.1.2"));
    dev->awaiting_reply = true;
    // A message without product or device_id is a reply. Coming from the old address, it no longer
    // reaches D.
    gui.handle_device_message(QHostAddress("169.254.1.1"), json(R"({"ok":true})"), true, "n");
    QVERIFY(dev->awaiting_reply); // replies now only from the new address
    gui.handle_device_message(QHostAddress("169.254.1.2"), json(R"({"ok":true})"), true, "n");
    QVERIFY(!dev->awaiting_reply);
}

void TestGuiDevices::status_text_parts()
{
    // A default Device is offline, and its status has no other parts.
    Device dev;
    QCOMPARE(status_text(dev), QStringLiteral("Offline"));
    dev.online = true;
    QCOMPARE(status_text(dev), QStringLiteral("Online"));
    dev.broken_net = true;
    // "Broken net" takes the place of "Online" and is not added to it.
    QCOMPARE(status_text(dev), QStringLiteral("Broken net"));
    // dsp/mute adds ", muted" to the first part.
    dev.values["dsp/mute"] = true;
    QCOMPARE(status_text(dev), QStringLiteral("Broken net, muted"));
    dev.firmware_update_error = "fw err";
    dev.dsp_error = "dsp err";
    // Further parts follow after " / ": the firmware error, then the DSP error.
    QCOMPARE(status_text(dev), QStringLiteral("Broken net, muted / fw err / dsp err"));
    dev.update_error = "not updating";
    // A non-empty update_error takes the place of firmware_update_error in the same part, and the
    // DSP error stays last.
    QCOMPARE(status_text(dev), QStringLiteral("Broken net, muted / not updating / dsp err"));
    // A failed upload's reason may hold commas: it comes last in its part.
    dev.upload_error = "got TFTP ERROR packet, code=3, msg='x'";
    QCOMPARE(status_text(dev),
             QStringLiteral("Broken net, muted, update failed: got TFTP ERROR packet, code=3, msg='x' / not updating / dsp err"));
    dev.online = false;
    // Going offline replaces "Broken net" with "Offline", while the muted note and the upload
    // failure stay in the first part.
    QCOMPARE(status_text(dev),
             QStringLiteral("Offline, muted, update failed: got TFTP ERROR packet, code=3, msg='x' / not updating / dsp err"));
    dev.online = true;
    dev.broken_net = false;

    // Offline rows drop a pending broken net.
    Gui gui;
    gui.handle_device_message(QHostAddress("169.254.1.1"), device_info("S"), true, "n");
    Device *d = device(gui, "S");
    d->broken_net = true;
    d->awaiting_reply = true;
    // Meter levels are set so the test can see that they are cleared too.
    d->meter.setLevels({70.f}, {});
    d->online = false;
    // Updating the row of a device now offline clears broken_net, awaiting_reply and the meter
    // levels, so the status reads plain "Offline".
    gui.update_device_row(d);
    QCOMPARE(cell(gui, "S", "Status"), QStringLiteral("Offline"));
    QVERIFY(!d->broken_net && !d->awaiting_reply);
    QVERIFY(d->meter.levels.empty());
}

void TestGuiDevices::product_fallback()
{
    Gui gui;
    gui.handle_device_message(QHostAddress("169.254.1.1"), device_info("P", 12345), true, "n");
    QCOMPARE(cell(gui, "P", "Product"), QStringLiteral("KX2101 Quality Control"));
    // A product_id that is an array and not a number counts as no valid id. The row shows
    // "<unknown>" and gets product 0's descriptors.
    gui.handle_device_message(QHostAddress("169.254.1.2"),
                              json(R"({"product":"TELRO","device_id":"Q","seq":0,"product_id":[1]})"), true, "n");
    QCOMPARE(cell(gui, "Q", "Product"), QStringLiteral("<unknown>"));
    QCOMPARE(device(gui, "Q")->descs.size(), find_product(0).descs.size());
    gui.handle_device_message(QHostAddress("169.254.1.3"), json(R"({"product":"TELRO","device_id":"R","seq":0})"),
                              true, "n");
    // No product_id at all: the descriptors it was created with, shown as "<unknown>".
    QCOMPARE(device(gui, "R")->descs.size(), product_table.front().descs.size());
    QCOMPARE(cell(gui, "R", "Product"), QStringLiteral("<unknown>"));
}

void TestGuiDevices::sort_product_and_ip()
{
    Gui gui;
    auto add = [&](const char *id, const char *ip, const char *order) {
        QJsonObject extra;
        // A null order sends no "ui" member at all, which is the "none" device.
        if (order)
            extra = json(QByteArray(R"({"ui":{"order":)") + order + "}}");
        gui.handle_device_message(QHostAddress(ip), device_info(id, 1000, extra), true, "n");
    };
    add("d9", "10.0.0.9", "1");
    add("d10", "10.0.0.10", "1");
    add("neg", "10.0.0.1", "-5");
    add("none", "10.0.0.200", nullptr);
    add("two", "10.0.0.2", "2");
    // Product sorting uses product_sort_key: ui/order in the high 32 bits and the IPv4 address in
    // the low 32. "none" has order 0 and comes first, and d9 comes before d10 because .9 < .10 as
    // numbers. The key is a quint64, so "neg" with -5 lands above every positive order and comes
    // last.
    gui.tree->sortByColumn(column_of(gui, "Product"), Qt::AscendingOrder);
    QCOMPARE(shown_order(gui), (QStringList{"none", "d9", "d10", "two", "neg"}));
    // The IP column sorts by text, so .10 comes before .2, and .200 before .9.
    gui.tree->sortByColumn(column_of(gui, "IP"), Qt::AscendingOrder);
    QCOMPARE(shown_order(gui), (QStringList{"neg", "d10", "two", "none", "d9"}));

    // A change of the sort value, and a new row, re-sort once the event loop has run.
    gui.tree->sortByColumn(column_of(gui, "Product"), Qt::AscendingOrder);
    // d9's order rises from 1 to 3, moving it behind "two". QTRY waits because the re-sort only
    // happens once the event loop runs.
    add("d9", "10.0.0.9", "3");
    QTRY_COMPARE(shown_order(gui), (QStringList{"none", "d10", "two", "d9", "neg"}));
    // "new" has order 2, like "two", but a higher address, so it sorts right after "two".
    add("new", "10.0.0.3", "2");
    QTRY_COMPARE(shown_order(gui), (QStringList{"none", "d10", "two", "new", "d9", "neg"}));
    // Each device still finds its own row after the rows moved.
    for (const QString &id : shown_order(gui))
        QCOMPARE(gui.find_device_row(device(gui, id)), row_of(gui, id));
    // A dummy-like record without address sorts with address part 0.
    Device dev;
    dev.values["ui/order"] = 1;
    // With no address, the low half is 0: order 1 gives exactly 1 << 32.
    QCOMPARE(product_sort_key(dev), quint64(1) << 32);
    dev.address = QHostAddress("10.0.0.10");
    // The address goes into the low 32 bits as its numeric value, here 0x0A00000A.
    QCOMPARE(product_sort_key(dev), (quint64(1) << 32) | 0x0A00000A);
}

// The list is sorted, nothing is pending; then one value changes.
void TestGuiDevices::resort_when_a_value_changes()
{
    Gui gui;
    auto answer = [&](const char *id, const char *ip, const char *name, int order) {
        const QByteArray extra = QByteArray(R"({"ui":{"name":")") + name + R"(","order":)" +
                                 QByteArray::number(order) + "}}";
        gui.handle_device_message(QHostAddress(ip), device_info(id, 1000, json(extra.constData())), true, "n");
    };
    answer("a", "10.0.0.1", "Alpha", 1);
    answer("b", "10.0.0.2", "Bravo", 2);
    answer("c", "10.0.0.3", "Charlie", 3);
    gui.tree->sortByColumn(column_of(gui, "Product"), Qt::AscendingOrder);
    // Sort requests made while the rows were created run during this wait, so the order checked
    // next is settled.
    QTest::qWait(20); // anything asked for while the rows were made has run
    QCOMPARE(shown_order(gui), (QStringList{"a", "b", "c"}));

    // The sort key changes, the text shown ("KX2102 AES67 Module") does not.
    answer("a", "10.0.0.1", "Alpha", 9);
    QCOMPARE(cell(gui, "a", "Product"), cell(gui, "b", "Product"));
    QTRY_COMPARE(shown_order(gui), (QStringList{"b", "c", "a"}));

    // Sorted by name, descending: a new name moves its row.
    gui.tree->sortByColumn(column_of(gui, "Name"), Qt::DescendingOrder);
    QTest::qWait(20);
    QCOMPARE(shown_order(gui), (QStringList{"c", "b", "a"}));
    // "Able" sorts below "Alpha", so b moves to the end.
    answer("b", "10.0.0.2", "Able", 2);
    QTRY_COMPARE(shown_order(gui), (QStringList{"c", "a", "b"}));
    // "Zulu" is now the highest name, so b moves to the front.
    answer("b", "10.0.0.2", "Zulu", 2);
    QTRY_COMPARE(shown_order(gui), (QStringList{"b", "c", "a"}));
}

void TestGuiDevices::column_menu_hides_and_refills()
{
    Gui gui;
    gui.handle_device_message(QHostAddress("169.254.1.1"), device_info("A", 1000, json(R"({"ui":{"name":"one"}})")),
                              true, "n");
    const int name = column_of(gui, "Name");
    // column_actions is indexed by column number, so the action for the Name column is found by
    // its index.
    QAction *action = gui.column_actions[size_t(name)];
    // Checking first and then unchecking makes sure the action really changes state and emits its
    // toggle, whatever it started as.
    action->setChecked(true);
    action->setChecked(false);
    QVERIFY(gui.tree->isColumnHidden(name));
    gui.handle_device_message(QHostAddress("169.254.1.1"), device_info("A", 1000, json(R"({"ui":{"name":"two"}})")),
                              true, "n");
    QCOMPARE(cell(gui, "A", "Name"), QStringLiteral("one")); // hidden cells are not written
    // Showing the column again writes the current value into it, so "two" appears even though it
    // arrived while the column was hidden.
    action->setChecked(true);
    QVERIFY(!gui.tree->isColumnHidden(name));
    QCOMPARE(cell(gui, "A", "Name"), QStringLiteral("two"));

    // A list-only column shown from the menu fills too.
    const int id_col = column_of(gui, "Unique device ID");
    // This column is hidden by default. Showing it from the menu must fill it from the record.
    QVERIFY(gui.tree->isColumnHidden(id_col));
    gui.column_actions[size_t(id_col)]->setChecked(true);
    QCOMPARE(cell(gui, "A", "Unique device ID"), QStringLiteral("A"));
    // Hiding every column is allowed.
    for (QAction *a : gui.column_actions) {
        a->setChecked(true);
        a->setChecked(false);
    }
    for (int c = 0; c < gui.column_names.size(); c++)
        QVERIFY(gui.tree->isColumnHidden(c));
}

void TestGuiDevices::columns_fit_contents()
{
    Gui gui;
    gui.resize(1200, 300); // narrower than the columns together, wider than each
    gui.show();
    QVERIFY(QTest::qWaitForWindowExposed(&gui));
    QHeaderView *header = gui.tree->header();
    // Widths are compared with the text advance in the tree's font, so the checks hold whatever
    // font the platform uses.
    const QFontMetrics fm(gui.tree->font());
    const int status = column_of(gui, "Status");
    const int name = column_of(gui, "Name");
    const QString long_name = QStringLiteral("A device with a long name in the far hall");
    gui.handle_device_message(QHostAddress("169.254.1.1"), device_info("A", 1000, json(R"({"ui":{"name":"A"}})")),
                              true, "n");
    gui.handle_device_message(QHostAddress("169.254.1.2"),
                              device_info("B", 1000, QJsonObject{{"ui", QJsonObject{{"name", long_name}}}}), true,
                              "n");

    // The last column, too, is as wide as its widest text, not cut off at the edge.
    Device *a = device(gui, "A");
    // Status is the last column, as default_columns confirms. A long update error makes its text
    // far longer than "Online".
    a->update_error = QStringLiteral("update failed: timeout waiting for the device to answer");
    gui.update_device_row(a);
    const QString long_status = cell(gui, "A", "Status");
    // QTRY is needed because the columns are resized later, from the event loop.
    QTRY_VERIFY(header->sectionSize(status) > fm.horizontalAdvance(long_status));
    QVERIFY(header->sectionSize(name) > fm.horizontalAdvance(long_name));
    // Also after the window changed its size.
    gui.resize(1180, 300);
    QTest::qWait(50);
    QVERIFY(header->sectionSize(status) > fm.horizontalAdvance(long_status));
    // It narrows again when the long text goes.
    a->update_error.clear();
    gui.update_device_row(a);
    QTRY_VERIFY(header->sectionSize(status) < fm.horizontalAdvance(long_status));
    QVERIFY(header->sectionSize(status) > fm.horizontalAdvance(QStringLiteral("Online")));

    // Rows the search hides do not size the columns.
    gui.search_combo->setEditText(QStringLiteral("Online"));
    // B is now offline, so the "Offline" filter below hides A and keeps B, whose long name still
    // sizes the Name column.
    gui.handle_device_message(QHostAddress("169.254.1.2"),
                              device_info("B", 1000, QJsonObject{{"ui", QJsonObject{{"name", long_name}}}}), false,
                              "n");
    gui.search_combo->setEditText(QStringLiteral("Offline"));
    QVERIFY(gui.tree->isRowHidden(row_of(gui, "A"), QModelIndex()));
    QTRY_VERIFY(header->sectionSize(name) > fm.horizontalAdvance(long_name));
    // With "Online", B's row is hidden, so its long name no longer counts and the column narrows.
    gui.search_combo->setEditText(QStringLiteral("Online"));
    QVERIFY(gui.tree->isRowHidden(row_of(gui, "B"), QModelIndex()));
    QTRY_VERIFY(header->sectionSize(name) < fm.horizontalAdvance(long_name));
}

// A name longer than the list is wide makes its column as wide as the view,
// no wider; the panel holds it whole, and the cell shows one line.
void TestGuiDevices::long_name_stays_within_the_view()
{
    Gui gui;
    gui.resize(900, 400);
    gui.show();
    QVERIFY(QTest::qWaitForWindowExposed(&gui));
    QHeaderView *header = gui.tree->header();
    const int name = column_of(gui, "Name");
    // 3000 characters is far wider than any window used here.
    const QString long_name = QString(3000, QLatin1Char('n'));
    gui.handle_device_message(QHostAddress("169.254.1.1"),
                              device_info("A", 1000, QJsonObject{{"ui", QJsonObject{{"name", long_name}}}}),
                              true, "n");
    gui.handle_device_message(
        QHostAddress("169.254.1.2"),
        device_info("B", 1000, QJsonObject{{"ui", QJsonObject{{"name", "two\nlines"}}}}), true, "n");
    const QFontMetrics fm(gui.tree->font());
    // The column is still wide enough for the two-line name measured on a single line.
    QTRY_VERIFY(header->sectionSize(name) > fm.horizontalAdvance(QStringLiteral("two lines")));
    // The width is capped at the viewport's width.
    QTRY_VERIFY2(
        header->sectionSize(name) <= gui.tree->viewport()->width(),
        qPrintable(QString("%1 > %2").arg(header->sectionSize(name)).arg(gui.tree->viewport()->width())));
    // Narrower still once the window is.
    gui.resize(700, 400);
    QTRY_VERIFY(header->sectionSize(name) <= gui.tree->viewport()->width());
    // All rows one line high, the one with a break too.
    const QModelIndex a = gui.model.index(row_of(gui, "A"), name),
                      b = gui.model.index(row_of(gui, "B"), name);
    // The break does not make row B taller than row A.
    QCOMPARE(gui.tree->sizeHintForIndex(b).height(), gui.tree->sizeHintForIndex(a).height());
    select_devices(gui, {"A"});
    // The cap only limits the column: the panel's line edit shows the whole 3000-character name.
    QCOMPARE(gui.props.at("ui/name")->line_edit->text(), long_name);
}

void TestGuiDevices::default_columns()
{
    Gui gui;
    QStringList shown;
    // Collects the visible column names in model order.
    for (int c = 0; c < gui.column_names.size(); c++) {
        if (!gui.tree->isColumnHidden(c))
            shown << gui.column_names[c];
    }
    QCOMPARE(shown, (QStringList{"Product", "Name", "Location", "AES67 Clock Status", "IP", "Status"}));
    QCOMPARE(gui.column_names.first(), QStringLiteral("Product"));
    QCOMPARE(gui.column_ids.back(), std::string("status"));
    QVERIFY(!gui.column_names.contains("AES67"));    // section headers get no column
    QVERIFY(!gui.column_names.contains("Bank"));     // no product keeps it
    QVERIFY(gui.column_names.contains("RX Bandwidth"));
    // Each listed column name has exactly one model column.
    QCOMPARE(gui.model.columnCount(), gui.column_names.size());
}

void TestGuiDevices::sessions_and_stream_choices()
{
    Gui gui;
    // The third list entry is not an object, but it still counts as a session.
    const char *two = R"({"streams":{"list":[{"n":"B","i":"x","c":2},{"n":"A","i":"y","c":4},"junk"]}})";
    gui.handle_device_message(QHostAddress("169.254.1.1"), device_info("S", 1000, json(two)), true, "n");
    Device *dev = device(gui, "S");
    // The "junk" entry yields a session with 0 channels and empty name and id.
    QCOMPARE(dev->sessions.size(), size_t(3));
    QCOMPARE(dev->sessions[2].channels, 0);
    const std::vector<Choice> &choices = dev->descs.at("stream/name").choices;
    // The first choice is always "<disable>", and the sessions follow sorted by caption "name
    // (id)". Input order B, A, junk becomes " ()", "A (y)", "B (x)", since the empty name of the
    // junk entry sorts first.
    QCOMPARE(choices.size(), size_t(4));
    QCOMPARE(choices[0].caption, std::string("<disable>"));
    // The "<disable>" choice holds a QString value and no attached session data.
    QCOMPARE(choices[0].value.userType(), int(QMetaType::QString));
    QVERIFY(!choices[0].data.isValid());
    QCOMPARE(choices[1].caption, std::string(" ()"));
    QCOMPARE(choices[2].caption, std::string("A (y)"));
    QCOMPARE(choices[2].value, QVariant(QStringLiteral("A")));
    // Each session choice carries its session_item in data, so its channel count can be read.
    QCOMPARE(choices[2].data.value<session_item>().channels, 4);
    QCOMPARE(choices[3].caption, std::string("B (x)"));

    // No "streams": only "<disable>".
    gui.handle_device_message(QHostAddress("169.254.1.1"), device_info("S"), true, "n");
    QVERIFY(dev->sessions.empty());
    QCOMPARE(dev->descs.at("stream/name").choices.size(), size_t(1));
}

// Devices with equal sessions share one choice list: a change of one
// device's sessions, or an edit of its descriptor, leaves the others' as
// they were.
void TestGuiDevices::shared_choices_change_per_device()
{
    // Holds just the three things apply_device_values works on, so descriptor sharing can be
    // checked without a Gui.
    struct Record {
        DeviceDescs descs{find_product(1000)};
        PropValues values;
        std::vector<session_item> sessions;
        // Every Record is fed the same device id and product, so only the extra data differs
        // between them.
        void apply(const char *extra) { apply_device_values(device_info("S", 1000, json(extra)), descs, values, sessions); }
        QStringList captions() const
        {
            QStringList out;
            for (const Choice &c : descs.at("stream/name").choices)
                out << QString::fromStdString(c.caption);
            return out;
        }
    };
    const char *ab = R"({"ui":{"loc":"Hall"},"streams":{"list":[{"n":"A","i":"1","c":2},{"n":"B","i":"2","c":2}]}})";
    Record r[3];
    for (Record &x : r)
        x.apply(ab);
    const QStringList both = {"<disable>", "A (1)", "B (2)"};
    // Equal sessions give the same descriptor object, checked by address, not just equal contents.
    QCOMPARE(&r[0].descs.at("stream/name"), &r[1].descs.at("stream/name"));
    QCOMPARE(r[2].captions(), both);

    // Other sessions give r[0] a list of its own. r[1] keeps both the old list and its two
    // sessions.
    r[0].apply(R"({"ui":{"loc":"Hall"},"streams":{"list":[{"n":"C","i":"3","c":2}]}})");
    QCOMPARE(r[0].captions(), QStringList({"<disable>", "C (3)"}));
    QCOMPARE(r[1].captions(), both);
    QCOMPARE(r[1].sessions.size(), size_t(2));

    // Editing through non-const operator[] changes r[1]'s list only. r[2], which shared it, keeps
    // all three captions.
    r[1].descs["stream/name"].choices.pop_back();
    QCOMPARE(r[1].captions(), QStringList({"<disable>", "A (1)"}));
    QCOMPARE(r[2].captions(), both);
    // Applying sessions equal to those it already has leaves r[2]'s list as it is.
    r[2].apply(ab); // unchanged: keeps its list
    QCOMPARE(r[2].captions(), both);

    // own() on a copy of DeviceDescs gives the copy a descriptor of its own, so the original keeps
    // its caption.
    DeviceDescs copy = r[2].descs;
    copy.own("stream/name")->caption = "changed";
    QVERIFY(r[2].descs.at("stream/name").caption != "changed");

    // A shared text changed on one device only.
    r[2].apply(R"({"ui":{"loc":"Yard"}})");
    QCOMPARE(r[2].values.at("ui/loc"), QVariant(QStringLiteral("Yard")));
    QCOMPARE(r[1].values.at("ui/loc"), QVariant(QStringLiteral("Hall")));
}

void TestGuiDevices::product_change_replaces_descriptors()
{
    Gui gui;
    gui.handle_device_message(QHostAddress("169.254.1.1"), device_info("X", 2001, json(R"({"ui":{"name":"n"}})")),
                              true, "n");
    Device *dev = device(gui, "X");
    // Product 2001 brings 53 descriptors, including a transmit channel count with 32 choices.
    QCOMPARE(dev->descs.size(), size_t(53));
    QCOMPARE(dev->descs.at("stream_tx/channel_count").choices.size(), size_t(32));
    // Switching the same record to product 1000 replaces the descriptors. Values under keys the
    // new product lacks, such as stream_tx/enable, are dropped, while ui/name is kept.
    gui.handle_device_message(QHostAddress("169.254.1.1"), device_info("X", 1000, json(R"({"ui":{"name":"n"}})")),
                              true, "n");
    QCOMPARE(dev->descs.size(), size_t(38));
    QVERIFY(!dev->values.count("stream_tx/enable"));
    QCOMPARE(dev->values.at("ui/name"), QVariant(QStringLiteral("n")));
    QCOMPARE(dev->descs.at("stream/name").choices.size(), size_t(1)); // rebuilt after the change
}

void TestGuiDevices::rx_channel_choices_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<QStringList>("captions");
    const QStringList disabled{"Disabled"};
    // In manual mode with cc 4, the channels 1 to 4 are offered, followed by "Disabled".
    QTest::newRow("manual 4") << QByteArray(R"({"stream":{"rtp":{"en":true,"cc":4}}})")
                              << QStringList{"1", "2", "3", "4", "Disabled"};
    // When a named session is chosen, its channel count (2) is used, not the manual cc of 4.
    QTest::newRow("session with 2")
        << QByteArray(R"({"stream":{"name":"S1","rtp":{"en":false,"cc":4}},"streams":{"list":[{"n":"S1","i":"a","c":2}]}})")
        << QStringList{"1", "2", "Disabled"};
    // A chosen name that matches no offered session leaves only "Disabled".
    QTest::newRow("session not offered")
        << QByteArray(R"({"stream":{"name":"zz"},"streams":{"list":[{"n":"S1","i":"a","c":2}]}})") << disabled;
    // A manual count of zero or below offers no channels.
    QTest::newRow("manual 0") << QByteArray(R"({"stream":{"rtp":{"en":true,"cc":0}}})") << disabled;
    QTest::newRow("manual negative") << QByteArray(R"({"stream":{"rtp":{"en":true,"cc":-3}}})") << disabled;
}

void TestGuiDevices::rx_channel_choices()
{
    QFETCH(QByteArray, data);
    QFETCH(QStringList, captions);
    Gui gui;
    gui.handle_device_message(QHostAddress("169.254.1.1"), device_info("R", 1000, json(data.constData())), true, "n");
    Device *dev = device(gui, "R");
    // This works on a copy. update_dynamic_choices fills its choices from the record that
    // device_lookup returns.
    PropertyDesc ch = dev->descs.at("stream/ch0");
    gui.update_dynamic_choices(ch, gui.device_lookup(dev));
    QStringList got;
    for (const Choice &c : ch.choices)
        got << QString::fromStdString(c.caption);
    QCOMPARE(got, captions);
    // "Disabled" is always last, with value -1. Captions count from 1 while values count from 0,
    // so caption "1" has value 0.
    QCOMPARE(ch.choices.back().value, QVariant(-1.0));
    if (ch.choices.size() > 1)
        QCOMPARE(ch.choices.front().value, QVariant(0.0));
}

void TestGuiDevices::format_values_data()
{
    QTest::addColumn<int>("type");
    QTest::addColumn<QVariant>("value");
    QTest::addColumn<bool>("known");
    QTest::addColumn<QString>("text");
    // When known is false, the value is shown as "..." whatever it holds.
    QTest::newRow("mixed") << int(PROP_STRING) << QVariant("x") << false << "...";
    // An invalid QVariant that is marked known still shows "?".
    QTest::newRow("unknown") << int(PROP_STRING) << QVariant() << true << "?";
    QTest::newRow("bool true") << int(PROP_BOOL) << QVariant(true) << true << QString::fromUtf8("🗸");
    QTest::newRow("bool false") << int(PROP_BOOL) << QVariant(false) << true << QString::fromUtf8("🗴");
    // With decimals set to 1, 935 becomes "935.0", and the unit follows after a space.
    QTest::newRow("double unit") << int(PROP_DOUBLE) << QVariant(935) << true << "935.0 m";
    QTest::newRow("clock 6") << int(PROP_CLOCK) << QVariant(6) << true << "locked, no PTP";
    QTest::newRow("clock 7") << int(PROP_CLOCK) << QVariant(7) << true << "locked";
    QTest::newRow("clock 4") << int(PROP_CLOCK) << QVariant(4) << true << "no lock";
    // 96 is found among stream/link_offset's choices, so its caption is shown.
    QTest::newRow("choice found") << int(PROP_CHOICE) << QVariant(qlonglong(96)) << true << "2 ms";
    // A value missing from the choices is shown as a number plus " (not found)": 1e6 is written
    // without an exponent, 2.5 keeps its fraction, -0 becomes "0", and 1e300 is written in
    // exponent form.
    QTest::newRow("choice missing") << int(PROP_CHOICE) << QVariant(5) << true << "5 (not found)";
    QTest::newRow("choice missing, a million") << int(PROP_CHOICE) << QVariant(1e6) << true << "1000000 (not found)";
    QTest::newRow("choice missing, a fraction") << int(PROP_CHOICE) << QVariant(2.5) << true << "2.5 (not found)";
    QTest::newRow("choice missing, -0") << int(PROP_CHOICE) << QVariant(-0.0) << true << "0 (not found)";
    QTest::newRow("choice missing, 1e300") << int(PROP_CHOICE) << QVariant(1e300) << true << "1e+300 (not found)";
    // Integers get no decimal places even with decimals set to 1.
    QTest::newRow("int unit") << int(PROP_INT) << QVariant(48000) << true << "48000 m";
}

void TestGuiDevices::format_values()
{
    QFETCH(int, type);
    QFETCH(QVariant, value);
    QFETCH(bool, known);
    QFETCH(QString, text);
    Gui gui;
    // Choice rows need a real descriptor with choices. The others start from a default
    // PropertyDesc.
    PropertyDesc d = type == PROP_CHOICE ? find_product(1000).descs.at("stream/link_offset") : PropertyDesc();
    d.type = PropType(type);
    // Choice rows keep the descriptor's own unit and decimals.
    if (type != PROP_CHOICE) {
        d.unit = "m";
        d.decimals = 1;
    }
    QString out;
    QIcon icon;
    gui.format_value(d, value, known, &out, &icon);
    QCOMPARE(out, text);
    // With no unit, the number is shown without a trailing space.
    d.unit.clear();
    if (type == PROP_DOUBLE) {
        gui.format_value(d, value, known, &out, &icon);
        QCOMPARE(out, QStringLiteral("935.0"));
    }
}

void TestGuiDevices::marks_have_glyphs()
{
    // A glyph no installed font has is drawn as the same empty box for every
    // character: on and off would look alike.
    Gui gui;
    const QFont font = gui.tree->font();
    auto draw = [&](const QString &text) {
        // Each text is drawn centred on a white 64×64 image, so two images are equal exactly when
        // their glyphs render alike.
        QImage image(64, 64, QImage::Format_ARGB32);
        image.fill(Qt::white);
        QPainter p(&image);
        p.setFont(font);
        p.setPen(Qt::black);
        p.drawText(image.rect(), Qt::AlignCenter, text);
        return image;
    };
    // This code point is used as the reference for what a missing glyph looks like in this font.
    const QImage missing = draw(QString::fromUcs4(U"\U0010FFFD"));
    // These are the same marks used for bool true and false in format_values_data.
    const QString on = QString::fromUcs4(U"\U0001F5F8");
    const QString off = QString::fromUcs4(U"\U0001F5F4");
    const QString search = QString::fromUcs4(U"\U0001F50D");
    for (const QString &mark : {on, off, search})
        QVERIFY2(draw(mark) != missing, qPrintable(mark));
    QVERIFY(draw(on) != draw(off));
    // The search field's placeholder starts with the magnifier mark checked above.
    QVERIFY(gui.search_combo->lineEdit()->placeholderText().startsWith(search));
}

void TestGuiDevices::delete_entry()
{
    Gui gui;
    gui.handle_device_message(QHostAddress("169.254.1.1"), device_info("A"), true, "n");
    gui.handle_device_message(QHostAddress("169.254.1.2"), device_info("B"), true, "n");
    gui.delete_selected_entries(); // nothing selected: nothing happens
    QCOMPARE(gui.devices.size(), size_t(2));
    select_devices(gui, {"A"});
    QCOMPARE(gui.selected_devices().size(), size_t(1));
    QVERIFY(gui.identify_button->isEnabled());
    // A log window is opened before the delete. The record recreated below has no log view and a
    // log_pos of 0, so nothing carried over.
    gui.open_log_window(device(gui, "A"));
    gui.delete_selected_entries();
    QCOMPARE(gui.devices.size(), size_t(1));
    QCOMPARE(row_of(gui, "A"), -1);
    QVERIFY(row_of(gui, "B") >= 0);
    // Still on the network: listed again, with fresh state.
    gui.handle_device_message(QHostAddress("169.254.1.1"), device_info("A"), true, "n");
    QVERIFY(device(gui, "A")->log_view == nullptr);
    QCOMPARE(device(gui, "A")->log_pos, quint32(0));
}

void TestGuiDevices::row_height_after_delete_scrolled_sideways()
{
    Gui gui;
    gui.resize(300, 300); // far narrower than the columns
    // Text lower than the product icon, as with the usual desktop fonts.
    QFont small = gui.tree->font();
    small.setPixelSize(9);
    gui.tree->setFont(small);
    // Every product icon is replaced by the same 16×16 pixmap, so the row height is set by this
    // icon and not by the platform's icons.
    QPixmap icon(16, 16);
    icon.fill(Qt::blue);
    for (const ProductDesc &p : product_table)
        gui.icon_cache[QString::fromStdString(p.icon)] = QIcon(icon);
    gui.show();
    QVERIFY(QTest::qWaitForWindowExposed(&gui));
    for (const char *id : {"A", "B", "C"})
        gui.handle_device_message(QHostAddress(QString("169.254.1.") + QChar(id[0] - 'A' + '1')), device_info(id),
                                  true, "n");
    QTest::qWait(20);
    const int height = gui.tree->visualRect(gui.model.index(0, 0)).height();
    QVERIFY(height > 0);
    QScrollBar *bar = gui.tree->horizontalScrollBar();
    QTRY_VERIFY(bar->maximum() > 0);
    // Scrolled fully to the right, column 0 is out of view when the middle row is deleted.
    bar->setValue(bar->maximum());
    select_devices(gui, {"B"});
    gui.delete_selected_entries();
    QTest::qWait(20);
    // Every remaining row must keep the height measured before the delete.
    for (int r = 0; r < gui.model.rowCount(); r++)
        QCOMPARE(gui.tree->visualRect(gui.model.index(r, 0)).height(), height);
}

void TestGuiDevices::identify_follows_online_state()
{
    Gui gui;
    // A starts offline, so while it is the only selected device, Identify is disabled.
    gui.handle_device_message(QHostAddress("169.254.1.1"), device_info("A"), false, "n");
    gui.handle_device_message(QHostAddress("169.254.1.2"), device_info("B"), true, "n");
    select_devices(gui, {"A"});
    QVERIFY(!gui.identify_button->isEnabled());
    // Back online while selected.
    gui.handle_device_message(QHostAddress("169.254.1.1"), device_info("A"), true, "n");
    QVERIFY(gui.identify_button->isEnabled());
    // Silent for longer than the time-out: offline again.
    device(gui, "A")->last_seen -= 10000;
    gui.send_discovery_packets();
    QVERIFY(!device(gui, "A")->online);
    QVERIFY(!gui.identify_button->isEnabled());
    // One of two selected devices going offline leaves Identify for the other.
    select_devices(gui, {"A", "B"});
    QVERIFY(gui.identify_button->isEnabled());
    // A is taken online and then offline again while B is still online. Identify stays enabled for
    // B.
    gui.handle_device_message(QHostAddress("169.254.1.1"), device_info("A"), true, "n");
    device(gui, "A")->last_seen -= 10000;
    gui.send_discovery_packets();
    QVERIFY(gui.identify_button->isEnabled());
}

// With every row selected, a device going offline, coming back or changing a
// value must not walk the whole selection each: that is quadratic.
void TestGuiDevices::row_changes_do_not_walk_the_selection()
{
    Gui gui;
    qint64 now = 1000000;
    gui.clock_ms = [&] { return now; };
    const int n = 200;
    const auto ip = [](int i) { return QHostAddress(quint32(0xA9FE0100 + i)); };
    // Zero-padded ids (D000 to D199) make text order match numeric order.
    const auto id = [](int i) { return QStringLiteral("D%1").arg(i, 3, 10, QLatin1Char('0')); };
    for (int i = 0; i < n; i++)
        gui.handle_device_message(ip(i), device_info(id(i)), true, "n");
    gui.tree->selectAll();
    QCOMPARE(gui.selected_devices().size(), size_t(n));
    QVERIFY(gui.identify_button->isEnabled());

    // selection_walks counts full passes over the selection. It is reset so only the work below is
    // counted.
    gui.selection_walks = 0;
    // After 10 s of silence, every device goes offline on the next check.
    now += 10000;
    gui.send_discovery_packets();
    QVERIFY(!device(gui, id(n - 1))->online);
    QVERIFY(!gui.identify_button->isEnabled());
    // 200 devices going offline cost no pass over the selection at all.
    QCOMPARE(gui.selection_walks, quint64(0));

    for (int i = 0; i < n; i++)
        gui.handle_device_message(ip(i), device_info(id(i)), true, "n");
    QVERIFY(gui.identify_button->isEnabled());
    for (int i = 0; i < n; i++)
        gui.handle_device_message(ip(i), device_info(id(i), 1000, json(R"({"ui":{"loc":"moved"}})")), true,
                                  "n");
    // Panel updates wait for panel_timer. Once it has stopped, all pending changes have been
    // merged.
    QTRY_VERIFY(!gui.panel_timer.isActive());
    // The panel merges the selection once for the whole pass.
    QVERIFY2(gui.selection_walks <= 2, qPrintable(QString::number(gui.selection_walks)));
    // Every selected device now has "moved", so the panel shows that value for ui/loc.
    QCOMPARE(gui.props.at("ui/loc")->value.toString(), QString("moved"));

    // Deselecting one device and silencing the rest leaves Identify to it.
    QItemSelectionModel *sel = gui.tree->selectionModel();
    // D007 is deselected. Later, D007 alone is online but unselected, and D008 is online and
    // selected.
    sel->select(gui.model.index(row_of(gui, id(7)), 0), QItemSelectionModel::Deselect | QItemSelectionModel::Rows);
    gui.handle_device_message(ip(7), device_info(id(7)), true, "n");
    now += 10000;
    gui.send_discovery_packets();
    QVERIFY(!gui.identify_button->isEnabled());
    // D007 coming back online does not enable Identify, because it is not selected.
    gui.handle_device_message(ip(7), device_info(id(7)), true, "n");
    QVERIFY(!gui.identify_button->isEnabled());
    gui.handle_device_message(ip(8), device_info(id(8)), true, "n");
    QVERIFY(gui.identify_button->isEnabled());
    // Deleting the one online selected device leaves nothing to identify.
    select_devices(gui, {id(8), id(9)});
    QVERIFY(gui.identify_button->isEnabled());
    gui.delete_selected_entries();
    QVERIFY(!gui.identify_button->isEnabled());
}

// A discovery request that the system refused to send is tried again soon,
// and the devices it never reached are not marked offline for not answering.
void TestGuiDevices::lost_discovery_requests_take_nobody_offline()
{
    // interface_source is static, so the scope guard restores it after this function and no other
    // function sees loopback_network.
    const auto restore = qScopeGuard([old = Gui::interface_source] { Gui::interface_source = old; });
    Gui::interface_source = loopback_network;
    Gui gui;
    qint64 now = 1000000;
    gui.clock_ms = [&] { return now; };
    gui.current_network = LOOPBACK_NET;
    bool fail = true;
    int sends = 0;
    // The datagram writer is replaced. While fail is set it returns -1 like a refused send, and
    // every call is counted.
    gui.write_datagram = [&](QUdpSocket &, const QNetworkDatagram &d) -> qint64 {
        sends++;
        return fail ? -1 : d.data().size();
    };
    gui.handle_device_message(QHostAddress("127.0.0.2"), device_info("A"), true, LOOPBACK_NET);
    gui.handle_device_message(QHostAddress("127.0.0.3"), device_info("B"), true, LOOPBACK_NET);
    // Over 100 refused sends, the timer stays at the retry interval, and neither device goes
    // offline though neither answers.
    for (int i = 0; i < 100; i++) {
        now += DISCOVERY_RETRY_MS;
        gui.send_discovery_packets();
        QCOMPARE(gui.discovery_timer.interval(), DISCOVERY_RETRY_MS);
    }
    // One send per call, so the discovery goes out over a single interface here.
    QCOMPARE(sends, 100);
    QVERIFY(device(gui, "A")->online && device(gui, "B")->online);

    // Out again: silence counts from this request on.
    fail = false;
    now += DISCOVERY_RETRY_MS;
    gui.send_discovery_packets();
    // After a successful send, the timer returns to its normal interval.
    QCOMPARE(gui.discovery_timer.interval(), DISCOVERY_INTERVAL_MS);
    QVERIFY(device(gui, "A")->online && device(gui, "B")->online);
    // Worked numbers: A answers 1000 ms after the successful request, and B never does. 2000 ms
    // after that request, B counts as silent and goes offline, while A, heard 1000 ms ago, stays
    // online.
    now += 1000;
    gui.handle_device_message(QHostAddress("127.0.0.2"), device_info("A"), true, LOOPBACK_NET);
    gui.send_discovery_packets();
    QVERIFY(device(gui, "B")->online);
    now += 1000;
    gui.send_discovery_packets();
    QVERIFY(device(gui, "A")->online);
    QVERIFY(!device(gui, "B")->online);
    QCOMPARE(cell(gui, "B", "Status"), QStringLiteral("Offline"));
}

void TestGuiDevices::hostile_member_types()
{
    Gui gui;
    // Every member here has the wrong type or a value out of range. The record must still be
    // created without crashing.
    const char *bad = R"({"product":"TELRO","device_id":"H","seq":0,"product_id":1e300,"ui":{"name":7,"order":1e300},
        "rtp":{"lock":"x"},"dsp":"nope","firmware_update_error":5,"logging":[1],
        "streams":{"list":[{"n":1,"i":null,"c":1e300},{"c":2147483648}]},"stream":{"rtp":{"en":true,"cc":2000000000}}})";
    gui.handle_device_message(QHostAddress("169.254.1.1"), json(bad), true, "n");
    Device *dev = device(gui, "H");
    QVERIFY(dev);
    // Both sessions are kept, but 1e300 and 2147483648 (one past the int maximum) both become 0
    // channels.
    QCOMPARE(dev->sessions.size(), size_t(2));
    QCOMPARE(dev->sessions[0].channels, 0);
    QCOMPARE(dev->sessions[1].channels, 0);
    // A firmware_update_error that is not a string is ignored.
    QVERIFY(dev->firmware_update_error.isEmpty());
    // A "dsp" that is not an object adds no mute note, and the other bad members add no status
    // part, so the status stays plain "Online".
    QCOMPARE(cell(gui, "H", "Status"), QStringLiteral("Online"));
    // 1e300 converts to no product id: the "<unknown>" row, whose descriptors lack the manual stream.
    QCOMPARE(dev->descs.size(), find_product(0).descs.size());

    // A manual channel count from outside is bounded by what a stream can carry.
    gui.handle_device_message(QHostAddress("169.254.1.2"),
                              device_info("H2", 1000, json(R"({"stream":{"rtp":{"en":true,"cc":2000000000}}})")),
                              true, "n");
    Device *h2 = device(gui, "H2");
    PropertyDesc ch = h2->descs.at("stream/ch0");
    gui.update_dynamic_choices(ch, gui.device_lookup(h2));
    // 65 choices means 64 channels plus "Disabled": the 2000000000 from outside is capped at 64.
    QCOMPARE(ch.choices.size(), size_t(65));
    // The same for a session's channel count.
    gui.handle_device_message(
        QHostAddress("169.254.1.3"),
        device_info("H3", 1000, json(R"({"stream":{"name":"big"},"streams":{"list":[{"n":"big","i":"1","c":2000000000}]}})")),
        true, "n");
    Device *h3 = device(gui, "H3");
    ch = h3->descs.at("stream/ch0");
    gui.update_dynamic_choices(ch, gui.device_lookup(h3));
    QCOMPARE(ch.choices.size(), size_t(65));
}

// Only command traffic is red; the device's own text, also right after a
// red line, keeps the view's default colour.
void TestGuiDevices::log_colours()
{
    Gui gui;
    gui.handle_device_message(QHostAddress("169.254.1.1"), device_info("L"), true, "n");
    Device *dev = device(gui, "L");
    gui.open_log_window(dev);
    QVERIFY(dev->log_view);
    // Starts from an empty document, so the fragments checked are only those appended below.
    dev->log_view->clear();
    // The second argument marks command traffic, which is drawn in red.
    append_log(dev, false, "boot 1\n");
    append_log(dev, true, "Sending JSON: {}\n");
    append_log(dev, false, "log after\n");
    append_log(dev, true, "Received JSON: {}\n");
    append_log(dev, false, "tail");

    QStringList red, plain;
    // Walks every block and every fragment, a fragment being a run of text with one format,
    // sorting each by whether it has a red foreground of its own.
    for (QTextBlock b = dev->log_view->document()->begin(); b.isValid(); b = b.next()) {
        for (auto it = b.begin(); !it.atEnd(); ++it) {
            const QTextFragment frag = it.fragment();
            const QTextCharFormat fmt = frag.charFormat();
            const bool is_red = fmt.hasProperty(QTextFormat::ForegroundBrush) &&
                                fmt.foreground().color() == QColor(Qt::red);
            (is_red ? red : plain) << frag.text();
        }
    }
    // Each newline starts a new block, so the fragments hold the text without its "\n".
    QCOMPARE(red, (QStringList{"Sending JSON: {}", "Received JSON: {}"}));
    QCOMPARE(plain, (QStringList{"boot 1", "log after", "tail"}));
    // The plain text is in the view's own colour: no foreground of its own.
    QTextCursor at(dev->log_view->document());
    at.movePosition(QTextCursor::End);
    QVERIFY(!at.charFormat().hasProperty(QTextFormat::ForegroundBrush));
}

// Closing the main window frees the records; a log window it leaves behind
// until the event loop ends must not reach its record any more: not by
// closing, typing in its console or pausing.
void TestGuiDevices::log_window_outlives_close()
{
    Gui gui;
    gui.handle_device_message(QHostAddress("169.254.1.1"), device_info("W"), true, "n");
    gui.handle_device_message(QHostAddress("169.254.1.2"), device_info("V"), true, "n");
    gui.open_log_window(device(gui, "W"));
    gui.open_log_window(device(gui, "V"));
    // QPointer becomes null when the window is deleted, so the checks below can tell whether it
    // still exists.
    QPointer<MainWindowWithCloseSignal> w = device(gui, "W")->log_window;
    QVERIFY(w && w->isVisible());
    auto *line = w->findChild<QLineEdit *>();
    auto *view = w->findChild<QPlainTextEdit *>();
    QVERIFY(line && view);

    gui.close();
    QVERIFY(gui.devices.empty());
    // After the main window closes, the log window is either already gone or at least hidden.
    QVERIFY(w.isNull() || !w->isVisible()); // closed with the window
    // If it still exists, typing a command, pressing Return and closing it must not reach the
    // freed record.
    if (w) {
        line->setText("{}");
        QTest::keyClick(line, Qt::Key_Return);
        w->close();
    }
    // QTRY lets the event loop run until the window has been deleted.
    QTRY_VERIFY(w.isNull());
}

// QTEST_MAIN creates the application object and runs every private slot in declaration order. The
// moc include is needed because the Q_OBJECT class is defined in this .cpp file.
QTEST_MAIN(TestGuiDevices)
#include "test_gui_devices.moc"
