#include "gui/gui.h"

#include "model/device.h"
#include "protocol/packet.h"

#include <QDebug>
#include <QJsonDocument>

void Gui::handle_device_message(const QHostAddress &from, const QJsonObject &msg, bool online, const QString &network)
{
    const DeviceMessageInfo info = read_device_message(msg);

    if (!info.is_device_info) {
        handle_reply(from, network, &msg);
        return;
    }

    Device *dev = nullptr;
    auto it = devices.find(info.device_id);
    if (it == devices.end()) {
        new_device_note(info.device_id, from);
        dev = new Device;
        dev->serial = ++device_serials;
        devices[info.device_id] = dev;
    } else {
        dev = it->second;
        // Its old place may have repeated its last answer after this one
        // came, counted by the receive thread: that repeat is the newest.
        if (online && dev->address != from && stays_where_it_stood(dev, from))
            return;
        // Cached data, or another place: its repeats from the old one end.
        if (!online || dev->address != from)
            take_standing(dev, true);
        if (dev->address != from)
            qDebug() << "device" << info.device_id << "apparently changing fromaddress" << dev->address << "to"
                     << from << "(or multiple paths)";
    }
    if (dev->descs.empty())
        dev->descs = DeviceDescs(product_table.front());

    // Most answers repeat the last one word for word: then only the time-out
    // and the reply bookkeeping move, and the row and values stay as they are.
    const bool repeat = it != devices.end() && online && dev->online && !dev->pending_data &&
                        dev->address == from && dev->interface == network && !incoming_datagram.isEmpty() &&
                        dev->last_datagram == incoming_datagram;
    const bool was_broken = dev->broken_net;
    // The kept bytes settle most answers; only different text is parsed to compare.
    const auto same_data = [&] {
        if (!incoming_datagram.isEmpty() && dev->data.same_text(DeviceData::from_datagram(incoming_datagram)))
            return true;
        return dev->data.object() == msg;
    };
    const bool cached_changed = it == devices.end() || (!repeat && (dev->address != from || !same_data()));

    dev->device_id = info.device_id;
    if (it == devices.end()) {
        device_addresses.add(dev, from);
        seen_order.attach(dev, dev->last_seen);
    } else if (dev->address != from) {
        device_addresses.move(dev, dev->address, from);
    }
    dev->address = from;
    dev->ipv4 = from.protocol() == QAbstractSocket::IPv4Protocol ? from.toIPv4Address() : 0;
    dev->interface = network;
    dev->firmware_update_error = info.firmware_update_error;
    dev->dsp_error = info.dsp_error;
    // A repeat keeps the object it repeats, which the cache writer then
    // recognises at once as unchanged.
    if (!repeat)
        dev->data =
            incoming_datagram.isEmpty() ? DeviceData(msg) : DeviceData::from_datagram(incoming_datagram);
    dev->last_datagram = online ? incoming_datagram : QByteArray();

    if (!dev->online && !online) {
        dev->fw_magic = info.fw_magic;
    } else {
        if (!dev->online)
            dev->update_error.clear();
        dev->online = online;
        dev->fw_magic = info.fw_magic;
        if (online)
            note_live_answer(dev, incoming_arrival_ms >= 0 ? incoming_arrival_ms : clock_ms());
    }
    if (cached_changed)
        note_cache_change();
    finish_device_answer(dev, msg, !repeat || dev->broken_net != was_broken, info.logging_en);
}

bool Gui::handle_reply(const QHostAddress &from, const QString &network, const QJsonObject *msg)
{
    auto replied = [&](const Device *dev) {
        return dev->address == from && dev->interface == network && dev->online;
    };
    // Nothing below files a device anew: the list holds throughout.
    const std::vector<Device *> &there = device_addresses.at(from);
    if (!msg) {
        for (const Device *dev : there) {
            if (replied(dev) && dev->log_view)
                return false;
        }
    }
    // Its text only for an open log: a flood of large replies must not cost a rewrite each.
    QString text;
    for (Device *dev : there) {
        if (!replied(dev))
            continue;
        if (dev->log_view && text.isEmpty())
            text = QStringLiteral("Received JSON: ") +
                   QString::fromUtf8(QJsonDocument(*msg).toJson(QJsonDocument::Compact)) + QStringLiteral("\n");
        append_log(dev, true, text);
        dev->awaiting_reply = false;
        if (dev->broken_net) {
            dev->broken_net = false;
            update_device_row(dev);
        }
    }
    return true;
}

void Gui::note_live_answer(Device *dev, qint64 arrival_ms, quint32 answers)
{
    dev->last_seen = arrival_ms;
    // Each answer while a reply is awaited is a reply missed.
    for (quint32 i = 0; i < answers && dev->awaiting_reply; i++) {
        dev->missed_replies += 1;
        if (dev->missed_replies > 1) {
            dev->broken_net = true;
            dev->awaiting_reply = false;
        }
    }
}

void Gui::finish_device_answer(Device *dev, const QJsonObject &msg, bool changed, bool logging_en)
{
    if (!changed) {
        // Nothing the user sees has changed.
    } else if (editing && is_device_selected(dev)) {
        dev->pending_data = true;
        update_device_row(dev);
    } else {
        apply_device_data(dev, msg);
    }

    if (dev->log_view && !logging_en) {
        QJsonObject on{{QStringLiteral("command"), QStringLiteral("set_params")},
                       {QStringLiteral("seq"), 1},
                       {QStringLiteral("logging"), QJsonObject{{QStringLiteral("en"), true}}}};
        send_command(dev, on);
    }
}
