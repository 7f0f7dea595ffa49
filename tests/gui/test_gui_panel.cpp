// The property panel over the selection: rows shown and merged, editors
// shown and read back, editing mode, and Confirm with the commands it sends.
#include "gui_fixture.h"

#include "gui/prop_merge.h"
#include "model/json_values.h"
#include "widgets/modified_combo_box.h"
#include "widgets/value_spinner.h"

#include <QCheckBox>
#include <QClipboard>
#include <QJsonArray>
#include <QLabel>
#include <QLineEdit>
#include <QNetworkDatagram>
#include <QNetworkInterface>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QToolButton>
#include <QUdpSocket>
#include <QtTest>

#include <vector>

// Registering the vector type lets merge_rules_data use a whole set of descriptors as one QTest
// data column.
Q_DECLARE_METATYPE(std::vector<PropertyDesc>)

namespace {

// The network name passed with every fed device message. It matches the loopback source that
// initTestCase installs, so fed devices count as being on the current network.
const QString NET = LOOPBACK_NET;


// Listens where a device at that address would.
struct FakeDevice {
    // Binds on the device port at a loopback address, so datagrams the window sends to that device
    // arrive here. A failed bind is recorded as a test failure; QVERIFY only returns from the
    // constructor, so the test itself goes on.
    explicit FakeDevice(const QString &ip)
    {
        QVERIFY(socket.bind(QHostAddress(ip), DEVICE_PORT, QUdpSocket::ReuseAddressHint));
    }
    // The datagrams that arrived so far.
    QList<QByteArray> received()
    {
        // The 20 ms wait gives datagrams sent just before the call time to arrive. Draining
        // consumes them, so each call returns only what arrived since the previous call. That is
        // why a test can call it again after a second Confirm.
        QTest::qWait(20);
        QList<QByteArray> all;
        while (socket.hasPendingDatagrams())
            all << socket.receiveDatagram().data();
        return all;
    }
    QUdpSocket socket;
};

void feed(Gui &gui, const QString &id, const char *extra, bool online = true, const QString &ip = "127.0.0.2",
          int product = 1000)
{
    gui.handle_device_message(QHostAddress(ip), device_info(id, product, json(extra)), online, NET);
    // The panel shows what changed once the pass ends.
    QTRY_VERIFY(!gui.panel_timer.isActive());
}

// props.at throws std::out_of_range for a path with no row, so a mistyped path fails the test
// instead of yielding null.
PropRow *row(Gui &gui, const char *path)
{
    return gui.props.at(path);
}

// A row counts as shown when it has a type and neither its container nor its caption was hidden.
// isHidden is used rather than isVisible because most tests never show the window, and isVisible
// would then be false for every row.
bool shown(PropRow *r)
{
    return r->desc.type != PROP_NONE && !r->container->isHidden() && !r->caption_label->isHidden();
}

QStringList combo_items(PropRow *r)
{
    QStringList items;
    for (int i = 0; i < r->combo->count(); i++)
        items << r->combo->itemText(i);
    return items;
}

// Selecting everything first makes the typed keys replace the whole text. The text arrives through
// key events, as a user's typing would.
void type_text(QLineEdit *edit, const QString &text)
{
    edit->selectAll();
    QTest::keyClicks(edit, text);
}

// Types into a spinner's line edit as a user would.
void type_spinner(ValueSpinner *spinner, const QString &text)
{
    // Keys go to the spinner's inner line edit. Selecting its text first means each call replaces
    // the previous text rather than appending to it.
    auto *edit = spinner->findChild<QLineEdit *>();
    edit->selectAll();
    QTest::keyClicks(edit, text);
}

// Pastes text over a spinner's content with the keyboard, as a user would.
void paste_spinner(ValueSpinner *spinner, const QString &text)
{
    // The clipboard is shared with the rest of the desktop, so the text is set just before the
    // paste.
    QApplication::clipboard()->setText(text);
    auto *edit = spinner->findChild<QLineEdit *>();
    edit->selectAll();
    QTest::keySequence(edit, QKeySequence::Paste);
    // Checks that the paste produced exactly the given text before any validation runs, so later
    // checks start from a known text.
    QCOMPARE(edit->text(), text);
}

// Turns the fields one device should get into the exact datagram expected. The leading brace is
// dropped and the fields follow a fixed header with seq 1. For example, {"ui":{"order":46}}
// becomes {"api_version":6,"command":"set_params","seq":1,"ui":{"order":46}} plus a newline.
QList<QByteArray> set_params(const char *values)
{
    // Empty input means the device must receive nothing, so the result is an empty list rather
    // than an empty datagram.
    if (!*values)
        return {};
    QByteArray body = R"({"api_version":6,"command":"set_params","seq":1,)";
    body += QByteArray(values).mid(1);
    return {body + "\n"};
}

// setCurrentIndex alone is a program change. Emitting activated as well makes the change look like
// a user's pick, which is what the panel treats as an edit.
void choose(PropRow *r, int index)
{
    r->combo->setCurrentIndex(index);
    emit r->combo->activated(index);
}

// A bare integer descriptor with only an id, a type and a range. merge_rules_data changes one
// other field at a time to show which differences hide a merged row.
PropertyDesc int_desc(double min, double max)
{
    PropertyDesc d;
    d.id = "x";
    d.type = PROP_INT;
    d.min = min;
    d.max = max;
    return d;
}

} // namespace

class TestGuiPanel : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    // Each test row starts from fresh stored settings.
    void init() { use_fresh_config(); }
    void rows_follow_selection();
    void merge_rules_data();
    void merge_rules();
    void mixed_values_shown();
    void typing_into_mixed_text_data();
    void typing_into_mixed_text();
    void choices_not_found();
    void rx_channels();
    void validation_messages_data();
    void validation_messages();
    void edit_and_cancel();
    void click_on_disabled_editor();
    void editing_keeps_scroll_position();
    void pending_data_held_back();
    void session_edit_rebuilds_channels();
    void confirm_sends_only_differences();
    void confirm_nothing_modified();
    void confirm_mixed_again_sends_nothing();
    void confirm_value_error();
    void confirm_offline_device();
    void typed_number_is_an_edit_data();
    void typed_number_is_an_edit();
    void invalid_first_change_stops_confirm_data();
    void invalid_first_change_stops_confirm();
    void hidden_rows_yield_no_value();
    void confirm_only_where_the_product_has_it();
    void confirm_follows_a_new_product_data();
    void confirm_follows_a_new_product();
    void mixed_row_fits_every_device_data();
    void mixed_row_fits_every_device();
    void mixed_row_refuses_a_separator_data();
    void mixed_row_refuses_a_separator();
    void refresh_keeps_what_was_typed();
    void leaving_keeps_the_typed_number_data();
    void leaving_keeps_the_typed_number();
};

void TestGuiPanel::initTestCase()
{
    set_app_identity();
    // Every Gui built in these tests sees only the loopback network, so devices fed on NET count
    // as being on the current network.
    Gui::interface_source = loopback_network;
}

