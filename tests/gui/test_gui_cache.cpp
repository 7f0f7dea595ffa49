// The device cache file, device backups and dummy devices, driven through the
// window without a network; file dialogs are replaced by the window's seam.
#include "gui_fixture.h"

#include "special_files.h"

#include "gui/cache_backup.h"
#include "model/json_values.h"
#include "widgets/modified_combo_box.h"
#include "widgets/value_spinner.h"

#include <QAction>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QHBoxLayout>
#include <QJsonArray>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/resource.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <chrono>
#include <csignal>
#include <thread>
#include <limits>
#include <optional>

namespace {

// Returns the whole file, or the marker "<missing>" when it cannot be opened, so comparing against
// expected bytes fails visibly instead of matching an empty file, and a JSON parse of a missing
// file yields an empty document.
QByteArray read_all(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

// Truncates first so no old bytes survive past the new end. QVERIFY and QCOMPARE here only return
// from this helper, so the case is marked failed but the caller keeps running.
void write_all(const QString &path, const QByteArray &bytes)
{
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(f.write(bytes), bytes.size());
}

// Ids in the order gui.devices yields them; comparisons such as {"A1", "B2"} depend on that order.
QStringList device_ids(Gui &gui)
{
    QStringList ids;
    for (const auto &entry : gui.devices)
        ids << entry.first;
    return ids;
}

// The panel stand-in hides every row; a single selection gives each row the
// device's own descriptor, so tests set that merge result directly.
// Paths of the modified rows with their values.
std::map<std::string, QVariant> modified_rows(Gui &gui)
{
    // Keyed by property path in a std::map, so iteration is sorted by path; an empty result means
    // no row holds a staged edit.
    std::map<std::string, QVariant> rows;
    for (const auto &entry : gui.props) {
        if (entry.second->modified)
            rows[entry.first] = entry.second->value;
    }
    return rows;
}

// Cuts the size of files this process may write, as a full disk would.
class FileSizeLimit final {
public:
    // Keeps the current RLIMIT_FSIZE and SIGXFSZ handler, then ignores SIGXFSZ so a write past the
    // limit fails with an error ("File too large") instead of killing the process. Only the soft
    // limit is lowered; the hard limit stays, so the destructor can raise it back. With 2000, a
    // write that would reach byte 2001 fails part-way.
    explicit FileSizeLimit(rlim_t bytes)
    {
        getrlimit(RLIMIT_FSIZE, &saved);
        old_handler = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit = saved;
        limit.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &limit);
    }
    // Restores the limit before the handler, so the default SIGXFSZ action is never back while the
    // low limit still holds.
    ~FileSizeLimit()
    {
        setrlimit(RLIMIT_FSIZE, &saved);
        std::signal(SIGXFSZ, old_handler);
    }
    // A copy would restore the same saved limit and handler twice, out of order with the scope
    // that set them.
    Q_DISABLE_COPY(FileSizeLimit)

private:
    // The whole rlimit from getrlimit, hard limit included, written back unchanged.
    rlimit saved{};
    // The SIGXFSZ handler in place before the constructor, put back by the destructor.
    void (*old_handler)(int) = nullptr;
};

// A cache of count devices named "cached"; their ids in file order.
QStringList write_cache_of(int count)
{
    // Built entry by entry in index order, so the file order matches the returned ids.
    QJsonArray list;
    QStringList ids;
    for (int i = 0; i < count; i++) {
        // Zero-padded to four digits (D0000, D0001, …) so text order and index order agree for up
        // to 10000 devices.
        const QString id = QStringLiteral("D%1").arg(i, 4, 10, QLatin1Char('0'));
        ids << id;
        list.append(QJsonObject{{"ip", QStringLiteral("169.254.%1.%2").arg(1 + i / 200).arg(1 + i % 200)},
                                {"data", device_info(id, 1000, json(R"({"ui":{"name":"cached"}})"))}});
    }
    // A fresh configuration may lack the cache folder; without it write_all could not open the
    // file.
    QDir().mkpath(QFileInfo(device_cache_path()).path());
    write_all(device_cache_path(), QJsonDocument(QJsonObject{{"devices", list}}).toJson());
    return ids;
}

// Runs the event loop until the window has listed some of its cached
// devices, one device a slice so that however fast the machine some are
// still to come; whether some are.
bool listing_started(Gui &gui)
{
    // A zero budget gives each slice a single device. Tests that need the listing to finish put
    // CACHE_LIST_SLICE_NS back before wait_for_cache.
    gui.cache_listing.slice_ns = 0;
    QElapsedTimer clock;
    clock.start();
    // One pass of the event loop at a time: each lists at most one slice.
    while (gui.cache_listing.listed_count() == 0 && clock.elapsed() < 30000) {
        QCoreApplication::processEvents();
        // Sleeps only while nothing is listed, so the loop does not spin; the 30 s cap bounds it
        // on a stalled start.
        if (gui.cache_listing.listed_count() == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // True only when listing is part-way: at least one device listed and fewer than the cache
    // holds. A listing that finished, or never began, gives false.
    return gui.cache_listing.listed_count() > 0 && gui.cache_listing.listed_count() < gui.cache_listing.count();
}

// Runs the event loop until a cache save started when since began would
// have run, however long the steps in between took.
void run_past_save_period(const QElapsedTimer &since)
{
    // Waits until more than CACHE_SAVE_MS plus a 50 ms margin has passed since the given start,
    // for up to 30 s of real time.
    QTRY_VERIFY_WITH_TIMEOUT(since.elapsed() > CACHE_SAVE_MS + 50, 30000);
    // One more pass so a timer that fell due during the last wait is delivered before the caller
    // checks.
    QCoreApplication::processEvents();
}

QJsonArray cached_entries()
{
    // A missing or unparsable file gives an empty array: read_all's marker fails to parse and the
    // null document has no "devices".
    return QJsonDocument::fromJson(read_all(device_cache_path())).object().value("devices").toArray();
}

QString name_in(const QJsonObject &entry)
{
    // Follows data, ui, name; any missing level gives an empty string, so a device without a
    // cached name compares as "".
    return entry.value("data").toObject().value("ui").toObject().value("name").toString();
}

// Calls back when the watched widget is hidden.
class HideWatch final : public QObject {
public:
    // The callback is called each time the watched object gets a Hide event, on the thread
    // delivering that event.
    explicit HideWatch(std::function<void()> on_hide) : on_hide(std::move(on_hide)) {}
    // Only observes: returning false lets the Hide event reach the widget as usual.
    bool eventFilter(QObject *, QEvent *event) override
    {
        if (event->type() == QEvent::Hide)
            on_hide();
        return false;
    }

private:
    std::function<void()> on_hide;
};

// Link-local addresses used as device addresses throughout; IP1 is also the address write_cache_of
// gives its first device.
const QHostAddress IP1(QStringLiteral("169.254.1.1"));
const QHostAddress IP2(QStringLiteral("169.254.1.2"));

} // namespace

// Each slot is a QtTest case; a slot ending in _data supplies the rows that QFETCH reads in the
// slot of the same name.
class TestGuiCache : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cache_round_trip();
    void cache_after_deleting_everything();
    void cache_entries_data();
    void cache_entries();
    void failed_write_keeps_old_file();
    void changes_saved_within_the_time();
    void every_cached_change_saved_data();
    void every_cached_change_saved();
    void offline_edit_saved();
    void nothing_cached_changed_no_write();
    void cache_just_read_not_written_back();
    void close_writes_everything();
    void answers_while_listing();
    void close_while_loading_data();
    void close_while_loading();
    void close_is_the_last_write();
    void close_while_saving();
    void written_cache_reads_back_data();
    void written_cache_reads_back();
    void huge_files_data();
    void huge_files();
    void endless_file();
    void cache_special_file_data();
    void cache_special_file();
    void dummy_device();
    void dummy_defaults_data();
    void dummy_defaults();
    void save_backup();
    void save_backup_failures_data();
    void save_backup_failures();
    void backup_values_reported_at_confirm_data();
    void backup_values_reported_at_confirm();
    void load_backup_errors_data();
    void load_backup_errors();
    void load_backup_unreadable_data();
    void load_backup_unreadable();
    void load_backup_restores_masked_rows();
    void apply_backup_without_values_still_edits();
    // Last: quitting marks the application as ending, and every later modal
    // box of this process would return at once.
    void exit_writes_everything();
};

// Runs once before any case.
void TestGuiCache::initTestCase()
{
    set_app_identity();
}

// Runs before every case, so each case starts from a fresh configuration and, with it, its own
// cache path.
void TestGuiCache::init()
{
    use_fresh_config();
}

// The first window is scoped so it is destroyed before the file is read and before the second
// window opens the same cache.
void TestGuiCache::cache_round_trip()
{
    {
        Gui gui;
        wait_for_cache(gui);
        QCOMPARE(gui.devicecache_path, device_cache_path());
        QVERIFY(gui.devices.empty()); // first start: no file
        gui.handle_device_message(IP2, device_info("B2", 2000), true, "eth-x");
        gui.handle_device_message(IP1, device_info("A1", 1000, json(R"({"ui":{"name":"Stage"}})")), true, "eth-x");
        // The flush that follows makes the write complete before the file is compared; the test
        // reads the file only after a flush.
        gui.save_device_cache();
        gui.cache_writer.flush();
    }
    // Compact JSON with each object's keys sorted. A1 comes first although B2 answered first. No
    // interface member is written.
    const QByteArray expected = R"({"devices":[)"
                                R"({"data":{"device_id":"A1","product":"TELRO","product_id":1000,"seq":0,)"
                                R"("ui":{"name":"Stage"}},"ip":"169.254.1.1"},)"
                                R"({"data":{"device_id":"B2","product":"TELRO","product_id":2000,"seq":0},)"
                                R"("ip":"169.254.1.2"}]})";
    QCOMPARE(read_all(device_cache_path()), expected);

    Gui gui;
    wait_for_cache(gui);
    // The second window lists the devices from the file, in file order, before any device has
    // answered.
    QCOMPARE(device_ids(gui), QStringList({"A1", "B2"}));
    Device *a = device(gui, "A1");
    QVERIFY(!a->online);
    QCOMPARE(a->address, IP1);
    QCOMPARE(a->interface, QString()); // not cached
    QCOMPARE(a->data.object(), device_info("A1", 1000, json(R"({"ui":{"name":"Stage"}})")));
    QCOMPARE(cell(gui, "A1", "Name"), QStringLiteral("Stage"));
    QCOMPARE(cell(gui, "A1", "Status"), QStringLiteral("Offline"));
    QCOMPARE(cell(gui, "B2", "IP"), QStringLiteral("169.254.1.2"));
    // The product text comes from product_id 2000; the file holds no such text.
    QCOMPARE(cell(gui, "B2", "Product"), QStringLiteral("KX2103 AES67 Module"));

    // Its first answer brings it online.
    gui.handle_device_message(IP1, device_info("A1", 1000), true, "eth-x");
    // The same Device object is reused: the cached entry becomes the live one instead of a second
    // row being added.
    QVERIFY(a->online);
}

// Deleting rows writes the cache with no explicit save; the file then holds an empty list rather
// than being removed.
void TestGuiCache::cache_after_deleting_everything()
{
    Gui gui;
    wait_for_cache(gui);
    gui.handle_device_message(IP1, device_info("A1"), true, "n");
    gui.handle_device_message(IP2, device_info("A2"), true, "n");
    select_devices(gui, {"A1", "A2"});
    gui.delete_selected_entries();
    gui.cache_writer.flush();
    QCOMPARE(read_all(device_cache_path()), QByteArray(R"({"devices":[]})"));
}

// Rows split into files refused whole (no ids), entries skipped one by one, and entries kept with
// an empty IP cell.
void TestGuiCache::cache_entries_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QStringList>("ids");
    QTest::addColumn<QString>("ip");  // of the first device
    QTest::addColumn<QString>("net"); // of the first device

