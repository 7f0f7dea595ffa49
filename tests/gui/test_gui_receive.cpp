// The window's receive path over loopback UDP: answers read by the receive
// thread, the short road of an answer repeated byte for byte, the offline
// check while answers wait in the queue, slices, and the close.
#include "gui_fixture.h"

#include <QElapsedTimer>
#include <QJsonDocument>
#include <QNetworkDatagram>
#include <QPlainTextEdit>
#include <QUdpSocket>
#include <QtTest>

#include <thread>

namespace
{

const QHostAddress DEV_ADDR(QStringLiteral("127.0.0.5"));
const QHostAddress APP_ADDR(QStringLiteral("127.0.0.1"));

QByteArray answer_bytes(const QString &id, const QJsonObject &extra = {})
{
    return QJsonDocument(device_info(id, 1000, extra)).toJson(QJsonDocument::Compact);
}

// Waits without running the event loop, so the window does not read its queue.
bool wait_queued(Gui &gui, size_t bytes)
{
    QElapsedTimer t;
    t.start();
    while (gui.receiver.queued_bytes() < bytes) {
        if (t.elapsed() > 3000)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// A device at 127.0.0.5: it sends from port 7054 and hears the commands.
struct LoopDevice {
    QUdpSocket socket;
    explicit LoopDevice(const QHostAddress &at = DEV_ADDR) { socket.bind(at, DEVICE_PORT, QUdpSocket::ReuseAddressHint); }
    void send(const QByteArray &bytes) { socket.writeDatagram(bytes, APP_ADDR, SECOND_RECEIVE_PORT); }
    // The commands it received that equal these bytes.
    int count(const QByteArray &bytes)
    {
        int n = 0;
        while (socket.hasPendingDatagrams()) {
            if (socket.receiveDatagram().data() == bytes)
                n++;
        }
        return n;
    }
};

// Sends the device's first answer; its record once listed (null when it never is).
Device *listed(Gui &gui, LoopDevice &peer, const QString &id)
{
    peer.send(answer_bytes(id));
    return QTest::qWaitFor([&] { return device(gui, id) != nullptr; }) ? device(gui, id) : nullptr;
}

} // namespace

class TestGuiReceive : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void repeated_answer_keeps_the_bookkeeping();
    void counted_repeats_are_answers_data();
    void counted_repeats_are_answers();
    void late_window_keeps_answering_devices_data();
    void late_window_keeps_answering_devices();
    void put_off_check_runs_once_the_queue_is_read();
    void plain_repeats_keep_the_device_and_its_order();
    void deleted_device_answers_anew();
    void repeated_reply_keeps_its_effect();
    void known_reply_from_another_sender_is_its_own();
    void repeat_sources_keep_every_source_to_their_bound();
    void meter_moves_with_its_levels();
    void burst_is_read_in_slices();
    void nothing_is_handled_after_close();
};

void TestGuiReceive::initTestCase()
{
    set_app_identity();
    Gui::interface_source = loopback_network;
}

void TestGuiReceive::init()
{
    use_fresh_config();
}

void TestGuiReceive::repeated_answer_keeps_the_bookkeeping()
{
    LoopDevice peer;
    QVERIFY(peer.socket.state() == QAbstractSocket::BoundState);
    Gui gui;
    // Loopback is never offered for discovery; answers and commands use it all the same.
    gui.current_network = LOOPBACK_NET;
    const QByteArray bytes = answer_bytes("R1", json(R"({"ui":{"name":"Stage"}})"));
    peer.send(bytes);
    QTRY_VERIFY(device(gui, "R1"));
    Device *dev = device(gui, "R1");
    QVERIFY(dev->online);
    QCOMPARE(cell(gui, "R1", "Name"), QStringLiteral("Stage"));

    // The time-out moves with every repeat.
    dev->last_seen = 0;
    const qint64 before = steady_ms();
    peer.send(bytes);
    QTRY_VERIFY(dev->last_seen >= before);

    // A command without a reply: the repeats count as misses, the second
    // marks the device "Broken net".
    select_devices(gui, {"R1"});
    gui.identify();
    QVERIFY(dev->awaiting_reply);
    peer.send(bytes);
    QTRY_COMPARE(dev->missed_replies, 1);
    QCOMPARE(cell(gui, "R1", "Status"), QStringLiteral("Online"));
    peer.send(bytes);
    QTRY_VERIFY(dev->broken_net);
    QCOMPARE(cell(gui, "R1", "Status"), QStringLiteral("Broken net"));

    // With its log window open every repeat that reports logging off asks
    // for logging again.
    gui.open_log_window(dev);
    QTRY_VERIFY(peer.socket.hasPendingDatagrams());
    peer.count({});
    const QByteArray on = R"({"api_version":6,"command":"set_params","logging":{"en":true},"seq":1})"
                          "\n";
    for (int i = 0; i < 3; i++) {
        peer.send(bytes);
        QTRY_VERIFY(peer.socket.hasPendingDatagrams());
        QCOMPARE(peer.count(on), 1);
    }

    // A repeated note is written each time.
    const QByteArray noted = answer_bytes("R1", json(R"({"ui":{"name":"Stage"},"warning":"hot"})"));
    for (int i = 0; i < 2; i++) {
        QTest::ignoreMessage(QtDebugMsg, QRegularExpression("warning.*hot"));
        peer.send(noted);
        QTRY_VERIFY(peer.socket.hasPendingDatagrams()); // its logging request: handled
        peer.count({});
    }

    // Anything else takes the full road.
    peer.send(answer_bytes("R1", json(R"({"ui":{"name":"Changed"}})")));
    QTRY_COMPARE(cell(gui, "R1", "Name"), QStringLiteral("Changed"));
}

void TestGuiReceive::counted_repeats_are_answers_data()
{
    QTest::addColumn<bool>("changed");
    QTest::addColumn<int>("copies");
    QTest::addColumn<bool>("broken");
    QTest::newRow("one repeat") << false << 1 << false;
    QTest::newRow("three repeats on one record") << false << 3 << true;
    QTest::newRow("one new answer") << true << 1 << false;
    QTest::newRow("a new answer twice on one record") << true << 2 << true;
}

// The window is late while a device answers again and again: the queue keeps
// one record of them, which counts as every answer for an awaited reply
// (two unanswered answers mark it "Broken net"), is applied once, and keeps
// the time-out from the newest.
void TestGuiReceive::counted_repeats_are_answers()
{
    QFETCH(bool, changed);
    QFETCH(int, copies);
    QFETCH(bool, broken);
    LoopDevice peer, other(QHostAddress(QStringLiteral("127.0.0.6")));
    Gui gui;
    gui.current_network = LOOPBACK_NET;
    Device *dev = listed(gui, peer, "C1");
    QVERIFY(dev);
    const QByteArray marker = answer_bytes("C2");
    QVERIFY(listed(gui, other, "C2"));
    QTRY_COMPARE(gui.receiver.oldest_arrival(), qint64(-1));
    select_devices(gui, {"C1"});
    gui.identify();
    QVERIFY(dev->awaiting_reply);

    const QByteArray bytes = changed ? answer_bytes("C1", json(R"({"ui":{"name":"Moved"}})")) : answer_bytes("C1");
    qint64 last_sent = 0;
    for (int i = 0; i < copies; i++) {
        last_sent = steady_ms();
        peer.send(bytes);
    }
    other.send(marker);
    // Both records queued (the marker is larger than a record's overhead):
    // the copies were all read before it.
    QVERIFY(wait_queued(gui, size_t(bytes.size() + marker.size())));
    QTRY_COMPARE(gui.receiver.oldest_arrival(), qint64(-1));
    // The marker may come through another of the slot's sockets, and so
    // ahead of the last copies: those are handled soon after. Copies sent
    // within one millisecond arrive at the time of the last one sent, so
    // the time alone does not tell that all of them were handled.
    QTRY_VERIFY(dev->last_seen >= last_sent);
    QTRY_COMPARE(dev->missed_replies, std::min(copies, 2));
    QCoreApplication::processEvents();

    QVERIFY(dev->online);
    QCOMPARE(dev->broken_net, broken);
    QCOMPARE(dev->missed_replies, std::min(copies, 2));
    QCOMPARE(cell(gui, "C1", "Status"), broken ? QStringLiteral("Broken net") : QStringLiteral("Online"));
    if (changed)
        QCOMPARE(cell(gui, "C1", "Name"), QStringLiteral("Moved"));
}

void TestGuiReceive::late_window_keeps_answering_devices_data()
{
    QTest::addColumn<int>("silence_ms");
    QTest::addColumn<bool>("judged_offline");
    QTest::newRow("answered after 1,999 ms") << 1999 << false;
    QTest::newRow("answered after 2,000 ms") << 2000 << true;
    QTest::newRow("answered after 2,500 ms") << 2500 << true;
}

// The window runs seconds late while an answer waits in its queue: what
// counts is when the answer arrived, not when the window got to it.
void TestGuiReceive::late_window_keeps_answering_devices()
{
    QFETCH(int, silence_ms);
    QFETCH(bool, judged_offline);
    LoopDevice peer;
    Gui gui;
    gui.repeats_stand = false;
    const QByteArray bytes = answer_bytes("L1");
    peer.send(bytes);
    QTRY_VERIFY(device(gui, "L1"));
    Device *dev = device(gui, "L1");
    QTRY_COMPARE(gui.receiver.oldest_arrival(), qint64(-1));

    qint64 now = 0;
    gui.clock_ms = [&] { return now; };
    peer.send(bytes);
    QVERIFY(wait_queued(gui, 1));
    const qint64 arrival = gui.receiver.oldest_arrival();
    dev->last_seen = arrival - silence_ms;
    // The window gets to it 1.5 s late (and so over 2 s after the last answer).
    now = arrival + 1500;
    gui.send_discovery_packets();
    QCOMPARE(dev->online, !judged_offline);

    QTRY_COMPARE(gui.receiver.oldest_arrival(), qint64(-1));
    QCoreApplication::processEvents();
    QVERIFY(dev->online); // back online, or never gone
    QCOMPARE(dev->last_seen, arrival);
    QCOMPARE(cell(gui, "L1", "Status"), QStringLiteral("Online"));

    // Silence from then on: the exact boundary.
    now = arrival + 1999;
    gui.send_discovery_packets();
    QVERIFY(dev->online);
    now = arrival + 2000;
    gui.send_discovery_packets();
    QVERIFY(!dev->online);
}

// A silent device whose check waited for the queued answers is judged as
// soon as they are handled, not only at the next discovery.
void TestGuiReceive::put_off_check_runs_once_the_queue_is_read()
{
    LoopDevice peer;
    Gui gui;
    gui.repeats_stand = false;
    peer.send(answer_bytes("S1"));
    peer.send(answer_bytes("Q1"));
    QTRY_VERIFY(device(gui, "S1") && device(gui, "Q1"));
    QTRY_COMPARE(gui.receiver.oldest_arrival(), qint64(-1));
    Device *silent = device(gui, "S1");

    qint64 now = 0;
    gui.clock_ms = [&] { return now; };
    peer.send(answer_bytes("Q1"));
    QVERIFY(wait_queued(gui, 1));
    const qint64 arrival = gui.receiver.oldest_arrival();
    silent->last_seen = arrival - 1000;
    now = arrival + 1500;
    gui.send_discovery_packets();
    gui.discovery_timer.stop();
    QVERIFY(silent->online); // the queued answer might have been its own

    QTRY_COMPARE(gui.receiver.oldest_arrival(), qint64(-1));
    QTRY_VERIFY(!silent->online);
    QCOMPARE(cell(gui, "S1", "Status"), QStringLiteral("Offline"));
    QVERIFY(device(gui, "Q1")->online);
}

// Plain repeats keep a device online whoever counts them, until it falls
// silent; an answer with other content after them is applied, and so are
// the old bytes when they come again after it.
void TestGuiReceive::plain_repeats_keep_the_device_and_its_order()
{
    LoopDevice peer;
    Gui gui;
    const QByteArray one = answer_bytes("T1", json(R"({"ui":{"name":"One"}})"));
    const QByteArray two = answer_bytes("T1", json(R"({"ui":{"name":"Two"}})"));
    peer.send(one);
    QTRY_VERIFY(device(gui, "T1"));
    Device *dev = device(gui, "T1");
    qint64 now = steady_ms();
    gui.clock_ms = [&] { return now; };
    gui.discovery_timer.stop();
    // Its repeats, which may be counted elsewhere once one was handled; the
    // offline check meets it long after its first answers.
    const qint64 sent = steady_ms();
    dev->last_seen = sent - 3000;
    for (int i = 0; i < 4; i++)
        peer.send(one);
    // Another device's answer from the same place, read after them: they
    // were all read once it is listed.
    QVERIFY(listed(gui, peer, "M1"));
    QTRY_COMPARE(gui.receiver.oldest_arrival(), qint64(-1));

    QVERIFY(dev->standing_key);
    now = sent + 1500;
    gui.send_discovery_packets();
    gui.discovery_timer.stop();
    QVERIFY(dev->online);
    QVERIFY(dev->last_seen >= sent);
    // Taken before it was judged: they go on being counted where they are read.
    QVERIFY(dev->standing_key);
    const qint64 newest = dev->last_seen;
    now = newest + 1999;
    gui.send_discovery_packets();
    gui.discovery_timer.stop();
    QVERIFY(dev->online);
    now = newest + 2000;
    gui.send_discovery_packets();
    gui.discovery_timer.stop();
    QVERIFY(!dev->online);
    QCOMPARE(cell(gui, "T1", "Status"), QStringLiteral("Offline"));

    // Back, its repeats again, then other content, then the old bytes again.
    peer.send(one);
    QTRY_VERIFY(dev->online);
    peer.send(one);
    peer.send(one);
    peer.send(two);
    QTRY_COMPARE(cell(gui, "T1", "Name"), QStringLiteral("Two"));
    peer.send(two);
    peer.send(one);
    QTRY_COMPARE(cell(gui, "T1", "Name"), QStringLiteral("One"));
    QCOMPARE(cell(gui, "T1", "Status"), QStringLiteral("Online"));
}

// A deleted device's record is gone from the short road of repeats too: the
// same answer again lists it anew.
void TestGuiReceive::deleted_device_answers_anew()
{
    LoopDevice peer;
    Gui gui;
    gui.current_network = LOOPBACK_NET;
    const QByteArray bytes = answer_bytes("D1", json(R"({"ui":{"name":"Gone"}})"));
    peer.send(bytes);
    QTRY_VERIFY(device(gui, "D1"));
    // A repeat, so the short road knows the sender.
    device(gui, "D1")->last_seen = 0;
    peer.send(bytes);
    QTRY_VERIFY(device(gui, "D1")->last_seen > 0);

    select_devices(gui, {"D1"});
    gui.delete_selected_entries();
    QVERIFY(!device(gui, "D1"));
    QCOMPARE(gui.model.rowCount(), 0);

    peer.send(bytes);
    QTRY_VERIFY(device(gui, "D1"));
    QTRY_COMPARE(gui.model.rowCount(), 1);
    QCOMPARE(cell(gui, "D1", "Name"), QStringLiteral("Gone"));
    QCOMPARE(cell(gui, "D1", "Status"), QStringLiteral("Online"));
}

// A reply repeated byte for byte does what the first did, every time.
void TestGuiReceive::repeated_reply_keeps_its_effect()
{
    LoopDevice peer;
    Gui gui;
    gui.current_network = LOOPBACK_NET;
    Device *dev = listed(gui, peer, "P1");
    QVERIFY(dev);
    select_devices(gui, {"P1"});
    const QByteArray reply = R"({"command":"blink_leds","seq":1,"pad":[1,2,3]})";
    for (int i = 0; i < 3; i++) {
        gui.identify();
        QVERIFY(dev->awaiting_reply);
        peer.send(reply);
        QTRY_VERIFY(!dev->awaiting_reply);
    }
    dev->broken_net = true;
    gui.update_device_row(dev);
    peer.send(reply);
    QTRY_COMPARE(cell(gui, "P1", "Status"), QStringLiteral("Online"));

    // With its log open, each repeat is written there.
    gui.open_log_window(dev);
    QVERIFY(dev->log_view);
    for (int i = 1; i <= 2; i++) {
        peer.send(reply);
        QTRY_COMPARE(dev->log_view->toPlainText().count(QStringLiteral("Received JSON: {")), i);
    }
}

// Bytes known as a reply, whoever sent them before, answer for the device
// that sends them now, and only for it.
void TestGuiReceive::known_reply_from_another_sender_is_its_own()
{
    LoopDevice first, second(QHostAddress(QStringLiteral("127.0.0.6")));
    QVERIFY(second.socket.state() == QAbstractSocket::BoundState);
    Gui gui;
    gui.current_network = LOOPBACK_NET;
    Device *a = listed(gui, first, "K1");
    Device *b = listed(gui, second, "K2");
    QVERIFY(a && b);
    select_devices(gui, {"K1", "K2"});
    const QByteArray reply = R"({"command":"blink_leds","seq":1})";
    for (int round = 0; round < 2; round++) {
        gui.identify();
        QVERIFY(a->awaiting_reply && b->awaiting_reply);
        first.send(reply);
        QTRY_VERIFY(!a->awaiting_reply);
        // The window has handled the first one: the second is not yet sent.
        QTRY_COMPARE(gui.receiver.oldest_arrival(), qint64(-1));
        QCoreApplication::processEvents();
        QVERIFY(b->awaiting_reply);
        second.send(reply);
        QTRY_VERIFY(!b->awaiting_reply);
    }
}

// The window's memory of sources as its table grows: every source noted is
// found with its own entry, none that was not, and past the bound all are
// forgotten at once.
void TestGuiReceive::repeat_sources_keep_every_source_to_their_bound()
{
    RepeatSources sources;
    std::vector<Device> devs(3);
    QVERIFY(!sources.find(1));
    constexpr quint64 N = 5000;
    // IPv4 addresses of one subnet, one port, one socket: keys differing in few bits.
    auto key = [](quint64 i) { return (quint64(0xA9FE0000) + i) | quint64(7054) << 32 | quint64(1) << 48; };
    for (quint64 i = 0; i < N; i++)
        sources.note_answer(key(i), &devs[i % 3], i % 2 == 0, N);
    QCOMPARE(sources.size(), size_t(N));
    for (quint64 i = 0; i < N; i++) {
        const RepeatSources::Entry *e = sources.find(key(i));
        QVERIFY(e);
        QCOMPARE(e->dev, &devs[i % 3]);
        QCOMPARE(e->notes, i % 2 == 0);
    }
    QVERIFY(!sources.find(key(N)));
    QVERIFY(!sources.find(0));
    // Noted again: replaced, not added.
    sources.note_answer(key(7), &devs[0], true, N);
    QCOMPARE(sources.size(), size_t(N));
    QCOMPARE(sources.find(key(7))->dev, &devs[0]);
    // One more than the bound: only the newest is left.
    sources.note_answer(key(N), &devs[1], false, N);
    QCOMPARE(sources.size(), size_t(1));
    QVERIFY(!sources.find(key(0)));
    QCOMPARE(sources.find(key(N))->dev, &devs[1]);
}

void TestGuiReceive::meter_moves_with_its_levels()
{
    LoopDevice peer;
    Gui gui;
    gui.current_network = LOOPBACK_NET;
    Device *dev = listed(gui, peer, "M1");
    QVERIFY(dev);
    auto meter = [&](int level) {
        peer.send(
            QByteArray(R"({"command":"broadcast_info","device_id":"M1","metering":{"channel_peaks":[)") +
            QByteArray::number(level) + "]}}");
    };
    meter(70);
    QTRY_COMPARE(dev->meter.shown, std::vector<float>{0.f});
    // A fall shows tick by tick.
    meter(0);
    QTRY_VERIFY(dev->meter.shown.at(0) < -4 && dev->meter.shown.at(0) > -70);
    QTRY_VERIFY(dev->meter.shown.at(0) <= -69);
    // Offline: cleared.
    dev->online = false;
    gui.update_device_row(dev);
    QVERIFY(dev->meter.levels.empty());
    QVERIFY(dev->meter.shown.empty());
}

void TestGuiReceive::burst_is_read_in_slices()
{
    LoopDevice peer;
    peer.socket.setSocketOption(QAbstractSocket::SendBufferSizeSocketOption, 1 << 20);
    Gui gui;
    constexpr int N = 1000;
    std::vector<QByteArray> answers;
    for (int i = 0; i < N; i++)
        answers.push_back(answer_bytes(QStringLiteral("B%1").arg(i, 4, 10, QLatin1Char('0'))));
    size_t total = 0;
    for (const QByteArray &a : answers) {
        peer.send(a);
        total += size_t(a.size());
    }
    QVERIFY(wait_queued(gui, total));
    // A line per new device would drown the test's output.
    const QtMessageHandler previous =
        qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &) {});
    // One pass handles a slice and leaves the rest to the next passes.
    gui.on_packet();
    QVERIFY(gui.devices.size() > 0);
    QVERIFY(gui.devices.size() < size_t(N));
    // Generous: sanitizer builds on a loaded machine are slow.
    QTRY_COMPARE_WITH_TIMEOUT(gui.devices.size(), size_t(N), 60000);
    qInstallMessageHandler(previous);
    QCOMPARE(gui.model.rowCount(), N);
}

void TestGuiReceive::nothing_is_handled_after_close()
{
    LoopDevice peer;
    Gui gui;
    gui.show();
    peer.send(answer_bytes("C1"));
    QVERIFY(wait_queued(gui, 1));
    gui.close();
    QVERIFY(!gui.receiver.running());
    QCOMPARE(gui.receiver.queued_bytes(), size_t(0));
    peer.send(answer_bytes("C2"));
    QTest::qWait(50);
    gui.on_packet();
    QVERIFY(gui.devices.empty());
}

QTEST_MAIN(TestGuiReceive)
#include "test_gui_receive.moc"
