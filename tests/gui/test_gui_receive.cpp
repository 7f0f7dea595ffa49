// The window's receive path over loopback UDP: answers read by the receive
// thread, the short road of an answer repeated byte for byte, the offline
// check while answers wait in the queue, slices, and the close.
#include "gui_fixture.h"
#include "trailer.h"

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
    void back_to_back_copies_are_each_handled_data();
    void back_to_back_copies_are_each_handled();
    void large_replies_differing_between_samples_are_each_parsed();
    void device_on_two_addresses_follows_every_answer();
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
    QTest::newRow("three repeats") << false << 3 << true;
    QTest::newRow("one new answer") << true << 1 << false;
    QTest::newRow("a new answer twice") << true << 2 << true;
}

// The window is late while a device answers again and again: every answer
// counts for an awaited reply (two unanswered answers mark it "Broken net"),
// a new one is applied, and the time-out moves with the newest.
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

enum class CopyKind { Answer, ChangedAnswer, Reply, WarningReply, RawLog, BadCrc, LoggingOff };
Q_DECLARE_METATYPE(CopyKind)

namespace
{

// Debug lines holding the text, written while it lives.
struct NoteCounter {
    static inline QString wanted;
    static inline int seen = 0;
    QtMessageHandler previous;
    explicit NoteCounter(const QString &text)
    {
        wanted = text;
        seen = 0;
        previous = qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &msg) {
            if (msg.contains(wanted))
                seen++;
        });
    }
    ~NoteCounter() { qInstallMessageHandler(previous); }
};

QByteArray raw_log_bytes(const QString &id, const QByteArray &text)
{
    QByteArray b = QJsonDocument(QJsonObject{{QStringLiteral("command"), QStringLiteral("raw_log")},
                                             {QStringLiteral("device_id"), id},
                                             {QStringLiteral("pos"), 0}})
                       .toJson(QJsonDocument::Compact);
    b += '\0';
    b += char(text.size() & 0xff);
    b += char(text.size() >> 8);
    return b + text;
}

} // namespace

void TestGuiReceive::back_to_back_copies_are_each_handled_data()
{
    QTest::addColumn<CopyKind>("kind");
    QTest::addColumn<int>("copies");
    const std::pair<const char *, CopyKind> kinds[] = {
        {"device answer", CopyKind::Answer},      {"changed answer", CopyKind::ChangedAnswer},
        {"command reply", CopyKind::Reply},       {"reply with a warning", CopyKind::WarningReply},
        {"raw_log", CopyKind::RawLog},            {"bad CRC", CopyKind::BadCrc},
        {"answer reporting logging off", CopyKind::LoggingOff},
    };
    for (const auto &k : kinds) {
        for (int copies : {1, 3})
            QTest::addRow("%s x%d", k.first, copies) << k.second << copies;
    }
}

// Copies of one datagram read by the receive thread while the window is
// busy: each is handled as it came, in order; only plain repeats of an
// answer are nothing but answers counted.
void TestGuiReceive::back_to_back_copies_are_each_handled()
{
    QFETCH(CopyKind, kind);
    QFETCH(int, copies);
    LoopDevice peer;
    Gui gui;
    gui.current_network = LOOPBACK_NET;
    Device *dev = listed(gui, peer, "B1");
    QVERIFY(dev);
    QTRY_COMPARE(gui.receiver.oldest_arrival(), qint64(-1));
    const bool answer = kind == CopyKind::Answer || kind == CopyKind::ChangedAnswer;
    if (answer) {
        // Each answer while a reply is awaited is a reply missed.
        select_devices(gui, {"B1"});
        gui.identify();
    } else if (kind != CopyKind::BadCrc) {
        gui.open_log_window(dev);
        QVERIFY(dev->log_view);
    }
    const QByteArray on = R"({"api_version":6,"command":"set_params","logging":{"en":true},"seq":1})"
                          "\n";
    peer.count({});

    QByteArray bytes;
    switch (kind) {
    case CopyKind::Answer:
    case CopyKind::LoggingOff:
        bytes = answer_bytes("B1");
        break;
    case CopyKind::ChangedAnswer:
        bytes = answer_bytes("B1", json(R"({"ui":{"name":"Moved"}})"));
        break;
    case CopyKind::Reply:
        bytes = R"({"command":"blink_leds","seq":1})";
        break;
    case CopyKind::WarningReply:
        bytes = R"({"command":"blink_leds","seq":1,"warning":"hot"})";
        break;
    case CopyKind::RawLog:
        bytes = raw_log_bytes("B1", "hello");
        break;
    case CopyKind::BadCrc:
        bytes = with_trailer(answer_bytes("B1"), 1);
        break;
    }
    NoteCounter bad_crc(QStringLiteral("invalid CRC"));
    // Sent back to back while the window does not read its queue; a larger
    // datagram after them from the same place is queued once all were read.
    for (int i = 0; i < copies; i++)
        peer.send(bytes);
    const QByteArray marker = QByteArray(R"({"command":"broadcast_info","device_id":"B1","pad":")") +
                              QByteArray(1000, 'p') + R"("})";
    peer.send(marker);
    QVERIFY(wait_queued(gui, size_t(bytes.size() + marker.size())));

    auto log_count = [&](const QString &text) { return dev->log_view->toPlainText().count(text); };
    switch (kind) {
    case CopyKind::Answer:
    case CopyKind::ChangedAnswer:
        QTRY_COMPARE(dev->missed_replies, std::min(copies, 2));
        QCOMPARE(dev->broken_net, copies >= 2);
        if (kind == CopyKind::ChangedAnswer)
            QCOMPARE(cell(gui, "B1", "Name"), QStringLiteral("Moved"));
        break;
    case CopyKind::Reply:
    case CopyKind::WarningReply:
        QTRY_COMPARE(log_count(QStringLiteral("Received JSON: {")), copies);
        break;
    case CopyKind::RawLog:
        QTRY_COMPARE(log_count(QStringLiteral("hello")), copies);
        break;
    case CopyKind::BadCrc:
        QTRY_COMPARE(NoteCounter::seen, copies);
        break;
    case CopyKind::LoggingOff: {
        int sent = 0;
        QTRY_COMPARE((sent += peer.count(on)), copies);
        break;
    }
    }
    // Nothing more comes of them.
    QTRY_COMPARE(gui.receiver.oldest_arrival(), qint64(-1));
    QCoreApplication::processEvents();
    if (kind == CopyKind::BadCrc)
        QCOMPARE(NoteCounter::seen, copies);
    if (kind == CopyKind::LoggingOff)
        QCOMPARE(peer.count(on), 0);
    QVERIFY(dev->online);
}

