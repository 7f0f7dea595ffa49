/*
 * Checks the static property tables: the ordered list of every property id, the base rows without
 * ids, and the per-product maps from id to descriptor that find_product returns. It covers which
 * rows each product keeps, their flags, choices and limits, and what PropertyDesc equality
 * compares. The base rows line up with the first 59 ids, so an index into one names the row in the
 * other.
 */
#include "model/json_values.h"
#include "model/meta.h"

#include <QtTest>

#include <algorithm>
#include <set>

class TestTables : public QObject {
    Q_OBJECT
private slots:
    void property_paths_order();
    void base_table_ids_empty();
    void kept_rows_per_product_data();
    void kept_rows_per_product();
    void product_choice();
    void tx_channel_choices();
    void product_dependent_flags();
    void manual_stream_rows();
    void descriptor_equality();
};

void TestTables::property_paths_order()
{
    // 89 ids: the 59 base rows and then 30 more, which fits five EQ bands of six ids each, ending
    // at dsp/eq4/en.
    QCOMPARE(property_paths.size(), size_t(89));
    QCOMPARE(property_paths.front(), std::string("product_id"));
    QCOMPARE(property_paths.back(), std::string("dsp/eq4/en"));
    const std::set<std::string> unique(property_paths.begin(), property_paths.end());
    QCOMPARE(unique.size(), property_paths.size());
    // Ids that no product keeps still get a row.
    QVERIFY(unique.count("dsp/bank"));
    QVERIFY(unique.count("dummy/header/eq0"));

    const std::vector<std::string> head = {"product_id", "device_id", "net/static_ip", "link_state/rx_bw",
                                           "link_state/tx_bw", "link_state/bw", "ui/name", "ui/loc", "ui/memo",
                                           "dsp/bank", "dsp/preset", "dsp/level", "dsp/mute", "dsp/delay",
                                           "ui/order", "firmware_version", "dsp/eq_en", "dummy/load_restore/0",
                                           "dummy/header/1", "stream/name", "stream/ch0"};
    // The head and the spot checks fix positions, so inserting or moving an id anywhere shifts
    // these indices.
    QVERIFY(std::equal(head.begin(), head.end(), property_paths.begin()));
    QCOMPARE(property_paths[27], std::string("stream/ch7"));
    QCOMPARE(property_paths[28], std::string("stream/link_offset"));
    QCOMPARE(property_paths[31], std::string("dummy/header/2"));
    QCOMPARE(property_paths[44], std::string("dummy/header/3"));
    QCOMPARE(property_paths[51], std::string("stream_tx/ch0"));
    QCOMPARE(property_paths[58], std::string("stream_tx/ch7"));
    const std::vector<std::string> band = {"dummy/header/eq0", "dsp/eq0/type", "dsp/eq0/freq",
                                           "dsp/eq0/q",        "dsp/eq0/gain", "dsp/eq0/en"};
    QVERIFY(std::equal(band.begin(), band.end(), property_paths.begin() + 59));
}

void TestTables::base_table_ids_empty()
{
    QCOMPARE(property_table.size(), size_t(59));
    for (const PropertyDesc &d : property_table)
        QVERIFY(d.id.empty());
    // Index 20 matches property_paths[20], with the id split at each slash into the path.
    QCOMPARE(property_table[20].path, (std::vector<std::string>{"stream", "ch0"}));
    QCOMPARE(property_table[20].caption, std::string("AES67 Source Channel 1"));
    QCOMPARE(property_table[58].caption, std::string("AES67 Destination Channel 8"));
    // Captions are compared byte for byte, including the leading space in row 29.
    QCOMPARE(property_table[29].choices[0].caption, std::string(" 0 dB"));
    QCOMPARE(property_table[11].choices[4].caption, std::string("0 dB"));
}

void TestTables::kept_rows_per_product_data()
{
    QTest::addColumn<int>("id");
    QTest::addColumn<int>("count");
    QTest::addColumn<bool>("has_tx");
    QTest::addColumn<bool>("has_manual");
    // 0x80000001 as an int is -2147483647, the id that product_choice expects first in the product
    // table.
    QTest::newRow("quality control") << int(0x80000001u) << 53 << true << true;
    // An unknown id still yields a product, with 25 rows and neither transmit nor manual stream
    // rows.
    QTest::newRow("unknown") << 0 << 25 << false << false;
    QTest::newRow("1000") << 1000 << 38 << false << true;
    QTest::newRow("2000") << 2000 << 38 << false << true;
    QTest::newRow("bridge") << 2001 << 53 << true << true;
}

void TestTables::kept_rows_per_product()
{
    QFETCH(int, id);
    QFETCH(int, count);
    QFETCH(bool, has_tx);
    QFETCH(bool, has_manual);
    const ProductDesc &p = find_product(id);
    QCOMPARE(p.id, id);
    QCOMPARE(int(p.descs.size()), count);
    // The transmit rows and their header appear together, as do the manual RTP rows and theirs.
    QCOMPARE(p.descs.count("stream_tx/enable") == 1, has_tx);
    QCOMPARE(p.descs.count("dummy/header/3") == 1, has_tx);
    QCOMPARE(p.descs.count("stream/rtp/cd") == 1, has_manual);
    QCOMPARE(p.descs.count("dummy/header/2") == 1, has_manual);
    // No product has the DSP feature.
    for (const auto &e : p.descs) {
        QVERIFY2(e.first.rfind("dsp/", 0) != 0, e.first.c_str());
        // Each map key equals the id filled into its descriptor, unlike the base rows, whose ids
        // stay empty.
        QCOMPARE(e.first, e.second.id);
    }
    QVERIFY(p.descs.count("stream/ch7"));
    const PropertyDesc &restore = p.descs.at("dummy/load_restore/0");
    QCOMPARE(restore.user_data, QVariant(4096));
    // The flags must equal exactly PRODUCT_DEPENDENT here, so any other bit on the restore row
    // fails.
    QCOMPARE(restore.flags, quint32(PROP_FLAG_PRODUCT_DEPENDENT));
    if (id == 1000) {
        for (const auto &e : p.descs)
            QVERIFY(e.first.rfind("stream_tx", 0) != 0);
        int rtp = 0;
        for (const auto &e : p.descs)
            rtp += e.first.rfind("stream/rtp/", 0) == 0;
        QCOMPARE(rtp, 12);
    }
}

