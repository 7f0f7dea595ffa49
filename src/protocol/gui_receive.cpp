#include "gui/gui.h"

#include "model/device.h"
#include "protocol/packet.h"

#include <QNetworkDatagram>

void Gui::on_packet()
{
    QUdpSocket *const sockets[] = {&iface_socket, &any_socket, &any_socket_7055};
    while (true) {
        QNetworkDatagram dgram;
        for (QUdpSocket *s : sockets) {
            if (s->hasPendingDatagrams()) {
                dgram = s->receiveDatagram();
                break;
            }
        }
        if (dgram.isNull())
            break;

        const QHostAddress sender = dgram.senderAddress();
        const DecodedDatagram decoded = decode_datagram(dgram.data());
        if (decoded.status == DecodedDatagram::BadCrc) {
            packet_note(sender, "invalid CRC", QString::number(decoded.received_crc));
            continue;
        }
        if (decoded.status != DecodedDatagram::Ok)
            continue;
        const QJsonObject &msg = decoded.object;
        packet_message_notes(sender, msg);

        const QString command = msg.value(QStringLiteral("command")).toString();
        auto it = devices.find(msg.value(QStringLiteral("device_id")).toString());
        Device *dev = it == devices.end() ? nullptr : it->second;
        // Log text and metering name their device by id: only the device's own
        // address may write into its log or drive its meter.
        if (dev && dev->address != sender)
            dev = nullptr;

        if (command == QLatin1String("raw_log")) {
            if (!dev || !dev->log_view || dev->log_paused)
                continue;
            QString text;
            if (decode_raw_log(msg, decoded.tail, dev->log_pos, dev->ansi_state, dev->ansi_count, &text))
                append_log(dev, false, text);
        } else if (command == QLatin1String("broadcast_info")) {
            if (!dev)
                continue;
            std::vector<float> levels;
            std::vector<bool> overdrive;
            decode_metering(msg, &levels, &overdrive);
            dev->meter.setLevels(levels, overdrive);
        } else {
            incoming_datagram = dgram.data();
            handle_device_message(sender, msg, true, current_network);
            incoming_datagram.clear();
        }
    }
}
