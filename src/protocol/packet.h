#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QJsonObject>
#include <QString>

#include <vector>

// One received datagram, trailer checked and split into JSON and raw tail.
struct DecodedDatagram {
    enum Status { Ok, BadCrc, NotObject };
    Status status = NotObject;
    quint32 received_crc = 0; // the trailer's number, when BadCrc
    QJsonObject object;       // when Ok
    QByteArray tail;          // bytes after the first 0x00 of the JSON part (empty when none)
};

// Checks and strips the optional "\n//#" + 8 hex digits CRC trailer, splits at
// the first 0x00 and parses the JSON text. Anything but an object is NotObject,
// and so is text that repeats a member name (see parse_outside_json).
DecodedDatagram decode_datagram(const QByteArray &datagram);

// False only when decode_datagram certainly finds no object in these bytes
// (its JSON part, blanks aside, does not open and close with braces), so
// the receive thread can drop such a datagram before the window sees it.
// A mismatched CRC passes: the window notes it. The CRC is computed only
// for what looks like no object.
bool may_hold_object(const char *data, size_t size);

// The device log's escape-sequence filter; its state carries over from one
// message to the next (Device::ansi_state, Device::ansi_count).
QByteArray ansi_filter(const QByteArray &bytes, int &ansi_state, quint8 &ansi_count);

// Decodes one "raw_log" message for a device whose log window shows it.
// Returns false, changing nothing, when the tail is too short for its length
// field; otherwise advances the log position and sets *text to the notices
// (lost bytes, overflow) followed by the filtered text. A character that the
// message ends inside waits in utf8_pending (Device::log_utf8) for the next
// message; a 0x00 byte shows as U+FFFD.
bool decode_raw_log(const QJsonObject &msg, const QByteArray &tail, quint32 &log_pos, int &ansi_state,
                    quint8 &ansi_count, QByteArray &utf8_pending, QString *text);

// Levels and overdrive flags of a "broadcast_info" message; malformed
// elements read as 0 (not overdriven).
void decode_metering(const QJsonObject &msg, std::vector<float> *levels, std::vector<bool> *overdrive);

// The members of a device message that the handler reads, and whether it is
// a device_info answer.
struct DeviceMessageInfo {
    bool is_device_info = false;
    QString device_id;
    QString firmware_update_error;
    QString dsp_error;
    quint32 fw_magic = 0;    // absent: 0x354A2935; present but not a number: 0
    bool logging_en = false; // "logging"."en" is true
};
DeviceMessageInfo read_device_message(const QJsonObject &msg);

// Magic of a device that reports none: the firmware container's own.
constexpr quint32 default_fw_magic = 0x354A2935;

// Debug-level note about a packet; nothing for an empty text.
void packet_note(const QHostAddress &sender, const char *label, const QString &text);
// The debug-level note of a device listed for the first time, as
// qDebug() << "Found new device" << id << "at" << sender writes it.
void new_device_note(const QString &id, const QHostAddress &sender);
// The "warning" and "error" notes of a received message; true when it wrote any.
bool packet_message_notes(const QHostAddress &sender, const QJsonObject &msg);
