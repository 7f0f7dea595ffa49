#pragma once

#include "model/clock.h"
#include "model/device_data.h"
#include "model/device_descs.h"
#include "model/meta.h"
#include "model/prop_values.h"
#include "model/seen_order.h"
#include "model/meter_object.h"

#include <QByteArray>
#include <QHostAddress>
#include <QJsonObject>
#include <QString>
#include <QVariant>

#include <map>
#include <string>
#include <vector>

class QTFTPFileUploader;
class DeppenAss;
class MainWindowWithCloseSignal;
class QPlainTextEdit;

// Everything the program knows about one device, keyed by its device_id.
// Created only by Gui::handle_device_message, owned by Gui::devices.
struct Device {
    Device() = default;
    Q_DISABLE_COPY(Device)

    // What the short road of a repeated answer reads, together at the
    // start: tens of thousands a second, each a cache miss or two.
    // The address as a number when it is IPv4 (0 otherwise), set with it.
    quint32 ipv4 = 0;
    bool online = false;
    bool pending_data = false;
    bool broken_net = false;
    bool awaiting_reply = false;
    int missed_replies = 0;
    // The datagram that last brought `data`, to spot an answer repeated word for word.
    QByteArray last_datagram;
    // Where the receive thread counts its repeats (Gui::stand_repeats), 0:
    // nowhere; and the number it counts them for, never another device's.
    quint64 standing_key = 0;
    quint64 serial = 0;
    QPlainTextEdit *log_view = nullptr;
    QString interface;
    // Time of the last live device_info answer, in ms of a monotonic clock
    // (steady_ms()), so a step of the wall clock cannot keep dead devices
    // online or drop live ones. Gui::seen_order files it.
    SeenTime last_seen;

    QHostAddress address;
    QString device_id;
    QString firmware_update_error;
    QString update_error;
    quint32 fw_magic = 0;
    bool update_ok = false;
    // Why the last upload failed, shown until the next update of the device.
    QString upload_error;
    QString dsp_error;
    DeviceData data;
    DeviceDescs descs;
    PropValues values;
    std::vector<session_item> sessions;
    QTFTPFileUploader *uploader = nullptr;
    quint64 update_read = 0; // the update batch whose file is being read for it
    DeppenAss *deppen_ass = nullptr;
    MainWindowWithCloseSignal *log_window = nullptr;
    quint32 log_pos = 0;
    int ansi_state = 0;
    quint8 ansi_count = 0;
    // The first bytes of a character the last log message ended inside.
    QByteArray log_utf8;
    bool log_paused = false;
    MeterObject meter;
};

