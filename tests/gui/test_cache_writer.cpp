// The device cache document and the thread that writes it; also run under
// ThreadSanitizer (label "threads").
#include "gui/cache_writer.h"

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

// Concatenates the pieces that CacheDocument::update hands back, in their order, so they can be
// compared with a document laid out in one go; no pieces give an empty array.
QByteArray joined(const std::vector<QByteArray> &pieces)
{
    QByteArray all;
    for (const QByteArray &p : pieces)
        all += p;
    return all;
}

// The whole document as the toolkit lays it out in one go.
QByteArray whole_document(const std::vector<CacheItem> &items)
{
    // Each record becomes an object holding only its address as text and its data; the id is left
    // out, so records that differ only in id lay out the same bytes.
    QJsonArray list;
    for (const CacheItem &i : items)
        list.append(QJsonObject{{QStringLiteral("ip"), i.address.toString()}, {QStringLiteral("data"), i.data}});
    return QJsonDocument(QJsonObject{{QStringLiteral("devices"), list}}).toJson(QJsonDocument::Indented);
}

// Data that is not a JSON object (or not valid JSON) becomes an empty object, since fromJson gives
// a null document; an empty ip gives a null address.
CacheItem item(const QString &id, const QString &ip, const QByteArray &data)
{
    return CacheItem{id, QHostAddress(ip), QJsonDocument::fromJson(data).object()};
}

// A file that cannot be opened reads as a marker that no indented document can equal, because
// those always begin with a brace, so a comparison fails and shows it.
QByteArray read_all(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

// Far more than a write takes on a loaded machine, far less than CTest's time-out.
constexpr std::chrono::seconds limit{20};

// The writer under test, each of its waits bounded: a thread that never
// catches up or never ends fails the test at once instead of holding it.
struct Writer {
    // Held by pointer so the destructor can end the writer inside within() and bound how long its
    // thread takes to stop.
    std::unique_ptr<DeviceCacheWriter> w = std::make_unique<DeviceCacheWriter>();
    DeviceCacheWriter *operator->() { return w.get(); }
    void flush()
    {
        within("flush()", limit, [this] { w->flush(); });
    }
    void write_last(const QString &path, const std::vector<CacheItem> &items)
    {
        within("write_last()", limit, [&] { w->write_last(path, items); });
    }
    ~Writer()
    {
        // Destroying the writer waits for its thread; pending_written_at_the_end expects this end
        // to write what is still queued.
        within("the writer's end", limit, [this] { w.reset(); });
    }
};

} // namespace

// Lets the data table and QFETCH carry a whole list of records as one column value.
Q_DECLARE_METATYPE(std::vector<CacheItem>)

class TestCacheWriter : public QObject
{
    Q_OBJECT
private slots:
    void document_layout_data();
    void document_layout();
    void document_follows_changes();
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
    // An empty address together with an empty data object.
    QTest::newRow("empty data") << std::vector<CacheItem>{item("A", "", "{}")};
    QTest::newRow("empty members") << std::vector<CacheItem>{
        item("A", "169.254.1.1", R"({"a":[],"b":{},"c":[[],{},[[1]]],"device_id":"A"})")};
    // Control characters, quotes, backslashes and non-ASCII text must come out escaped exactly as
    // toJson escapes them.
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
    // The pieces joined must equal the toolkit's layout byte for byte, indentation included.
    QCOMPARE(joined(doc.update(items)), whole_document(items));
}

void TestCacheWriter::document_follows_changes()
{
    CacheDocument doc;
    std::vector<CacheItem> items{item("A", "169.254.1.1", R"({"ui":{"name":"a"}})"),
                                 item("B", "169.254.1.2", R"({"ui":{"name":"b"}})"),
                                 item("C", "169.254.1.3", R"({"ui":{"name":"c"}})")};
    // One document is updated three times: changed data, changed address, then a record dropped at
    // the front and one appended; each time no piece kept from before may go stale.
    QCOMPARE(joined(doc.update(items)), whole_document(items));
    items[1].data = QJsonDocument::fromJson(R"({"ui":{"name":"b2"}})").object();
    items[2].address = QHostAddress(QStringLiteral("169.254.9.9"));
    QCOMPARE(joined(doc.update(items)), whole_document(items));
    items.erase(items.begin());
    items.push_back(item("D", "", "{}"));
    QCOMPARE(joined(doc.update(items)), whole_document(items));
}

void TestCacheWriter::newest_snapshot_written()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("devicecache.json"));
    Writer writer;
    // The writer's thread is running, and named, as soon as the Writer exists.
    QVERIFY(thread_names().contains(QStringLiteral("tarnix-cache-wr")));
    std::vector<CacheItem> items{item("A", "169.254.1.1", "{}"), item("B", "169.254.1.2", R"({"n":0})")};
    // The records go on changing the data the snapshots share with them.
    for (int round = 1; round <= 300; round++) {
        // The data is changed after the previous items were handed to write, so the writer must
        // not read these objects while they change; ThreadSanitizer runs catch such a race.
        items[1].data.insert(QStringLiteral("n"), round);
        writer->write(path, items);
    }
    writer.flush();
    // Only the last state must reach the disk; at least one write is counted, so intermediate
    // snapshots may be skipped.
    QCOMPARE(read_all(path), whole_document(items));
    QVERIFY(writer->writes() >= 1);
    // Only the cache file remains: no temporary file, hidden or not, is left beside it.
    QVERIFY(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden) == QStringList{"devicecache.json"});
}

