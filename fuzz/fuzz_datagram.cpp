// libFuzzer target: one received datagram through the whole window-free
// decode (trailer and CRC, tail split, JSON guard and parser, "raw_log",
// "broadcast_info" and the device-message members), and a device message
// applied to a record of each product, where hostile member values become
// property values. Built and run by scripts/fuzz.sh; a leak inside Qt's
// parser counts as a failure too.
#include "gui/device_values.h"
#include "model/crc32.h"
#include "model/json_guard.h"
#include "protocol/packet.h"

#include <QJsonArray>
#include <QString>

#include <cstdint>
#include <cstdio>
#include <vector>

namespace
{

void check(bool ok)
{
    if (!ok)
        __builtin_trap();
}

QByteArray with_trailer(const QByteArray &body)
{
    char digits[9];
    snprintf(digits, sizeof digits, "%08x", crc32_update(0, body.constData(), size_t(body.size())));
    return body + "\n//#" + QByteArray(digits);
}

// As a record of each product would take it: values only for the record's
// paths, and the same object applied again (once a product change has
// settled) changes nothing.
void apply_to_records(const QJsonObject &obj)
{
    for (const ProductDesc &product : product_table) {
        DeviceDescs descs(product);
        PropValues values;
        std::vector<session_item> sessions;
        apply_device_values(obj, descs, values, sessions);
        apply_device_values(obj, descs, values, sessions);
        for (const auto &entry : values)
            check(descs.count(entry.first) == 1);
        check(!apply_device_values(obj, descs, values, sessions).changed);
    }
}

void run(const QByteArray &datagram)
{
    const DecodedDatagram d = decode_datagram(datagram);
    if (d.status != DecodedDatagram::Ok) {
        check(d.object.isEmpty() && (d.status != DecodedDatagram::BadCrc || d.tail.isEmpty()));
        return;
    }
    check(d.tail.size() < datagram.size());

    for (int start_state = 0; start_state < 3; start_state++) {
        quint32 log_pos = 7;
        int ansi_state = start_state;
        quint8 ansi_count = 63;
        QByteArray pending("\xe2\x82");
        QString text;
        if (!decode_raw_log(d.object, d.tail, log_pos, ansi_state, ansi_count, pending, &text))
            check(log_pos == 7 && ansi_state == start_state && ansi_count == 63 && pending == "\xe2\x82");
        else
            check(ansi_state >= 0 && ansi_state <= 2 && pending.size() <= 3);
    }

    std::vector<float> levels;
    std::vector<bool> overdrive;
    decode_metering(d.object, &levels, &overdrive);
    const QJsonObject metering = d.object.value(QStringLiteral("metering")).toObject();
    check(levels.size() == size_t(metering.value(QStringLiteral("channel_peaks")).toArray().size()));
    check(overdrive.size() == size_t(metering.value(QStringLiteral("channel_overdrive")).toArray().size()));

    const DeviceMessageInfo info = read_device_message(d.object);
    check(!info.is_device_info || !info.device_id.isEmpty());
    if (info.is_device_info)
        apply_to_records(d.object);

    int ansi_state = 0;
    quint8 ansi_count = 0;
    check(ansi_filter(d.tail, ansi_state, ansi_count).size() <= d.tail.size());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // An exact-size heap copy, so AddressSanitizer catches any read past the end.
    const QByteArray datagram(reinterpret_cast<const char *>(data), int(size));
    run(datagram);
    // Mutated bytes almost never carry a matching trailer: add one as well.
    run(with_trailer(datagram));
    return 0;
}
