#include "gui/gui.h"

#include "gui/roles.h"
#include "model/device.h"

#include <QComboBox>
#include <QDebug>
#include <QJsonDocument>
#include <QMessageBox>
#include <QNetworkDatagram>
#include <QSocketNotifier>

#include <algorithm>

void Gui::find_network(const QString &name, int &index, QHostAddress &broadcast, QHostAddress &local)
{
    const NetworkLookup found = find_network_in(interface_source(), name);
    index = found.index;
    broadcast = found.broadcast;
    local = found.local;
}

QString Gui::send_datagram(const QString &network, bool broadcast, QHostAddress dest, const QByteArray &bytes)
{
    int index = -1;
    QHostAddress bcast, local;
    find_network(network, index, bcast, local);
    if (broadcast)
        dest = bcast;
    if (index < 0) {
        qDebug() << "can't send to unknown network" << network;
        return QStringLiteral("network not found");
    }
    if (local != iface_address) {
        // The receive thread lets go of the descriptor before it is closed.
        receiver.set_socket(0, -1);
        iface_socket.close();
        iface_address = local;
        // Address reuse lets the receive thread spread the answers to this
        // socket over more receive buffers than one (the system keeps each small).
        iface_socket.bind(iface_address, DEVICE_PORT, QUdpSocket::ReuseAddressHint);
        // A new socket: it gets the default buffer again.
        prepare_receive_socket(iface_socket);
        receiver.set_spread_socket(0, iface_socket.socketDescriptor());
    }
    QNetworkDatagram dgram(bytes, dest, DEVICE_PORT);
    dgram.setInterfaceIndex(uint(index));
    if ((write_datagram ? write_datagram(iface_socket, dgram) : iface_socket.writeDatagram(dgram)) < 0)
        return QStringLiteral("sending packet failed");
    return QString();
}

void prepare_receive_socket(QUdpSocket &socket)
{
    socket.setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, RECEIVE_BUFFER_BYTES);
    // The receive thread reads it; the socket's own read notifier would only
    // wake the window for datagrams that are not its to read.
    for (QSocketNotifier *n : socket.findChildren<QSocketNotifier *>()) {
        if (n->type() == QSocketNotifier::Read)
            n->setEnabled(false);
    }
}

QString Gui::send_json(const QString &network, bool broadcast, const QHostAddress &dest, const QJsonObject &obj)
{
    QByteArray bytes = QJsonDocument(obj).toJson(QJsonDocument::Compact);
    bytes += '\n';
    return send_datagram(network, broadcast, dest, bytes);
}

bool Gui::network_usable(const QString &name)
{
    if (name.isEmpty())
        return false;
    const InterfaceList list = interface_source();
    return std::any_of(list.begin(), list.end(), [&](const NetInterface &iface) {
        return iface.human_name == name && is_usable_network(iface, nullptr);
    });
}

void Gui::refresh_networks()
{
    const size_t known_before = known_networks.size();
    QString candidate;
    // This can run nested: appending the first item makes it current, which
    // runs a discovery cycle, which refreshes again. A name is inserted into
    // known_networks before its item is appended, so none is added twice.
    for (const NetInterface &iface : interface_source()) {
        const QString &name = iface.human_name;
        if (known_networks.count(name))
            continue;
        bool link_local = false;
        if (!is_usable_network(iface, &link_local))
            continue;
        if (candidate.isEmpty() || (!chosen_link_local && link_local)) {
            candidate = name;
            chosen_link_local = link_local;
        }
        known_networks.insert(name);
        network_combo->addItem(name);
    }
    if (known_networks.size() == known_before)
        return;
    // The network in use stays while it is there, whoever chose it: another
    // interface coming up (a VPN, a container bridge) would take every
    // device offline. Only the first fill, nested refreshes included, chooses.
    if (known_before > 0 && network_usable(current_network))
        return;
    const QString remembered = settings.value(QStringLiteral("current_network")).toString();
    int i = network_combo->findText(remembered, Qt::MatchExactly | Qt::MatchCaseSensitive);
    if (i < 0)
        i = network_combo->findText(candidate, Qt::MatchExactly | Qt::MatchCaseSensitive);
    if (i >= 0)
        network_combo->setCurrentIndex(i);
}

void Gui::on_network_changed(int)
{
    current_network = network_combo->currentText();
    receiver.forget_standing();
    for (auto &entry : devices) {
        entry.second->online = false;
        update_device_row(entry.second);
    }
    send_discovery_packets();
}

void Gui::show_network_info()
{
    QMessageBox box(QMessageBox::Information, QStringLiteral("Network info"), network_info_text(interface_source()),
                    QMessageBox::Ok, this);
    box.exec();
}
