// The setup assistant, constructed directly on records fed with messages: its
// states, buttons and texts, the product command, the update from the
// embedded (empty) container, and the end of its record.
#include "container_builder.h"
#include "fake_tftp_server.h"
#include "gui_fixture.h"
#include "lab_network.h"

#include "firmware/deppen_ass.h"
#include "firmware/tftp_uploader.h"
#include "model/json_values.h"

#include <QComboBox>
#include <QElapsedTimer>
#include <QLabel>
#include <QNetworkDatagram>
#include <QNetworkInterface>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QtTest>

namespace
{

// The test's own addresses, added in initTestCase; dev_addr is where the device's messages come
// from and where commands to it go.
const QString lab = QStringLiteral("lab");
const QHostAddress local_addr(QStringLiteral("10.78.0.1"));
const QHostAddress dev_addr(QStringLiteral("10.78.0.2"));
// Reported by each device added here and built into the uploaded image, so the two match.
constexpr quint32 magic = 0x4242;

// Installed as Gui::interface_source, so the Gui sees only the lab interface.
InterfaceList lab_interfaces()
{
    return {lab_interface(local_addr)};
}

// fw_magic goes in as a double, the number type of JSON.
QJsonObject info(const QString &version, qint64 fw_magic = magic)
{
    return QJsonObject{{QStringLiteral("firmware_version"), version}, {QStringLiteral("fw_magic"), double(fw_magic)}};
}

struct Fixture {
    // Feeds one message for the record named W from dev_addr; called again, it updates that
    // record, as a device reporting new firmware or a product would.
    Device *add(const QString &version, int product_id = 0, bool online = true, qint64 fw_magic = magic)
    {
        gui.handle_device_message(dev_addr, device_info("W", product_id, info(version, fw_magic)), online, lab);
        return device(gui, "W");
    }
    Gui gui;
};

// Both enabled flags in one string, e.g. back 0 next 1, so a failure shows both.
QString buttons(const DeppenAss &a)
{
    return QStringLiteral("back %1 next %2").arg(a.back_button->isEnabled()).arg(a.next_button->isEnabled());
}

// Delivers a queued update_props.
void emit_update(DeppenAss &a)
{
    // processEvents lets a queued connection deliver the signal before the test checks the state.
    emit a.update_props();
    QCoreApplication::processEvents();
}

// Skips id 0, which stands for no product chosen; gives 0 if the table holds no other.
int first_product_id()
{
    for (const ProductDesc &p : product_table) {
        if (p.id != 0)
            return p.id;
    }
    return 0;
}

} // namespace

class TestDeppenAss final : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init() { use_fresh_config(); }
    void outdated_device();
    void choose_and_set_product();
    void offline_and_back();
    void restarting_ignores_offline();
    void empty_embedded_container();
    void upload_then_restarting();
    void record_ends_before_the_assistant();
};

void TestDeppenAss::initTestCase()
{
    // Both addresses must be added to an interface, which needs the private network namespace.
    QVERIFY2(add_lab_addresses({local_addr, dev_addr}), "run through tests/isolate.sh (private network namespace)");
    set_app_identity();
    Gui::interface_source = lab_interfaces;
}

void TestDeppenAss::outdated_device()
{
    // An old numeric version and a longer tagged one both count as outdated.
    for (const char *version : {"1.1", "v1.5.4.1d"}) {
        Fixture f;
        Device *dev = f.add(version, first_product_id());
        DeppenAss a(&f.gui, dev);
        QCOMPARE(a.parent(), &f.gui);
        QVERIFY(a.isModal());
        QCOMPARE(a.size(), QSize(400, 200));
        // The record points to its open assistant while it lives.
        QCOMPARE(dev->deppen_ass, &a);
        QCOMPARE(a.state, STATE_OUTDATED);
        QCOMPARE(buttons(a), QStringLiteral("back 0 next 1"));
        QVERIFY(a.label->text().startsWith("A device with outdated firmware was detected."));
        // In this state neither a progress bar nor a product list exists.
        QVERIFY(!a.progress_bar && !a.product_combo);
    }
}