void TestGuiPanel::rows_follow_selection()
{
    Gui gui;
    feed(gui, "A", R"({"ui":{"name":"Alpha","order":3},"firmware_version":"2.1","rtp":{"lock":6}})");
    // With nothing selected, every row is hidden, whatever the fed device reported.
    for (auto &entry : gui.props)
        QVERIFY2(!shown(entry.second), entry.first.c_str());
    // Edit needs a selection, so it stays disabled until a device is selected.
    QVERIFY(!gui.edit_button->isEnabled());

    select_devices(gui, {"A"});
    QVERIFY(gui.edit_button->isEnabled());
    PropRow *name = row(gui, "ui/name");
    QVERIFY(shown(name));
    QCOMPARE(name->caption_label->text(), QString("Name"));
    QCOMPARE(name->line_edit->text(), QString("Alpha"));
    // Editors show values but stay disabled until editing starts.
    QVERIFY(!name->line_edit->isEnabled());
    QCOMPARE(row(gui, "ui/order")->spinner->value(), 3.0);
    QCOMPARE(row(gui, "rtp/lock")->label->text(), QString("locked, no PTP"));
    QCOMPARE(row(gui, "firmware_version")->line_edit->text(), QString("2.1"));
    // The firmware row's update button works outside editing mode, while its text stays read-only.
    QVERIFY(row(gui, "firmware_version")->update_button->isEnabled());
    // The product row shows the name of product 1000, the default that feed passes.
    QCOMPARE(row(gui, "product_id")->combo->currentText(), QString("KX2102 AES67 Module"));
    // List-only and feature-less rows stay hidden.
    QVERIFY(!shown(row(gui, "device_id")));
    QVERIFY(!shown(row(gui, "stream_tx/name")));
    QVERIFY(!shown(row(gui, "dsp/mute")));
    // The header row has an empty caption and shows its title in bold as rich text in its label.
    PropRow *header = row(gui, "dummy/header/1");
    QVERIFY(shown(header));
    QCOMPARE(header->caption_label->text(), QString());
    QCOMPARE(header->label->text(), QString("<b>AES67</b>\n"));

    // Clearing the selection hides the rows again.
    select_devices(gui, {});
    QVERIFY(!shown(name));
}

void TestGuiPanel::merge_rules_data()
{
    // Each row lists descriptors and values per device, whether the merged row is shown and
    // whether its value is known, and the merged range expected when it is shown.
    QTest::addColumn<std::vector<PropertyDesc>>("descs");
    QTest::addColumn<QVariantList>("values"); // an invalid entry: the device lacks the path
    QTest::addColumn<bool>("shown");
    QTest::addColumn<bool>("known");
    QTest::addColumn<double>("min");
    QTest::addColumn<double>("max");

    const QVariant one(1), two(2);
    // Overlapping ranges merge into their intersection: [0,10] and [5,20] give [5,10].
    QTest::newRow("ranges overlap") << std::vector<PropertyDesc>{int_desc(0, 10), int_desc(5, 20)}
                                    << QVariantList{one, one} << true << true << 5.0 << 10.0;
    // Ranges with no overlap leave no value that fits every device, so the row is hidden.
    QTest::newRow("ranges apart") << std::vector<PropertyDesc>{int_desc(0, 10), int_desc(20, 30)}
                                  << QVariantList{one, one} << false << true << 0.0 << 0.0;
    // Compare this row with the later "lacks the path before the values differ" row. A device that
    // lacks the path hides the row when it comes before the values differ, but not after. Here the
    // row is shown as mixed.
    QTest::newRow("mixed, third lacks the path")
        << std::vector<PropertyDesc>{int_desc(0, 10), int_desc(0, 10), int_desc(0, 10)}
        << QVariantList{one, two, QVariant()} << true << false << 0.0 << 10.0;
    // What is typed into a mixed row must fit every device.
    QTest::newRow("mixed, later ranges still bound")
        << std::vector<PropertyDesc>{int_desc(0, 10), int_desc(2, 20), int_desc(-5, 8)}
        << QVariantList{one, two, one} << true << false << 2.0 << 8.0;
    QTest::newRow("mixed, ranges apart") << std::vector<PropertyDesc>{int_desc(0, 10), int_desc(20, 30)}
                                         << QVariantList{one, two} << false << false << 0.0 << 0.0;
    QTest::newRow("lacks the path before the values differ")
        << std::vector<PropertyDesc>{int_desc(0, 10), int_desc(0, 10), int_desc(0, 10)}
        << QVariantList{one, QVariant(), two} << false << true << 0.0 << 0.0;
    // With equal values up to the end, a device missing the path hides the row.
    QTest::newRow("third lacks the path") << std::vector<PropertyDesc>{int_desc(0, 10), int_desc(0, 10), int_desc(0, 10)}
                                          << QVariantList{one, one, QVariant()} << false << true << 0.0 << 0.0;
    PropertyDesc with_unit = int_desc(0, 10);
    with_unit.unit = "m";
    // A differing unit, number of decimals, user data or type hides the row, even with equal
    // values and equal ranges.
    QTest::newRow("unit differs") << std::vector<PropertyDesc>{int_desc(0, 10), with_unit} << QVariantList{one, one}
                                  << false << true << 0.0 << 0.0;
    PropertyDesc decimals = int_desc(0, 10);
    decimals.decimals = 1;
    QTest::newRow("decimals differ") << std::vector<PropertyDesc>{int_desc(0, 10), decimals}
                                     << QVariantList{one, one} << false << true << 0.0 << 0.0;
    PropertyDesc data = int_desc(0, 10);
    data.user_data = 4;
    QTest::newRow("user data differs") << std::vector<PropertyDesc>{int_desc(0, 10), data} << QVariantList{one, one}
                                       << false << true << 0.0 << 0.0;
    PropertyDesc other_type = int_desc(0, 10);
    other_type.type = PROP_DOUBLE;
    QTest::newRow("type differs") << std::vector<PropertyDesc>{int_desc(0, 10), other_type}
                                  << QVariantList{one, one} << false << true << 0.0 << 0.0;
}

// Builds one merge source per device and compares merge_prop's result with the row's expectations.
void TestGuiPanel::merge_rules()
{
    QFETCH(std::vector<PropertyDesc>, descs);
    QFETCH(QVariantList, values);
    QFETCH(bool, shown);
    QFETCH(bool, known);
    QFETCH(double, min);
    QFETCH(double, max);
    std::vector<MergeSource> sources;
    for (size_t i = 0; i < descs.size(); i++) {
        MergeSource s;
        // An invalid value stands for a device without the path. Its source keeps null desc and
        // value pointers.
        if (values[int(i)].isValid()) {
            // The pointers refer into the local descs and values, which are not resized while
            // merge_prop runs.
            s.desc = &descs[i];
            s.value = &values[int(i)];
        }
        sources.push_back(s);
    }
    // The merge starts from a copy of the first descriptor and narrows it in place, which is why
    // min and max are read from merged afterwards.
    PropertyDesc merged = descs.front();
    const MergeResult r = merge_prop(merged, false, QVariant(), sources);
    QCOMPARE(r.shown, shown);
    // For a hidden row only shown is specified, so the other fields are not checked.
    if (!shown)
        return;
    QCOMPARE(r.known, known);
    QCOMPARE(merged.min, min);
    QCOMPARE(merged.max, max);
    // A known value is the common one, so it equals the first device's value.
    if (known)
        QCOMPARE(r.value, values.front());
}

void TestGuiPanel::mixed_values_shown()
{
    Gui gui;
    // A and C report identical values, and B differs in each of four editor kinds: line edit,
    // spinner, check box and combo.
    feed(gui, "A", R"({"ui":{"name":"Alpha","order":3},"stream":{"link_offset":48,"rtp":{"en":true}}})");
    feed(gui, "B", R"({"ui":{"name":"Beta","order":4},"stream":{"link_offset":96,"rtp":{"en":false}}})", true,
         "127.0.0.3");
    feed(gui, "C", R"({"ui":{"name":"Alpha","order":3},"stream":{"link_offset":48,"rtp":{"en":true}}})", true,
         "127.0.0.4");
    select_devices(gui, {"A", "B"});
    PropRow *name = row(gui, "ui/name");
    // Each mixed editor shows a placeholder (dots, or a partly checked box), and read_editor_value
    // returns an invalid QVariant for it, so a mixed row yields no value.
    QCOMPARE(name->line_edit->text(), QString("..."));
    QVERIFY(!name->known);
    QVERIFY(!gui.read_editor_value(name).isValid());
    PropRow *order = row(gui, "ui/order");
    QVERIFY(order->spinner->mixed);
    QCOMPARE(order->spinner->text(), QString("..."));
    QVERIFY(!gui.read_editor_value(order).isValid());
    PropRow *en = row(gui, "stream/rtp/en");
    QCOMPARE(en->check_box->checkState(), Qt::PartiallyChecked);
    QVERIFY(!gui.read_editor_value(en).isValid());
    PropRow *offset = row(gui, "stream/link_offset");
    QCOMPARE(offset->combo->currentText(), QString("..."));
    QVERIFY(!gui.read_editor_value(offset).isValid());

    // A and C agree, so every editor shows the common value and the check box loses its third
    // state.
    select_devices(gui, {"A", "C"});
    QCOMPARE(name->line_edit->text(), QString("Alpha"));
    QVERIFY(!order->spinner->mixed);
    QCOMPARE(gui.read_editor_value(order), QVariant(3));
    QCOMPARE(en->check_box->checkState(), Qt::Checked);
    QVERIFY(!en->check_box->isTristate());
    QCOMPARE(offset->combo->currentText(), QString("1 ms"));
    // The combo drops its extra "..." entry and keeps the four real choices.
    QCOMPARE(offset->combo->count(), 4); // the "..." entry is gone

    // "..." typed by the user into a known row is an ordinary text.
    name->line_edit->setText("...");
    QCOMPARE(gui.read_editor_value(name), QVariant(QString("...")));
}

