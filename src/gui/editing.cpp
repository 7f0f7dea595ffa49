// Editing mode, the handling of one edit, Confirm and Cancel.
#include "gui/gui.h"

#include "eq/curve_widget.h"

#include "gui/prop_merge.h"
#include "gui/roles.h"
#include "model/device.h"
#include "model/json_values.h"

#include <QJsonValue>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>

// Writes into obj, at each row's descriptor path, the value of every modified, editable row that
// holds a valid value, and returns whether anything was written. Rows whose path the device's
// descriptors lack are not written; their captions go to dropped when it is given. Rows whose
// value equals the device's own are skipped too, so one device of a selection may get fewer fields
// than another.
bool add_edited_values(QJsonObject &obj, const std::map<std::string, PropRow *> &props,
                       const DeviceDescs &device_descs, const PropValues &device_values, QStringList *dropped)
{
    bool changed = false;
    for (const auto &entry : props) {
        const PropRow *row = entry.second;
        if (row->desc.type == PROP_DUMMY || (row->desc.flags & PROP_FLAG_READONLY) || !row->value.isValid() ||
            !row->modified)
            continue;
        // A mixed row's merge stops at the first differing device, so later
        // ones may lack the property altogether.
        if (!device_descs.count(entry.first)) {
            if (dropped)
                dropped->push_back(QString::fromStdString(row->desc.caption));
            continue;
        }
        auto own = device_values.find(entry.first);
        if (own != device_values.end() && own->second == row->value)
            continue;
        // Integral doubles come out without a fraction.
        json_set_path(obj, row->desc.path, QJsonValue::fromVariant(row->value));
        changed = true;
    }
    return changed;
}

// The descriptors a device will have once its held-back data is applied. These are its current
// ones, unless data is pending and that data's product_id differs from the shown one. In that case
// they are the named product's, or product 0 when the value is not an integer. Confirm checks
// edits against them, so a field the coming product lacks is dropped and reported.
DeviceDescs current_descs(const Device &dev)
{
    if (!dev.pending_data)
        return dev.descs;
    static const std::string product_path = "product_id";
    const PropertyDesc *product_desc = dev.descs.find(product_path);
    if (!product_desc || product_desc->type == PROP_DUMMY)
        return dev.descs;
    const QVariant now = json_to_value(dev.data.object(), *product_desc);
    auto shown = dev.values.find(product_path);
    if (shown != dev.values.end() && shown->second == now)
        return dev.descs;
    // As applying the held-back data will choose them.
    bool ok = false;
    const int id = now.toInt(&ok);
    return DeviceDescs(find_product(ok ? id : 0));
}

// Turning editing off clears every row's modified mark and applies each device's held-back data.
// Either way the rows and the curve are rebuilt. The scroll positions are read before the rebuild
// and set again after it, so the panel stays where it was.
void Gui::set_editing(bool on)
{
    if (on == editing)
        return;
    editing = on;
    const int h = props_scroll->horizontalScrollBar()->value();
    const int v = props_scroll->verticalScrollBar()->value();
    update_edit_buttons();
    if (!on) {
        for (auto &entry : props)
            entry.second->modified = false;
        for (auto &entry : devices) {
            Device *dev = entry.second;
            if (dev->pending_data) {
                dev->pending_data = false;
                apply_device_data(dev, dev->data.object());
            }
        }
    }
    curve->set_editable(on);
    refresh_all_props();
    refresh_eq();
    props_panel->updateGeometry();
    props_scroll->horizontalScrollBar()->setValue(h);
    props_scroll->verticalScrollBar()->setValue(v);
}

void Gui::on_edit_clicked()
{
    set_editing(true);
}

// set_editing returns at once when editing is already off; this refresh runs in both cases.
void Gui::on_cancel_clicked()
{
    set_editing(false);
    refresh_all_props();
}

// A valid entry is stored, redraws the curve for an EQ row and refreshes the rows that depend on
// it.
void Gui::on_editor_changed(PropRow *row)
{
    if (!editing)
        return;
    const QVariant v = read_editor_value(row);
    // The row keeps its last valid value, and Confirm stops at it while its
    // editor holds an invalid one, also when that came first.
    if (is_error_value(v)) {
        row->modified = true;
        return;
    }
    row->value = v;
    row->modified = true;
    if (row->desc.type != PROP_NONE && (row->desc.flags & PROP_FLAG_EQ))
        refresh_eq();
    mark_dependent_props(row);
    refresh_dirty_props();
}

QString Gui::validation_message(PropRow *row)
{
    const QVariant v = read_editor_value(row);
    return is_error_value(v) ? v.value<ErrorValue>().message : QString();
}

// Checks every modified, editable row first and stops at the first invalid one with an error box,
// leaving editing on and sending nothing. The devices' errors and dropped fields gather into one
// report shown at the end.
void Gui::on_confirm_clicked()
{
    // Nobody to send to: the edit stays (Confirm is disabled meanwhile).
    if (!editing || selected_devices().empty())
        return;
    for (auto &entry : props) {
        PropRow *row = entry.second;
        if (row->desc.type == PROP_NONE || row->desc.type == PROP_DUMMY || (row->desc.flags & PROP_FLAG_READONLY))
            continue;
        const QString message = validation_message(row);
        if (row->modified && !message.isEmpty()) {
            QMessageBox::critical(this, QStringLiteral("Value error"),
                                  QStringLiteral("Field '") + QString::fromStdString(row->desc.caption) +
                                      QStringLiteral("' has an invalid value: ") + message +
                                      QStringLiteral(".\nEither correct it, or cancel editing."),
                                  QMessageBox::Ok);
            return;
        }
    }

    QString report;
    std::vector<Device *> offline;
    for (Device *dev : selected_devices()) {
        // An online device gets a fresh set_params command with just the edited fields. An offline
        // one gets a copy of its whole stored object with the edits written in.
        QJsonObject obj = dev->online ? QJsonObject{{QStringLiteral("command"), QStringLiteral("set_params")},
                                                    {QStringLiteral("seq"), 1}}
                                      : dev->data.object();
        QStringList dropped;
        const bool changed = add_edited_values(obj, props, current_descs(*dev), dev->values, &dropped);
        if (!dropped.isEmpty())
            append_error(report, dev,
                         QStringLiteral("not sent, as its product has no such field: '") +
                             dropped.join(QStringLiteral("', '")).toHtmlEscaped() + QStringLiteral("'"));
        if (!changed)
            continue;
        if (dev->online) {
            append_error(report, dev, send_command(dev, obj));
            // The device's new state follows with the next discovery, at once.
            discovery_timer.start(DISCOVERY_FIRST_MS);
        } else {
            append_error(report, dev, QStringLiteral("offline"));
            // The offline device's stored data takes the edits now and is marked for the cache; it
            // reaches the device's values only after editing ends below.
            dev->data = DeviceData(obj);
            note_cache_change();
            offline.push_back(dev);
        }
    }
    set_editing(false);
    for (Device *dev : offline)
        apply_device_data(dev, dev->data.object());
    if (!offline.empty())
        report += QStringLiteral("<br><br>Changing values on offline devices will be <b>discarded</b> when the "
                                 "device comes online again.");
    show_network_errors(report);
}