// "<Select here>" is refused; a product is confirmed, can be taken back, and
// is sent; the device's report of it finishes the course.
void TestDeppenAss::choose_and_set_product()
{
    // Binds the device's port on dev_addr so the command sent to the device can be read.
    QUdpSocket device_port;
    QVERIFY(device_port.bind(dev_addr, 7054));
    Fixture f;
    Device *dev = f.add("2.0", 0);
    QCOMPARE(device_product(dev).id, 0);
    DeppenAss a(&f.gui, dev);
    QCOMPARE(a.state, STATE_CHOOSE_PRODUCT);
    QCOMPARE(a.label->text(), QStringLiteral("You must choose the product type."));
    QCOMPARE(buttons(a), QStringLiteral("back 0 next 1"));
    QVERIFY(a.product_combo);
    QCOMPARE(a.product_combo->currentText(), QStringLiteral("<Select here>"));
    int products = 0;
    for (const ProductDesc &p : product_table)
        products += p.id != 0;
    // One entry per product other than id 0, plus <Select here> at index 0.
    QCOMPARE(a.product_combo->count(), products + 1);
    QCOMPARE(a.product_combo->itemData(1).toInt(), first_product_id());

    // With index 0 still chosen, Next shows a warning and the state stays.
    QCOMPARE(capture_message_box([&] { a.next_button->click(); }),
             QStringLiteral("Please note|You need to select a product."));
    QCOMPARE(a.state, STATE_CHOOSE_PRODUCT);

    a.product_combo->setCurrentIndex(1);
    const QString name = a.product_combo->currentText();
    a.next_button->click();
    QCOMPARE(a.state, STATE_CONFIRM_PRODUCT);
    // The chosen product's name appears in bold in the confirmation.
    QCOMPARE(a.label->text(), "You chose to set the product to <b>" + name + "</b>. <b>This cannot be undone!</b>");
    QCOMPARE(a.label->textFormat(), Qt::AutoText);
    QCOMPARE(buttons(a), QStringLiteral("back 1 next 1"));
    QVERIFY(!a.product_combo);

    // Back returns to the choice with the selection reset to index 0 and product_id to 0.
    a.back_button->click();
    QCOMPARE(a.state, STATE_CHOOSE_PRODUCT);
    QCOMPARE(a.product_combo->currentIndex(), 0);
    QCOMPARE(a.product_id, 0);

    a.product_combo->setCurrentIndex(1);
    // The first click confirms, the second sends the command and locks both buttons.
    a.next_button->click();
    a.next_button->click();
    QCOMPARE(a.state, STATE_SETTING_PRODUCT);
    QCOMPARE(buttons(a), QStringLiteral("back 0 next 0"));
    QTRY_VERIFY(device_port.hasPendingDatagrams());
    // The exact datagram: version 6 of the API, the chosen product, the first sequence number and
    // a closing newline.
    QCOMPARE(device_port.receiveDatagram().data(),
             QByteArray(R"({"api_version":6,"command":"set_params","product_id":)") +
                 QByteArray::number(first_product_id()) + ",\"seq\":1}\n");

    // Nothing changes before the device tells.
    emit_update(a);
    QCOMPARE(a.state, STATE_SETTING_PRODUCT);
    // The device now reports the product; the state moves only at the next update_props.
    f.add("2.0", first_product_id());
    emit_update(a);
    QCOMPARE(a.state, STATE_DONE);
    QCOMPARE(buttons(a), QStringLiteral("back 0 next 1"));
    a.show();
    // Next in the done state closes the assistant and clears the record's pointer to it.
    a.next_button->click();
    QVERIFY(!a.isVisible());
    QVERIFY(!dev->deppen_ass);
}

void TestDeppenAss::offline_and_back()
{
    Fixture f;
    Device *dev = f.add("1.1", 0, false);
    DeppenAss a(&f.gui, dev);
    QCOMPARE(a.state, STATE_OFFLINE);
    QCOMPARE(buttons(a), QStringLiteral("back 0 next 0"));
    QVERIFY(a.label->text().startsWith("Device unexpectedly went offline."));

    f.add("1.1", 0, true);
    QCOMPARE(a.state, STATE_OFFLINE); // only update_props moves it
    emit_update(a);
    QCOMPARE(a.state, STATE_OUTDATED);
}

void TestDeppenAss::restarting_ignores_offline()
{
    Fixture f;
    Device *dev = f.add("1.1", 0);
    DeppenAss a(&f.gui, dev);
    // Set directly, with no upload before it.
    a.set_state(STATE_RESTARTING);
    QCOMPARE(a.label->text(), QStringLiteral("Finished, waiting for restart..."));
    // Going offline while restarting is expected and must not leave the state.
    dev->online = false;
    emit_update(a);
    QCOMPARE(a.state, STATE_RESTARTING);
    // It comes back with the new firmware and no product.
    f.add("2.0", 0);
    emit_update(a);
    QCOMPARE(a.state, STATE_CHOOSE_PRODUCT);
}