void TestGuiPanel::typing_into_mixed_text_data()
{
    // The cursor column places the caret inside the "..." placeholder before typing.
    QTest::addColumn<int>("cursor"); // where the cursor stands in "..."
    QTest::addColumn<QString>("keys"); // typed; "<" is a backspace
    QTest::addColumn<QString>("text");
    // In every row the first key replaces the whole placeholder, wherever the cursor stood. A
    // backspace leaves an empty name, and that empty name is still sent.
    QTest::newRow("after the dots") << 3 << "Xy" << "Xy";
    QTest::newRow("before the dots") << 0 << "X" << "X";
    QTest::newRow("between the dots") << 1 << "X" << "X";
    QTest::newRow("a dot") << 3 << "." << ".";
    QTest::newRow("backspace") << 3 << "<" << "";
    QTest::newRow("backspace, then text") << 3 << "<Z" << "Z";
}

void TestGuiPanel::typing_into_mixed_text()
{
    QFETCH(int, cursor);
    QFETCH(QString, keys);
    QFETCH(QString, text);
    // The fake devices are bound before the window exists, so nothing it sends can be missed.
    FakeDevice a("127.0.0.2"), b("127.0.0.3");
    Gui gui;
    feed(gui, "A", R"({"ui":{"name":"Alpha"}})");
    feed(gui, "B", R"({"ui":{"name":"Beta"}})", true, "127.0.0.3");
    select_devices(gui, {"A", "B"});
    gui.on_edit_clicked();
    QLineEdit *edit = row(gui, "ui/name")->line_edit;
    QCOMPARE(edit->text(), QString("..."));
    edit->setCursorPosition(cursor);
    // Each character is sent as its own key event, and "<" becomes a Backspace.
    for (const QChar k : keys) {
        if (k == '<')
            QTest::keyClick(edit, Qt::Key_Backspace);
        else
            QTest::keyClicks(edit, QString(k));
    }
    QCOMPARE(edit->text(), text);
    // An empty capture means Confirm raised no box.
    QCOMPARE(capture_message_box([&] { gui.on_confirm_clicked(); }), QString());
    // Both devices differed from the typed text, so each gets the same datagram with the text as
    // its name.
    const QList<QByteArray> sent{R"({"api_version":6,"command":"set_params","seq":1,"ui":{"name":")" +
                                 text.toUtf8() + "\"}}\n"};
    QCOMPARE(a.received(), sent);
    QCOMPARE(b.received(), sent);
}

void TestGuiPanel::choices_not_found()
{
    Gui gui;
    // 50 is not one of the combo's choices. It is appended as "50 (not found)" and selected, and
    // the editor still reads back 50.
    feed(gui, "A", R"({"stream":{"link_offset":50}})");
    select_devices(gui, {"A"});
    PropRow *offset = row(gui, "stream/link_offset");
    QCOMPARE(combo_items(offset), (QStringList{"1 ms", "2 ms", "3 ms", "4 ms", "50 (not found)"}));
    QCOMPARE(offset->combo->currentIndex(), 4);
    QCOMPARE(gui.read_editor_value(offset).toDouble(), 50.0);

    // A value that is one of the choices removes the not-found entry again.
    feed(gui, "A", R"({"stream":{"link_offset":96}})");
    QCOMPARE(offset->combo->count(), 4);
    QCOMPARE(offset->combo->currentText(), QString("2 ms"));
    // A non-numeric value gets a not-found entry of its own.
    feed(gui, "A", R"({"stream":{"link_offset":"far"}})");
    QCOMPARE(combo_items(offset).last(), QString("far (not found)"));
    QCOMPARE(offset->combo->count(), 5);

    // A session a device lists twice is offered twice, however many such devices are selected.
    const char *twice = R"({"streams":{"list":[{"n":"S","i":"x","c":2},{"n":"S","i":"x","c":2}]},"stream":{"name":"S"}})";
    feed(gui, "A", twice);
    feed(gui, "B", twice, true, "127.0.0.3");
    feed(gui, "C", twice, true, "127.0.0.4");
    select_devices(gui, {"A", "B", "C"});
    // The duplicate session appears twice, not once per selected device.
    QCOMPARE(combo_items(row(gui, "stream/name")), (QStringList{"<disable>", "S (x)", "S (x)"}));
}

void TestGuiPanel::rx_channels()
{
    Gui gui;
    // With four channels, the list has entries 1 to 4 and Disabled. Entries show the value plus
    // one: ch1 = 2 shows "3", and ch0 = 7, past the list, is appended as "8 (not found)".
    feed(gui, "A", R"({"stream":{"rtp":{"en":true,"cc":4},"ch0":7,"ch1":2}})");
    select_devices(gui, {"A"});
    PropRow *ch0 = row(gui, "stream/ch0");
    QCOMPARE(combo_items(ch0), (QStringList{"1", "2", "3", "4", "Disabled", "8 (not found)"}));
    QCOMPARE(gui.read_editor_value(ch0).toDouble(), 7.0);
    QCOMPARE(row(gui, "stream/ch1")->combo->currentText(), QString("3"));
    // Channel numbers are whole however large.
    feed(gui, "A", R"({"stream":{"ch0":999999,"ch1":1e6}})");
    QCOMPARE(ch0->combo->currentText(), QString("1000000 (not found)"));
    QCOMPARE(row(gui, "stream/ch1")->combo->currentText(), QString("1000001 (not found)"));
    // The editor reads back the device's own value, not the displayed number.
    QCOMPARE(gui.read_editor_value(ch0).toDouble(), 999999.0);
    // The first report is fed again to reset the row before the session case.
    feed(gui, "A", R"({"stream":{"rtp":{"en":true,"cc":4},"ch0":7,"ch1":2}})");

    // Sessions: the chosen one's channel count.
    feed(gui, "A",
         R"({"streams":{"list":[{"n":"S1","i":"x","c":2}]},"stream":{"name":"S1","rtp":{"en":false},"ch0":1}})");
    // The manual rows come after the channel rows: the next pass settles them.
    gui.refresh_dirty_props();
    QCOMPARE(combo_items(ch0), (QStringList{"1", "2", "Disabled"}));
    QCOMPARE(ch0->combo->currentText(), QString("2"));
    // With a session name not in the list, only Disabled remains. ch0 = -1 matches it, so no
    // not-found entry is added.
    feed(gui, "A", R"({"streams":{"list":[{"n":"S1","i":"x","c":2}]},"stream":{"name":"gone","ch0":-1}})");
    QCOMPARE(combo_items(ch0), (QStringList{"Disabled"}));

    // A device's count is not trusted.
    feed(gui, "A", R"({"stream":{"rtp":{"en":true,"cc":100000000},"ch0":0}})");
    gui.refresh_dirty_props();
    QCOMPARE(ch0->combo->count(), 65);
    QCOMPARE(ch0->combo->itemText(63), QString("64"));
}

