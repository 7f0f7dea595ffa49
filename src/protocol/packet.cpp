#include "protocol/packet.h"

#include "model/clock.h"
#include "model/crc32.h"
#include "model/json_guard.h"
#include "model/json_values.h"
#include "model/strprintf.h"

#include <QDebug>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonValue>
#include <QLoggingCategory>

#include <algorithm>
#include <cstring>

namespace
{

const char trailer_start[] = "\n//#";
constexpr int trailer_size = 12;
constexpr int trailer_digits = 8;

int hex_digit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

bool is_blank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The trailer's digits read as strtoul(base 16) reads them, but confined to
// their 8 bytes: they need not be NUL-terminated and may be anything.
quint32 read_trailer_number(const char *p)
{
    const char *const end = p + trailer_digits;
    while (p < end && is_blank(*p))
        p++;
    bool negative = false;
    if (p < end && (*p == '+' || *p == '-')) {
        negative = *p == '-';
        p++;
    }
    // A bare "0x" parses as the 0 before it; either way the value is 0.
    if (end - p >= 2 && p[0] == '0' && (p[1] == 'x' || p[1] == 'X'))
        p += 2;
    quint32 value = 0;
    for (; p < end && hex_digit(*p) >= 0; p++)
        value = value << 4 | quint32(hex_digit(*p));
    return negative ? 0u - value : value;
}

// A number from outside as the low 32 bits of its truncation; 0 when it is
// no number or its truncation does not fit 64 bits.
quint32 low32_of_number(const QJsonValue &v)
{
    if (!v.isDouble())
        return 0;
    const std::optional<qint64> i = truncate_to_int64(v.toDouble());
    return i ? quint32(quint64(*i)) : 0;
}

qint32 element_int(const QJsonValue &v)
{
    if (!v.isDouble())
        return 0;
    return exact_int32(v.toDouble()).value_or(0);
}

} // namespace

bool may_hold_object(const char *data, size_t size)
{
    size_t m = size;
    const bool trailer = m >= size_t(trailer_size) && memcmp(data + m - trailer_size, trailer_start, 4) == 0;
    if (trailer)
        m -= size_t(trailer_size);
    const size_t json_end = qstrnlen(data, uint(m));
    // The blanks JSON allows, and a byte order mark, which the parser skips.
    auto json_blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    size_t first = 0;
    size_t last = json_end;
    if (last >= 3 && memcmp(data, "\xEF\xBB\xBF", 3) == 0)
        first = 3;
    while (first < last && json_blank(data[first]))
        first++;
    while (last > first && json_blank(data[last - 1]))
        last--;
    if (last - first >= 2 && data[first] == '{' && data[last - 1] == '}')
        return true;
    // Not an object: dropped unless its CRC is wrong, which the window notes.
    // Only here: the decoder checks the CRC of what is kept, once.
    return trailer && read_trailer_number(data + m + 4) != crc32_update(0, data, m);
}

DecodedDatagram decode_datagram(const QByteArray &datagram)
{
    DecodedDatagram d;
    const char *data = datagram.constData();
    int m = datagram.size();
    if (m >= trailer_size && memcmp(data + m - trailer_size, trailer_start, 4) == 0) {
        m -= trailer_size;
        const quint32 received = read_trailer_number(data + m + 4);
        if (received != crc32_update(0, data, size_t(m))) {
            d.status = DecodedDatagram::BadCrc;
            d.received_crc = received;
            return d;
        }
    }
    const int nul = int(qstrnlen(data, uint(m)));
    const QByteArray json = datagram.left(nul);
    if (nul < m)
        d.tail = datagram.mid(nul + 1, m - nul - 1);
    const std::optional<QJsonDocument> doc = parse_outside_json(json);
    if (doc && doc->isObject()) {
        d.status = DecodedDatagram::Ok;
        d.object = doc->object();
    }
    return d;
}

QByteArray ansi_filter(const QByteArray &bytes, int &ansi_state, quint8 &ansi_count)
{
    QByteArray out;
    out.reserve(bytes.size());
    for (const char ch : bytes) {
        const auto b = quint8(ch);
        switch (ansi_state) {
        case 1:
            if (b == '[') {
                ansi_count = 0;
                ansi_state = 2;
            } else {
                out.append(ch);
                ansi_state = 0;
            }
            break;
        case 2:
            if (b >= 0x40 && b <= 0x7E) {
                ansi_state = 0;
            } else {
                ansi_count++;
                // A runaway sequence must not swallow the rest of the log.
                if (ansi_count >= 64)
                    ansi_state = 0;
            }
            break;
        default:
            // Any other value (only 0 is written) counts as text.
            if (b == 0x1B) {
                ansi_state = 1;
            } else {
                out.append(ch);
                ansi_state = 0;
            }
            break;
        }
    }
    return out;
}

