// The update file's walk on a thread of its own: the batch's images come back
// cut, through this thread's events; a reader that goes during the walk, or
// before its end is delivered, calls nobody. Also run under ThreadSanitizer
// (label "threads").
#include "container_builder.h"

#include "firmware/update_file_reader.h"

#include <QDateTime>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

namespace
{

constexpr quint32 magic_a = 0x4B583232;
constexpr quint32 magic_b = 0x4B583233;
constexpr quint32 magic_missing = 0x4B583234;
constexpr quint32 magic_other = 0x4B583235; // of the empty images before

bool write_file(const QString &path, const QList<QByteArray> &parts)
{
    QFile out(path);
    if (!out.open(QIODevice::WriteOnly))
        return false;
    for (const QByteArray &part : parts)
        if (out.write(part) != part.size())
            return false;
    return true;
}

} // namespace

class TestUpdateFileReader final : public QObject
{
    Q_OBJECT

private slots:
    void images_cut_on_the_thread();
    void gone_before_the_end_data();
    void gone_before_the_end();
    void destroyed_during_the_walk_stops_it();
    void file_changed_under_the_walk_data();
    void file_changed_under_the_walk();
};

// Every magic of the batch in one walk: each found image whole, a missing
// one with its reason, all cut before the end is delivered (the file
// truncated afterwards changes nothing).
void TestUpdateFileReader::images_cut_on_the_thread()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("fw.bin"));
    const QByteArray a = fwbuild::pattern(3000, 1), b = fwbuild::pattern(700, 2);
    QVERIFY(write_file(path, {fwbuild::image(magic_other, {}).repeated(100), fwbuild::image(magic_a, a),
                              fwbuild::image(magic_b, b)}));
    auto file = std::make_unique<UpdateFile>();
    QVERIFY(file->open(path).isEmpty());
    std::unique_ptr<UpdateFile> back;
    int calls = 0;
    UpdateFileReader reader(std::move(file), {magic_a, magic_b, magic_missing, magic_a}, false,
                            [&](std::unique_ptr<UpdateFile> read) {
                                calls++;
                                back = std::move(read);
                            });
    QTRY_COMPARE(calls, 1);
    QVERIFY(back);
    QVERIFY(QFile::resize(path, 0));
    QByteArray got;
    QVERIFY(back->image_for(magic_a, got).isEmpty());
    QCOMPARE(got, fwbuild::image(magic_a, a));
    QVERIFY(back->image_for(magic_b, got).isEmpty());
    QCOMPARE(got, fwbuild::image(magic_b, b));
    QCOMPARE(back->image_for(magic_missing, got), update_error_text(FIRMWARE_ERR_NOT_SUPPORTED));
    QVERIFY(got.isEmpty());
}

void TestUpdateFileReader::gone_before_the_end_data()
{
    QTest::addColumn<int>("empty_images");
    QTest::newRow("during a long walk") << 500000;
    QTest::newRow("end perhaps posted") << 1;
}

// Destroyed at once: a long walk stops (the destructor does not wait for its
// end), a posted end is dropped; the callback never runs.
void TestUpdateFileReader::gone_before_the_end()
{
    QFETCH(int, empty_images);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("fw.bin"));
    QVERIFY(write_file(path, {fwbuild::image(magic_other, {}).repeated(empty_images),
                              fwbuild::image(magic_a, fwbuild::pattern(100, 3))}));
    auto file = std::make_unique<UpdateFile>();
    QVERIFY(file->open(path).isEmpty());
    int calls = 0;
    auto reader = std::make_unique<UpdateFileReader>(std::move(file), std::vector<quint32>{magic_a}, false,
                                                     [&](std::unique_ptr<UpdateFile>) { calls++; });
    reader.reset();
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
    QCOMPARE(calls, 0);
}