void TestGuiPanel::validation_messages_data()
{
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<QString>("text"); // line edit text, or a number for a spinner
    QTest::addColumn<QString>("message");
    // Text limits are counted in UTF-8 bytes. U+00E9 takes two bytes, so 64 of them make 128
    // bytes, one past the limit.
    QTest::newRow("127 bytes") << QByteArray("ui/name") << QString(127, 'a') << QString();
    QTest::newRow("128 bytes") << QByteArray("ui/name") << QString(128, 'a')
                               << "text too long (allows up to 127 bytes, but got 128 bytes)";
    QTest::newRow("64 two-byte chars") << QByteArray("ui/memo") << QString(64, QChar(0xE9))
                                       << "text too long (allows up to 127 bytes, but got 128 bytes)";
    QTest::newRow("ipv4 ok") << QByteArray("stream/rtp/ip") << "239.1.2.3" << QString();
    QTest::newRow("ipv4 short") << QByteArray("stream/rtp/ip") << "239.1.2" << "not a valid IPv4";
    QTest::newRow("ipv4 dots") << QByteArray("stream/rtp/ip") << "..." << "not a valid IPv4";
    QTest::newRow("port ok") << QByteArray("stream/rtp/dp") << "65535" << QString();
    // The spinner keeps a number past the row's range for the message.
    QTest::newRow("port too large") << QByteArray("stream/rtp/dp") << "70000" << "value is too large";
    QTest::newRow("port too small") << QByteArray("stream/rtp/dp") << "-1" << "value is too small";
    // An unbounded integer row: nothing past int may reach a conversion.
    QTest::newRow("order past int") << QByteArray("ui/order") << "3e9" << "value is too large";
    QTest::newRow("order below int") << QByteArray("ui/order") << "-3e9" << "value is too small";
}

void TestGuiPanel::validation_messages()
{
    QFETCH(QByteArray, path);
    QFETCH(QString, text);
    QFETCH(QString, message);
    Gui gui;
    feed(gui, "A", R"({"ui":{"name":"n","memo":"m","order":1},"stream":{"rtp":{"ip":"1.2.3.4","dp":5}}})");
    select_devices(gui, {"A"});
    PropRow *r = row(gui, path.constData());
    // Line-edit rows take the text directly. Spinner rows take the number through setValue, which
    // keeps values past the row's range so the message can report them.
    if (r->line_edit)
        r->line_edit->setText(text);
    else
        r->spinner->setValue(text.toDouble());
    // An empty message means the value is accepted.
    QCOMPARE(gui.validation_message(r), message);
}

void TestGuiPanel::edit_and_cancel()
{
    Gui gui;
    feed(gui, "A", R"({"ui":{"name":"Alpha"},"firmware_version":"2.1"})");
    select_devices(gui, {"A"});
    PropRow *name = row(gui, "ui/name");
    // Confirm and Cancel only work in editing mode.
    QVERIFY(!gui.confirm_button->isEnabled() && !gui.cancel_button->isEnabled());
    gui.edit_button->click();
    QVERIFY(gui.editing);
    QVERIFY(!gui.edit_button->isEnabled());
    QVERIFY(gui.confirm_button->isEnabled() && gui.cancel_button->isEnabled());
    // Editing enables ordinary rows, while firmware and product stay read-only.
    QVERIFY(name->line_edit->isEnabled());
    QVERIFY(!row(gui, "firmware_version")->line_edit->isEnabled());
    QVERIFY(!row(gui, "product_id")->combo->isEnabled());

    // Each accepted change marks the row as modified and stores the value to send.
    type_text(name->line_edit, "Gamma");
    QVERIFY(name->modified);
    QCOMPARE(name->value, QVariant(QString("Gamma")));
    // An invalid first change marks the row too, keeping its last valid value.
    PropRow *memo = row(gui, "ui/memo");
    const QVariant memo_before = memo->value;
    memo->line_edit->setText(QString(200, 'x'));
    // The change is handed to on_editor_changed as an edit would be.
    gui.on_editor_changed(memo);
    QVERIFY(memo->modified);
    QCOMPARE(memo->value, memo_before);

    // Cancel leaves editing mode, clears every modified mark and shows the device's values again.
    gui.cancel_button->click();
    QVERIFY(!gui.editing);
    QVERIFY(!name->modified);
    QVERIFY(!memo->modified);
    QCOMPARE(name->line_edit->text(), QString("Alpha"));
    QVERIFY(!name->line_edit->isEnabled());
    QVERIFY(gui.edit_button->isEnabled());
}

void TestGuiPanel::click_on_disabled_editor()
{
    Gui gui;
    feed(gui, "A", R"({"ui":{"order":3},"firmware_version":"2.1"})");
    select_devices(gui, {"A"});
    // The window has to be shown and active so that mouse clicks and focus reach real widgets.
    gui.show();
    QVERIFY(QTest::qWaitForWindowActive(&gui));

    // The firmware row has no click filter.
    QTest::mouseClick(row(gui, "firmware_version")->line_edit, Qt::LeftButton);
    QVERIFY(!gui.editing);

    // A read-only editor starts editing but stays out of reach.
    ModifiedComboBox *product = row(gui, "product_id")->combo;
    QTest::mouseClick(product, Qt::LeftButton);
    QVERIFY(gui.editing);
    QVERIFY(!product->isEnabled());
    QVERIFY(!product->hasFocus());

    gui.cancel_button->click();
    // After Cancel the spinner is disabled again. Clicking it starts editing and gives it focus in
    // the same click.
    ValueSpinner *spinner = row(gui, "ui/order")->spinner;
    QVERIFY(!spinner->isEnabled());
    QTest::mouseClick(spinner, Qt::LeftButton);
    QVERIFY(gui.editing);
    QVERIFY(spinner->isEnabled());
    QVERIFY(spinner->hasFocus());
    QCOMPARE(row(gui, "ui/order")->spinner, spinner); // not rebuilt under the click
}

void TestGuiPanel::editing_keeps_scroll_position()
{
    Gui gui;
    feed(gui, "A", R"({"ui":{"name":"Alpha"}})");
    select_devices(gui, {"A"});
    // A small window makes the panel scroll. QTRY_VERIFY waits until layout gives the scroll bar
    // enough range to set 20.
    gui.resize(700, 300);
    gui.show();
    QVERIFY(QTest::qWaitForWindowExposed(&gui));
    QScrollBar *bar = gui.props_scroll->verticalScrollBar();
    QTRY_VERIFY(bar->maximum() > 20);
    bar->setValue(20);
    // Entering and leaving editing rebuilds nothing that would reset the scroll bar; it stays at
    // 20 both times.
    gui.on_edit_clicked();
    QCOMPARE(bar->value(), 20);
    gui.on_cancel_clicked();
    QCOMPARE(bar->value(), 20);
}

void TestGuiPanel::pending_data_held_back()
{
    Gui gui;
    feed(gui, "A", R"({"ui":{"name":"Alpha"}})");
    feed(gui, "B", R"({"ui":{"name":"Beta"}})", true, "127.0.0.3");
    select_devices(gui, {"A"});
    PropRow *name = row(gui, "ui/name");
    gui.on_edit_clicked();
    // While editing, an update for the selected device A is held as pending, so its panel value
    // and stored value stay at "Alpha". B is not selected and is applied at once.
    feed(gui, "A", R"({"ui":{"name":"Renamed"}})");
    feed(gui, "B", R"({"ui":{"name":"Beta 2"}})", true, "127.0.0.3");
    QVERIFY(device(gui, "A")->pending_data);
    QVERIFY(!device(gui, "B")->pending_data); // not selected: applied at once
    QCOMPARE(cell(gui, "B", "Name"), QString("Beta 2"));
    QCOMPARE(name->line_edit->text(), QString("Alpha"));
    QCOMPARE(device(gui, "A")->values["ui/name"], QVariant(QString("Alpha")));

    // Cancel applies the held data, so the panel and the list now show the renamed value.
    gui.on_cancel_clicked();
    QVERIFY(!device(gui, "A")->pending_data);
    QCOMPARE(name->line_edit->text(), QString("Renamed"));
    QCOMPARE(cell(gui, "A", "Name"), QString("Renamed"));
}

