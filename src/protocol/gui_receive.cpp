#include "gui/gui.h"

#include "gui/roles.h"
#include "model/device.h"
#include "protocol/packet.h"

#include <QDebug>
#include <QElapsedTimer>

namespace
{

// How far ahead of the datagram in hand the receive pass fetches what the
// short road of repeats will touch: tens of thousands a second, each a few
// cache misses (its source, its device) that then overlap.
constexpr size_t FETCH_AHEAD = 8;

void fetch_ahead(const Receiver &receiver, const RepeatSources &sources)
{
    if (const ReceivedDatagram *next = receiver.peek(FETCH_AHEAD))
        sources.prefetch(next->source_key);
    if (const ReceivedDatagram *soon = receiver.peek(FETCH_AHEAD / 2)) {
        if (const RepeatSources::Entry *e = sources.find(soon->source_key)) {
            // The fields it reads lie together at the device's start.
            __builtin_prefetch(e->dev);
            __builtin_prefetch(reinterpret_cast<const char *>(e->dev) + 64);
        }
    }
}

} // namespace

void Gui::on_receive_ready()
{
    if (packet_timer.isActive())
        return; // a pass is due anyway
    // Woken for every few datagrams, the window would spend more on the
    // waking than on the answers.
    const qint64 since = last_receive_pass.isValid() ? last_receive_pass.elapsed() : RECEIVE_GATHER_MS;
    if (since >= RECEIVE_GATHER_MS)
        on_packet();
    else
        packet_timer.start(int(RECEIVE_GATHER_MS - since));
}

void Gui::on_packet()
{
    // Stopped by the close: nothing is handled after it.
    if (!receiver.running())
        return;
    last_receive_pass.start();
    // A slice of the queue per pass of the event loop, so a burst of answers
    // never holds up a click, a paint or a timer for long.
    QElapsedTimer slice;
    slice.start();
    ReceivedDatagram d;
    bool emptied = false;
    while (true) {
        if (slice.nsecsElapsed() >= RECEIVE_SLICE_NS) {
            packet_timer.start(0);
            break;
        }
        fetch_ahead(receiver, repeat_sources);
        if (!receiver.pop(&d)) {
            emptied = true;
            break;
        }
        want_decoded_ahead();
        process_datagram(d);
    }
    if (const quint64 lost = receiver.take_dropped())
        qDebug() << "receive queue full:" << lost << "datagrams dropped";
    if (emptied && offline_check_pending)
        mark_silent_devices_offline();
}

void Gui::want_decoded_ahead()
{
    // Called after each record taken: the ones looked at move up by one.
    if (decode_looked_ahead > 0)
        decode_looked_ahead--;
    // The queue was emptied under it (a stop).
    if (decode_looked_ahead > 0 && !receiver.peek(decode_looked_ahead - 1))
        decode_looked_ahead = 0;
    // Refilled in batches, one wake of the thread for each.
    constexpr size_t MOST = 128, REFILL = MOST / 2;
    constexpr size_t MOST_BYTES = 1024 * 1024;
    if (decode_ahead.wanted() > REFILL)
        return;
    // Each record is looked at once, however long the queue.
    while (decode_ahead.wanted() < MOST && decode_ahead.wanted_bytes() < MOST_BYTES) {
        const ReceivedDatagram *next = receiver.peek(decode_looked_ahead);
        if (!next)
            break;
        decode_looked_ahead++;
        // What will most likely take the short road for repeats needs no decoding.
        const RepeatSources::Entry *e = next->source_key ? repeat_sources.find(next->source_key) : nullptr;
        if ((e && e->dev->last_datagram.constData() == next->bytes.constData()) ||
            repeat_sources.may_be_known_reply(*next))
            continue;
        decode_ahead.want(next->seq, next->bytes);
    }
    decode_ahead.wake();
}

void Gui::process_datagram(const ReceivedDatagram &d)
{
    if (handle_repeated_answer(d))
        return;
    const QHostAddress sender = d.sender();
    const DecodedDatagram decoded = decode_ahead.take(d.seq, d.bytes);
    if (decoded.status == DecodedDatagram::BadCrc) {
        packet_note(sender, "invalid CRC", QString::number(decoded.received_crc));
        return;
    }
    if (decoded.status != DecodedDatagram::Ok)
        return;
    const QJsonObject &msg = decoded.object;
    const bool notes = packet_message_notes(sender, msg);

    const QString command = msg.value(QStringLiteral("command")).toString();
    const QString device_id = msg.value(QStringLiteral("device_id")).toString();
    auto it = devices.find(device_id);
    Device *dev = it == devices.end() ? nullptr : it->second;
    // Log text and metering name their device by id: only the device's own
    // address may write into its log or drive its meter.
    if (dev && dev->address != sender)
        dev = nullptr;

    if (command == QLatin1String("raw_log")) {
        if (!dev || !dev->log_view || dev->log_paused)
            return;
        QString text;
        if (decode_raw_log(msg, decoded.tail, dev->log_pos, dev->ansi_state, dev->ansi_count, dev->log_utf8,
                           &text))
            append_log(dev, false, text);
    } else if (command == QLatin1String("broadcast_info")) {
        if (!dev)
            return;
        std::vector<float> levels;
        std::vector<bool> overdrive;
        decode_metering(msg, &levels, &overdrive);
        dev->meter.setLevels(levels, overdrive);
        ticking_meters.insert(dev);
    } else {
        incoming_datagram = d.bytes;
        incoming_arrival_ms = d.arrival_ms;
        incoming_seq = d.seq;
        handle_device_message(sender, msg, true, current_network);
        incoming_datagram.clear();
        incoming_arrival_ms = -1;
        incoming_seq = 0;
        // Remember who sent it, so the same bytes again take the short road.
        const size_t max_sources = 2 * devices.size() + 1024;
        auto found = devices.find(device_id);
        const bool answered = found != devices.end() && found->second->address == sender &&
                              found->second->last_datagram.constData() == d.bytes.constData();
        if (d.source_key && answered) {
            repeat_sources.note_answer(d.source_key, found->second, notes, max_sources);
            stand_repeats(found->second, d, notes);
        }
        else if (!notes && !read_device_message(msg).is_device_info)
            repeat_sources.note_reply(d, max_sources);
    }
}

