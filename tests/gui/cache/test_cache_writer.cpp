// The device cache document and the thread that writes it; also run under
// ThreadSanitizer (label "threads").
#include "gui/cache/cache_writer.h"

#include "gui/cache/cache_reader.h"
#include "model/json_guard.h"
#include "deadline.h"
#include "special_files.h"
#include "thread_names.h"

#include <QFile>
#include <QJsonArray>
#include <QTemporaryDir>
#include <QtTest>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace
{

// update() returns the document in pieces. Joining them lets the tests compare the whole text at
// once.
QByteArray joined(const std::vector<QByteArray> &pieces)
{
    QByteArray all;
    for (const QByteArray &p : pieces)
        all += p;
    return all;
}

// The whole document as the toolkit writes it in one go, compact.
QByteArray whole_document(const std::vector<CacheItem> &items)
{
    // This is the reference the document tests compare against byte for byte. QJsonObject keeps
    // its keys in name order, so each entry comes out with data before ip.
    QJsonArray list;
    for (const CacheItem &i : items)
        list.append(QJsonObject{{QStringLiteral("ip"), i.address.toString()},
                                {QStringLiteral("data"), i.data.object()}});
    // Compact output has no whitespace, so CacheDocument has to match that spacing exactly.
    return QJsonDocument(QJsonObject{{QStringLiteral("devices"), list}}).toJson(QJsonDocument::Compact);
}

// The id is taken as given and is not checked against any device_id in data. Text that is not
// valid JSON gives an empty data object.
CacheItem item(const QString &id, const QString &ip, const QByteArray &data)
{
    // An empty ip makes a null QHostAddress, whose toString() is empty, so the entry is written
    // with "ip":"".
    return CacheItem{id, QHostAddress(ip), DeviceData(QJsonDocument::fromJson(data).object())};
}

QByteArray read_all(const QString &path)
{
    QFile f(path);
    // A missing file reads as "<missing>", so it can never equal a document, not even an empty
    // one.
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

// Far more than a write takes on a loaded machine, far less than CTest's time-out.
constexpr std::chrono::seconds limit{20};

// The writer under test, each of its waits bounded: a thread that never
// catches up or never ends fails the test at once instead of holding it.
struct Writer {
    // Held through a pointer so the destructor can end the writer inside a bounded wait.
    std::unique_ptr<DeviceCacheWriter> w = std::make_unique<DeviceCacheWriter>();
    // Calls that do not block, such as write() and writes(), go straight to the writer without a
    // bound.
    DeviceCacheWriter *operator->() { return w.get(); }
    void flush()
    {
        within("flush()", limit, [this] { w->flush(); });
    }
    void write_last(const QString &path, const std::vector<CacheItem> &items)
    {
        within("write_last()", limit, [&] { w->write_last(path, items); });
    }
    // In pending_written_at_the_end, the write still queued has to finish here, so ending the
    // writer is bounded too.
    ~Writer()
    {
        within("the writer's end", limit, [this] { w.reset(); });
    }
};

} // namespace

// Lets QTest data columns hold a list of CacheItem.
Q_DECLARE_METATYPE(std::vector<CacheItem>)

class TestCacheWriter : public QObject
{
    Q_OBJECT
private slots:
    void document_layout_data();
    void document_layout();
    void document_follows_changes();
    void document_over_the_bound_data();
    void document_over_the_bound();
    void hundred_thousand_devices_fit();
    void newest_snapshot_written();
    void prepared_only();
    void pending_written_at_the_end();
    void failed_write_then_next();
    void same_document_written_once();
    void last_write_after_one_under_way();
    void special_file_kept_data();
    void special_file_kept();
    void special_file_put_in_place_during_the_write_kept();
};

void TestCacheWriter::document_layout_data()
{
    QTest::addColumn<std::vector<CacheItem>>("items");
    QTest::newRow("no devices") << std::vector<CacheItem>{};
    // An empty id in data with no ip: the entry still has to show up, with an empty ip.
    QTest::newRow("empty data") << std::vector<CacheItem>{item("A", "", "{}")};
    QTest::newRow("empty members") << std::vector<CacheItem>{
        item("A", "169.254.1.1", R"({"a":[],"b":{},"c":[[],{},[[1]]],"device_id":"A"})")};
    // Control characters, escaped quotes and characters beyond ASCII must be escaped exactly as
    // the toolkit does.
    QTest::newRow("escapes and unicode") << std::vector<CacheItem>{item(
        "A", "169.254.1.1", R"({"ui":{"name":"line\nbreak \"q\" \\ \t \u0001 äöü 🗸","memo":"a/b"}})")};
    QTest::newRow("several") << std::vector<CacheItem>{
        item("A", "169.254.1.1", R"({"n":1.5,"m":-2,"t":true})"), item("B", "169.254.1.2", R"({"x":null})"),
        item("C", "", R"({"y":[1,"2",false]})")};
}