void TestGuiPanel::session_edit_rebuilds_channels()
{
    Gui gui;
    feed(gui, "A",
         R"({"streams":{"list":[{"n":"S1","i":"x","c":2},{"n":"S2","i":"y","c":4}]},"stream":{"name":"S1","ch0":0}})");
    select_devices(gui, {"A"});
    PropRow *session = row(gui, "stream/name");
    // The session combo lists <disable> and then each session as "name (id)". S1 has two channels,
    // so ch0 has 1, 2 and Disabled.
    QCOMPARE(combo_items(session), (QStringList{"<disable>", "S1 (x)", "S2 (y)"}));
    PropRow *ch0 = row(gui, "stream/ch0");
    QCOMPARE(ch0->combo->count(), 3);
    gui.on_edit_clicked();
    ModifiedComboBox *session_combo = session->combo;
    // Picking S2 sets the value and rebuilds the channel list to S2's four channels. The session
    // combo itself is kept, so the user's pick is not rebuilt away. ch0's value 0 shows as "1".
    choose(session, 2);
    QCOMPARE(session->value, QVariant(QString("S2")));
    QCOMPARE(combo_items(ch0), (QStringList{"1", "2", "3", "4", "Disabled"}));
    QCOMPARE(session->combo, session_combo);
    QCOMPARE(ch0->combo->currentText(), QString("1"));
}

void TestGuiPanel::confirm_sends_only_differences()
{
    FakeDevice a("127.0.0.2"), b("127.0.0.3");
    Gui gui;
    feed(gui, "A", R"({"ui":{"name":"X","order":5}})");
    feed(gui, "B", R"({"ui":{"name":"Y","order":5}})", true, "127.0.0.3");
    select_devices(gui, {"A", "B"});
    gui.on_edit_clicked();
    // Typing "X" matches A's name, so only B differs and only B is sent the name.
    type_text(row(gui, "ui/name")->line_edit, "X");
    // The timer is stopped so the checks below show that Confirm restarts it, with a 10 ms
    // interval.
    gui.discovery_timer.stop();
    // An unexpected box fails here instead of blocking the test.
    QCOMPARE(capture_message_box([&] { gui.confirm_button->click(); }), QString());
    QVERIFY(!gui.editing);
    QVERIFY(gui.discovery_timer.isActive());
    QCOMPARE(gui.discovery_timer.interval(), 10);
    QCOMPARE(a.received(), QList<QByteArray>());
    QCOMPARE(b.received(),
             QList<QByteArray>{R"({"api_version":6,"command":"set_params","seq":1,"ui":{"name":"X"}})"
                               "\n"});

    // Numbers: integral without a fraction; both devices differ now.
    gui.on_edit_clicked();
    PropRow *order = row(gui, "ui/order");
    // setValue on the focused spinner counts as an edit, as the modified check confirms.
    order->spinner->setFocus();
    order->spinner->setValue(12);
    QVERIFY(order->modified);
    QCOMPARE(capture_message_box([&] { gui.on_confirm_clicked(); }), QString());
    // The whole number 12 is sent without a fraction. Both devices had 5, so both get it.
    const QByteArray expected = R"({"api_version":6,"command":"set_params","seq":1,"ui":{"order":12}})"
                                "\n";
    QCOMPARE(a.received(), QList<QByteArray>{expected});
    QCOMPARE(b.received(), QList<QByteArray>{expected});
}

void TestGuiPanel::confirm_nothing_modified()
{
    FakeDevice a("127.0.0.2");
    Gui gui;
    feed(gui, "A", R"({"ui":{"name":"X"}})");
    select_devices(gui, {"A"});
    gui.on_edit_clicked();
    // Confirm with no modified rows raises no box, leaves editing mode and sends nothing.
    QString box = capture_message_box([&] { gui.on_confirm_clicked(); });
    QCOMPARE(box, QString());
    QVERIFY(!gui.editing);
    QCOMPARE(a.received(), QList<QByteArray>());
}

void TestGuiPanel::confirm_mixed_again_sends_nothing()
{
    FakeDevice a("127.0.0.2"), b("127.0.0.3");
    Gui gui;
    feed(gui, "A", R"({"stream":{"link_offset":48}})");
    feed(gui, "B", R"({"stream":{"link_offset":96}})", true, "127.0.0.3");
    select_devices(gui, {"A", "B"});
    gui.on_edit_clicked();
    PropRow *offset = row(gui, "stream/link_offset");
    // Index 2 holds 144. Index 4 is the "..." entry that follows the four choices while the row is
    // mixed.
    choose(offset, 2);
    QCOMPARE(offset->value.toInt(), 144);
    // Choosing "..." again keeps the row marked as modified, but with no value, so Confirm sends
    // nothing to either device.
    choose(offset, 4); // "..." again
    QVERIFY(offset->modified);
    QVERIFY(!offset->value.isValid());
    gui.on_confirm_clicked();
    QCOMPARE(a.received(), QList<QByteArray>());
    QCOMPARE(b.received(), QList<QByteArray>());
}

void TestGuiPanel::confirm_value_error()
{
    FakeDevice a("127.0.0.2");
    Gui gui;
    feed(gui, "A", R"({"stream":{"rtp":{"ip":"239.0.0.1"}}})");
    select_devices(gui, {"A"});
    gui.on_edit_clicked();
    PropRow *ip = row(gui, "stream/rtp/ip");
    // The second, invalid text leaves the row's value at the last valid one, yet Confirm still
    // refuses because of what the editor shows.
    type_text(ip->line_edit, "239.0.0.9");
    type_text(ip->line_edit, "239.0.0");
    QCOMPARE(ip->value, QVariant(QString("239.0.0.9"))); // the last valid one
    const QString box = capture_message_box([&] { gui.on_confirm_clicked(); });
    // The box names the row by caption and gives the validation message. Editing stays on so the
    // user can correct the value or cancel.
    QCOMPARE(box, QString("Value error|Field 'Manual UDP dest. IP' has an invalid value: not a valid IPv4.\n"
                          "Either correct it, or cancel editing."));
    QVERIFY(gui.editing);
    QCOMPARE(a.received(), QList<QByteArray>());
}

void TestGuiPanel::confirm_offline_device()
{
    FakeDevice a("127.0.0.2"), c("127.0.0.4");
    Gui gui;
    feed(gui, "A", R"({"ui":{"name":"X"}})");
    // C is fed as offline with an extra field, which shows that the local update below merges into
    // its data instead of replacing it.
    feed(gui, "C", R"({"ui":{"name":"Y","loc":"shelf"}})", false, "127.0.0.4");
    select_devices(gui, {"A", "C"});
    gui.on_edit_clicked();
    type_text(row(gui, "ui/name")->line_edit, "Z");
    gui.discovery_timer.stop();
    const QString box = capture_message_box([&] { gui.on_confirm_clicked(); });
    // Only the offline device is reported. A is still sent its datagram.
    QCOMPARE(box, QString("Network error|<b></b>127.0.0.4: offline<br><br>Changing values on offline devices "
                          "will be <b>discarded</b> when the device comes online again."));
    QCOMPARE(a.received().size(), 1);
    QCOMPARE(c.received(), QList<QByteArray>());
    Device *dev = device(gui, "C");
    // Although nothing reaches C, its stored data, its values and its list cell take the new name,
    // and its other field is kept.
    QCOMPARE(json_get_path(dev->data.object(), {"ui", "name"}).toString(), QString("Z"));
    QCOMPARE(json_get_path(dev->data.object(), {"ui", "loc"}).toString(), QString("shelf"));
    QCOMPARE(dev->values["ui/name"], QVariant(QString("Z")));
    QCOMPARE(cell(gui, "C", "Name"), QString("Z"));
    // The online device keeps its name until it answers.
    QCOMPARE(row(gui, "ui/name")->line_edit->text(), QString("..."));
}