    const QByteArray good = R"({"product":"TELRO","seq":0,"device_id":"G"})";
    QTest::newRow("valid") << R"({"devices":[{"ip":"169.254.3.4","data":)" + good + "}]}"
                           << QStringList{"G"} << "169.254.3.4" << "";
    // As the previous release wrote it.
    QTest::newRow("indented") << QJsonDocument::fromJson(R"({"devices":[{"ip":"169.254.3.4","data":)" + good + "}]}")
                                     .toJson(QJsonDocument::Indented)
                              << QStringList{"G"} << "169.254.3.4" << "";
    QTest::newRow("truncated") << R"({"devices":[{"ip":"169.254.3.4","data":)" + good << QStringList() << ""
                               << "";
    // The length is given as 13 so the embedded NUL byte and what follows it are part of the
    // content.
    QTest::newRow("binary") << QByteArray("\x00\xff\xfe{\"devices\"\x01\x80", 13) << QStringList() << "" << "";
    QTest::newRow("empty file") << QByteArray() << QStringList() << "" << "";
    // Far deeper nesting than the parser accepts; the file is refused, not read in part.
    QTest::newRow("deep nesting") << QByteArray(100000, '[') << QStringList() << "" << "";
    QTest::newRow("bad utf-8") << QByteArray(R"({"devices":[{"data":{"product":"TELRO","seq":0,"device_id":")") +
                                      "\xc3\x28" + R"("}}]})"
                               << QStringList() << "" << "";
    // Qt's parser leaks for a repeated member name: such a file is refused whole.
    QTest::newRow("repeated name") << QByteArray(R"({"devices":[{"data":{"product":"TELRO","seq":0,"device_id":"G",)"
                                                 R"("ui":{"name":"a"},"ui":{"name":"b"}}}]})")
                                   << QStringList() << "" << "";
    // A repeated member in an entry itself, not only inside data, also refuses the whole file.
    QTest::newRow("repeated entry member") << R"({"devices":[{"ip":"169.254.3.4","ip":"169.254.3.5","data":)" +
                                                  good + "}]}"
                                           << QStringList() << "" << "";
    // The file must be an object with a "devices" array; a top-level array or a devices object
    // gives no devices.
    QTest::newRow("top-level array") << "[{\"data\":" + good + "}]" << QStringList() << "" << "";
    QTest::newRow("devices not array") << "{\"devices\":{\"data\":" + good + "}}" << QStringList() << "" << "";
    // A missing or unusable ip keeps the device but leaves its IP cell empty.
    QTest::newRow("no ip") << "{\"devices\":[{\"data\":" + good + "}]}" << QStringList{"G"} << "" << "";
    QTest::newRow("ip not address") << R"({"devices":[{"ip":"nonsense","data":)" + good + "}]}"
                                    << QStringList{"G"} << "" << "";
    QTest::newRow("ip number") << R"({"devices":[{"ip":17,"data":)" + good + "}]}" << QStringList{"G"} << ""
                               << "";
    // An "interface" member is read back into Device::interface, though the writer leaves it out.
    QTest::newRow("interface") << R"({"devices":[{"interface":"eth-y","data":)" + good + "}]}"
                               << QStringList{"G"} << "" << "eth-y";
    // An entry needs a device_id, and in these rows only seq 0 is accepted; failing either drops
    // that entry alone.
    QTest::newRow("no device_id") << QByteArray(R"({"devices":[{"data":{"product":"TELRO","seq":0}}]})")
                                  << QStringList() << "" << "";
    QTest::newRow("seq 1") << QByteArray(R"({"devices":[{"data":{"product":"TELRO","seq":1,"device_id":"G"}}]})")
                           << QStringList() << "" << "";
    QTest::newRow("data not object") << QByteArray(R"({"devices":[{"data":[1,2]},{"data":"G"}]})")
                                     << QStringList() << "" << "";
    // Entries that are not objects are skipped without refusing the rest, so G and H survive among
    // 1, "x", null and [].
    QTest::newRow("odd entries skipped")
        << R"({"devices":[1,"x",null,[],{"data":)" + good + R"(},{"data":{"product":"TELRO","seq":0,"device_id":"H"}}]})"
        << QStringList{"G", "H"} << "" << "";
}

void TestGuiCache::cache_entries()
{
    // content is written before the window is built, so the window's start reads it.
    QFETCH(QByteArray, content);
    QFETCH(QStringList, ids);
    QFETCH(QString, ip);
    QFETCH(QString, net);
    write_all(device_cache_path(), content);
    Gui gui;
    wait_for_cache(gui);
    QCOMPARE(device_ids(gui), ids);
    if (!ids.isEmpty()) {
        QCOMPARE(cell(gui, ids.front(), "IP"), ip);
        QCOMPARE(device(gui, ids.front())->interface, net);
        // Every device listed from a file starts offline until it answers.
        QVERIFY(!device(gui, ids.front())->online);
    }
    // The next write replaces whatever was there.
    gui.save_device_cache();
    gui.cache_writer.flush();
    const QJsonDocument doc = QJsonDocument::fromJson(read_all(device_cache_path()));
    // The rewrite holds exactly the listed devices, so refused files and skipped entries vanish at
    // the next save.
    QCOMPARE(doc.object().value("devices").toArray().size(), ids.size());
}

