#include "model/device_data.h"

#include <QJsonDocument>

#include <cstring>

namespace
{

// The JSON part of a received datagram: without its CRC trailer ("\n//#" and
// eight digits) and from its first 0x00 on, as decode_datagram splits it.
QByteArray json_part(const QByteArray &datagram)
{
    constexpr int trailer_size = 12;
    int m = datagram.size();
    if (m >= trailer_size && std::memcmp(datagram.constData() + m - trailer_size, "\n//#", 4) == 0)
        m -= trailer_size;
    const int nul = int(qstrnlen(datagram.constData(), uint(m)));
    return nul == datagram.size() ? datagram : QByteArray::fromRawData(datagram.constData(), nul);
}

} // namespace

DeviceData::DeviceData(const QJsonObject &object)
{
    if (!object.isEmpty())
        bytes_ = QJsonDocument(object).toJson(QJsonDocument::Compact);
}

DeviceData DeviceData::from_datagram(const QByteArray &datagram)
{
    DeviceData d;
    d.bytes_ = datagram;
    d.datagram_ = true;
    return d;
}

QJsonObject DeviceData::object() const
{
    if (bytes_.isEmpty())
        return QJsonObject();
    // Text that was an object once: the checks of text from outside were
    // passed when it came in.
    return QJsonDocument::fromJson(datagram_ ? json_part(bytes_) : bytes_).object();
}