void TestGuiPanel::typed_number_is_an_edit_data()
{
    QTest::addColumn<QByteArray>("a");
    QTest::addColumn<QByteArray>("b"); // empty: only A is selected
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<QString>("shown");
    QTest::addColumn<QString>("typed"); // texts typed one after the other, split by "|"
    QTest::addColumn<QByteArray>("sent"); // the values each device gets; empty: none
    // In each row, typing the number is the edit that gets sent, even into a mixed row or over a
    // value the row shows.
    QTest::newRow("minimum into a mixed count")
        << QByteArray(R"({"stream":{"rtp":{"dc":2}}})") << QByteArray(R"({"stream":{"rtp":{"dc":4}}})")
        << QByteArray("stream/rtp/dc") << "..." << "1" << QByteArray(R"({"stream":{"rtp":{"dc":1}}})");
    QTest::newRow("zero into a mixed port")
        << QByteArray(R"({"stream":{"rtp":{"dp":5000}}})") << QByteArray(R"({"stream":{"rtp":{"dp":6000}}})")
        << QByteArray("stream/rtp/dp") << "..." << "0" << QByteArray(R"({"stream":{"rtp":{"dp":0}}})");
    QTest::newRow("limit into a value past it")
        << QByteArray(R"({"stream":{"rtp":{"dc":20}}})") << QByteArray() << QByteArray("stream/rtp/dc") << "20"
        << "8" << QByteArray(R"({"stream":{"rtp":{"dc":8}}})");
    QTest::newRow("into a mixed sample rate")
        << QByteArray(R"({"stream":{"rtp":{"sr":48000}}})")
        << QByteArray(R"({"stream":{"rtp":{"sr":44100}}})") << QByteArray("stream/rtp/sr") << "..."
        << "96000" << QByteArray(R"({"stream":{"rtp":{"sr":96000}}})");
    // Typing "..." into a known port, directly or after a number, ends with no change, so nothing
    // is sent. The same holds for a mixed port.
    QTest::newRow("dots into a known port")
        << QByteArray(R"({"stream":{"rtp":{"dp":5000}}})") << QByteArray() << QByteArray("stream/rtp/dp")
        << "5000" << "..." << QByteArray();
    QTest::newRow("dots after a number into a known port")
        << QByteArray(R"({"stream":{"rtp":{"dp":5000}}})") << QByteArray() << QByteArray("stream/rtp/dp")
        << "5000" << "7|..." << QByteArray();
    QTest::newRow("dots after a number into a mixed port")
        << QByteArray(R"({"stream":{"rtp":{"dp":5000}}})") << QByteArray(R"({"stream":{"rtp":{"dp":6000}}})")
        << QByteArray("stream/rtp/dp") << "..." << "7|..." << QByteArray();
}

void TestGuiPanel::typed_number_is_an_edit()
{
    QFETCH(QByteArray, a);
    QFETCH(QByteArray, b);
    QFETCH(QByteArray, path);
    QFETCH(QString, shown);
    QFETCH(QString, typed);
    QFETCH(QByteArray, sent);
    FakeDevice dev_a("127.0.0.2"), dev_b("127.0.0.3");
    Gui gui;
    feed(gui, "A", a.constData());
    if (!b.isEmpty())
        feed(gui, "B", b.constData(), true, "127.0.0.3");
    // Only A is selected when no B data is given.
    select_devices(gui, b.isEmpty() ? QStringList{"A"} : QStringList{"A", "B"});
    PropRow *r = row(gui, path.constData());
    // Checks the spinner's text before editing: "..." for a mixed row, otherwise the device's
    // number.
    QCOMPARE(r->spinner->text(), shown);
    gui.on_edit_clicked();
    // Each part replaces the previous one, so only the last part is the final text.
    for (const QString &part : typed.split('|'))
        type_spinner(r->spinner, part);
    QCOMPARE(capture_message_box([&] { gui.on_confirm_clicked(); }), QString());
    QVERIFY(!gui.editing);
    // An empty sent value expects no datagram at all.
    QCOMPARE(dev_a.received(), set_params(sent.constData()));
    if (!b.isEmpty())
        QCOMPARE(dev_b.received(), set_params(sent.constData()));
}

void TestGuiPanel::invalid_first_change_stops_confirm_data()
{
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<QString>("how"); // "paste", "append" or "type"
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("message");
    QTest::newRow("200 bytes pasted into the memo")
        << QByteArray("ui/memo") << "paste" << QString(200, 'x')
        << "Field 'Memo' has an invalid value: text too long (allows up to 127 bytes, but got 200 bytes).";
    QTest::newRow("x after a valid IP") << QByteArray("stream/rtp/ip") << "append" << "x"
                                        << "Field 'Manual UDP dest. IP' has an invalid value: not a valid IPv4.";
    // Spinner rows reject a number outside the range, a fraction in either locale form, and
    // trailing text, each with its own message.
    QTest::newRow("port above its range") << QByteArray("stream/rtp/dp") << "type" << "70000"
                                          << "Field 'Manual UDP dest. port' has an invalid value: value is too large.";
    QTest::newRow("port below its range") << QByteArray("stream/rtp/dp") << "type" << "-1"
                                          << "Field 'Manual UDP dest. port' has an invalid value: value is too small.";
    QTest::newRow("fraction typed into a whole-number port")
        << QByteArray("stream/rtp/dp") << "type" << "4,6"
        << "Field 'Manual UDP dest. port' has an invalid value: not a whole number.";
    QTest::newRow("fraction pasted into a whole-number port")
        << QByteArray("stream/rtp/dp") << "paste" << "2.9"
        << "Field 'Manual UDP dest. port' has an invalid value: not a whole number.";
    QTest::newRow("letters after the port") << QByteArray("stream/rtp/dp") << "type" << "12 apples"
                                           << "Field 'Manual UDP dest. port' has an invalid value: not a number.";
    QTest::newRow("count below its range")
        << QByteArray("stream/rtp/dc") << "type" << "0"
        << "Field 'Manual UDP dest. port count' has an invalid value: value is too small.";
}

void TestGuiPanel::invalid_first_change_stops_confirm()
{
    QFETCH(QByteArray, path);
    QFETCH(QString, how);
    QFETCH(QString, text);
    QFETCH(QString, message);
    FakeDevice a("127.0.0.2");
    Gui gui;
    feed(gui, "A", R"({"ui":{"memo":"m"},"stream":{"rtp":{"ip":"1.2.3.4","dp":5000,"dc":2}}})");
    select_devices(gui, {"A"});
    gui.on_edit_clicked();
    PropRow *r = row(gui, path.constData());
    // Spinner rows are driven through their inner line edit, so typed and pasted text reach the
    // same widget.
    QLineEdit *edit = r->line_edit ? r->line_edit : r->spinner->findChild<QLineEdit *>();
    QString expected_text = text;
    if (how == "paste") {
        edit->selectAll();
        edit->insert(text); // what a paste does
    } else if (how == "append") {
        // Appending keeps the valid IP in front of the new character, so the expected text is the
        // old text plus the typed one.
        expected_text = edit->text() + text;
        // Moves the cursor to the end without selecting, so the typed keys add to the text.
        edit->end(false);
        QTest::keyClicks(edit, text);
    } else {
        type_spinner(r->spinner, text);
    }
    QCOMPARE(capture_message_box([&] { gui.on_confirm_clicked(); }),
             "Value error|" + message + "\nEither correct it, or cancel editing.");
    QVERIFY(gui.editing);
    // The refused text stays as typed; Confirm neither corrects nor reverts it.
    QCOMPARE(edit->text(), expected_text);
    QCOMPARE(a.received(), QList<QByteArray>());
}

void TestGuiPanel::hidden_rows_yield_no_value()
{
    Gui gui;
    feed(gui, "A", R"({"stream":{"rtp":{"en":true,"cc":4},"ch0":0}})");
    feed(gui, "C", R"({"streams":{"list":[{"n":"S1","i":"x","c":2}]},"stream":{"name":"S1","ch0":0}})", true,
         "127.0.0.4", 0);
    select_devices(gui, {"A"});
    PropRow *ch0 = row(gui, "stream/ch0");
    QCOMPARE(combo_items(ch0), (QStringList{"1", "2", "3", "4", "Disabled"}));
    // The same row objects served A just before. C's product has no visible rtp/en row, so C's
    // channel list follows its session count of 2, and ch0 = 0 shows as "1".
    select_devices(gui, {"C"});
    QVERIFY(!shown(row(gui, "stream/rtp/en")));
    QCOMPARE(combo_items(ch0), (QStringList{"1", "2", "Disabled"}));
    QCOMPARE(ch0->combo->currentText(), QString("1"));
}