void TestGuiCache::failed_write_keeps_old_file()
{
    // The backup goes to a temporary folder so its contents can be checked for leftovers below.
    QTemporaryDir dir;
    const QString backup = dir.filePath("a.vbk");
    Gui gui;
    wait_for_cache(gui);
    gui.handle_device_message(IP1, device_info("A1"), true, "n");
    gui.save_device_cache();
    gui.cache_writer.flush();
    select_devices(gui, {"A1"});
    // Replaces the file dialog: every backup goes to the fixed path, whatever the title or mode.
    gui.choose_backup_file = [&](const QString &, bool) { return backup; };
    gui.save_backup();
    const QByteArray old_cache = read_all(device_cache_path());
    const QByteArray old_backup = read_all(backup);
    // Both files hold real content yet fit under the 2000-byte limit set below, so only the larger
    // data makes the writes fail.
    QVERIFY(old_cache.size() > 50 && old_cache.size() < 1000);
    QVERIFY(old_backup.size() > 50 && old_backup.size() < 1000);

    // Bigger data than the disk takes: both writes fail half-way.
    const QJsonObject memo{{"ui", QJsonObject{{"memo", QString(4000, QLatin1Char('m'))}}}};
    gui.handle_device_message(IP1, device_info("A1", 1000, memo), true, "n");
    QString box;
    {
        // The limit holds only for this block; the checks and the later save run without it.
        FileSizeLimit limit(2000);
        gui.save_device_cache();
        gui.cache_writer.flush();
        box = capture_message_box([&] { gui.save_backup(); });
    }
    QVERIFY2(box.startsWith("Save error|Could not save the backup to " + backup + ": "), qPrintable(box));
    QCOMPARE(read_all(device_cache_path()), old_cache);
    QCOMPARE(read_all(backup), old_backup);
    // A failed cache write leaves no file named devicecache.json.* next to the cache, hidden ones
    // included.
    const QStringList temp_files =
        QDir(QFileInfo(device_cache_path()).path()).entryList({"devicecache.json.*"}, QDir::Files | QDir::Hidden);
    QCOMPARE(temp_files, QStringList());
    // Only a.vbk remains: the failed backup leaves no extra file in its folder.
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList{"a.vbk"});

    // With room again the next write goes through.
    gui.save_device_cache();
    gui.cache_writer.flush();
    // The memo written now proves the failed write did not mark the change as saved.
    QVERIFY(read_all(device_cache_path()).contains("mmmm"));
}

// The save timer runs from the first change of a burst: a device that
// changes more often than its period is still saved.
// The window's clock, moved by the test; the cache timer's ticks are run by
// hand at each step, so the file's times are those of this clock alone.
struct CacheClock {
    // The installed lambda reads now through this, so every change of now is seen without
    // reinstalling it.
    explicit CacheClock(Gui &gui) : gui(gui)
    {
        gui.clock_ms = [this] { return now; };
    }
    // Moves the clock on and lets the cache save what is due by then.
    void step(qint64 ms)
    {
        // Order matters: the clock moves first, then the tick checks what is due, then the flush
        // waits for any write it started so the file can be read.
        now += ms;
        gui.on_cache_timer();
        gui.cache_writer.flush();
    }
    Gui &gui;
    // A fixed starting value; the tests use only differences from it.
    qint64 now = 1000000;
};

// A device that changes every half second: each change reaches the file
// within CACHE_SAVE_WITHIN_MS, with few writes, each a whole cache.
void TestGuiCache::changes_saved_within_the_time()
{
    Gui gui;
    wait_for_cache(gui);
    // From here the window's time moves only through clock.step or direct changes of clock.now.
    CacheClock clock(gui);
    gui.handle_device_message(IP2, device_info("B2", 2000), true, "n");
    std::vector<qint64> changed_at;
    // 60 rounds of 500 ms each cover 30 s of clock time.
    for (int round = 0; round < 60; round++) {
        const QJsonObject name{{"ui", QJsonObject{{"name", QStringLiteral("n%1").arg(round)}}}};
        gui.handle_device_message(IP1, device_info("A1", 1000, name), true, "n");
        // The time is recorded before the step, so each change's age is measured from the moment
        // it arrived.
        changed_at.push_back(clock.now);
        clock.step(500);
        const QJsonArray list = cached_entries();
        // No write has happened yet; nothing to check this round.
        if (list.isEmpty())
            continue;
        QCOMPARE(list.size(), 2);
        // Names are "n" plus the round, so mid(1) yields the last round saved: "n7" gives 7.
        const int saved = name_in(list[0].toObject()).mid(1).toInt();
        // Every change at least CACHE_SAVE_WITHIN_MS old is in the file.
        for (int r = saved + 1; r <= round; r++)
            QVERIFY2(clock.now - changed_at[size_t(r)] < CACHE_SAVE_WITHIN_MS, qPrintable(QString::number(r)));
        // A1 stays first and B2 second, with B2 keeping its own address, in every write.
        QCOMPARE(list[1].toObject().value("ip").toString(), IP2.toString());
    }
    // 30 s of changes: a write gathers at least 5 s of them, however slow the disk.
    QVERIFY(gui.cache_writer.writes() >= 3);
    QVERIFY(gui.cache_writer.writes() <= 6);
}

// Each kind of change of what the cache holds reaches the file in time,
// also one that shows nowhere in the window.
void TestGuiCache::every_cached_change_saved_data()
{
    // Each row changes one thing the cache holds for A1: a value, only the address, or members no
    // property shows.
    QTest::addColumn<QString>("ip");
    QTest::addColumn<QJsonObject>("extra");
    QTest::newRow("a value") << IP1.toString() << json(R"({"ui":{"name":"new"}})");
    QTest::newRow("the address alone") << QStringLiteral("169.254.9.9") << QJsonObject();
    QTest::newRow("a member of no property") << IP1.toString() << json(R"({"fw_magic":7,"x":[1]})");
}

void TestGuiCache::every_cached_change_saved()
{
    QFETCH(QString, ip);
    QFETCH(QJsonObject, extra);
    Gui gui;
    wait_for_cache(gui);
    CacheClock clock(gui);
    gui.handle_device_message(IP1, device_info("A1", 1000), true, "n");
    gui.save_device_cache();
    gui.cache_writer.flush();
    // The second answer carries the row's change; A1 already has a write from the baseline save.
    gui.handle_device_message(QHostAddress(ip), device_info("A1", 1000, extra), true, "n");
    // Steps of CACHE_SAVE_MS until CACHE_SAVE_WITHIN_MS of clock time have passed.
    for (qint64 waited = 0; waited < CACHE_SAVE_WITHIN_MS; waited += CACHE_SAVE_MS)
        clock.step(CACHE_SAVE_MS);
    const QJsonArray list = cached_entries();
    QCOMPARE(list.size(), 1);
    QCOMPARE(list[0].toObject().value("ip").toString(), ip);
    QCOMPARE(list[0].toObject().value("data").toObject(), device_info("A1", 1000, extra));
    // Two writes: the baseline and the change. Ticks after that, with nothing new, write nothing.
    QCOMPARE(gui.cache_writer.writes(), 2);
}

// Values confirmed for an offline device reach the file in time.
void TestGuiCache::offline_edit_saved()
{
    Gui gui;
    wait_for_cache(gui);
    CacheClock clock(gui);
    // Registered with false and an empty interface, U1 is offline, which is what the case needs.
    gui.handle_device_message(IP1, device_info("U1", 2001, json(R"({"stream":{"link_offset":48}})")), false, "");
    gui.save_device_cache();
    gui.cache_writer.flush();
    select_devices(gui, {"U1"});
    // Stages 96 as an edit of U1's row only; the device record is unchanged until Confirm.
    gui.apply_backup(json(R"({"product":"TELRO","stream":{"link_offset":96}})"), RESTORE_MASK);
    QVERIFY(gui.find_prop("stream/link_offset")->modified);
    // capture_message_box keeps any box from blocking the test.
    capture_message_box([&] { gui.on_confirm_clicked(); });
    for (qint64 waited = 0; waited < CACHE_SAVE_WITHIN_MS; waited += CACHE_SAVE_MS)
        clock.step(CACHE_SAVE_MS);
    const QJsonArray list = cached_entries();
    QCOMPARE(list.size(), 1);
    // The file holds the confirmed 96, not the 48 the device reported.
    QCOMPARE(list[0].toObject().value("data").toObject().value("stream").toObject().value("link_offset"),
             QJsonValue(96));
}