bool Gui::handle_repeated_answer(const ReceivedDatagram &d)
{
    const RepeatSources::Entry *e = d.source_key ? repeat_sources.find(d.source_key) : nullptr;
    if (e && !e->notes) {
        Device *dev = e->dev;
        // What handle_device_message takes as a repeat: the same device,
        // online, at that address on this network, nothing pending, the same
        // bytes. Repeats share the bytes the device last sent: most compare
        // by address.
        const bool same_bytes = dev->last_datagram.constData() == d.bytes.constData()
                                    ? dev->last_datagram.size() == d.bytes.size()
                                    : dev->last_datagram == d.bytes;
        if (dev->online && !dev->pending_data && same_bytes && d.ipv4 && dev->ipv4 == d.sender_ipv4 &&
            dev->interface == current_network) {
            const bool was_broken = dev->broken_net;
            note_live_answer(dev, d.arrival_ms);
            // The kept object is parsed again only for what needs it.
            const bool changed = dev->broken_net != was_broken;
            const QJsonObject data = changed || dev->log_view ? dev->data.object() : QJsonObject();
            const bool logging_en = dev->log_view && read_device_message(data).logging_en;
            finish_device_answer(dev, data, changed, logging_en);
            stand_repeats(dev, d, false);
            return true;
        }
    }
    // Bytes parsed before as a reply, from whichever sender: a flood of one
    // large datagram is parsed once.
    return repeat_sources.known_reply(d) && handle_reply(d.sender(), current_network, nullptr);
}

void Gui::stand_repeats(Device *dev, const ReceivedDatagram &d, bool notes)
{
    // What the short road above asks of a repeat, and nothing it would
    // count or send: no reply awaited, no log open.
    const bool plain = repeats_stand && !notes && d.source_key && d.ipv4 && dev->ipv4 == d.sender_ipv4 && dev->online &&
                       !dev->pending_data && !dev->awaiting_reply && !dev->log_view &&
                       dev->interface == current_network && dev->last_datagram.constData() == d.bytes.constData() &&
                       dev->last_datagram.size() == d.bytes.size();
    if (!plain)
        return;
    if (dev->standing_key && dev->standing_key != d.source_key)
        take_standing(dev, true);
    receiver.stand_repeats(d.source_key, d.seq, dev->serial, d.bytes);
    dev->standing_key = d.source_key;
}

void Gui::take_standing(const std::vector<Device *> &due)
{
    std::vector<Receiver::StandingTake> takes;
    std::vector<Device *> takers;
    for (Device *dev : due) {
        if (dev->online && dev->standing_key) {
            takes.push_back({dev->standing_key, dev->serial, {}});
            takers.push_back(dev);
        }
    }
    receiver.take_standing(takes);
    for (size_t i = 0; i < takes.size(); i++)
        note_standing(takers[i], takes[i].got);
}

bool Gui::take_standing(Device *dev, bool forget)
{
    if (!dev->standing_key)
        return false;
    const Receiver::StandingAnswers got = receiver.take_standing(dev->standing_key, dev->serial, forget);
    if (forget)
        dev->standing_key = 0;
    return note_standing(dev, got);
}

bool Gui::stays_where_it_stood(Device *dev, const QHostAddress &from)
{
    if (!dev->standing_key || !incoming_seq)
        return false;
    const Receiver::StandingAnswers got =
        receiver.take_standing_unless_after(dev->standing_key, dev->serial, incoming_seq);
    // The newest counted may have been taken already, by the offline check.
    if (got.newest_seq < incoming_seq) {
        dev->standing_key = 0;
        note_standing(dev, got);
        return false;
    }
    // Handled in order, this answer moves it here and the later repeats
    // move it back with the data it had: only the answers count.
    qDebug() << "device" << dev->device_id << "apparently changing fromaddress" << dev->address << "to" << from
             << "(or multiple paths)";
    qDebug() << "device" << dev->device_id << "apparently changing fromaddress" << from << "to" << dev->address
             << "(or multiple paths)";
    const qint64 arrival = incoming_arrival_ms >= 0 ? incoming_arrival_ms : clock_ms();
    note_live_answer(dev, std::max<qint64>(arrival, dev->last_seen)); // older than those counted
    note_standing(dev, got);
    return true;
}

bool Gui::note_standing(Device *dev, const Receiver::StandingAnswers &got)
{
    if (!got.answers)
        return false;
    // Queued answers handled since may be newer.
    note_live_answer(dev, std::max<qint64>(got.newest_ms, dev->last_seen), got.answers);
    return true;
}
