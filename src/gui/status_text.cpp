/*
 * Builds a device's status cell text and its product-column sort key from the device record alone.
 */
#include "gui/status_text.h"

#include "firmware/tftp_uploader.h"
#include "model/device.h"

QString status_text(const Device &dev)
{
    QString s = dev.online ? (dev.broken_net ? QStringLiteral("Broken net") : QStringLiteral("Online"))
                           : QStringLiteral("Offline");
    // Only one progress part shows: reading a file outranks the uploader, and the mute and
    // last-failure parts appear only when neither is present.
    if (dev.update_read != 0) {
        s += QStringLiteral(", reading file");
    } else if (dev.uploader && dev.uploader->is_waiting()) {
        s += QStringLiteral(", waiting");
    } else if (dev.uploader) {
        s += QString::asprintf(", updating %d%%", dev.uploader->percent());
        // An uploader still attached after it stopped short of the end failed.
        if (!dev.uploader->is_active() && dev.uploader->percent() < 100)
            s += QStringLiteral(" (failed)");
    } else {
        auto mute = dev.values.find("dsp/mute");
        if (mute != dev.values.end() && mute->second == QVariant(true))
            s += QStringLiteral(", muted");
        // Last, since a reason may hold commas of its own.
        if (!dev.upload_error.isEmpty())
            s += QStringLiteral(", update failed: ") + dev.upload_error;
    }
    // The two update errors are alternatives, with update_error first; the DSP error is added on
    // its own.
    if (!dev.update_error.isEmpty())
        s += QStringLiteral(" / ") + dev.update_error;
    else if (!dev.firmware_update_error.isEmpty())
        s += QStringLiteral(" / ") + dev.firmware_update_error;
    if (!dev.dsp_error.isEmpty())
        s += QStringLiteral(" / ") + dev.dsp_error;
    return s;
}

quint64 product_sort_key(const Device &dev)
{
    qint32 order = 0;
    auto it = dev.values.find("ui/order");
    if (it != dev.values.end())
        order = it->second.toInt();
    const quint32 ip = dev.address.isNull() ? 0 : dev.address.toIPv4Address();
    return (quint64(qint64(order)) << 32) | ip;
}