// Answers and events that change nothing the cache holds write nothing.
void TestGuiCache::nothing_cached_changed_no_write()
{
    Gui gui;
    wait_for_cache(gui);
    CacheClock clock(gui);
    // A streams list that each answer repeats unchanged.
    const QJsonObject sessions = json(R"({"streams":{"list":[{"n":"S","i":"1","c":2}]}})");
    gui.handle_device_message(IP1, device_info("A1", 1000, sessions), true, "n");
    gui.handle_device_message(IP2, device_info("B2", 2000), true, "n");
    gui.save_device_cache();
    gui.cache_writer.flush();
    // One write as the baseline; later checks expect the count to stay there.
    QCOMPARE(gui.cache_writer.writes(), 1);
    // The same answers again, and the devices going silent (offline).
    gui.handle_device_message(IP1, device_info("A1", 1000, sessions), true, "n");
    gui.handle_device_message(IP2, device_info("B2", 2000), true, "n");
    // Three times OFFLINE_AFTER_MS of silence, so mark_silent_devices_offline treats both devices
    // as silent.
    clock.now += 3 * OFFLINE_AFTER_MS;
    gui.mark_silent_devices_offline();
    QVERIFY(!device(gui, "A1")->online);
    // Back online as they were.
    gui.handle_device_message(IP1, device_info("A1", 1000, sessions), true, "n");
    // Twice the save window, so any save that had been due would have run.
    for (qint64 waited = 0; waited < 2 * CACHE_SAVE_WITHIN_MS; waited += CACHE_SAVE_MS)
        clock.step(CACHE_SAVE_MS);
    // Delivers queued events too, so a save started through the event loop would also be counted.
    QCoreApplication::processEvents();
    gui.cache_writer.flush();
    QCOMPARE(gui.cache_writer.writes(), 1);
}

void TestGuiCache::cache_just_read_not_written_back()
{
    // The form this code writes, compact with sorted keys; an exact byte comparison shows no
    // rewrite even in the same form.
    const QByteArray compact = R"({"devices":[{"data":{"device_id":"G","product":"TELRO","seq":0},"ip":"169.254.3.4"}]})";
    write_all(device_cache_path(), compact);
    Gui gui;
    wait_for_cache(gui);
    QCOMPARE(device_ids(gui), QStringList{"G"});
    CacheClock clock(gui);
    // Both a hand-driven tick far past the save window and real time for the event loop's own
    // timers.
    clock.step(2 * CACHE_SAVE_WITHIN_MS);
    QTest::qWait(2 * CACHE_SAVE_MS);
    gui.cache_writer.flush();
    QCOMPARE(read_all(device_cache_path()), compact);
    // Reading the cache is not a change: no write at all.
    QCOMPARE(gui.cache_writer.writes(), 0);
}

void TestGuiCache::close_writes_everything()
{
    Gui gui;
    wait_for_cache(gui);
    gui.show();
    gui.handle_device_message(IP1, device_info("A1", 1000, json(R"({"ui":{"name":"first"}})")), true, "n");
    // After this save come changes not yet written; the close must write them at once, without
    // waiting for the timer.
    gui.save_device_cache();
    gui.handle_device_message(IP2, device_info("B2", 1000, json(R"({"ui":{"name":"second"}})")), true, "n");
    gui.handle_device_message(IP1, device_info("A1", 1000, json(R"({"ui":{"name":"renamed"}})")), true, "n");
    // close() returns true when the window accepted the close.
    QVERIFY(gui.close());
    // The file is read right after close, with no flush, so the close's write is complete by the
    // time close returns.
    const QJsonArray list = QJsonDocument::fromJson(read_all(device_cache_path())).object().value("devices").toArray();
    QCOMPARE(list.size(), 2);
    QCOMPARE(list[0].toObject().value("data").toObject().value("ui").toObject().value("name").toString(),
             QStringLiteral("renamed"));
    QCOMPARE(list[1].toObject().value("ip").toString(), IP2.toString());
}

// Devices answer while the cached ones are still being listed, the one
// already listed and the one still to come: each is one row with its own
// values, and a write meanwhile keeps every cached device.
void TestGuiCache::answers_while_listing()
{
    // Enough devices that, one per slice, the listing is still part-way when the answers arrive.
    const int count = 300;
    const QStringList ids = write_cache_of(count);
    Gui gui;
    // However slow the build, the answers stay fresh.
    gui.clock_ms = [] { return qint64(1000); };
    gui.show();
    QVERIFY(listing_started(gui));
    const QString listed = ids.front();
    const QString unlisted = ids.back();
    // The first id is listed and the last is not yet, so both cases are covered.
    QVERIFY(device(gui, listed));
    QVERIFY(!device(gui, unlisted));
    const QJsonObject live = json(R"({"ui":{"name":"live"}})");
    // Both answer from IP1; addresses alone do not tell them apart.
    for (const QString &id : {listed, unlisted})
        gui.handle_device_message(IP1, device_info(id, 1000, live), true, "n");
    gui.save_device_cache();
    gui.cache_writer.flush();
    // Still loading: the write happened mid-listing and still covers devices not listed yet.
    QVERIFY(gui.cache_loading());
    const QJsonArray written = cached_entries();
    QCOMPARE(written.size(), count);
    QCOMPARE(name_in(written.first().toObject()), QStringLiteral("live"));
    QCOMPARE(name_in(written.last().toObject()), QStringLiteral("live"));
    // Index 150 answered nothing: it keeps its cached name and write_cache_of's address, 1 +
    // 150/200 = 1 and 1 + 150%200 = 151.
    QCOMPARE(name_in(written[count / 2].toObject()), QStringLiteral("cached"));
    QCOMPARE(written[count / 2].toObject().value("ip").toString(), QStringLiteral("169.254.1.151"));

    // Back to the normal slice budget so wait_for_cache can see the listing finish.
    gui.cache_listing.slice_ns = CACHE_LIST_SLICE_NS;
    wait_for_cache(gui);
    // 300 rows and 300 devices: the device that answered before it was listed did not gain a
    // second row.
    QCOMPARE(gui.model.rowCount(), count);
    QCOMPARE(int(gui.devices.size()), count);
    for (const QString &id : {listed, unlisted}) {
        Device *dev = device(gui, id);
        QVERIFY(dev->online);
        QCOMPARE(dev->address, IP1);
        QCOMPARE(dev->data.object(), device_info(id, 1000, live));
        QCOMPARE(cell(gui, id, "Name"), QStringLiteral("live"));
        // The live answer is not overwritten by the cached entry listed after it.
        QVERIFY(cell(gui, id, "Status") != QStringLiteral("Offline"));
    }
    QCOMPARE(cell(gui, ids[count / 2], "Name"), QStringLiteral("cached"));
    QCOMPARE(cell(gui, ids[count / 2], "Status"), QStringLiteral("Offline"));
    QCOMPARE(shown_order(gui).size(), count);
}

// Closed before the cached devices are all listed (or even read), the
// window still writes every one of them, whole, and lists no more.
void TestGuiCache::close_while_loading_data()
{
    // false closes at once, possibly before the file is read; true closes only once listing is
    // part-way.
    QTest::addColumn<bool>("listing");
    QTest::newRow("while reading") << false;
    QTest::newRow("while listing") << true;
}

void TestGuiCache::close_while_loading()
{
    QFETCH(bool, listing);
    const int count = 200;
    // Not const: NEW is appended below to form the expected write order.
    QStringList ids = write_cache_of(count);
    {
        Gui gui;
        gui.show();
        if (listing)
            QVERIFY(listing_started(gui));
        // Started before the change, so the wait below covers the full period of the save that
        // change starts.
        QElapsedTimer since_change;
        since_change.start();
        gui.handle_device_message(IP2, device_info("NEW", 1000, json(R"({"ui":{"name":"live"}})")), true, "n");
        QVERIFY(gui.close());
        // The close empties the device list at once.
        QVERIFY(gui.devices.empty());
        // The save the new device started would have run by now.
        run_past_save_period(since_change);
        QVERIFY(gui.devices.empty());
    }
    const QJsonArray written = cached_entries();
    ids << "NEW";
    QStringList written_ids;
    for (const QJsonValue &entry : written)
        written_ids << entry.toObject().value("data").toObject().value("device_id").toString();
    // The 200 cached devices in file order, then NEW last, though most were never listed.
    QCOMPARE(written_ids, ids);
    QCOMPARE(name_in(written[count - 1].toObject()), QStringLiteral("cached"));
    // An unlisted cached device is written whole, its data unchanged from the file.
    QCOMPARE(written[count - 1].toObject().value("data").toObject(),
             device_info(ids[count - 1], 1000, json(R"({"ui":{"name":"cached"}})")));
    QCOMPARE(name_in(written.last().toObject()), QStringLiteral("live"));
}

// After the close nothing writes the cache but the close itself: not the
// save a change started just before, not a second close, not a deletion.
void TestGuiCache::close_is_the_last_write()
{
    // Fifty cached devices, D0000 to D0049.
    write_cache_of(50);
    Gui gui;
    wait_for_cache(gui);
    gui.show();
    QElapsedTimer since_change;
    since_change.start();
    // D0007 changes just before the close, so a save for it is pending.
    gui.handle_device_message(IP1, device_info("D0007", 1000, json(R"({"ui":{"name":"changed"}})")), true, "n");
    // The selection lets delete_selected_entries below try to remove D0001 after the close.
    select_devices(gui, {"D0001"});
    QVERIFY(gui.close());
    const QByteArray closed = read_all(device_cache_path());
    // Writes counted up to and including the close's own.
    const int writes = gui.cache_writer.writes();
    QCOMPARE(cached_entries().size(), 50);
    QVERIFY(closed.contains("\"changed\""));

    // Each of the steps that follow would write the cache if the window were still open.
    run_past_save_period(since_change);
    gui.close();
    gui.save_device_cache();
    gui.delete_selected_entries();
    gui.cache_writer.flush();
    QCOMPARE(gui.cache_writer.writes(), writes);
    // Byte for byte what the close wrote.
    QCOMPARE(read_all(device_cache_path()), closed);
}

