/*
 * Runs a device set-up dialog as a state machine. on_update_props picks the state from the
 * device's online flag, firmware version and product, and set_state rebuilds the page widget, text
 * and buttons for it. Next covers the user's steps: starting the firmware upload, confirming and
 * sending a product id, or closing. Device reports move the rest. The dialog claims the device's
 * deppen_ass slot on creation and clears it on finish, close or destruction. It drops its device
 * pointer when the device's meter is destroyed.
 */
#include "firmware/deppen_ass.h"

#include "firmware/tftp_uploader.h"
#include "gui/gui.h"
#include "model/check.h"
#include "model/device.h"
#include "model/json_values.h"

#include <QCloseEvent>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFile>
#include <QGridLayout>
#include <QJsonObject>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>

bool is_outdated_firmware(const Device &dev)
{
    auto it = dev.values.find("firmware_version");
    // Only a version stored as a string counts; both listed strings are treated as outdated.
    if (it == dev.values.end() || it->second.userType() != QMetaType::QString)
        return false;
    const QString version = it->second.toString();
    return version == QLatin1String("1.1") || version == QLatin1String("v1.5.4.1d");
}

DeppenAss::DeppenAss(Gui *gui_, Device *dev_) : QDialog(gui_), gui(gui_), dev(dev_)
{
    setModal(true);
    resize(400, 200);

    label = new QLabel;
    label->setWordWrap(true);
    back_button = new QPushButton(QStringLiteral("Back"));
    next_button = new QPushButton(QStringLiteral("Next"));
    // Both buttons stay disabled until set_state enables the ones its state allows.
    back_button->setEnabled(false);
    next_button->setEnabled(false);
    connect(back_button, &QPushButton::clicked, this, &DeppenAss::on_back);
    connect(next_button, &QPushButton::clicked, this, &DeppenAss::on_next);
    auto *buttons = new QDialogButtonBox;
    buttons->addButton(back_button, QDialogButtonBox::ActionRole);
    buttons->addButton(next_button, QDialogButtonBox::ActionRole);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::close);
    page = new QWidget;
    page_layout = new QGridLayout(page);

    auto *layout = new QGridLayout(this);
    layout->addWidget(label, 0, 0, Qt::AlignTop);
    layout->addWidget(page, 1, 0, Qt::AlignBottom);
    layout->addWidget(buttons, 2, 0);

    // Only one assistant per device: the check requires the slot to be empty before it is taken.
    TARNIX_CHECK(!dev->deppen_ass);
    dev->deppen_ass = this;
    // The record can be freed while a closed assistant lives on (and at window
    // close while an open one does); it embeds its meter, whose end is the
    // record's.
    connect(&dev->meter, &QObject::destroyed, this, [this] { dev = nullptr; });
    // Escape rejects the dialog without a close event: it is closed all the same.
    connect(this, &QDialog::finished, this, [this] { release_device(); });

    // Queued, so an update_props emitted while the device is changing is handled later from the
    // event loop.
    connect(this, &DeppenAss::update_props, this, &DeppenAss::on_update_props, Qt::QueuedConnection);
    // Called once directly, so the first page is set before any signal arrives.
    on_update_props();
}

DeppenAss::~DeppenAss()
{
    release_device();
}

void DeppenAss::release_device()
{
    // Clears the slot only if it still points here, so another assistant registered for the device
    // keeps its slot.
    if (dev && dev->deppen_ass == this)
        dev->deppen_ass = nullptr;
}

void DeppenAss::closeEvent(QCloseEvent *event)
{
    release_device();
    QDialog::closeEvent(event);
}

void DeppenAss::on_update_props()
{
    if (!dev)
        return;
    // A product id of zero counts as no product.
    const bool has_product = device_product(dev).id != 0;
    // Going offline overrides every other state except a restart, which keeps waiting for the
    // device.
    if (state != STATE_RESTARTING && !dev->online) {
        set_state(STATE_OFFLINE);
    } else if (is_outdated_firmware(*dev)) {
        // Outdated firmware moves to STATE_OUTDATED unless an update is running or finishing, so
        // repeated reports do not reset the progress page.
        if (state != STATE_OUTDATED && state != STATE_UPDATING && state != STATE_RESTARTING)
            set_state(STATE_OUTDATED);
    } else if (has_product) {
        set_state(STATE_DONE);
    } else if (state != STATE_CHOOSE_PRODUCT && state != STATE_CONFIRM_PRODUCT && state != STATE_SETTING_PRODUCT) {
        set_state(STATE_CHOOSE_PRODUCT);
    }
    refresh_progress();
}