void TestCacheWriter::prepared_only()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("devicecache.json"));
    Writer writer;
    const std::vector<CacheItem> items{item("A", "169.254.1.1", R"({"ui":{"name":"a"}})")};
    // With false the document is only prepared: the flush writes nothing and counts no write.
    writer->write(path, items, false);
    writer.flush();
    QVERIFY(!QFile::exists(path));
    QCOMPARE(writer->writes(), 0);
    // The same items, now with the default, are written once.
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
        // Two writes are queued with no flush; the block's end destroys the writer, which must
        // leave the second, longer list on disk.
        writer->write(path, items);
        items.push_back(item("B", "169.254.1.2", "{}"));
        writer->write(path, items);
    }
    QCOMPARE(read_all(path), whole_document(items));
}

void TestCacheWriter::failed_write_then_next()
{
    QTemporaryDir dir;
    Writer writer;
    const std::vector<CacheItem> items{item("A", "169.254.1.1", "{}")};
    // The folder does not exist, so this write fails; writes() counts only successful writes, and
    // the failure does not block the next one.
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
    // With the file gone, the same document has to be written again.
    QVERIFY(QFile::remove(path));
    writer->write(path, items);
    writer.flush();
    QCOMPARE(writer->writes(), 2);
    QCOMPARE(read_all(path), whole_document(items));
    // A changed address alone changes the document, so it is written.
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
    // Runs on the writer's thread during a write and blocks it until released, keeping the first
    // write under way; hooked counts the writes that reached it.
    writer->set_write_hook([&] {
        hooked++;
        std::unique_lock<std::mutex> lock(mutex);
        cv.wait(lock, [&] { return released; });
    });
    const std::vector<CacheItem> items{item("A", "169.254.1.1", R"({"ui":{"name":"a"}})"),
                                       item("B", "169.254.1.2", "{}")};
    writer->write(path, items);
    // Polls until the writer's thread is inside the hook.
    QTRY_COMPARE(hooked.load(), 1);
    // write_last waits for the blocked write, so it runs on its own thread; on this one it would
    // stall the thread that must release the hook.
    std::thread closing([&] { writer.write_last(path, items); });
    {
        // Set under the mutex so the waiting predicate cannot miss it before notify_all.
        std::lock_guard<std::mutex> lock(mutex);
        released = true;
    }
    cv.notify_all();
    closing.join();
    // Still one: write_last with the same devices added no second write.
    QCOMPARE(hooked.load(), 1);
    QCOMPARE(writer->writes(), 1);
    QCOMPARE(read_all(path), whole_document(items));
    // After write_last nothing is written, not even an empty list; the file keeps the items.
    writer->write(path, {});
    writer.flush();
    QCOMPARE(writer->writes(), 1);
    QCOMPARE(read_all(path), whole_document(items));
}

void TestCacheWriter::special_file_kept_data()
{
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
    // A FIFO must always be made here; only a device node may be refused for want of privilege,
    // and then the row is skipped.
    if (!make_special_file(QFile::decodeName(node), fifo)) {
        QVERIFY(!fifo);
        QSKIP("making a device node is not permitted here");
    }
    const QString path = dir.filePath(QStringLiteral("devicecache.json"));
    if (linked)
        QVERIFY(QFile::link(QFile::decodeName(node), path));
    // Linked rows hand the writer the link's path, the others the node's own path.
    const QString target = linked ? path : QFile::decodeName(node);
    Writer writer;
    writer->write(target, {item("A", "169.254.1.1", "{}")});
    writer.flush();
    QCOMPARE(writer->writes(), 0);
    // Checked with lstat on the node itself: it is still a FIFO or device node, not replaced by a
    // regular file.
    QVERIFY(::special_file_kept(QFile::decodeName(node), fifo));
    // System entries are listed too, so any leftover temporary file or special file shows; a
    // linked row keeps its link.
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
    // Creates a regular file holding old, so the second write has one to replace.
    QVERIFY(write_file_atomically(path, QByteArray("old")));
    bool hooked = false;
    // The hook gets the path about to be committed, removes the file there and makes a FIFO in its
    // place.
    set_before_commit_hook(
        [&](const QString &at) { hooked = QFile::remove(at) && make_special_file(at, true); });
    QString reason;
    const bool written = write_file_atomically(path, QByteArray("new"), &reason);
    // Cleared at once, before any check can return early and leave it set for later writes.
    set_before_commit_hook(nullptr);
    QVERIFY(hooked);
    QVERIFY(!written);
    // The failure reports the reason for a path that is not a regular file.
    QCOMPARE(reason, not_regular_reason());
    QVERIFY(::special_file_kept(path, true));
    QCOMPARE(QDir(dir.path()).entryList(QDir::AllEntries | QDir::System | QDir::Hidden | QDir::NoDotAndDotDot),
             QStringList{"devicecache.json"});
}

// A core application is enough, since these tests create no widgets.
QTEST_GUILESS_MAIN(TestCacheWriter)
#include "test_cache_writer.moc"
