/*
 * Builds the process-wide property and product tables during static initialization.
 * base_descriptors lists the generic rows. derive_descriptors then gives each product its own
 * id-keyed copy: it adds the five EQ band groups, drops rows whose features the product lacks or
 * whose channel index it does not have, and fills in per-product limits and choices.
 * property_paths collects every id seen, in first-seen order, whichever products keep it.
 * init_meta_tables must push every product before deriving any, because each product_id row lists
 * all products.
 */
#include "meta.h"

#include "json_values.h"
#include "strprintf.h"

#include "check.h"

#include <algorithm>

// Defined in this order so they are destroyed in reverse: products first.
std::vector<std::string> property_paths;
std::vector<PropertyDesc> property_table;
// meta_init is defined further down in this same file, so these three vectors are constructed
// before it runs init_meta_tables.
std::vector<ProductDesc> product_table;

namespace {

// Used as the default bounds: an infinite min or max means no limit.
constexpr double INF = std::numeric_limits<double>::infinity();

// Leaves id empty: derive_descriptors later joins it from the path that split_path makes here.
PropertyDesc desc(const char *id, const char *caption, PropType type, quint32 flags, std::set<int> features = {},
                  double min = -INF, double max = INF)
{
    PropertyDesc d;
    d.path = split_path(id);
    d.caption = caption;
    d.type = type;
    d.flags = flags;
    d.features = std::move(features);
    d.min = min;
    d.max = max;
    return d;
}

// Takes d by value and hands it back, so it can wrap a desc(...) call inline.
PropertyDesc with_choices(PropertyDesc d, std::vector<Choice> choices)
{
    d.choices = std::move(choices);
    return d;
}

// The order of this list is the order property_paths records, ahead of the EQ rows. A row with a
// feature set is kept only for products that hold every feature in it.
std::vector<PropertyDesc> base_descriptors()
{
    const std::set<int> dsp{FEATURE_DSP};
    const std::set<int> manual{FEATURE_MANUAL_RX_STREAM};
    const std::set<int> tx{FEATURE_TX_STREAM};
    std::vector<PropertyDesc> t;
    t.push_back(desc("product_id", "Product", PROP_CHOICE, PROP_FLAG_PRODUCT_SOURCE));
    t.push_back(desc("device_id", "Unique device ID", PROP_STRING, PROP_FLAG_READONLY | PROP_FLAG_LIST_ONLY));
    t.push_back(desc("net/static_ip", "IP override", PROP_IPV4, PROP_FLAG_READONLY | PROP_FLAG_LIST_ONLY));
    t.push_back(desc("link_state/rx_bw", "RX Bandwidth", PROP_INT, PROP_FLAG_READONLY | PROP_FLAG_LIST_ONLY));
    t.push_back(desc("link_state/tx_bw", "TX Bandwidth", PROP_INT, PROP_FLAG_READONLY | PROP_FLAG_LIST_ONLY));
    t.push_back(desc("link_state/bw", "RX/TX Bandwidth", PROP_INT, PROP_FLAG_READONLY | PROP_FLAG_LIST_ONLY));
    t.push_back(desc("ui/name", "Name", PROP_STRING, 0, {}, -INF, 127));
    t.push_back(desc("ui/loc", "Location", PROP_STRING, 0, {}, -INF, 127));
    t.push_back(desc("ui/memo", "Memo", PROP_STRING, 0, {}, -INF, 127));
    // min is 1 here; max is set per product in derive_descriptors.
    t.push_back(desc("dsp/bank", "Bank", PROP_INT, PROP_FLAG_BANK_SOURCE | PROP_FLAG_RESTORE, dsp, 1));
    t.push_back(desc("dsp/preset", "Preset", PROP_CHOICE,
                     PROP_FLAG_ALLOW_NO_CHOICES | PROP_FLAG_BANK_DEPENDENT | PROP_FLAG_RESTORE, dsp));
    t.push_back(with_choices(desc("dsp/level", "Level", PROP_CHOICE, PROP_FLAG_RESTORE, dsp),
                             {{0, "-12 dB"}, {1, "-9 dB"}, {2, "-6 dB"}, {3, "-3 dB"}, {4, "0 dB"},
                              {5, "+3 dB"}, {6, "+6 dB"}}));
    t.push_back(desc("dsp/mute", "Mute", PROP_BOOL, PROP_FLAG_RESTORE, dsp));
    PropertyDesc delay = desc("dsp/delay", "Delay", PROP_DOUBLE, PROP_FLAG_RESTORE, dsp, 0, 935);
    delay.unit = "m";
    delay.decimals = 3;
    t.push_back(delay);
    t.push_back(desc("ui/order", "Order ID", PROP_INT, 0));
    t.push_back(desc("firmware_version", "Firmware Version", PROP_FIRMWARE, PROP_FLAG_READONLY));
    t.push_back(desc("dsp/eq_en", "User EQ enable", PROP_BOOL, PROP_FLAG_EQ | PROP_FLAG_RESTORE, dsp));
    // The load/restore row carries RESTORE_MASK in user_data. It has no channel flag, so
    // derive_descriptors never reads that value as a channel index.
    PropertyDesc restore = desc("dummy/load_restore/0", "", PROP_DUMMY, 0);
    restore.user_data = QVariant(int(RESTORE_MASK));
    t.push_back(restore);
    t.push_back(desc("dummy/header/1", "AES67", PROP_DUMMY, 0));
    t.push_back(desc("stream/name", "AES67 Session", PROP_CHOICE, PROP_FLAG_STREAM_SOURCE | PROP_FLAG_RESTORE));
    // Eight RX channel rows, ch0..ch7, with user_data 0..7. Those at or above a product's channel
    // count are dropped, so an 8-channel product keeps all eight.
    for (size_t n = 0; n < 8; n++)
        t.push_back(make_stream_channel_desc(n));
    t.push_back(with_choices(desc("stream/link_offset", "AES67 Link Offset", PROP_CHOICE, PROP_FLAG_RESTORE),
                             {{48, "1 ms"}, {96, "2 ms"}, {144, "3 ms"}, {192, "4 ms"}}));
    t.push_back(with_choices(desc("stream/gain_db", "AES67 Gain", PROP_CHOICE, PROP_FLAG_RESTORE),
                             {{0, " 0 dB"},
                              {-3, "-3 dB"},
                              {-6, "-6 dB"},
                              {-9, "-9 dB"},
                              {-12, "-12 dB"},
                              {-15, "-15 dB"},
                              {-18, "-18 dB"},
                              {-40, "-40 dB (safe)"}}));
    t.push_back(desc("rtp/lock", "AES67 Clock Status", PROP_CLOCK, PROP_FLAG_READONLY));
    t.push_back(desc("dummy/header/2", "AES67 Manual Stream", PROP_DUMMY, 0, manual));
    t.push_back(desc("stream/rtp/en", "Manual Enable", PROP_BOOL, PROP_FLAG_STREAM_SOURCE | PROP_FLAG_RESTORE, manual));
    t.push_back(desc("stream/rtp/ip", "Manual UDP dest. IP", PROP_IPV4, PROP_FLAG_RESTORE, manual));
    t.push_back(desc("stream/rtp/dp", "Manual UDP dest. port", PROP_INT, PROP_FLAG_RESTORE, manual, 0, 65535));
    t.push_back(desc("stream/rtp/dc", "Manual UDP dest. port count", PROP_INT, PROP_FLAG_RESTORE, manual, 1, 8));
    t.push_back(desc("stream/rtp/sp", "Manual UDP source port", PROP_INT, PROP_FLAG_RESTORE, manual, 0, 65535));
    t.push_back(desc("stream/rtp/sc", "Manual UDP source port count", PROP_INT, PROP_FLAG_RESTORE, manual, 1, 8));
    t.push_back(desc("stream/rtp/sr", "Manual Audio sample rate", PROP_INT, PROP_FLAG_RESTORE, manual, 0, 192000));
    t.push_back(
        desc("stream/rtp/ss", "Manual Audio sample size (16/24)", PROP_INT, PROP_FLAG_RESTORE, manual, 0, 24));
    t.push_back(desc("stream/rtp/cc", "Manual Audio channel count (total)", PROP_INT,
                     PROP_FLAG_STREAM_SOURCE | PROP_FLAG_RESTORE, manual, 0, 64));
    t.push_back(desc("stream/rtp/pt", "Manual RTP payload type", PROP_INT, PROP_FLAG_RESTORE, manual, 0, 255));
    t.push_back(
        desc("stream/rtp/ci", "Manual PTP clock ID (64 bit number)", PROP_STRING, PROP_FLAG_RESTORE, manual));
    t.push_back(desc("stream/rtp/cd", "Manual PTP domain number", PROP_INT, PROP_FLAG_RESTORE, manual, -1, 255));
    t.push_back(desc("dummy/header/3", "AES67 TX Stream", PROP_DUMMY, 0, tx));
    t.push_back(desc("stream_tx/enable", "AES67 TX session enable", PROP_BOOL, PROP_FLAG_RESTORE, tx));
    t.push_back(desc("stream_tx/name", "AES67 TX session name", PROP_STRING, PROP_FLAG_RESTORE, tx));
    t.push_back(desc("stream_tx/info", "AES67 TX session info", PROP_STRING, PROP_FLAG_RESTORE, tx));
    t.push_back(desc("stream_tx/ip", "AES67 TX IP address", PROP_IPV4, PROP_FLAG_RESTORE, tx));
    t.push_back(with_choices(
        desc("stream_tx/samplesize", "AES67 TX audio sample size", PROP_CHOICE, PROP_FLAG_RESTORE, tx),
        {{16, "16 bits"}, {24, "24 bits"}}));
    // No choices here: each product's derivation adds the values 1..channels.
    t.push_back(desc("stream_tx/channel_count", "AES67 TX channel count", PROP_CHOICE, PROP_FLAG_RESTORE, tx));
    // Eight TX channel rows; each kept one gets the choices 0..channels-1 for its product.
    for (size_t n = 0; n < 8; n++)
        t.push_back(make_stream_tx_channel_desc(n));
    return t;
}

// Five bands, eq0..eq4. Each is a header row dummy/header/eqN followed by dsp/eqN/type, freq, q,
// gain and en, so 30 rows in all. They are built anew on each derive_descriptors call and are
// never stored in property_table.
std::vector<PropertyDesc> eq_band_descriptors()
{
    const std::set<int> dsp{FEATURE_DSP};
    const quint32 f = PROP_FLAG_EQ | PROP_FLAG_RESTORE;
    std::vector<PropertyDesc> t;
    for (int n = 0; n < 5; n++) {
        const std::string band = strprintf("eq%d", n);
        PropertyDesc header;
        // The header sets its fields directly; its flags stay 0 and its bounds stay infinite.
        header.path = {"dummy", "header", band};
        header.caption = strprintf("User EQ %d", n + 1);
        header.type = PROP_DUMMY;
        header.features = dsp;
        t.push_back(header);
        // Captures band and f by reference; it is only called within this iteration, while both
        // are alive.
        auto row = [&](const char *leaf, const char *caption, PropType type, double min, double max) {
            PropertyDesc d;
            d.path = {"dsp", band, leaf};
            d.caption = caption;
            d.type = type;
            d.flags = f;
            d.features = dsp;
            d.min = min;
            d.max = max;
            return d;
        };
        t.push_back(with_choices(row("type", "Type", PROP_CHOICE, -INF, INF),
                                 {{0, "None"}, {1, "LSHELF"}, {2, "PEQ"}, {3, "PEQ2"}, {4, "HSHELF"}}));
        PropertyDesc freq = row("freq", "Frequency", PROP_INT, 10, 24000);
        freq.unit = "Hz";
        t.push_back(freq);
        PropertyDesc q = row("q", "Q", PROP_DOUBLE, 0.1, 20);
        q.decimals = 1;
        t.push_back(q);
        PropertyDesc gain = row("gain", "Gain", PROP_DOUBLE, -25, 25);
        gain.unit = "dB";
        gain.decimals = 1;
        t.push_back(gain);
        t.push_back(row("en", "Enable", PROP_BOOL, -INF, INF));
    }
    return t;
}

// preset_names and descs stay empty; derive_descriptors fills descs.
ProductDesc product(int id, std::set<int> features, const char *name, const char *icon, int channels)
{
    ProductDesc p;
    p.id = id;
    p.features = std::move(features);
    p.name = name;
    p.icon = icon;
    p.channels = channels;
    return p;
}

// Works on a copy of property_table plus the EQ rows, so the shared table is left as it is and
// each product gets its own choices and flags.
void derive_descriptors(ProductDesc &p)
{
    std::vector<PropertyDesc> all = property_table;
    for (PropertyDesc &d : eq_band_descriptors())
        all.push_back(std::move(d));

    for (PropertyDesc &d : all) {
        // Rows from desc() and the EQ rows arrive with an empty id; joining the path gives keys
        // such as "dsp/eq0/freq".
        if (d.id.empty())
            d.id = join_path(d.path);
        // Bank max is the number of preset name lists, or 2 when there are none. That is the case
        // for every product set up in init_meta_tables, since none is given preset names.
        if (d.id == "dsp/bank")
            d.max = p.preset_names.empty() ? 2 : double(p.preset_names.size());
        if (d.id == "product_id") {
            // Lists every product in product_table order, so all of them must already be in the
            // table; with the current init that is five choices.
            for (const ProductDesc &other : product_table)
                d.choices.push_back(Choice(QVariant(other.id), other.name));
            // Only a device of unknown product may be given one.
            if (p.id != 0)
                d.flags |= PROP_FLAG_READONLY;
        }
    }
    // Every preset name list must be as long as the first; with no lists, nothing is checked.
    for (const auto &list : p.preset_names)
        TARNIX_CHECK(list.size() == p.preset_names[0].size());

    std::map<std::string, PropertyDesc> kept;
    for (PropertyDesc &d : all) {
        // Every id the derivation sees gets a panel row, also when no product keeps it.
        if (std::find(property_paths.begin(), property_paths.end(), d.id) == property_paths.end())
            property_paths.push_back(d.id);
        // A row without features passes this test. No product in init_meta_tables has FEATURE_DSP,
        // so the dsp and EQ rows are skipped here for each of them.
        bool has_features = true;
        for (int f : d.features)
            has_features = has_features && p.features.count(f);
        if (!has_features)
            continue;
        // Channel rows carry their index in user_data: with 8 channels, indices 0..7 pass and 8
        // and above are dropped.
        if ((d.flags & (PROP_FLAG_RX_CHANNEL | PROP_FLAG_TX_CHANNEL)) && d.user_data.toInt() >= p.channels)
            continue;
        // TX channel rows get the values 0..channels-1 and the channel count row gets 1..channels,
        // both captioned from 1. For 8 channels, a ch row offers 0..7 shown as "1".."8", and the
        // count offers 1..8.
        const bool channel_count = d.id == "stream_tx/channel_count";
        if ((d.flags & PROP_FLAG_TX_CHANNEL) || channel_count) {
            for (int c = 0; c < p.channels; c++)
                d.choices.push_back(Choice(QVariant(channel_count ? c + 1 : c), strprintf("%zu", size_t(c) + 1)));
        }
        // Keyed by id: a later row with the same id replaces an earlier one, and the map keeps
        // descs sorted by id.
        kept[d.id] = d;
    }
    // Runs once the map is complete, marking every kept row except product_id as depending on the
    // product.
    for (auto &entry : kept) {
        if (!(entry.second.path.size() == 1 && entry.second.path[0] == "product_id"))
            entry.second.flags |= PROP_FLAG_PRODUCT_DEPENDENT;
    }
    p.descs = std::move(kept);
}

// Runs init_meta_tables during static initialization, after the tables defined above it in this
// file.
struct MetaInit {
    MetaInit() { init_meta_tables(); }
} meta_init;

} // namespace