// Closed while a save is being written: the window is hidden before the
// close waits for it, and the same devices are not written a second time.
void TestGuiCache::close_while_saving()
{
    Gui gui;
    wait_for_cache(gui);
    gui.show();
    // Three devices give the save something to write.
    for (const char *id : {"A1", "B2", "C3"})
        gui.handle_device_message(IP1, device_info(id), true, "n");
    // The write under way is held until the window is hidden (or, when the
    // close waits first, for a while).
    std::mutex mutex;
    std::condition_variable hidden_cv;
    bool hidden = false;
    // hooked counts writes that reached the hook; held_until_hidden counts those that saw the hide
    // before the 10 s wait ran out.
    std::atomic<int> hooked{0};
    std::atomic<int> held_until_hidden{0};
    // hidden is set under the mutex, so a waiter that checks it cannot miss the notification.
    HideWatch watch([&] {
        std::lock_guard<std::mutex> lock(mutex);
        hidden = true;
        hidden_cv.notify_all();
    });
    gui.installEventFilter(&watch);
    // The hook blocks the write under way until the window is hidden, at most 10 s; atomics
    // because it is read from the test's loop.
    gui.cache_writer.set_write_hook([&] {
        hooked++;
        std::unique_lock<std::mutex> lock(mutex);
        if (hidden_cv.wait_for(lock, std::chrono::seconds(10), [&] { return hidden; }))
            held_until_hidden++;
    });
    gui.save_device_cache();
    // The close is tried only once the save is inside its write.
    QTRY_COMPARE_WITH_TIMEOUT(hooked.load(), 1, 30000);
    // If the close waited for the write before hiding, the hook would time out and
    // held_until_hidden would stay 0.
    QVERIFY(gui.close());
    // Cleared so no later write is held.
    gui.cache_writer.set_write_hook({});
    QCOMPARE(hooked.load(), 1);
    QCOMPARE(held_until_hidden.load(), 1);
    // A single write: the close wrote nothing further, as the devices were unchanged since the
    // held save.
    QCOMPARE(gui.cache_writer.writes(), 1);
    // That one write holds all three devices.
    QCOMPARE(cached_entries().size(), 3);
}

// Whatever the devices sent, the next start lists every one of them: an
// indented 900-deep answer of 2 KB takes 3 MB of cache, and one nested 1022
// deep is too deep once inside the cache document.
void TestGuiCache::written_cache_reads_back_data()
{
    // depth counts the nesting of the junk value alone; the cache document adds its own levels
    // around it.
    QTest::addColumn<int>("depth");
    QTest::addColumn<int>("count");
    QTest::addColumn<bool>("object_inside"); // the innermost value is an object
    // Too big a cache: test_cache_writer, with a bound to scale.
    QTest::newRow("too deep") << 1022 << 1 << false;
    QTest::newRow("too deep, innermost an object") << 1022 << 1 << true;
}

void TestGuiCache::written_cache_reads_back()
{
    QFETCH(int, depth);
    QFETCH(int, count);
    QFETCH(bool, object_inside);
    // An innermost {} is itself one level: 1022 deep is 1021 arrays, or 1020 arrays around an
    // empty object.
    const int arrays = object_inside ? depth - 2 : depth - 1;
    const QJsonArray nested =
        QJsonDocument::fromJson(QByteArray(arrays, '[') + (object_inside ? "{}" : "") + QByteArray(arrays, ']'))
            .array();
    // The junk value parses on its own; it becomes too deep only inside the cache document.
    QVERIFY(!nested.isEmpty());
    QStringList ids{"A1", "B2"};
    {
        Gui gui;
        wait_for_cache(gui);
        gui.handle_device_message(IP1, device_info("A1", 1000, json(R"({"ui":{"name":"Stage"}})")), true, "eth-x");
        gui.handle_device_message(IP2, device_info("B2", 2000, json(R"({"ui":{"name":"FOH"}})")), true, "eth-x");
        for (int i = 0; i < count; i++) {
            const QString id = QStringLiteral("X%1").arg(i, 2, 10, QLatin1Char('0'));
            // Each X device answers from IP2 with the deep junk and product_id 2001.
            gui.handle_device_message(IP2, device_info(id, 2001, QJsonObject{{"junk", nested}}), true, "eth-x");
            ids << id;
        }
        // The save must log this warning; QTest fails the case if the expected message is not
        // seen.
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("device cache too big or too deep"));
        gui.save_device_cache();
        gui.cache_writer.flush();
    }
    // Whatever the writer left out, the file stays within MAX_CACHE_FILE_BYTES.
    QVERIFY(QFileInfo(device_cache_path()).size() <= MAX_CACHE_FILE_BYTES);
    Gui gui;
    wait_for_cache(gui);
    // Every device comes back, the X devices with the deep junk included, in the order they first
    // answered.
    QCOMPARE(device_ids(gui), ids);
    QCOMPARE(cell(gui, "A1", "Name"), QStringLiteral("Stage"));
    QCOMPARE(cell(gui, "B2", "Name"), QStringLiteral("FOH"));
    QCOMPARE(cell(gui, "X00", "Product"), QStringLiteral("Quorix USB Audio Bridge"));
}

void TestGuiCache::huge_files_data()
{
    QTest::addColumn<qint64>("cache_size");
    QTest::addColumn<qint64>("backup_size");
    QTest::addColumn<bool>("accepted");
    // One row exactly at each byte limit, one a byte past it.
    QTest::newRow("at the limits") << MAX_CACHE_FILE_BYTES << MAX_JSON_FILE_BYTES << true;
    QTest::newRow("one byte over") << MAX_CACHE_FILE_BYTES + 1 << MAX_JSON_FILE_BYTES + 1 << false;
}

void TestGuiCache::huge_files()
{
    QFETCH(qint64, cache_size);
    QFETCH(qint64, backup_size);
    QFETCH(bool, accepted);
    // Valid JSON padded with blanks to the size, written a piece at a time.
    auto write_padded = [](const QString &path, qint64 size, const QByteArray &head, const QByteArray &tail) {
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        QVERIFY(f.write(head) == head.size());
        const QByteArray blanks(1 << 20, ' ');
        for (qint64 left = size - head.size() - tail.size(); left > 0; left -= blanks.size())
            QVERIFY(f.write(blanks.constData(), std::min<qint64>(left, blanks.size())) > 0);
        QVERIFY(f.write(tail) == tail.size());
        f.close();
        // Checks the exact size, so the row tests the limit to the byte.
        QCOMPARE(QFileInfo(path).size(), size);
    };
    write_padded(device_cache_path(), cache_size,
                 R"({"devices":[{"data":{"product":"TELRO","seq":0,"device_id":"H"}}])", "}");
    QTemporaryDir dir;
    const QString backup = dir.filePath("big.vbk");
    write_padded(backup, backup_size, R"({"product":"TELRO","stream":{"link_offset":96})", "}");

    Gui gui;
    wait_for_cache(gui);
    // A cache over the limit is refused whole: not even H is listed.
    QCOMPARE(device_ids(gui), accepted ? QStringList{"H"} : QStringList());
    gui.choose_backup_file = [&](const QString &, bool) { return backup; };
    const QString box = capture_message_box([&] { gui.load_backup(RESTORE_MASK); });
    // An oversized backup gets the same box as text that is no JSON; no size-specific message.
    QCOMPARE(box, accepted ? QString() : QStringLiteral("Load error|File doesn't seem to contain JSON data."));
    // Editing starts only when the backup was accepted.
    QCOMPARE(gui.editing, accepted);
}

void TestGuiCache::endless_file()
{
    // Reports no size and never ends: read only up to the limit.
    Gui gui;
    wait_for_cache(gui);
    // The bounded read gets only NUL bytes, which do not parse, hence the no-JSON box.
    gui.choose_backup_file = [&](const QString &, bool) { return QStringLiteral("/dev/zero"); };
    QCOMPARE(capture_message_box([&] { gui.load_backup(RESTORE_MASK); }),
             QStringLiteral("Load error|File doesn't seem to contain JSON data."));
    QVERIFY(!gui.editing);
}

void TestGuiCache::cache_special_file_data()
{
    // Adds the fifo and linked columns fetched below.
    add_special_file_rows();
}