namespace
{

// How many bytes at the end begin a UTF-8 sequence that they do not finish.
int unfinished_utf8(const QByteArray &bytes)
{
    const int n = bytes.size();
    for (int i = 1; i <= std::min(3, n); i++) {
        const auto b = quint8(bytes[n - i]);
        if ((b & 0xC0) == 0x80)
            continue;
        // Only the lead bytes of a sequence; the rest can never be finished.
        const int length = b >= 0xF5 ? 1 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC2 ? 2 : 1;
        return length > i ? i : 0;
    }
    return 0;
}

} // namespace

bool decode_raw_log(const QJsonObject &msg, const QByteArray &tail, quint32 &log_pos, int &ansi_state,
                    quint8 &ansi_count, QByteArray &utf8_pending, QString *text)
{
    if (tail.size() < 2)
        return false;
    const int len = quint8(tail[0]) | quint8(tail[1]) << 8;
    const int rest = tail.size() - 2;
    if (len > rest)
        return false;

    std::string prefix;
    if (msg.value(QStringLiteral("overflow")).toBool()) {
        prefix = "\n[internal log buffer overflow]\n";
        ansi_state = 0;
    }
    const quint32 pos = low32_of_number(msg.value(QStringLiteral("pos")));
    if (pos != log_pos) {
        // Replaces the overflow notice: the gap says more.
        prefix = strprintf("\n[lost %u log bytes", pos - log_pos);
        if (pos == 0)
            prefix += " or reboot happened";
        prefix += "]\n";
        ansi_state = 0;
    }
    log_pos = pos + quint32(rest);

    // The start of a character that a gap cut off shows as what it is.
    QString cut;
    if (!prefix.empty()) {
        cut = QString::fromUtf8(utf8_pending);
        utf8_pending.clear();
    }
    QByteArray bytes = utf8_pending + ansi_filter(tail.mid(2, len), ansi_state, ansi_count);
    // Text goes on after a 0x00, which is shown, not taken for the end.
    bytes.replace('\0', QByteArray("\xEF\xBF\xBD"));
    const int unfinished = unfinished_utf8(bytes);
    utf8_pending = bytes.right(unfinished);
    bytes.chop(unfinished);
    if (text)
        *text = cut + QString::fromLatin1(prefix.data(), int(prefix.size())) + QString::fromUtf8(bytes);
    return true;
}

void decode_metering(const QJsonObject &msg, std::vector<float> *levels, std::vector<bool> *overdrive)
{
    const QJsonObject metering = msg.value(QStringLiteral("metering")).toObject();
    levels->clear();
    overdrive->clear();
    for (const QJsonValue v : metering.value(QStringLiteral("channel_peaks")).toArray())
        levels->push_back(float(element_int(v)));
    for (const QJsonValue v : metering.value(QStringLiteral("channel_overdrive")).toArray())
        overdrive->push_back(element_int(v) != 0);
}

DeviceMessageInfo read_device_message(const QJsonObject &msg)
{
    DeviceMessageInfo info;
    info.device_id = msg.value(QStringLiteral("device_id")).toString();
    info.firmware_update_error = msg.value(QStringLiteral("firmware_update_error")).toString();
    info.dsp_error = msg.value(QStringLiteral("dsp")).toObject().value(QStringLiteral("error")).toString();
    const QJsonValue magic = msg.value(QStringLiteral("fw_magic"));
    info.fw_magic = magic.isUndefined() ? default_fw_magic : low32_of_number(magic);
    info.logging_en = msg.value(QStringLiteral("logging")).toObject().value(QStringLiteral("en")).toBool();
    const QJsonValue seq = msg.value(QStringLiteral("seq"));
    info.is_device_info =
        is_platform_product(msg) && !info.device_id.isEmpty() && seq.isDouble() && seq.toDouble() == 0;
    return info;
}