// Choosing another file or closing the window never waits for the walk: the
// reader destroyed while it walks stops at the next read, whatever is left.
void TestUpdateFileReader::destroyed_during_the_walk_stops_it()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("fw.bin"));
    // 20,000 empty images: a walk of 40 reads.
    QVERIFY(write_file(path, {fwbuild::image(magic_other, {}).repeated(20000),
                              fwbuild::image(magic_a, fwbuild::pattern(100, 3))}));
    auto file = std::make_unique<UpdateFile>();
    QVERIFY(file->open(path).isEmpty());
    UpdateFile *walked = file.get();
    std::atomic<int> reads{0};
    // The walk holds at its first read until told to stop (a bounded wait:
    // without the stop it goes on after it, to the end).
    file->set_read_hook([&] {
        if (reads++ != 0)
            return;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!walked->stop_requested() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::yield();
    });
    int calls = 0;
    auto reader = std::make_unique<UpdateFileReader>(std::move(file), std::vector<quint32>{magic_a}, false,
                                                     [&](std::unique_ptr<UpdateFile>) { calls++; });
    QTRY_VERIFY(reads > 0);
    reader.reset();
    QVERIFY2(reads <= 2, qPrintable(QStringLiteral("%1 reads").arg(reads.load())));
    QCoreApplication::processEvents();
    QCOMPARE(calls, 0);
}

void TestUpdateFileReader::file_changed_under_the_walk_data()
{
    QTest::addColumn<bool>("whole");
    QTest::addColumn<int>("at_read");     // the change comes before this read
    QTest::addColumn<qint64>("cut_to");   // the file's new size, or -1: a byte changed
    QTest::addColumn<QString>("error");
    const QString cut = QStringLiteral("cannot read file: it was cut short");
    const QString changed = QStringLiteral("cannot read file: it changed while it was read");
    QTest::newRow("cut among the headers") << false << 2 << qint64(100000) << cut;
    QTest::newRow("cut in the image") << false << 3 << qint64(257000) << cut;
    QTest::newRow("emptied") << false << 1 << qint64(0) << cut;
    QTest::newRow("a header rewritten ahead of the walk") << false << 1 << qint64(-1) << changed;
    QTest::newRow("whole file, cut") << true << 0 << qint64(1000) << cut;
    QTest::newRow("whole file, rewritten") << true << 0 << qint64(-1) << changed;
}

// Another program cuts or rewrites the chosen file while it is walked (a copy
// still running): every image says why it cannot be had, none passes for
// "invalid image" or for whole.
void TestUpdateFileReader::file_changed_under_the_walk()
{
    QFETCH(bool, whole);
    QFETCH(int, at_read);
    QFETCH(qint64, cut_to);
    QFETCH(QString, error);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("fw.bin"));
    // 2,000 empty images (four windows of the walk), then the two wanted.
    QVERIFY(write_file(path, {fwbuild::image(magic_other, {}).repeated(2000), fwbuild::image(magic_a, fwbuild::pattern(3000, 1)),
                              fwbuild::image(magic_b, fwbuild::pattern(700, 2))}));
    // Written a while ago, as a chosen file is: a change gets a time of its own.
    {
        QFile f(path);
        QVERIFY(f.open(QIODevice::ReadWrite));
        QVERIFY(f.setFileTime(QDateTime::currentDateTime().addSecs(-3600), QFileDevice::FileModificationTime));
    }
    auto file = std::make_unique<UpdateFile>();
    QVERIFY(file->open(path).isEmpty());
    int reads = 0;
    file->set_read_hook([&] {
        if (reads++ != at_read)
            return;
        if (cut_to >= 0) {
            QFile::resize(path, cut_to);
            return;
        }
        QFile f(path);
        if (f.open(QIODevice::ReadWrite) && f.seek(200000))
            f.write("x");
    });
    std::unique_ptr<UpdateFile> back;
    UpdateFileReader reader(std::move(file), {magic_a, magic_b}, whole,
                            [&](std::unique_ptr<UpdateFile> read) { back = std::move(read); });
    QTRY_VERIFY(back);
    QVERIFY(reads > at_read);
    QByteArray got;
    if (whole) {
        QCOMPARE(back->whole_file(got), error);
        QVERIFY(got.isEmpty());
        return;
    }
    for (quint32 magic : {magic_a, magic_b}) {
        QCOMPARE(back->image_for(magic, got), error);
        QVERIFY(got.isEmpty());
    }
}

QTEST_MAIN(TestUpdateFileReader)
#include "test_update_file_reader.moc"