void TestTables::product_choice()
{
    const PropertyDesc &bridge = find_product(2001).descs.at("product_id");
    QVERIFY(bridge.flags & PROP_FLAG_READONLY);
    QVERIFY(!(bridge.flags & PROP_FLAG_PRODUCT_DEPENDENT));
    QCOMPARE(bridge.choices.size(), size_t(5));
    // Choice values hold product ids, so the first is the quality control id as a signed int.
    QCOMPARE(bridge.choices[0].value, QVariant(-2147483647));
    QCOMPARE(bridge.choices[0].caption, std::string("KX2101 Quality Control"));
    QCOMPARE(bridge.choices[4].caption, std::string("Quorix USB Audio Bridge"));
    const PropertyDesc &unknown = find_product(0).descs.at("product_id");
    QVERIFY(!(unknown.flags & PROP_FLAG_READONLY));
    QCOMPARE(product_table[0].id, -2147483647);
}

void TestTables::tx_channel_choices()
{
    const ProductDesc &bridge = find_product(2001);
    const PropertyDesc &count = bridge.descs.at("stream_tx/channel_count");
    QCOMPARE(count.choices.size(), size_t(32));
    QCOMPARE(count.choices.front().value, QVariant(1));
    QCOMPARE(count.choices.back().value, QVariant(32));
    const PropertyDesc &ch7 = bridge.descs.at("stream_tx/ch7");
    QCOMPARE(ch7.choices.size(), size_t(32));
    // Channel choices are zero-based values with one-based captions, and user_data holds the
    // channel index, 7 for ch7.
    QCOMPARE(ch7.choices.front().value, QVariant(0));
    QCOMPARE(ch7.choices.front().caption, std::string("1"));
    QCOMPARE(ch7.choices.back().value, QVariant(31));
    QCOMPARE(ch7.choices.back().caption, std::string("32"));
    QCOMPARE(ch7.user_data, QVariant(quint64(7)));
    // The quality control product offers only 8 transmit channels, against 32 on the bridge.
    QCOMPARE(find_product(int(0x80000001u)).descs.at("stream_tx/ch0").choices.size(), size_t(8));
}

void TestTables::product_dependent_flags()
{
    for (const ProductDesc &p : product_table) {
        for (const auto &e : p.descs) {
            const bool is_product = e.first == "product_id";
            // Every row a product keeps carries PRODUCT_DEPENDENT except product_id, and no base
            // row does, so the flag comes with a product's copy of a row, not with the base row.
            QCOMPARE(bool(e.second.flags & PROP_FLAG_PRODUCT_DEPENDENT), !is_product);
        }
    }
    for (const PropertyDesc &d : property_table)
        QVERIFY(!(d.flags & PROP_FLAG_PRODUCT_DEPENDENT));
}

void TestTables::manual_stream_rows()
{
    const ProductDesc &p = find_product(1000);
    QCOMPARE(p.descs.at("stream/rtp/cd").min, -1.0);
    QCOMPARE(p.descs.at("stream/rtp/cc").max, 64.0);
    QCOMPARE(p.descs.at("stream/rtp/ci").type, PROP_STRING);
    QCOMPARE(p.descs.at("ui/name").max, 127.0);
    QCOMPARE(p.descs.at("stream/ch3").flags,
             quint32(PROP_FLAG_RX_CHANNEL | PROP_FLAG_ALLOW_NO_CHOICES | PROP_FLAG_STREAM_DEPENDENT |
                     PROP_FLAG_RESTORE | PROP_FLAG_PRODUCT_DEPENDENT));
}

void TestTables::descriptor_equality()
{
    PropertyDesc a = find_product(1000).descs.at("stream/rtp/dp");
    PropertyDesc b = a;
    b.flags |= PROP_FLAG_READONLY;
    b.features = {3};
    // Flags and features are left out of equality, so these changes still compare equal.
    QVERIFY(a == b);
    b = a;
    b.min = -0.0;
    a.min = 0.0;
    // Limits compare as numbers: -0.0 equals 0.0, and a NaN max makes a descriptor unequal to
    // itself.
    QVERIFY(a == b);
    a.max = std::nan("");
    QVERIFY(a != a);
    PropertyDesc c = find_product(1000).descs.at("stream/link_offset");
    PropertyDesc d = c;
    std::reverse(d.choices.begin(), d.choices.end());
    // Choices compare in order and by their data, not only by value and caption.
    QVERIFY(c != d);
    d = c;
    d.choices[0].data = QVariant(1);
    QVERIFY(c != d);
}

QTEST_GUILESS_MAIN(TestTables)
#include "test_tables.moc"
