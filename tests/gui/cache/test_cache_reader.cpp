// The device cache reader's thread and what it makes of a cache document;
// also run under ThreadSanitizer (label "threads").
#include "gui/cache/cache_reader.h"

#include "thread_names.h"

#include <QFile>
#include <QJsonArray>
#include <QTemporaryDir>
#include <QtTest>

#include <atomic>
#include <chrono>
#include <thread>

namespace
{

// Builds one cache entry as JSON text: the ip at the top, and a data object with product "TELRO",
// a numeric seq of 0, the device_id and a ui name.
QByteArray entry(const QString &id, const QString &ip, const QString &name)
{
    // The single arg call fills %1 with ip, %2 with id and %3 with name in one pass, so a value
    // that itself holds "%2" is not substituted again.
    return QStringLiteral(R"({"ip":"%1","data":{"product":"TELRO","seq":0,"device_id":"%2","ui":{"name":"%3"}}})")
        .arg(ip, id, name)
        .toUtf8();
}

// A cache document of count devices D0, D1, ...
QByteArray cache_of(int count)
{
    // For count 3 the result is {"devices":[D0,D1,D2]}; each entry has the same ip and the name
    // "n".
    QByteArray content = "{\"devices\":[";
    // The separator goes before every entry but the first, so no comma follows the last entry.
    for (int i = 0; i < count; i++)
        content += (i ? "," : "") + entry(QStringLiteral("D%1").arg(i), "169.254.1.1", "n");
    return content + "]}";
}

// Returns an empty path when the file cannot be opened or the write comes up short; entries()
// checks for that before reading.
QString write_file(const QTemporaryDir &dir, const QByteArray &bytes)
{
    const QString path = dir.filePath(QStringLiteral("devicecache.json"));
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly) || f.write(bytes) != bytes.size())
        return QString();
    return path;
}

// Keeps the reader's order, so a comparison with the expected list checks both membership and
// order.
QStringList ids_of(const std::vector<CachedDevice> &list)
{
    QStringList ids;
    for (const CachedDevice &d : list)
        ids << d.device_id;
    return ids;
}

} // namespace

class TestCacheReader : public QObject
{
    Q_OBJECT
private slots:
    void entries_data();
    void entries();
    void handed_over_once();
    void wait_while_reading();
    void destroyed_while_reading();
};

void TestCacheReader::entries_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QStringList>("ids");
    QTest::addColumn<QStringList>("names");
    QTest::newRow("in file order") << "{\"devices\":[" + entry("B", "169.254.1.2", "b") + "," +
                                          entry("A", "169.254.1.1", "a") + "]}"
                                   << QStringList{"B", "A"} << QStringList{"b", "a"};
    // Applied one after the other, the last entry of an id is what stays.
    QTest::newRow("id twice") << "{\"devices\":[" + entry("A", "169.254.1.1", "first") + "," +
                                     entry("B", "169.254.1.2", "b") + "," + entry("A", "169.254.1.3", "last") + "]}"
                              << QStringList{"A", "B"} << QStringList{"last", "b"};
    // Only A is expected to come through: the others have another product, a seq given as a
    // string, or a numeric device_id. A's empty ip does not drop it.
    QTest::newRow("not device data")
        << QByteArray(R"({"devices":[{"data":{"product":"OTHER","seq":0,"device_id":"X"}},)"
                      R"({"data":{"product":"TELRO","seq":"0","device_id":"Y"}},)"
                      R"({"data":{"product":"TELRO","seq":0,"device_id":7}},)") +
               entry("A", "", "a") + "]}"
        << QStringList{"A"} << QStringList{"a"};
    // A truncated document is expected to give no entries at all, not a partial list.
    QTest::newRow("not JSON") << QByteArray("{\"devices\":[") << QStringList() << QStringList();
}

void TestCacheReader::entries()
{
    QFETCH(QByteArray, content);
    QFETCH(QStringList, ids);
    QFETCH(QStringList, names);
    QTemporaryDir dir;
    const QString path = write_file(dir, content);
    QVERIFY(!path.isEmpty());
    DeviceCacheReader reader;
    reader.start(path);
    // wait() blocks until the reading ends and hands back every entry that was read.
    const std::vector<CachedDevice> list = reader.wait();
    QCOMPARE(ids_of(list), ids);
    // Names are compared by position, so each entry's data has to match its id.
    for (size_t i = 0; i < list.size(); i++)
        QCOMPARE(list[i].data.value("ui").toObject().value("name").toString(), names[int(i)]);
    // Only the "id twice" row lists A first among two ids. The address it keeps is that of the
    // last A entry, 169.254.1.3.
    if (ids.size() == 2 && ids.front() == "A")
        QCOMPARE(list.front().address, QHostAddress(QStringLiteral("169.254.1.3")));
}

// The news comes from the reading thread; the entries are taken once, here.
void TestCacheReader::handed_over_once()
{
    QTemporaryDir dir;
    const QString path = write_file(dir, cache_of(500));
    DeviceCacheReader reader;
    // Before start, nothing is pending and take() gives an empty optional.
    QVERIFY(!reader.pending());
    QVERIFY(!reader.take());
    std::atomic<int> done{0};
    std::atomic<bool> thread_differs{false};
    std::atomic<bool> named{false};
    const std::thread::id main = std::this_thread::get_id();
    // The callback runs on the reading thread. The results go into atomics because they are
    // written there and read here.
    reader.start(path, [&] {
        thread_differs = std::this_thread::get_id() != main;
        named = thread_names().contains(QStringLiteral("tarnix-cache-rd"));
        done++;
    });
    QVERIFY(reader.pending());
    std::optional<std::vector<CachedDevice>> list;
    // Polls about 5000 times, 1 ms apart, rather than calling wait(), so that take() is what hands
    // the entries over.
    for (int i = 0; i < 5000 && !list; i++) {
        list = reader.take();
        if (!list)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    QVERIFY(list);
    QCOMPARE(int(list->size()), 500);
    QCOMPARE(list->back().device_id, QStringLiteral("D499"));
    // After one successful take the entries are gone: nothing is pending, and both take() and
    // wait() come back empty.
    QVERIFY(!reader.pending());
    QVERIFY(!reader.take());
    QVERIFY(reader.wait().empty());
    // The entries can become takeable before the callback has counted, so the count is awaited. It
    // must settle at exactly one call.
    QTRY_COMPARE(done.load(), 1);
    QVERIFY(thread_differs);
    QVERIFY(named);
}

void TestCacheReader::wait_while_reading()
{
    QTemporaryDir dir;
    DeviceCacheReader missing;
    // Calling wait() on a reader that was never started returns at once with nothing.
    QVERIFY(missing.wait().empty()); // never started
    // A file that does not exist reads as an empty list and leaves nothing pending.
    missing.start(dir.filePath(QStringLiteral("none.json")));
    QVERIFY(missing.wait().empty());
    QVERIFY(!missing.pending());

    DeviceCacheReader reader;
    reader.start(write_file(dir, cache_of(3000)));
    QCOMPARE(int(reader.wait().size()), 3000);
}

void TestCacheReader::destroyed_while_reading()
{
    QTemporaryDir dir;
    const QString path = write_file(dir, cache_of(3000));
    std::atomic<int> done{0};
    {
        DeviceCacheReader reader;
        // The reader is destroyed right after start. done is checked without waiting, so the
        // callback must already have run once by the time the destructor returns.
        reader.start(path, [&] { done++; });
    }
    QCOMPARE(done.load(), 1);
}

QTEST_GUILESS_MAIN(TestCacheReader)
#include "test_cache_reader.moc"