void DeppenAss::set_state(DeppenAssState new_state)
{
    // Same-state calls return early, so the combo box and its selection are not rebuilt.
    if (state == new_state)
        return;
    state = new_state;
    if (product_combo)
        product_combo->deleteLater();
    if (progress_bar)
        progress_bar->deleteLater();
    // The pointers are cleared at once, so refresh_progress and on_next only see widgets of the
    // new state.
    product_combo = nullptr;
    progress_bar = nullptr;

    if (state == STATE_UPDATING) {
        progress_bar = new QProgressBar;
        progress_bar->setRange(0, 100);
        page_layout->addWidget(progress_bar, 0, 0);
    } else if (state == STATE_CHOOSE_PRODUCT) {
        product_combo = new QComboBox;
        // The first entry carries id 0, the no-choice value that on_next rejects. Table entries
        // with id 0 are left out so they cannot be picked.
        product_combo->addItem(QStringLiteral("<Select here>"), 0);
        for (const ProductDesc &p : product_table) {
            if (p.id != 0)
                product_combo->addItem(QString::fromStdString(p.name), p.id);
        }
        product_combo->setCurrentIndex(0);
        product_id = 0;
        page_layout->addWidget(product_combo, 0, 0);
    }

    QString text;
    bool back = false;
    bool next = false;
    switch (state) {
    case STATE_NONE:
        break;
    case STATE_OUTDATED:
        text = QStringLiteral("A device with outdated firmware was detected. It must be updated to make it work with "
                              "this software. Be sure that there is no other similar device with old firmware "
                              "connected to the network.");
        next = true;
        break;
    case STATE_UPDATING:
        text = QStringLiteral("Updating...");
        break;
    case STATE_CHOOSE_PRODUCT:
        text = QStringLiteral("You must choose the product type.");
        next = true;
        break;
    case STATE_CONFIRM_PRODUCT:
        text = QStringLiteral("You chose to set the product to <b>") + product_name +
               QStringLiteral("</b>. <b>This cannot be undone!</b>");
        back = true;
        next = true;
        break;
    case STATE_SETTING_PRODUCT:
        text = QStringLiteral("Setting product type...");
        break;
    case STATE_DONE:
        text = QStringLiteral("The device has been setup. The 'Next' button closes the window.");
        next = true;
        break;
    case STATE_OFFLINE:
        text = QStringLiteral("Device unexpectedly went offline. Be sure that there is no other device with old "
                              "firmware connected to the network.");
        break;
    case STATE_RESTARTING:
        text = QStringLiteral("Finished, waiting for restart...");
        break;
    }
    label->setText(text);
    back_button->setEnabled(back);
    next_button->setEnabled(next);
    // Refreshes at once, so a new progress bar shows the upload's percent or moves on to
    // restarting if the upload already ended.
    refresh_progress();
}

void DeppenAss::refresh_progress()
{
    if (!progress_bar || !dev)
        return;
    // While the uploader exists its percent drives the bar; once it is gone, update_ok decides
    // between restarting and an error text. In STATE_RESTARTING set_state leaves no bar, so the
    // nested refresh_progress returns at once.
    if (dev->uploader)
        progress_bar->setValue(dev->uploader->percent());
    else if (dev->update_ok)
        set_state(STATE_RESTARTING);
    else
        label->setText(QStringLiteral("Something unexpected happened."));
}

void DeppenAss::on_next()
{
    if (!dev)
        return;
    switch (state) {
    case STATE_OUTDATED: {
        QFile file(QStringLiteral(":/firmware.bin"));
        // If the resource cannot be opened, the dialog stays in STATE_OUTDATED with Next enabled.
        if (!file.open(QIODevice::ReadOnly))
            return;
        const QByteArray bytes = file.readAll();
        file.close();
        gui->update_device(dev, bytes, QStringLiteral("firmware.bin"));
        set_state(STATE_UPDATING);
        break;
    }
    case STATE_CHOOSE_PRODUCT:
        // The combo's item data carries the product id, 0 for the placeholder.
        product_id = product_combo->currentData().toInt();
        product_name = product_combo->currentText();
        if (product_id == 0)
            QMessageBox::critical(this, QStringLiteral("Please note"), QStringLiteral("You need to select a product."),
                                  QMessageBox::Ok);
        else
            set_state(STATE_CONFIRM_PRODUCT);
        break;
    case STATE_CONFIRM_PRODUCT:
        // The dialog then waits in STATE_SETTING_PRODUCT until a device report shows a product and
        // on_update_props moves it to STATE_DONE.
        gui->send_product_id(dev, product_id);
        set_state(STATE_SETTING_PRODUCT);
        break;
    case STATE_DONE:
        close();
        break;
    default:
        break;
    }
}

void DeppenAss::on_back()
{
    // Back works only from confirmation; it rebuilds the combo with the placeholder selected.
    if (state == STATE_CONFIRM_PRODUCT)
        set_state(STATE_CHOOSE_PRODUCT);
}

void Gui::send_product_id(Device *dev, int product_id)
{
    // A set_params command whose only parameter is the product id, always with seq 1.
    QJsonObject obj{{QStringLiteral("command"), QStringLiteral("set_params")},
                    {QStringLiteral("seq"), 1},
                    {QStringLiteral("product_id"), product_id}};
    send_command(dev, obj);
}
