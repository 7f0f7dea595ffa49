/*
 * Declares the metadata model: editor types, flag bits and features for property rows, plus the
 * Choice, PropertyDesc and ProductDesc records that meta.cpp fills into the global tables. It also
 * declares session_item and ErrorValue, which are carried in QVariant values.
 */
#pragma once

#include <QMetaType>
#include <QString>
#include <QVariant>

#include <limits>
#include <map>
#include <set>
#include <string>
#include <vector>

// Editor type of a property.
enum PropType : qint32 {
    PROP_NONE = 0,
    PROP_DUMMY = 1,
    PROP_STRING = 2,
    PROP_BOOL = 3,
    PROP_INT = 4,
    PROP_DOUBLE = 5,
    PROP_IPV4 = 6,
    PROP_CHOICE = 7,
    PROP_FIRMWARE = 8,
    PROP_CLOCK = 9,
    PROP_METER = 10,
};

// Each flag is its own bit, so a row's flags field ORs several together.
enum PropFlag : quint32 {
    PROP_FLAG_EQ = 0x1,
    PROP_FLAG_READONLY = 0x2,
    PROP_FLAG_RX_CHANNEL = 0x4,
    PROP_FLAG_ALLOW_NO_CHOICES = 0x8,
    PROP_FLAG_LIST_ONLY = 0x10,
    PROP_FLAG_BANK_SOURCE = 0x20,
    PROP_FLAG_BANK_DEPENDENT = 0x40,
    PROP_FLAG_STREAM_SOURCE = 0x80,
    PROP_FLAG_STREAM_DEPENDENT = 0x100,
    PROP_FLAG_PRODUCT_SOURCE = 0x200,
    PROP_FLAG_PRODUCT_DEPENDENT = 0x400,
    PROP_FLAG_TX_CHANNEL = 0x800,
    // 0x1000 is 4096, so RESTORE_MASK equals this bit.
    PROP_FLAG_RESTORE = 0x1000,
};

// Product features.
enum : int {
    FEATURE_DSP = 1,
    FEATURE_MANUAL_RX_STREAM = 2,
    FEATURE_TX_STREAM = 3,
};

// Restore mask held by the backup row: selects the PROP_FLAG_RESTORE rows.
constexpr int RESTORE_MASK = 4096;

// One entry of a choice list; derive_descriptors builds them with a value and a caption and leaves
// data invalid.
struct Choice {
    QVariant value;
    std::string caption;
    QVariant data;

    Choice() = default;
    Choice(QVariant v, std::string c, QVariant d = QVariant())
        : value(std::move(v)), caption(std::move(c)), data(std::move(d))
    {
    }
    Choice(const Choice &) = default;
    Choice(Choice &&) = default;
    Choice &operator=(const Choice &) = default;
    Choice &operator=(Choice &&) = default;

    bool operator==(const Choice &o) const;
    bool operator!=(const Choice &o) const { return !(*this == o); }
};

struct PropertyDesc {
    // Empty until derive_descriptors joins it from path; a product's descs map is keyed by it.
    std::string id;
    std::vector<std::string> path;
    // A product keeps the row only when it has all of these.
    std::set<int> features;
    std::string caption;
    quint32 flags = 0;
    PropType type = PROP_NONE;
    // Infinite bounds mean no limit; rows set their own, such as 0..935 for dsp/delay.
    double min = -std::numeric_limits<double>::infinity();
    double max = std::numeric_limits<double>::infinity();
    std::string unit;
    int decimals = 0;
    std::vector<Choice> choices;
    // The channel index for RX/TX channel rows, and RESTORE_MASK for the load/restore row.
    QVariant user_data;

    // Flags and features are not compared: the selection merge decides by
    // what the user sees.
    bool operator==(const PropertyDesc &o) const;
    bool operator!=(const PropertyDesc &o) const { return !(*this == o); }
};

struct ProductDesc {
    int id = 0;
    std::set<int> features;
    std::string name;
    std::string icon;
    // Channel rows whose index is at or above this are dropped, and TX rows get this many choices.
    int channels = 0;
    // The rows this product keeps, sorted by id.
    std::map<std::string, PropertyDesc> descs;
    // Every list must be as long as the first; their count sets dsp/bank's max.
    std::vector<std::vector<std::string>> preset_names;
};

struct session_item {
    QString name;     // "n"
    QString id;       // "i"
    int channels = 0; // "c"

    bool operator==(const session_item &o) const
    {
        return name == o.name && id == o.id && channels == o.channels;
    }
    bool operator!=(const session_item &o) const { return !(*this == o); }
};
Q_DECLARE_TYPEINFO(session_item, Q_MOVABLE_TYPE);
// Lets QVariant hold session_item values.
Q_DECLARE_METATYPE(session_item)

struct ErrorValue {
    QString message;

    static QVariant make(const QString &message);
};
Q_DECLARE_TYPEINFO(ErrorValue, Q_MOVABLE_TYPE);
Q_DECLARE_METATYPE(ErrorValue)

bool is_error_value(const QVariant &v);

extern std::vector<std::string> property_paths;
extern std::vector<PropertyDesc> property_table;
extern std::vector<ProductDesc> product_table;

void init_meta_tables();
PropertyDesc make_stream_channel_desc(size_t n);
PropertyDesc make_stream_tx_channel_desc(size_t n);
