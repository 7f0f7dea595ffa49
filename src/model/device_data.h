#pragma once

#include <QByteArray>
#include <QJsonObject>

// A device's last device_info object, kept as text: parsed, Qt holds an
// answer of 600 bytes in about 4.4 KB, most of a listed device's memory at
// tens of thousands. A live answer keeps the very datagram it came in (the
// bytes the device record and the receive queue share anyway); any other
// object is kept as its compact JSON text. object() parses it again, so it
// is for the rare readers (cache writer, backups, editing), not for every
// answer.
class DeviceData final
{
public:
    DeviceData() = default;
    // Kept as its compact text.
    explicit DeviceData(const QJsonObject &object);
    // A datagram that decode_datagram found to hold an object (its CRC
    // trailer, when it has one, already checked): object() gives that object.
    static DeviceData from_datagram(const QByteArray &datagram);

    QJsonObject object() const;
    bool isEmpty() const { return bytes_.isEmpty(); }
    // The same bytes kept the same way; equal objects kept from different
    // texts compare unequal.
    bool same_text(const DeviceData &other) const
    {
        return datagram_ == other.datagram_ &&
               (bytes_.constData() == other.bytes_.constData() ? bytes_.size() == other.bytes_.size()
                                                               : bytes_ == other.bytes_);
    }
    // What is held, for tests.
    const QByteArray &bytes() const { return bytes_; }

private:
    QByteArray bytes_;
    bool datagram_ = false;
};