// A device cache that is a FIFO or a device node (or a link to one) neither
// holds up the start nor is replaced by the writes, the close's included.
void TestGuiCache::cache_special_file()
{
    QFETCH(bool, fifo);
    QFETCH(bool, linked);
    QTemporaryDir dir;
    QVERIFY(QDir().mkpath(QFileInfo(device_cache_path()).path()));
    // When linked, the special file sits in a temporary folder and the cache path is a symlink to
    // it.
    const QString node = linked ? dir.filePath("node") : device_cache_path();
    // Only a device node may fail to be made; a FIFO must always succeed.
    if (!make_special_file(node, fifo)) {
        QVERIFY(!fifo);
        QSKIP("making a device node is not permitted here");
    }
    if (linked)
        QVERIFY(QFile::link(node, device_cache_path()));
    {
        // finish() reports, as the message below says, whether the window waited for a writer of
        // the FIFO.
        FifoRescue rescue(node);
        Gui gui;
        wait_for_cache(gui);
        QVERIFY2(!rescue.finish(), "the window waited for a writer of the FIFO");
        QVERIFY(gui.devices.empty());
        gui.handle_device_message(IP1, device_info("A1"), true, "n");
        gui.save_device_cache();
        gui.cache_writer.flush();
        QVERIFY(gui.close());
        // Neither the save nor the close wrote, since the cache path is not a regular file.
        QCOMPARE(gui.cache_writer.writes(), 0);
    }
    // The node is still the same kind of file, and the symlink is still a symlink.
    QVERIFY(special_file_kept(node, fifo));
    QCOMPARE(QFileInfo(device_cache_path()).isSymLink(), linked);
    const QStringList temp_files =
        QDir(QFileInfo(device_cache_path()).path()).entryList({"devicecache.json.*"}, QDir::AllEntries | QDir::System | QDir::Hidden);
    QCOMPARE(temp_files, QStringList());
    remove_device_cache();
}

void TestGuiCache::dummy_device()
{
    Gui gui;
    wait_for_cache(gui);
    gui.add_dummy_device();
    gui.add_dummy_device();
    const QStringList ids = device_ids(gui);
    QCOMPARE(ids.size(), 2);
    // Two calls give two different ids.
    QVERIFY(ids[0] != ids[1]);
    // 32 lowercase hex digits.
    const QRegularExpression hex32(QStringLiteral("^[0-9a-f]{32}$"));
    for (const QString &id : ids) {
        QVERIFY2(hex32.match(id).hasMatch(), qPrintable(id));
        Device *dev = device(gui, id);
        QVERIFY(!dev->online);
        // A null address, so the cache writes an empty ip for it.
        QVERIFY(dev->address.isNull());
        QCOMPARE(dev->interface, QString());
        // Each property filled with its type's default, under a fixed name.
        QJsonObject expected = json(R"({
            "api_version": 6, "product": "TELRO", "seq": 0, "product_id": 0,
            "link_state": {"bw": 0, "rx_bw": 0, "tx_bw": 0},
            "net": {"static_ip": "0.0.0.0"},
            "rtp": {"lock": 0},
            "stream": {"gain_db": 0, "link_offset": 48},
            "ui": {"loc": "", "memo": "", "name": "Offline dummy device", "order": 0}})");
        // The id differs per dummy, so it is added to the expected object separately.
        expected.insert("device_id", id);
        QCOMPARE(dev->data.object(), expected);
        QCOMPARE(cell(gui, id, "Name"), QStringLiteral("Offline dummy device"));
        // product_id 0 matches no known product.
        QCOMPARE(cell(gui, id, "Product"), QStringLiteral("<unknown>"));
        QCOMPARE(cell(gui, id, "Status"), QStringLiteral("Offline"));
    }

    // Cached with an empty "ip", listed again at the next start.
    gui.save_device_cache();
    gui.cache_writer.flush();
    const QJsonArray cached = QJsonDocument::fromJson(read_all(device_cache_path())).object().value("devices").toArray();
    QCOMPARE(cached.size(), 2);
    QCOMPARE(cached[0].toObject().value("ip"), QJsonValue(""));
    Gui next;
    wait_for_cache(next);
    QCOMPARE(device_ids(next), ids);
    // The next start reads back the same data the dummy was made with.
    QCOMPARE(device(next, ids[1])->data.object(), device(gui, ids[1])->data.object());
    QCOMPARE(cell(next, ids[1], "Name"), QStringLiteral("Offline dummy device"));
}

void TestGuiCache::dummy_defaults_data()
{
    QTest::addColumn<int>("type");
    QTest::addColumn<double>("min");
    QTest::addColumn<bool>("with_choices");
    QTest::addColumn<QJsonValue>("expected");
    // Rules checked by the rows: numbers start at min when it is finite, otherwise at 0 (NaN and
    // -inf alike); a choice starts at its first choice; types without a default give Undefined.
    const double inf = std::numeric_limits<double>::infinity();
    const QJsonValue none(QJsonValue::Undefined);
    QTest::newRow("string") << int(PROP_STRING) << 5.0 << false << QJsonValue("");
    QTest::newRow("bool") << int(PROP_BOOL) << 5.0 << false << QJsonValue(false);
    QTest::newRow("int finite min") << int(PROP_INT) << 5.0 << false << QJsonValue(5);
    QTest::newRow("int no min") << int(PROP_INT) << -inf << false << QJsonValue(0);
    QTest::newRow("double finite min") << int(PROP_DOUBLE) << -2.5 << false << QJsonValue(-2.5);
    QTest::newRow("double nan min") << int(PROP_DOUBLE) << std::nan("") << false << QJsonValue(0);
    QTest::newRow("clock") << int(PROP_CLOCK) << -inf << false << QJsonValue(0);
    QTest::newRow("ipv4") << int(PROP_IPV4) << 0.0 << false << QJsonValue("0.0.0.0");
    // 16 is the first of the two choices set below, so the first one wins.
    QTest::newRow("choice") << int(PROP_CHOICE) << 0.0 << true << QJsonValue(16);
    // No choices means no default at all, not a zero.
    QTest::newRow("choice without choices") << int(PROP_CHOICE) << 0.0 << false << none;
    QTest::newRow("none") << int(PROP_NONE) << 0.0 << true << none;
    QTest::newRow("firmware") << int(PROP_FIRMWARE) << 0.0 << false << none;
    QTest::newRow("meter") << int(PROP_METER) << 0.0 << false << none;
}

void TestGuiCache::dummy_defaults()
{
    QFETCH(int, type);
    QFETCH(double, min);
    QFETCH(bool, with_choices);
    QFETCH(QJsonValue, expected);
    // Only type, min and choices are set; the rest stays default-constructed.
    PropertyDesc desc;
    desc.type = PropType(type);
    desc.min = min;
    if (with_choices)
        desc.choices = {Choice(QVariant(16), "16 bits"), Choice(QVariant(24), "24 bits")};
    QCOMPARE(dummy_default(desc), expected);
}