void TestCacheWriter::document_layout()
{
    QFETCH(std::vector<CacheItem>, items);
    CacheDocument doc;
    // A fresh document's first update has to give the whole text, identical to the reference.
    QCOMPARE(joined(doc.update(items)), whole_document(items));
}

void TestCacheWriter::document_follows_changes()
{
    // The same document is updated three times: data changed, address changed, then the first
    // entry removed and one appended. After each change its output must equal a full rewrite of
    // the current list.
    CacheDocument doc;
    std::vector<CacheItem> items{item("A", "169.254.1.1", R"({"ui":{"name":"a"}})"),
                                 item("B", "169.254.1.2", R"({"ui":{"name":"b"}})"),
                                 item("C", "169.254.1.3", R"({"ui":{"name":"c"}})")};
    QCOMPARE(joined(doc.update(items)), whole_document(items));
    items[1].data = DeviceData(QJsonDocument::fromJson(R"({"ui":{"name":"b2"}})").object());
    items[2].address = QHostAddress(QStringLiteral("169.254.9.9"));
    QCOMPARE(joined(doc.update(items)), whole_document(items));
    items.erase(items.begin());
    items.push_back(item("D", "", "{}"));
    QCOMPARE(joined(doc.update(items)), whole_document(items));
}

void TestCacheWriter::document_over_the_bound_data()
{
    QTest::addColumn<int>("short_by"); // bytes the bound lacks for the whole document
    QTest::addColumn<QStringList>("reduced");
    // At the bound nothing is reduced. One byte short reduces only B, the largest entry. Being
    // 4000 bytes short also reduces C, because dropping B's ui of about 3000 bytes is not enough
    // on its own.
    QTest::newRow("at the bound") << 0 << QStringList();
    QTest::newRow("one byte short") << 1 << QStringList{"B"};
    QTest::newRow("short of two entries") << 4000 << QStringList{"B", "C"};
}

// A document over the bound keeps every device, the largest with only what
// lists them, and reads back.
void TestCacheWriter::document_over_the_bound()
{
    QFETCH(int, short_by);
    QFETCH(QStringList, reduced);
    // The pad length sets an entry's size through ui.memo. Reduction is checked by whether ui
    // survives.
    auto device = [](const QString &id, int pad) {
        return CacheItem{id, QHostAddress(QStringLiteral("169.254.1.1")),
                         DeviceData(QJsonObject{{"product", "TELRO"}, {"seq", 0}, {"device_id", id},
                                                {"ui", QJsonObject{{"memo", QString(pad, 'm')}}}})};
    };
    const std::vector<CacheItem> items{device("A", 10), device("B", 3000), device("C", 2000)};
    // The bound is the size of the full document minus short_by, so short_by of 0 fits exactly.
    CacheDocument doc(whole_document(items).size() - short_by);
    if (!reduced.isEmpty())
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("device cache too big or too deep"));
    const QByteArray text = joined(doc.update(items));
    QVERIFY(text.size() <= whole_document(items).size() - short_by);
    // Reads the reduced text back through the same parsing path the reader uses, so every device
    // must still parse and keep its order.
    const std::optional<QJsonDocument> back = parse_outside_json(text);
    QVERIFY(back);
    const std::vector<CachedDevice> read = parse_device_cache(*back);
    QCOMPARE(read.size(), items.size());
    for (size_t i = 0; i < items.size(); i++) {
        QCOMPARE(read[i].device_id, items[i].device_id);
        // ui is kept exactly for the devices not listed in reduced.
        QCOMPARE(read[i].data.contains("ui"), !reduced.contains(items[i].device_id));
    }
}