// The resource as shipped is empty: no image, so "Something unexpected
// happened." - also when an earlier upload had succeeded.
void TestDeppenAss::empty_embedded_container()
{
    // The shipped resource holds no bytes.
    QFile resource(QStringLiteral(":/firmware.bin"));
    QVERIFY(resource.open(QIODevice::ReadOnly));
    QCOMPARE(resource.size(), 0);
    Fixture f;
    Device *dev = f.add("1.1", 0);
    // Set beforehand, so the error shown must not rest on it.
    dev->update_ok = true;
    DeppenAss a(&f.gui, dev);
    // Next starts an update from the embedded container, which fails as an invalid image.
    a.next_button->click();
    QCOMPARE(dev->update_error, QStringLiteral("invalid image"));
    QCOMPARE(a.state, STATE_UPDATING);
    QVERIFY(a.progress_bar);
    QCOMPARE(a.label->text(), QStringLiteral("Something unexpected happened."));
    QCOMPARE(buttons(a), QStringLiteral("back 0 next 0"));
    // The assistant stays in the update state rather than moving on.
    emit_update(a);
    QCOMPARE(a.state, STATE_UPDATING);
}

void TestDeppenAss::upload_then_restarting()
{
    // drop_every is set to 3 and the resend interval to 20 ms, so the upload has to get past lost
    // packets quickly.
    FakeTftpServer server(dev_addr);
    QVERIFY(server.listen());
    server.behaviour.drop_every = 3;
    Fixture f;
    f.gui.upload_resend_ms = 20;
    Device *dev = f.add("1.1", 0);
    DeppenAss a(&f.gui, dev);
    // The image carries the same magic the device reports, with 6000 bytes of pattern.
    const QByteArray image = fwbuild::image(magic, fwbuild::pattern(6000));
    f.gui.update_device(dev, image, QStringLiteral("firmware.bin"));
    a.set_state(STATE_UPDATING);
    QVERIFY(a.progress_bar);
    QCOMPARE(a.label->text(), QStringLiteral("Updating..."));
    bool saw_progress = false;
    QElapsedTimer clock;
    clock.start();
    // The uploader is removed from the record when the upload ends.
    while (dev->uploader) {
        // A lost end would keep the uploader forever.
        QVERIFY2(clock.elapsed() < 10000, "the upload did not end within 10 s");
        emit_update(a);
        // Only a value strictly between 0 and 100 shows progress under way.
        if (a.progress_bar && a.progress_bar->value() > 0 && a.progress_bar->value() < 100)
            saw_progress = true;
        QTest::qWait(5);
    }
    QVERIFY(saw_progress);
    QVERIFY(dev->update_ok);
    // The server received exactly the image, despite the losses.
    QCOMPARE(server.file, image);
    emit_update(a);
    // Restarting removes the progress bar again.
    QCOMPARE(a.state, STATE_RESTARTING);
    QVERIFY(!a.progress_bar);
}

// A closed assistant lets the entry go; it never touches the freed record.
// One still open when the window closes loses its record too.
void TestDeppenAss::record_ends_before_the_assistant()
{
    Fixture f;
    Device *dev = f.add("2.0", 0);
    // Made with new and parented to the Gui, which deletes it.
    auto *a = new DeppenAss(&f.gui, dev);
    a->show();
    select_devices(f.gui, {"W"});
    f.gui.delete_selected_entries();
    QCOMPARE(device(f.gui, "W"), dev); // skipped while the assistant is open

    // Escape closes the dialog and frees the record's entry.
    QTest::keyClick(a, Qt::Key_Escape);
    QVERIFY(!a->isVisible());
    QVERIFY(!dev->deppen_ass);
    f.gui.delete_selected_entries();
    // This time the record is deleted, and the assistant's dev pointer is cleared.
    QVERIFY(!device(f.gui, "W"));
    QVERIFY(!a->dev);
    // None of these may touch the freed record.
    emit_update(*a);
    a->on_next();
    a->on_back();
    a->close();

    Device *dev2 = f.add("1.1", 0);
    // QPointer shows whether the assistant still exists after the window closes.
    QPointer<DeppenAss> b = new DeppenAss(&f.gui, dev2);
    // Closing the window ends the record but not the assistant, whose dev is cleared.
    f.gui.close();
    QVERIFY(b && !b->dev);
    emit_update(*b);
    b->on_next();
}

// Widgets need a full application object.
QTEST_MAIN(TestDeppenAss)
#include "test_deppen_ass.moc"