void TestGuiCache::save_backup()
{
    QTemporaryDir dir;
    const QString path = dir.filePath("one.vbk");
    Gui gui;
    wait_for_cache(gui);
    gui.handle_device_message(IP1, device_info("A1", 1000, json(R"({"ui":{"name":"One"}})")), true, "n");
    gui.handle_device_message(IP2, device_info("A2"), true, "n");
    QStringList asked;
    // Runs inside the dialog call, so the test can change the window while the dialog is open.
    std::function<void()> while_open = [] {};
    gui.choose_backup_file = [&](const QString &title, bool save) {
        asked << title + (save ? "/save" : "/open");
        while_open();
        return path;
    };

    // With none or several devices selected no dialog opens and nothing is written.
    gui.save_backup(); // nothing selected
    select_devices(gui, {"A1", "A2"});
    gui.save_backup(); // two selected
    QCOMPARE(asked, QStringList());
    QVERIFY(!QFile::exists(path));

    select_devices(gui, {"A1"});
    gui.save_backup();
    QCOMPARE(asked, QStringList{"Save backup/save"});
    // Exactly the device's data as indented JSON.
    QCOMPARE(read_all(path), QJsonDocument(device(gui, "A1")->data.object()).toJson(QJsonDocument::Indented));
    // Four-space indent, and device_id as the first key.
    QVERIFY(read_all(path).startsWith("{\n    \"device_id\": \"A1\",\n"));

    // What is written is the data at the moment of writing.
    while_open = [&] { gui.handle_device_message(IP1, device_info("A1", 1000, json(R"({"ui":{"name":"New"}})")),
                                                 true, "n"); };
    gui.save_backup();
    QCOMPARE(QJsonDocument::fromJson(read_all(path)).object().value("ui").toObject().value("name"),
             QJsonValue("New"));

    // The device deleted while the dialog was open: nothing written.
    QFile::remove(path);
    while_open = [&] { gui.delete_selected_entries(); };
    gui.save_backup();
    // The file was removed before this call, so its absence shows nothing new was written.
    QVERIFY(!QFile::exists(path));

    // Cancelled: nothing, and no box.
    while_open = [] {};
    select_devices(gui, {"A2"});
    gui.choose_backup_file = [&](const QString &, bool) { return QString(); };
    QCOMPARE(capture_message_box([&] { gui.save_backup(); }), QString());
    // The folder is empty: no file and no temporary left.
    QCOMPARE(QDir(dir.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList());
}

void TestGuiCache::save_backup_failures_data()
{
    QTest::addColumn<QString>("place"); // below the temporary folder
    QTest::addColumn<bool>("full");     // the disk takes 100 bytes only
    QTest::addColumn<QString>("reason");
    // Reasons are the system's error texts, except "Not a regular file" and the directory message,
    // which the window gives.
    QTest::newRow("missing folder") << "no/such/dir/x.vbk" << false << "No such file or directory";
    QTest::newRow("below a regular file") << "file/x.vbk" << false << "Not a directory";
    QTest::newRow("full disk") << "x.vbk" << true << "File too large";
    QTest::newRow("over a FIFO") << "fifo" << false << "Not a regular file";
    // A folder is no special file: what saving over one fails with is said.
    QTest::newRow("over a folder") << "folder" << false << "Filename refers to a directory";
}

void TestGuiCache::save_backup_failures()
{
    QFETCH(QString, place);
    QFETCH(bool, full);
    QFETCH(QString, reason);
    QTemporaryDir dir;
    // A regular file, so "file/x.vbk" lies below something that is not a folder.
    write_all(dir.filePath("file"), "a regular file");
    // Stands for every file that is not a regular one (a device node too).
    QCOMPARE(mkfifo(QFile::encodeName(dir.filePath("fifo")).constData(), 0600), 0);
    // An empty folder, so saving over it has to fail.
    QVERIFY(QDir(dir.path()).mkdir("folder"));
    const QString path = dir.filePath(place);
    Gui gui;
    wait_for_cache(gui);
    gui.handle_device_message(IP1, device_info("A1", 1000, json(R"({"ui":{"name":"One"}})")), true, "n");
    select_devices(gui, {"A1"});
    gui.choose_backup_file = [&](const QString &, bool) { return path; };
    QString box;
    {
        // The limit exists only for the full-disk row and ends with this block, before the checks.
        std::optional<FileSizeLimit> limit;
        if (full)
            limit.emplace(100);
        box = capture_message_box([&] { gui.save_backup(); });
    }
    // The box has the form "title|text", with the chosen path and the reason.
    QCOMPARE(box, "Save error|Could not save the backup to " + path + ": " + reason + ".");
    // Only the three prepared entries remain: a failed save leaves no file or temporary.
    QCOMPARE(QDir(dir.path()).entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot),
             (QStringList{"fifo", "file", "folder"}));
    QVERIFY(QDir(dir.filePath("folder")).isEmpty());
    struct stat st {};
    QCOMPARE(stat(QFile::encodeName(dir.filePath("fifo")).constData(), &st), 0);
    // The FIFO is still a FIFO: the failed save did not replace it.
    QVERIFY(S_ISFIFO(st.st_mode));
}

void TestGuiCache::backup_values_reported_at_confirm_data()
{
    QTest::addColumn<QByteArray>("backup");
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<QString>("shown");
    QTest::addColumn<QString>("message");
    // Each bad value is staged and shown; it is refused only when Confirm is pressed.
    QTest::newRow("port past its range")
        << QByteArray(R"({"stream":{"rtp":{"dp":99999}}})") << QByteArray("stream/rtp/dp") << "99999"
        << "Field 'Manual UDP dest. port' has an invalid value: value is too large.";
    QTest::newRow("domain below its range")
        << QByteArray(R"({"stream":{"rtp":{"cd":-7}}})") << QByteArray("stream/rtp/cd") << "-7"
        << "Field 'Manual PTP domain number' has an invalid value: value is too small.";
    // A choice row shows a value it does not offer with a "(not found)" suffix.
    QTest::newRow("gain not offered") << QByteArray(R"({"stream":{"gain_db":-7}})") << QByteArray("stream/gain_db")
                                      << "-7 (not found)"
                                      << "Field 'AES67 Gain' has an invalid value: not one of the choices.";
    QTest::newRow("link offset not offered")
        << QByteArray(R"({"stream":{"link_offset":50}})") << QByteArray("stream/link_offset") << "50 (not found)"
        << "Field 'AES67 Link Offset' has an invalid value: not one of the choices.";
    QTest::newRow("no IPv4") << QByteArray(R"({"stream":{"rtp":{"ip":"10.0.0.300"}}})")
                             << QByteArray("stream/rtp/ip") << "10.0.0.300"
                             << "Field 'Manual UDP dest. IP' has an invalid value: not a valid IPv4.";
}

void TestGuiCache::backup_values_reported_at_confirm()
{
    QFETCH(QByteArray, backup);
    QFETCH(QByteArray, path);
    QFETCH(QString, shown);
    QFETCH(QString, message);
    Gui gui;
    wait_for_cache(gui);
    // A1 starts with valid values for the three rtp members that the rows change.
    gui.handle_device_message(
        IP1, device_info("A1", 1000, json(R"({"stream":{"rtp":{"ip":"10.0.0.1","dp":5004,"cd":0}}})")), true,
        "n");
    select_devices(gui, {"A1"});
    QJsonObject obj = json(backup.constData());
    // The product member is added to every row; the rows hold only the stream value under test.
    obj.insert("product", "TELRO");
    gui.apply_backup(obj, RESTORE_MASK);
    PropRow *row = gui.find_prop(path.constData());
    QVERIFY(row->modified);
    // A row's text comes from whichever widget it has: line edit, combo box, or spinner, in that
    // order.
    QCOMPARE(row->line_edit ? row->line_edit->text() : row->combo ? row->combo->currentText() : row->spinner->text(),
             shown);
    QCOMPARE(capture_message_box([&] { gui.on_confirm_clicked(); }),
             "Value error|" + message + "\nEither correct it, or cancel editing.");
    // The error leaves editing on, so the value can be corrected.
    QVERIFY(gui.editing);
    QVERIFY(!device(gui, "A1")->awaiting_reply); // nothing sent
}

void TestGuiCache::load_backup_errors_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QString>("box");
    // no_json for content that does not parse; no_backup for JSON that is not an object with the
    // expected product string.
    const QString no_json = QStringLiteral("Load error|File doesn't seem to contain JSON data.");
    const QString no_backup = QStringLiteral("Load error|File doesn't seem to be a device backup.");
    QTest::newRow("text file") << QByteArray("hello, world\n") << no_json;
    QTest::newRow("empty file") << QByteArray() << no_json;
    QTest::newRow("truncated") << QByteArray(R"({"product":"TELRO","stream":{"link)") << no_json;
    QTest::newRow("binary") << QByteArray("\x7f" "ELF\x02\x01\x00\x00\xff", 9) << no_json;
    QTest::newRow("deep nesting") << QByteArray(200000, '{') << no_json;
    QTest::newRow("repeated name") << QByteArray(R"({"product":"TELRO","ui":{"name":"a"},"ui":{"name":"b"}})")
                                   << no_json;
    QTest::newRow("array") << QByteArray(R"([{"product":"TELRO"}])") << no_backup;
    // A product string that differs only in case is refused.
    QTest::newRow("other platform") << QByteArray(R"({"product":"telro","stream":{"link_offset":96}})")
                                    << no_backup;
    QTest::newRow("product number") << QByteArray(R"({"product":5})") << no_backup;
}

void TestGuiCache::load_backup_errors()
{
    QFETCH(QByteArray, content);
    QFETCH(QString, box);
    QTemporaryDir dir;
    const QString path = dir.filePath("x.vbk");
    write_all(path, content);
    Gui gui;
    wait_for_cache(gui);
    QStringList asked;
    gui.choose_backup_file = [&](const QString &title, bool save) {
        asked << title + (save ? "/save" : "/open");
        return path;
    };
    // The box is compared with the row's message.
    QCOMPARE(capture_message_box([&] { gui.load_backup(RESTORE_MASK); }), box);
    // One dialog, opened for reading with the title "Load backup".
    QCOMPARE(asked, QStringList{"Load backup/open"});
    QVERIFY(!gui.editing);
    // Nothing staged after a refused file.
    QVERIFY(modified_rows(gui).empty());

    // A cancelled dialog: silent.
    gui.choose_backup_file = [&](const QString &, bool) { return QString(); };
    // An empty path from the dialog counts as cancelled: no box, no editing.
    QCOMPARE(capture_message_box([&] { gui.load_backup(RESTORE_MASK); }), QString());
    QVERIFY(!gui.editing);
}

void TestGuiCache::load_backup_unreadable_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("reason");
    // "missing" creates nothing, so the chosen path does not exist when it is read.
    QTest::newRow("no read permission") << "unreadable" << "Permission denied";
    QTest::newRow("a FIFO") << "fifo" << "Not a regular file";
    QTest::newRow("a directory") << "dir" << "Is a directory";
    QTest::newRow("gone since it was chosen") << "missing" << "No such file or directory";
}