// Path stream/chN with no features, so any product keeps it while N is below that product's
// channel count. user_data N is the index derive_descriptors compares.
PropertyDesc make_stream_channel_desc(size_t n)
{
    PropertyDesc d;
    d.path = {"stream", "ch" + std::to_string(n)};
    d.caption = strprintf("AES67 Source Channel %zu", n + 1);
    d.type = PROP_CHOICE;
    d.flags = PROP_FLAG_RX_CHANNEL | PROP_FLAG_ALLOW_NO_CHOICES | PROP_FLAG_STREAM_DEPENDENT | PROP_FLAG_RESTORE;
    d.user_data = QVariant(quint64(n));
    return d;
}

// Unlike the RX rows, these need FEATURE_TX_STREAM and get their choices from the product's
// channel count.
PropertyDesc make_stream_tx_channel_desc(size_t n)
{
    PropertyDesc d;
    d.path = {"stream_tx", "ch" + std::to_string(n)};
    d.caption = strprintf("AES67 Destination Channel %zu", n + 1);
    d.type = PROP_CHOICE;
    d.flags = PROP_FLAG_ALLOW_NO_CHOICES | PROP_FLAG_TX_CHANNEL | PROP_FLAG_RESTORE;
    d.features = {FEATURE_TX_STREAM};
    d.user_data = QVariant(quint64(n));
    return d;
}

