#include "gui/gui.h"

#include "gui/roles.h"
#include "model/device.h"
#include "model/json_values.h"

#include <QJsonDocument>
#include <QMessageBox>

void Gui::send_discovery_packets()
{
    refresh_networks();
    QJsonObject request{{QStringLiteral("add_crc"), true},
                        {QStringLiteral("command"), QStringLiteral("device_info")},
                        {QStringLiteral("metering"), true}};
    add_api_version(request);
    const QString error = send_json(current_network, true, QHostAddress(), request);
    // On a network that is there, a request the system refused (its send
    // buffer full during a batch of uploads) brought the devices nothing to
    // answer: their silence proves nothing. Without a network they go
    // offline by the time-out.
    if (error == QLatin1String("sending packet failed")) {
        discovery_lost = true;
        discovery_timer.start(DISCOVERY_RETRY_MS);
        return;
    }
    if (discovery_lost) {
        discovery_lost = false;
        discovery_resumed_ms = clock_ms();
    }

    mark_silent_devices_offline();
    discovery_timer.start(DISCOVERY_INTERVAL_MS);
}

void Gui::mark_silent_devices_offline()
{
    const qint64 now = clock_ms();
    // Times are those at which the answers arrived. One still queued may be
    // the answer that keeps a device online: a device is judged only when
    // everything that arrived within its time-out has been handled.
    const qint64 oldest_queued = receiver.oldest_arrival();
    offline_check_pending = false;
    // Requests were lost: each device gets its time from the first that went out again.
    if (discovery_lost || (discovery_resumed_ms >= 0 && now - discovery_resumed_ms <= OFFLINE_AFTER_MS))
        return;
    // Only devices whose time-out may be over are met; an offline one leaves
    // the order until it answers again.
    std::vector<Device *> silent;
    // The repeats the receive thread counted are answers too: taken for all
    // the devices met before any is judged.
    const auto take = [this](const std::vector<Device *> &due) { take_standing(due); };
    seen_order.visit_due(now - OFFLINE_AFTER_MS - 1, take, [&](Device *dev) {
        if (!dev->online)
            return SeenOrder::Drop;
        if (now - dev->last_seen <= OFFLINE_AFTER_MS)
            return SeenOrder::Keep;
        if (oldest_queued >= 0 && oldest_queued - dev->last_seen <= OFFLINE_AFTER_MS) {
            offline_check_pending = true;
            return SeenOrder::Keep;
        }
        // One counted since the take above keeps it online too.
        if (take_standing(dev, true) && now - dev->last_seen <= OFFLINE_AFTER_MS)
            return SeenOrder::Keep;
        silent.push_back(dev);
        return SeenOrder::Drop;
    });
    for (Device *dev : silent) {
        dev->online = false;
        update_device_row(dev);
    }
}

QString Gui::send_command(Device *dev, QJsonObject &obj)
{
    add_api_version(obj);
    append_log(dev, true,
               QStringLiteral("Sending JSON: ") + QString::fromUtf8(QJsonDocument(obj).toJson(QJsonDocument::Compact)) +
                   QStringLiteral("\n"));
    // The answers that follow count as replies missed: each must be seen.
    take_standing(dev, true);
    dev->awaiting_reply = true;
    dev->missed_replies = 0;
    return send_json(dev->interface, false, dev->address, obj);
}

void Gui::identify()
{
    for (Device *dev : selected_devices()) {
        QJsonObject obj{{QStringLiteral("command"), QStringLiteral("blink_leds")}, {QStringLiteral("seq"), 1}};
        send_command(dev, obj);
    }
}

void Gui::purge_sessions()
{
    QString report;
    for (Device *dev : selected_devices()) {
        QJsonObject obj{{QStringLiteral("age"), 0},
                        {QStringLiteral("blocktime"), 1},
                        {QStringLiteral("command"), QStringLiteral("sap_purge")},
                        {QStringLiteral("seq"), 1}};
        append_error(report, dev, send_command(dev, obj));
    }
    show_network_errors(report);
}

void Gui::append_error(QString &report, Device *dev, const QString &error)
{
    if (error.isEmpty())
        return;
    if (!report.isEmpty())
        report += QStringLiteral("<br>");
    report += (dev->address.isNull() ? QString() : dev->address.toString()) + QStringLiteral(": ") + error;
}

void Gui::show_network_errors(const QString &report)
{
    if (report.isEmpty())
        return;
    QMessageBox box(QMessageBox::Warning, QStringLiteral("Network error"), QStringLiteral("<b></b>") + report,
                    QMessageBox::Ok, this);
    box.setTextFormat(Qt::RichText);
    box.exec();
}