void TestGuiCache::load_backup_unreadable()
{
    QFETCH(QString, kind);
    QFETCH(QString, reason);
    QTemporaryDir dir;
    // Read and search for others, so a non-root effective user can reach the file inside the
    // folder.
    QVERIFY(QFile::setPermissions(dir.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                                                  QFile::ReadOther | QFile::ExeOther));
    const QString path = dir.filePath("x.vbk");
    const QByteArray backup = R"({"product":"TELRO","stream":{"link_offset":96}})";
    if (kind == "unreadable") {
        write_all(path, backup);
        // No permission bits at all on the backup itself.
        QVERIFY(QFile::setPermissions(path, QFileDevice::Permissions()));
    } else if (kind == "fifo") {
        QCOMPARE(mkfifo(QFile::encodeName(path).constData(), 0644), 0);
    } else if (kind == "dir") {
        QVERIFY(QDir(dir.path()).mkdir("x.vbk"));
    }
    Gui gui;
    wait_for_cache(gui);
    gui.choose_backup_file = [&](const QString &, bool) { return path; };
    // Root reads whatever the permissions say: the load runs as somebody else.
    const bool as_other = kind == "unreadable" && geteuid() == 0;
    if (as_other)
        QCOMPARE(seteuid(65534), 0);
    const QString box = capture_message_box([&] { gui.load_backup(RESTORE_MASK); });
    if (as_other)
        QCOMPARE(seteuid(0), 0);
    // Same "title|text" form as the save errors, naming the path and the reason.
    QCOMPARE(box, "Load error|Could not load the backup from " + path + ": " + reason + ".");
    QVERIFY(!gui.editing);
    QVERIFY(modified_rows(gui).empty());
}

void TestGuiCache::load_backup_restores_masked_rows()
{
    Gui gui;
    wait_for_cache(gui);
    // A USB bridge: manual receive and transmit streams.
    const QJsonObject own = device_info("U1", 2001, json(R"({"ui":{"name":"Mine"},
        "stream":{"link_offset":48,"gain_db":0,"name":"Sess","rtp":{"en":false,"ip":"10.0.0.1","dp":5004}},
        "stream_tx":{"name":"tx","samplesize":16}})"));
    gui.handle_device_message(IP1, own, true, "n");
    Device *dev = device(gui, "U1");
    // A copy, compared at the end to show the load changed nothing in the device record.
    const PropValues values_before = dev->values;
    select_devices(gui, {"U1"});

    // A backup of another product, with some members of unfitting types.
    QTemporaryDir dir;
    const QString path = dir.filePath("other.vbk");
    // Another device's backup. Members not in the expected map below, such as ui, dsp, dp as a
    // string, dc as null, pt as an array and stream_tx enable, must stage no row.
    write_all(path, R"({"product":"TELRO","product_id":1000,"device_id":"X9",
        "ui":{"name":"Other","loc":"Elsewhere"},
        "dsp":{"mute":true,"bank":2},
        "stream":{"link_offset":96,"gain_db":-6,"name":"","ch0":3,
                  "rtp":{"en":true,"ip":"239.1.2.3","dp":"5004","dc":null,"cd":-1,"pt":[96]}},
        "stream_tx":{"name":"","samplesize":24,"enable":1}})");

    // The row carrying the Save and Load buttons, marked with RESTORE_MASK in its user data.
    PropRow *restore_row = gui.find_prop("dummy/load_restore/0");
    QVERIFY(restore_row);
    QCOMPARE(restore_row->desc.user_data, QVariant(RESTORE_MASK));
    // The panel built the row's buttons for the selection.
    QCOMPARE(restore_row->buttons.size(), size_t(2));
    QHBoxLayout *layout = restore_row->layout;
    // Four items: a 10-pixel spacer, Save, another 10-pixel spacer, Load.
    QCOMPARE(layout->count(), 4);
    QCOMPARE(layout->itemAt(0)->spacerItem()->sizeHint().width(), 10);
    QCOMPARE(layout->itemAt(1)->widget(), restore_row->buttons[0]);
    QCOMPARE(layout->itemAt(2)->spacerItem()->sizeHint().width(), 10);
    QCOMPARE(layout->itemAt(3)->widget(), restore_row->buttons[1]);
    auto *save = qobject_cast<QPushButton *>(restore_row->buttons[0]);
    auto *load = qobject_cast<QPushButton *>(restore_row->buttons[1]);
    QCOMPARE(save->text(), QStringLiteral("Save"));
    QCOMPARE(load->text(), QStringLiteral("Load"));

    QStringList asked;
    gui.choose_backup_file = [&](const QString &title, bool) {
        asked << title;
        return path;
    };
    // Clicking Load goes through choose_backup_file like load_backup and shows no box.
    QCOMPARE(capture_message_box([&] { load->click(); }), QString());
    QCOMPARE(asked, QStringList{"Load backup"});
    QVERIFY(gui.editing);

    const std::map<std::string, QVariant> expected{
        {"stream/link_offset", 96},      {"stream/gain_db", -6},   {"stream/name", QString("")},
        {"stream/ch0", 3},               {"stream/rtp/en", true},  {"stream/rtp/ip", QString("239.1.2.3")},
        {"stream/rtp/cd", -1},           {"stream_tx/name", QString("")}, {"stream_tx/samplesize", 24},
    };
    const std::map<std::string, QVariant> got = modified_rows(gui);
    // Checked both ways: no unexpected row is modified, and each expected row holds its value.
    for (const auto &entry : got)
        QVERIFY2(expected.count(entry.first), entry.first.c_str());
    for (const auto &entry : expected) {
        QVERIFY2(got.count(entry.first), entry.first.c_str());
        QCOMPARE(got.at(entry.first), entry.second);
    }

    // Nothing sent, the record untouched until Confirm.
    QVERIFY(!dev->awaiting_reply);
    QCOMPARE(dev->data.object(), own);
    QCOMPARE(dev->values, values_before);

    // The row's Save button saves the selected device.
    asked.clear();
    const QString saved = dir.filePath("saved.vbk");
    gui.choose_backup_file = [&](const QString &title, bool is_save) {
        asked << title + (is_save ? "/save" : "/open");
        return saved;
    };
    // Save saves the selected device's own data, not the staged backup values.
    save->click();
    QCOMPARE(asked, QStringList{"Save backup/save"});
    // The file matches what U1 reported, not the edits staged from the other backup.
    QCOMPARE(QJsonDocument::fromJson(read_all(saved)).object(), own);
}

void TestGuiCache::apply_backup_without_values_still_edits()
{
    Gui gui;
    wait_for_cache(gui);
    // A1 reports link_offset 48, different from the backup's 96.
    gui.handle_device_message(IP1, device_info("A1", 1000, json(R"({"stream":{"link_offset":48}})")), true, "n");
    select_devices(gui, {"A1"});
    // A mask that selects no row of the tables.
    gui.apply_backup(json(R"({"product":"TELRO","stream":{"link_offset":96}})"), 0);
    // Editing starts although the mask staged no row.
    QVERIFY(gui.editing);
    QVERIFY(modified_rows(gui).empty());
}

// "E&xit" goes through the window's close: every change is written,
// however recent, as when the window is closed.
void TestGuiCache::exit_writes_everything()
{
    Gui gui;
    wait_for_cache(gui);
    gui.show();
    gui.handle_device_message(IP1, device_info("A1", 1000, json(R"({"ui":{"name":"first"}})")), true, "n");
    // This save covers the first name; the rename after it is unsaved when Exit is triggered.
    gui.save_device_cache();
    gui.handle_device_message(IP1, device_info("A1", 1000, json(R"({"ui":{"name":"renamed"}})")), true, "n");
    QAction *exit_action = nullptr;
    // The text includes the & mnemonic marker; the last match found is the one used.
    for (QAction *a : gui.findChildren<QAction *>())
        if (a->text() == QStringLiteral("E&xit"))
            exit_action = a;
    QVERIFY(exit_action);
    // trigger() runs the action's handlers before returning, so the checks below see the finished
    // exit.
    exit_action->trigger();
    // Exit hid the window, as a close does.
    QVERIFY(!gui.isVisible());
    // The file already holds the rename, with no flush after the exit.
    const QJsonArray list = QJsonDocument::fromJson(read_all(device_cache_path())).object().value("devices").toArray();
    QCOMPARE(list.size(), 1);
    QCOMPARE(list[0].toObject().value("data").toObject().value("ui").toObject().value("name").toString(),
             QStringLiteral("renamed"));
}

// Runs the slots in declaration order, which keeps exit_writes_everything last.
QTEST_MAIN(TestGuiCache)
#include "test_gui_cache.moc"