namespace
{

bool debug_notes_off()
{
    const QLoggingCategory *category = QLoggingCategory::defaultCategory();
    return category && !category->isDebugEnabled();
}

// The debug stream only quotes a text of printable ASCII without quotes or
// backslashes: such a text is written as the stream would, without it.
bool quoted_alike(const QString &text)
{
    return std::all_of(text.begin(), text.end(), [](QChar c) {
        return c.unicode() >= 0x20 && c.unicode() < 0x7F && c != QLatin1Char('"') && c != QLatin1Char('\\');
    });
}

// The stream's text of the address, or a null text where it writes it otherwise.
QString streamed_address(const QHostAddress &sender)
{
    const QString address = sender.toString();
    if (sender == QHostAddress::Any || !quoted_alike(address))
        return QString();
    return QStringLiteral("QHostAddress(\"") + address + QStringLiteral("\")");
}

} // namespace

namespace
{

// Notes of one kind from one sender are written a few times a second at
// most: a flood of bad datagrams wrote one line each (5,000 a second to
// the desktop session's log). What is left out is counted in the next line
// of that kind from there.
class NoteLimiter
{
public:
    static constexpr int PER_WINDOW = 5;
    static constexpr qint64 WINDOW_MS = 1000;
    // Senders followed apart; beyond them, a flood from many addresses
    // shares one count per kind.
    static constexpr int MOST_SENDERS = 1024;

    // Whether to write the note now; if so, *more is how many of its kind
    // from there were left out since the last one written.
    bool admit(const QHostAddress &sender, const char *label, quint64 *more)
    {
        const qint64 now = steady_ms();
        Key key{sender, QByteArray(label)};
        auto it = entries.find(key);
        if (it == entries.end()) {
            if (entries.size() >= MOST_SENDERS)
                forget_before(now);
            if (entries.size() >= MOST_SENDERS) {
                key.first = QHostAddress();
                it = entries.find(key);
            }
            if (it == entries.end())
                it = entries.insert(key, Entry{now, 0, 0});
        }
        Entry &e = it.value();
        if (now - e.window_start >= WINDOW_MS || now < e.window_start) {
            e.window_start = now;
            e.written = 0;
        }
        if (e.written >= PER_WINDOW) {
            e.left_out++;
            return false;
        }
        e.written++;
        *more = e.left_out;
        e.left_out = 0;
        return true;
    }

private:
    using Key = QPair<QHostAddress, QByteArray>;
    struct Entry {
        qint64 window_start;
        int written;
        quint64 left_out;
    };
    // Whose window has passed with nothing left out: they start afresh anyway.
    void forget_before(qint64 now)
    {
        for (auto it = entries.begin(); it != entries.end();) {
            if (now - it->window_start >= WINDOW_MS && it->left_out == 0)
                it = entries.erase(it);
            else
                ++it;
        }
    }
    QHash<Key, Entry> entries;
};

} // namespace

void packet_note(const QHostAddress &sender, const char *label, const QString &text)
{
    if (text.isEmpty() || debug_notes_off())
        return;
    static NoteLimiter limiter; // the window's thread's
    quint64 more = 0;
    if (!limiter.admit(sender, label, &more))
        return;
    const QString left_out = more ? QStringLiteral(" \u2026 and %1 more").arg(more) : QString();
    // A flood of bad datagrams notes each: the stream costs more than the rest.
    const QString name = QString::fromUtf8(label);
    const QString address = streamed_address(sender);
    if (!address.isNull() && quoted_alike(name) && quoted_alike(text)) {
        const QString note = QLatin1Char('"') + name + QStringLiteral("\" from  ") + address + QStringLiteral(" : \"") +
                             text + QLatin1Char('"') + left_out;
        qDebug("%s", note.toUtf8().constData());
    } else if (more) {
        qDebug() << name << "from " << sender << ":" << text << "\u2026 and" << more << "more";
    } else {
        qDebug() << name << "from " << sender << ":" << text;
    }
}

void new_device_note(const QString &id, const QHostAddress &sender)
{
    if (debug_notes_off())
        return;
    // A new network lists thousands of devices at once: the stream costs
    // more than the rest of the note.
    const QString address = streamed_address(sender);
    if (!address.isNull() && quoted_alike(id)) {
        const QString text = QStringLiteral("Found new device \"") + id + QStringLiteral("\" at ") + address;
        qDebug("%s", text.toLatin1().constData());
    } else {
        qDebug() << "Found new device" << id << "at" << sender;
    }
}

bool packet_message_notes(const QHostAddress &sender, const QJsonObject &msg)
{
    const QString warning = msg.value(QStringLiteral("warning")).toString();
    const QString error = msg.value(QStringLiteral("error")).toString();
    packet_note(sender, "warning", warning);
    packet_note(sender, "error", error);
    return !warning.isEmpty() || !error.isEmpty();
}