// The bound leaves room for 100,000 of the scale lab's largest devices
// (bench/scale_fleet.py), whole.
void TestCacheWriter::hundred_thousand_devices_fit()
{
    const QJsonObject lab = QJsonDocument::fromJson(R"({"device_id":"QX00003","firmware_version":"1.4.9",
        "fw_magic":1431519793,"link_state":{"bw":0,"rx_bw":0,"tx_bw":0},"logging":{"en":false},
        "net":{"static_ip":""},"product":"TELRO","product_id":2001,"rtp":{"lock":7},"seq":0,
        "stream":{"ch0":0,"ch1":1,"ch2":2,"ch3":3,"ch4":4,"ch5":5,"ch6":6,"ch7":7,"gain_db":0,
        "link_offset":96,"name":"Studio A","rtp":{"cc":8,"cd":0,"ci":"0","dc":1,"dp":5004,"en":false,
        "ip":"239.69.1.1","pt":97,"sc":1,"sp":5004,"sr":48000,"ss":24}},"stream_tx":{"ch0":0,"ch1":1,
        "ch2":2,"ch3":3,"ch4":4,"ch5":5,"ch6":6,"ch7":7,"channel_count":32,"enable":false,"info":"",
        "ip":"239.69.2.1","name":"QX00003 out","samplesize":24},"streams":{"list":[{"c":8,"i":"1001",
        "n":"Studio A"},{"c":2,"i":"1002","n":"Hall"}]},"ui":{"loc":"Control room","memo":"",
        "name":"USB bridge 99999","order":0}})").object();
    // An empty object here would mean the sample text failed to parse, and the size check would
    // measure nothing.
    QVERIFY(!lab.isEmpty());
    CacheDocument doc;
    // The same document gives the size with no devices, then with one device at 169.254.255.250.
    // The difference is the size of one entry.
    const qint64 empty = joined(doc.update({})).size();
    const qint64 one = joined(doc.update({CacheItem{"QX00003", QHostAddress("169.254.255.250"), DeviceData(lab)}})).size();
    // Each further device adds its entry and a separator.
    QVERIFY2(empty + 100000 * (one - empty + 1) <= MAX_CACHE_FILE_BYTES, qPrintable(QString::number(one)));
}

void TestCacheWriter::newest_snapshot_written()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("devicecache.json"));
    Writer writer;
    // The writer's thread is expected to carry its name as soon as the writer has been
    // constructed.
    QVERIFY(thread_names().contains(QStringLiteral("tarnix-cache-wr")));
    std::vector<CacheItem> items{item("A", "169.254.1.1", "{}"), item("B", "169.254.1.2", R"({"n":0})")};
    // The records go on changing the data the snapshots share with them.
    for (int round = 1; round <= 300; round++) {
        items[1].data = DeviceData(QJsonObject{{QStringLiteral("n"), round}});
        writer->write(path, items);
    }
    writer.flush();
    QCOMPARE(read_all(path), whole_document(items));
    QVERIFY(writer->writes() >= 1);
    // Hidden entries are listed too, so a leftover temporary file would show up beside the cache.
    QVERIFY(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden) == QStringList{"devicecache.json"});
}

void TestCacheWriter::prepared_only()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("devicecache.json"));
    Writer writer;
    const std::vector<CacheItem> items{item("A", "169.254.1.1", R"({"ui":{"name":"a"}})")};
    // With false the document is only prepared: no file appears and no write is counted. The next
    // call, without the flag, writes it.
    writer->write(path, items, false);
    writer.flush();
    QVERIFY(!QFile::exists(path));
    QCOMPARE(writer->writes(), 0);
    writer->write(path, items);
    writer.flush();
    QCOMPARE(read_all(path), whole_document(items));
    QCOMPARE(writer->writes(), 1);
}

void TestCacheWriter::pending_written_at_the_end()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("devicecache.json"));
    std::vector<CacheItem> items{item("A", "169.254.1.1", R"({"ui":{"name":"a"}})")};
    {
        Writer writer;
        writer->write(path, items);
        items.push_back(item("B", "169.254.1.2", "{}"));
        // The writer is destroyed right after both writes. The file must hold the second list,
        // with B.
        writer->write(path, items);
    }
    QCOMPARE(read_all(path), whole_document(items));
}

void TestCacheWriter::failed_write_then_next()
{
    QTemporaryDir dir;
    Writer writer;
    const std::vector<CacheItem> items{item("A", "169.254.1.1", "{}")};
    // The folder "missing" does not exist, so this write fails and is not counted. The next write
    // to a valid path still succeeds.
    writer->write(dir.filePath(QStringLiteral("missing/devicecache.json")), items);
    writer.flush();
    QCOMPARE(writer->writes(), 0);
    const QString path = dir.filePath(QStringLiteral("devicecache.json"));
    writer->write(path, items);
    writer.flush();
    QCOMPARE(writer->writes(), 1);
    QCOMPARE(read_all(path), whole_document(items));
}

// A document the file already holds is not written again, unless the file
// changed meanwhile.
void TestCacheWriter::same_document_written_once()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("devicecache.json"));
    Writer writer;
    std::vector<CacheItem> items{item("A", "169.254.1.1", R"({"ui":{"name":"a"}})")};
    writer->write(path, items);
    writer.flush();
    // A snapshot taken again, as after each change, has other objects of the same data.
    writer->write(path, {item("A", "169.254.1.1", R"({"ui":{"name":"a"}})")});
    writer.flush();
    QCOMPARE(writer->writes(), 1);
    // Once the file is removed, the same list counts as new and is written again.
    QVERIFY(QFile::remove(path));
    writer->write(path, items);
    writer.flush();
    QCOMPARE(writer->writes(), 2);
    QCOMPARE(read_all(path), whole_document(items));
    // A change of address alone is enough to count as a new document.
    items[0].address = QHostAddress(QStringLiteral("169.254.1.9"));
    writer->write(path, items);
    writer.flush();
    QCOMPARE(writer->writes(), 3);
    QCOMPARE(read_all(path), whole_document(items));
}