// Large datagrams are hashed from samples: two replies alike but for one
// byte the samples miss are told apart by their bytes.
void TestGuiReceive::large_replies_differing_between_samples_are_each_parsed()
{
    LoopDevice peer;
    Gui gui;
    gui.current_network = LOOPBACK_NET;
    QVERIFY(listed(gui, peer, "G1"));
    // Sampled: the first 4 KB, 32 bytes in every 512 after them, the last
    // 64. The "seq" digit lies between two samples.
    const int digit_at = 4096 + 512 + 200;
    const QByteArray head = R"({"device_id":"N1","product":"TELRO","pad":")";
    const QByteArray mid = R"(","seq":)";
    auto reply = [&](char seq) {
        const QByteArray b = head + QByteArray(digit_at - head.size() - mid.size(), 'x') + mid + seq +
                             R"(,"z":")" + QByteArray(1200, 'z') + R"("})";
        return b;
    };
    const QByteArray known = reply('1'), answer = reply('0');
    QCOMPARE(known.indexOf(mid) + mid.size(), digit_at);
    QCOMPARE(known.size(), answer.size());
    // Twice, so that the second is surely taken as known.
    for (int i = 0; i < 2; i++) {
        peer.send(known);
        QTRY_COMPARE(gui.receiver.oldest_arrival(), qint64(-1));
        QCoreApplication::processEvents();
    }
    QVERIFY(!device(gui, "N1"));
    // A device answer (seq 0) where the reply had seq 1: listed.
    peer.send(answer);
    QTRY_VERIFY(device(gui, "N1"));

    // A note that lies between the samples is written.
    const QByteArray quiet = head + QByteArray(digit_at - head.size() - 2, 'x') + R"(","xarning":"hot","z":")" +
                             QByteArray(1200, 'z') + R"("})";
    QByteArray noisy = quiet;
    noisy[quiet.indexOf("xarning")] = 'w';
    NoteCounter notes(QStringLiteral("hot"));
    for (int i = 0; i < 2; i++) {
        peer.send(quiet);
        QTRY_COMPARE(gui.receiver.oldest_arrival(), qint64(-1));
        QCoreApplication::processEvents();
    }
    peer.send(noisy);
    QTRY_COMPARE(NoteCounter::seen, 1);
}

// A device heard on two paths answers from both back to back: whichever
// came last is where it is, where commands and replies go.
void TestGuiReceive::device_on_two_addresses_follows_every_answer()
{
    LoopDevice a, b(QHostAddress(QStringLiteral("127.0.0.6"))), other(QHostAddress(QStringLiteral("127.0.0.7")));
    QVERIFY(b.socket.state() == QAbstractSocket::BoundState);
    Gui gui;
    gui.current_network = LOOPBACK_NET;
    Device *dev = listed(gui, a, "W1");
    QVERIFY(dev);
    const QByteArray bytes = answer_bytes("W1");
    const QByteArray marker = QByteArray(R"({"command":"broadcast_info","device_id":"none","pad":")") +
                              QByteArray(1000, 'p') + R"("})";
    LoopDevice *order[][2] = {{&b, &a}, {&a, &b}, {&b, &a}, {&a, &b}, {&a, &b}, {&b, &a}};
    for (auto &round : order) {
        QTRY_COMPARE(gui.receiver.queued_bytes(), size_t(0));
        QCoreApplication::processEvents();
        // Both read before the window handles either.
        round[0]->send(bytes);
        round[1]->send(bytes);
        other.send(marker);
        QVERIFY(wait_queued(gui, size_t(marker.size())));
        const QHostAddress last = round[1]->socket.localAddress();
        QTRY_COMPARE(gui.receiver.queued_bytes(), size_t(0));
        QCoreApplication::processEvents();
        QCOMPARE(dev->address, last);
        QCOMPARE(cell(gui, "W1", "IP"), last.toString());
        QCOMPARE(gui.device_addresses.at(last), std::vector<Device *>{dev});
        QVERIFY(dev->online);
    }
    // The last round ended with an answer from a.
    a.count({});
    b.count({});
    select_devices(gui, {"W1"});
    gui.identify();
    const QByteArray blink = R"({"api_version":6,"command":"blink_leds","seq":1})"
                             "\n";
    QTRY_VERIFY(a.socket.hasPendingDatagrams());
    QCOMPARE(a.count(blink), 1);
    QCOMPARE(b.count(blink), 0);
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