void TestGuiPanel::confirm_only_where_the_product_has_it()
{
    FakeDevice a("127.0.0.2"), b("127.0.0.3"), c("127.0.0.4");
    Gui gui;
    feed(gui, "A", R"({"stream":{"rtp":{"dp":5000}}})");
    feed(gui, "B", R"({"stream":{"rtp":{"dp":6000}}})", true, "127.0.0.3");
    feed(gui, "C", R"({"stream":{"name":""}})", true, "127.0.0.4", 0);
    // C's product has no descriptor for the port, so it cannot be sent one.
    QVERIFY(!device(gui, "C")->descs.count("stream/rtp/dp"));
    select_devices(gui, {"A", "B", "C"});
    PropRow *dp = row(gui, "stream/rtp/dp");
    // The row stays shown because A and B already differ before the merge reaches C.
    QVERIFY(shown(dp)); // mixed: the merge stopped before C
    gui.on_edit_clicked();
    type_spinner(dp->spinner, "7000");
    gui.discovery_timer.stop();
    // A and B get the port. The box reports that C was skipped and names the missing field by its
    // caption.
    QCOMPARE(
        capture_message_box([&] { gui.on_confirm_clicked(); }),
        QString(
            "Network error|<b></b>127.0.0.4: not sent, as its product has no such field: 'Manual UDP dest. "
            "port'"));
    const QList<QByteArray> expected = set_params(R"({"stream":{"rtp":{"dp":7000}}})");
    QCOMPARE(a.received(), expected);
    QCOMPARE(b.received(), expected);
    QCOMPARE(c.received(), QList<QByteArray>());
}

void TestGuiPanel::confirm_follows_a_new_product_data()
{
    // The product A reports while the user edits: one lacking both fields, one having them, or the
    // same product as before.
    QTest::addColumn<int>("product"); // what A's answers say while the user edits
    QTest::addColumn<QByteArray>("sent_a");
    QTest::addColumn<QString>("box");
    QTest::newRow("a product without the field")
        << 0 << QByteArray()
        << "Network error|<b></b>127.0.0.2: not sent, as its product has no "
           "such field: 'Manual UDP dest. port', 'Manual Audio sample rate'";
    QTest::newRow("a product with it")
        << 2001 << QByteArray(R"({"stream":{"rtp":{"dp":6000,"sr":96000}}})") << QString();
    QTest::newRow("the same product")
        << 1000 << QByteArray(R"({"stream":{"rtp":{"dp":6000,"sr":96000}}})") << QString();
}

// A's answers switch product while its port is edited: Confirm sends it only
// what its product has by then, and says what it left out.
void TestGuiPanel::confirm_follows_a_new_product()
{
    QFETCH(int, product);
    QFETCH(QByteArray, sent_a);
    QFETCH(QString, box);
    FakeDevice a("127.0.0.2"), b("127.0.0.3");
    Gui gui;
    feed(gui, "A", R"({"stream":{"rtp":{"dp":5000,"sr":48000}}})");
    feed(gui, "B", R"({"stream":{"rtp":{"dp":5000,"sr":48000}}})", true, "127.0.0.3");
    select_devices(gui, {"A", "B"});
    gui.on_edit_clicked();
    type_spinner(row(gui, "stream/rtp/dp")->spinner, "6000");
    type_spinner(row(gui, "stream/rtp/sr")->spinner, "96000");
    // This report arrives during editing and is held as pending. Confirm still decides what A gets
    // from the product it now reports.
    feed(gui, "A", R"({"stream":{"rtp":{"dp":5000,"sr":48000}}})", true, "127.0.0.2", product);
    QVERIFY(device(gui, "A")->pending_data);
    gui.discovery_timer.stop();
    QCOMPARE(capture_message_box([&] { gui.on_confirm_clicked(); }), box);
    QCOMPARE(a.received(), set_params(sent_a.constData()));
    QCOMPARE(b.received(), set_params(R"({"stream":{"rtp":{"dp":6000,"sr":96000}}})"));
    // Once editing ends, the held report is applied, so the list shows the new product.
    QCOMPARE(cell(gui, "A", "Product"), QString::fromStdString(find_product(product).name));
}

void TestGuiPanel::mixed_row_fits_every_device_data()
{
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("box");
    QTest::newRow("fits all three") << "5400" << QString();
    QTest::newRow("beyond the third's range")
        << "6000"
        << "Value error|Field 'Manual UDP dest. port' has an invalid value: value is too large.\n"
           "Either correct it, or cancel editing.";
}

// The values differ from the second device on; the third allows the least.
void TestGuiPanel::mixed_row_fits_every_device()
{
    QFETCH(QString, typed);
    QFETCH(QString, box);
    FakeDevice a("127.0.0.2"), b("127.0.0.3"), c("127.0.0.4");
    Gui gui;
    feed(gui, "A", R"({"stream":{"rtp":{"dp":5000}}})");
    feed(gui, "B", R"({"stream":{"rtp":{"dp":6000}}})", true, "127.0.0.3");
    feed(gui, "C", R"({"stream":{"rtp":{"dp":5000}}})", true, "127.0.0.4");
    // Narrowing C's own range makes the merged row allow at most 5500, although the values are
    // mixed from B on.
    device(gui, "C")->descs["stream/rtp/dp"].max = 5500;
    select_devices(gui, {"A", "B", "C"});
    PropRow *dp = row(gui, "stream/rtp/dp");
    QCOMPARE(dp->spinner->text(), QString("..."));
    gui.on_edit_clicked();
    type_spinner(dp->spinner, typed);
    QCOMPARE(capture_message_box([&] { gui.on_confirm_clicked(); }), box);
    // Either all three devices get the typed port, or none of them do.
    const QList<QByteArray> expected =
        box.isEmpty() ? set_params(qPrintable(R"({"stream":{"rtp":{"dp":)" + typed + "}}}")) : QList<QByteArray>();
    QCOMPARE(a.received(), expected);
    QCOMPARE(b.received(), expected);
    QCOMPARE(c.received(), expected);
}

void TestGuiPanel::mixed_row_refuses_a_separator_data()
{
    QTest::addColumn<QLocale>("locale");
    QTest::addColumn<QString>("how"); // "paste", "insert" (a drop or an input method) or "type"
    QTest::addColumn<QString>("text");
    // 24 rows: two locales, three ways of entering text, and four texts with a comma or a point.
    for (const QLocale &locale : {QLocale::c(), QLocale(QLocale::German, QLocale::Germany)}) {
        for (const char *how : {"paste", "insert", "type"}) {
            for (const char *text : {"4,6", "4.6", "96.000", "5,000"})
                QTest::addRow("%s, %s, %s", qPrintable(locale.name()), how, text) << locale << how << text;
        }
    }
}