// The last write, handed over while a write of the same devices is under
// way, waits for it and writes nothing more; nothing is written after it.
void TestCacheWriter::last_write_after_one_under_way()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("devicecache.json"));
    Writer writer;
    std::mutex mutex;
    std::condition_variable cv;
    bool released = false;
    std::atomic<int> hooked{0};
    // The hook holds the writer's thread inside its first write until released is set. hooked
    // counts how many writes reach that point.
    writer->set_write_hook([&] {
        hooked++;
        std::unique_lock<std::mutex> lock(mutex);
        cv.wait(lock, [&] { return released; });
    });
    const std::vector<CacheItem> items{item("A", "169.254.1.1", R"({"ui":{"name":"a"}})"),
                                       item("B", "169.254.1.2", "{}")};
    writer->write(path, items);
    // Waits until the first write is under way before write_last is issued.
    QTRY_COMPARE(hooked.load(), 1);
    // write_last runs on its own thread because it blocks until the write under way ends.
    std::thread closing([&] { writer.write_last(path, items); });
    {
        std::lock_guard<std::mutex> lock(mutex);
        released = true;
    }
    cv.notify_all();
    closing.join();
    // The hook ran only once, so write_last added no write of its own.
    QCOMPARE(hooked.load(), 1);
    QCOMPARE(writer->writes(), 1);
    QCOMPARE(read_all(path), whole_document(items));
    // A write issued after write_last, even an empty list, must leave both the file and the count
    // unchanged.
    writer->write(path, {});
    writer.flush();
    QCOMPARE(writer->writes(), 1);
    QCOMPARE(read_all(path), whole_document(items));
}

void TestCacheWriter::special_file_kept_data()
{
    // The rows give the fifo and linked columns read by special_file_kept.
    add_special_file_rows();
}

// A FIFO or a device node where the cache goes is neither written to nor
// replaced.
void TestCacheWriter::special_file_kept()
{
    QFETCH(bool, fifo);
    QFETCH(bool, linked);
    QTemporaryDir dir;
    const QByteArray node = QFile::encodeName(dir.filePath(QStringLiteral("node")));
    // Only a device node may fail to be made, since that can need privileges; a FIFO that cannot
    // be made is a failure.
    if (!make_special_file(QFile::decodeName(node), fifo)) {
        QVERIFY(!fifo);
        QSKIP("making a device node is not permitted here");
    }
    const QString path = dir.filePath(QStringLiteral("devicecache.json"));
    // In the linked rows the cache path is a symbolic link to the node, and that link must survive
    // as well.
    if (linked)
        QVERIFY(QFile::link(QFile::decodeName(node), path));
    const QString target = linked ? path : QFile::decodeName(node);
    Writer writer;
    writer->write(target, {item("A", "169.254.1.1", "{}")});
    writer.flush();
    QCOMPARE(writer->writes(), 0);
    QVERIFY(::special_file_kept(QFile::decodeName(node), fifo));
    // The folder must still hold only what the test put there, with no temporary file beside it.
    QCOMPARE(QDir(dir.path()).entryList(QDir::AllEntries | QDir::System | QDir::Hidden | QDir::NoDotAndDotDot),
             linked ? QStringList({"devicecache.json", "node"}) : QStringList{"node"});
}

// Another program puts a FIFO where the file was, after the bytes were
// written and before they are committed: the FIFO stays, the write fails
// with the reason, and no temporary file is left.
void TestCacheWriter::special_file_put_in_place_during_the_write_kept()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("devicecache.json"));
    // A regular file with "old" is put in place first, so the next write has something to replace.
    QVERIFY(write_file_atomically(path, QByteArray("old")));
    bool hooked = false;
    // The hook receives the path just before the commit and swaps the file for a FIFO there.
    set_before_commit_hook(
        [&](const QString &at) { hooked = QFile::remove(at) && make_special_file(at, true); });
    QString reason;
    const bool written = write_file_atomically(path, QByteArray("new"), &reason);
    // Cleared at once so the hook cannot reach any later write.
    set_before_commit_hook(nullptr);
    QVERIFY(hooked);
    QVERIFY(!written);
    // The failure has to report the reason that the target is not a regular file.
    QCOMPARE(reason, not_regular_reason());
    QVERIFY(::special_file_kept(path, true));
    QCOMPARE(QDir(dir.path()).entryList(QDir::AllEntries | QDir::System | QDir::Hidden | QDir::NoDotAndDotDot),
             QStringList{"devicecache.json"});
}

QTEST_GUILESS_MAIN(TestCacheWriter)
#include "test_cache_writer.moc"