// Clears property_paths and product_table first, and replaces property_table outright, so a repeat
// call rebuilds rather than appends. Product id 0 is the unknown product, the only one whose
// product_id row stays writable.
void init_meta_tables()
{
    property_paths.clear();
    property_table = base_descriptors();
    product_table.clear();
    product_table.push_back(product(int(0x80000001u), {FEATURE_MANUAL_RX_STREAM, FEATURE_TX_STREAM},
                                    "KX2101 Quality Control", ":/icons/quorix-sign.png", 8));
    product_table.push_back(product(0, {}, "<unknown>", ":/icons/AES67.png", 8));
    product_table.push_back(product(1000, {FEATURE_MANUAL_RX_STREAM}, "KX2102 AES67 Module", ":/icons/kx-sign.png", 8));
    product_table.push_back(
        product(2000, {FEATURE_MANUAL_RX_STREAM}, "KX2103 AES67 Module", ":/icons/quorix-sign.png", 8));
    product_table.push_back(product(2001, {FEATURE_MANUAL_RX_STREAM, FEATURE_TX_STREAM}, "Quorix USB Audio Bridge",
                                    ":/icons/quorix-sign.png", 32));
    // Derived only after the last push, since each product's product_id row lists the whole table.
    for (ProductDesc &p : product_table)
        derive_descriptors(p);
}

bool Choice::operator==(const Choice &o) const
{
    // Equal only when value, caption and data all match.
    return value == o.value && caption == o.caption && data == o.data;
}

bool PropertyDesc::operator==(const PropertyDesc &o) const
{
    return id == o.id && path == o.path && caption == o.caption && type == o.type && min == o.min && max == o.max &&
           unit == o.unit && decimals == o.decimals && choices == o.choices && user_data == o.user_data;
}

QVariant ErrorValue::make(const QString &message)
{
    // The type is registered on the first call only (function-local static). The QVariant then
    // holds a copy of e under that type id.
    static const int type_id = qRegisterMetaType<ErrorValue>("ErrorValue");
    ErrorValue e;
    e.message = message;
    return QVariant(type_id, &e);
}

bool is_error_value(const QVariant &v)
{
    // True for any variant holding an ErrorValue, such as those from ErrorValue::make.
    return v.userType() == qMetaTypeId<ErrorValue>();
}