// The first edit of a mixed port is a number with a separator: no reading of
// it reaches either device.
void TestGuiPanel::mixed_row_refuses_a_separator()
{
    QFETCH(QLocale, locale);
    QFETCH(QString, how);
    QFETCH(QString, text);
    // The guard restores the C locale when the test function returns, including on an early return
    // from a failed check.
    QLocale::setDefault(locale);
    struct RestoreLocale {
        ~RestoreLocale() { QLocale::setDefault(QLocale::c()); }
    } restore;
    FakeDevice a("127.0.0.2"), b("127.0.0.3");
    Gui gui;
    feed(gui, "A", R"({"stream":{"rtp":{"dp":5000}}})");
    feed(gui, "B", R"({"stream":{"rtp":{"dp":6000}}})", true, "127.0.0.3");
    select_devices(gui, {"A", "B"});
    gui.show();
    QVERIFY(QTest::qWaitForWindowActive(&gui));
    ValueSpinner *spinner = row(gui, "stream/rtp/dp")->spinner;
    QCOMPARE(spinner->text(), QString("..."));
    // The click both starts editing and focuses the spinner. QTRY_VERIFY waits for the focus to
    // arrive.
    QTest::mouseClick(spinner, Qt::LeftButton); // starts editing
    QTRY_VERIFY(spinner->hasFocus());
    if (how == "paste") {
        paste_spinner(spinner, text);
    } else if (how == "insert") {
        // insert stands in for a drop or an input method: text arrives without key events.
        spinner->line_edit()->selectAll();
        spinner->line_edit()->insert(text);
    } else {
        type_spinner(spinner, text);
    }
    // Leaving with Tab must not reformat or round the text, as the next check shows.
    QTest::keyClick(spinner, Qt::Key_Tab);
    QCOMPARE(spinner->text(), text);
    // In every locale and for every entry method, a separator makes the value "not a whole
    // number", and neither device gets a reading of it.
    QCOMPARE(capture_message_box([&] { QTest::mouseClick(gui.confirm_button, Qt::LeftButton); }),
             QString("Value error|Field 'Manual UDP dest. port' has an invalid value: not a whole number.\n"
                     "Either correct it, or cancel editing."));
    QVERIFY(gui.editing);
    QCOMPARE(a.received(), QList<QByteArray>());
    QCOMPARE(b.received(), QList<QByteArray>());
}

void TestGuiPanel::refresh_keeps_what_was_typed()
{
    FakeDevice a("127.0.0.2");
    Gui gui;
    feed(gui, "A", R"({"ui":{"name":"n","memo":"m"}})", true, "127.0.0.2", 0);
    select_devices(gui, {"A"});
    gui.on_edit_clicked();
    PropRow *memo = row(gui, "ui/memo");
    PropRow *name = row(gui, "ui/name");
    // The memo gets 200 bytes without key events, which is invalid, while the name gets a valid
    // typed value.
    memo->line_edit->selectAll();
    memo->line_edit->insert(QString(200, 'x'));
    type_text(name->line_edit, "New");
    // A new product refreshes every row of the panel.
    PropRow *product = row(gui, "product_id");
    // Picking a product refreshes every row, yet both typed texts survive, and the invalid memo
    // still blocks Confirm.
    choose(product, product->combo->findText("KX2102 AES67 Module"));
    QCOMPARE(memo->line_edit->text(), QString(200, 'x'));
    QCOMPARE(name->line_edit->text(), QString("New"));
    QCOMPARE(capture_message_box([&] { gui.on_confirm_clicked(); }),
             QString("Value error|Field 'Memo' has an invalid value: text too long (allows up to 127 bytes, but got "
                     "200 bytes).\nEither correct it, or cancel editing."));
    QCOMPARE(a.received(), QList<QByteArray>());
}

void TestGuiPanel::leaving_keeps_the_typed_number_data()
{
    QTest::addColumn<QLocale>("locale");
    QTest::addColumn<QString>("leave"); // how the user leaves the field before Confirm
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QByteArray>("sent");  // what the device gets; empty: Confirm refuses
    QTest::addColumn<QString>("problem"); // the refusal's message
    struct Typed {
        const char *path, *text, *sent, *problem;
    };
    // Refused texts include "4,0" and "6000.0", whose value is whole, and group-separated forms
    // such as "96.000". Only plain digits are sent.
    const Typed texts[] = {
        {"ui/order", "4,6", "", "not a whole number"},
        {"ui/order", "2.9", "", "not a whole number"},
        {"ui/order", "12 apples", "", "not a number"},
        {"stream/rtp/dp", "6000,5", "", "not a whole number"},
        {"ui/order", "4,0", "", "not a whole number"},
        {"stream/rtp/dp", "6000.0", "", "not a whole number"},
        {"stream/rtp/dp", "5.000", "", "not a whole number"},
        {"stream/rtp/sr", "96.000", "", "not a whole number"},
        {"stream/rtp/sr", "96,000", "", "not a whole number"},
        {"stream/rtp/sr", "1.000.000", "", "not a whole number"},
        {"ui/order", "46", R"({"ui":{"order":46}})", ""},
        {"stream/rtp/sr", "96000", R"({"stream":{"rtp":{"sr":96000}}})", ""},
    };
    // 96 rows: two locales, four ways of leaving the field, and twelve texts.
    for (const QLocale &locale : {QLocale::c(), QLocale(QLocale::German, QLocale::Germany)}) {
        for (const char *leave : {"tab", "click into a field", "click on confirm", "return"}) {
            for (const Typed &t : texts) {
                QTest::addRow("%s, %s, %s into %s", qPrintable(locale.name()), leave, t.text, t.path)
                    << locale << leave << QByteArray(t.path) << t.text << QByteArray(t.sent) << t.problem;
            }
        }
    }
}

void TestGuiPanel::leaving_keeps_the_typed_number()
{
    // Whichever way the user leaves the field, it never sends another number
    // than the one typed.
    QFETCH(QLocale, locale);
    QFETCH(QString, leave);
    QFETCH(QByteArray, path);
    QFETCH(QString, typed);
    QFETCH(QByteArray, sent);
    QFETCH(QString, problem);
    QLocale::setDefault(locale);
    struct RestoreLocale {
        ~RestoreLocale() { QLocale::setDefault(QLocale::c()); }
    } restore;
    FakeDevice a("127.0.0.2");
    Gui gui;
    feed(gui, "A", R"({"ui":{"name":"n","order":3},"stream":{"rtp":{"dp":5000,"sr":48000}}})");
    select_devices(gui, {"A"});
    gui.show();
    QVERIFY(QTest::qWaitForWindowActive(&gui));
    ValueSpinner *spinner = row(gui, path.constData())->spinner;
    // A click on the disabled spinner starts editing and focuses it.
    QTest::mouseClick(spinner, Qt::LeftButton); // starts editing
    QVERIFY(gui.editing);
    QTRY_VERIFY(spinner->hasFocus());
    type_spinner(spinner, typed);

    // "click on confirm" needs no step here, because the Confirm click below is itself the way the
    // field is left.
    if (leave == "tab") {
        QTest::keyClick(spinner, Qt::Key_Tab);
        // Focus moves asynchronously, so QTRY_VERIFY waits until the spinner has lost it.
        QTRY_VERIFY(!spinner->hasFocus());
    } else if (leave == "click into a field") {
        QTest::mouseClick(row(gui, "ui/name")->line_edit, Qt::LeftButton);
        QTRY_VERIFY(!spinner->hasFocus());
    } else if (leave == "return") {
        QTest::keyClick(spinner, Qt::Key_Return);
    }
    QString box;
    box = capture_message_box([&] { QTest::mouseClick(gui.confirm_button, Qt::LeftButton); });
    if (sent.isEmpty()) {
        // The message names the row by its descriptor's caption, so each path gets its own field
        // name.
        QCOMPARE(box, "Value error|Field '" + QString::fromStdString(row(gui, path.constData())->desc.caption) +
                          "' has an invalid value: " + problem + ".\nEither correct it, or cancel editing.");
        QVERIFY(gui.editing);
        QCOMPARE(spinner->text(), typed);
        QCOMPARE(a.received(), QList<QByteArray>());
        // Cancel shows the device's value again.
        gui.cancel_button->click();
        // Cancel shows the value fed for that path again: 3, 5000 or 48000.
        QCOMPARE(spinner->value(), path == "ui/order" ? 3.0 : path == "stream/rtp/dp" ? 5000.0 : 48000.0);
        // The text is the spinner's own formatting of that value, so nothing typed is left in the
        // field.
        QCOMPARE(spinner->text(), spinner->textFromValue(spinner->value()));
    } else {
        QCOMPARE(box, QString());
        // Accepted texts reach the device as the number typed, in every locale and whichever way
        // the field was left.
        QCOMPARE(a.received(), set_params(sent.constData()));
    }
}

QTEST_MAIN(TestGuiPanel)
#include "test_gui_panel.moc"
