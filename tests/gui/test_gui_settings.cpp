// The settings store's file: where it is, and a FIFO or device node in its
// place, which neither hangs the start nor gets replaced.
#include "gui_fixture.h"

#include "special_files.h"
#include "gui/settings_file.h"

#include <QComboBox>
#include <QDir>
#include <QFileInfo>
#include <QtTest>


class TestGuiSettings : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void store_path();
    void special_file_data();
    void special_file();
};

void TestGuiSettings::initTestCase()
{
    set_app_identity();
}

void TestGuiSettings::init()
{
    use_fresh_config();
    QVERIFY(QDir().mkpath(QFileInfo(settings_file_path()).path()));
}

// Where the store is found without opening it is where the toolkit keeps it.
void TestGuiSettings::store_path()
{
    const QSettings toolkit(QSettings::IniFormat, QSettings::UserScope, QCoreApplication::organizationName(),
                            QCoreApplication::applicationName());
    QCOMPARE(settings_file_path(), toolkit.fileName());
    const QString org_file = QFileInfo(toolkit.fileName()).path() + QStringLiteral(".ini");
    QVERIFY(settings_fallback_paths().contains(org_file));
    Gui gui;
    QCOMPARE(gui.settings.fileName(), settings_file_path());
    QCOMPARE(gui.devicecache_path, QFileInfo(settings_file_path()).path() + QStringLiteral("/devicecache.json"));
}

void TestGuiSettings::special_file_data()
{
    QTest::addColumn<bool>("fifo"); // else a character device like /dev/null
    QTest::addColumn<bool>("linked");
    QTest::addColumn<bool>("fallback"); // the organization's file, not the program's own
    QTest::newRow("FIFO") << true << false << false;
    QTest::newRow("link to a FIFO") << true << true << false;
    QTest::newRow("device node") << false << false << false;
    QTest::newRow("link to a device node") << false << true << false;
    QTest::newRow("FIFO the store falls back on") << true << false << true;
    QTest::newRow("device node the store falls back on") << false << true << true;
}

// The program starts and runs on its defaults (or on its own file when only a
// file it falls back on is special); the node stays what it was.
void TestGuiSettings::special_file()
{
    QFETCH(bool, fifo);
    QFETCH(bool, linked);
    QFETCH(bool, fallback);
    QTemporaryDir dir;
    const QString own = settings_file_path();
    const QString place = fallback ? QFileInfo(own).path() + QStringLiteral(".ini") : own;
    const QString node = linked ? dir.filePath(QStringLiteral("node")) : place;
    if (!make_special_file(node, fifo)) {
        QVERIFY(!fifo);
        QSKIP("making a device node is not permitted here");
    }
    if (linked)
        QVERIFY(QFile::link(node, place));
    if (fallback) {
        QSettings store(own, QSettings::IniFormat);
        store.setValue("search_history", QStringList{"kept"});
    }
    {
        FifoRescue rescue(node);
        Gui gui;
        QVERIFY2(!rescue.finish(), "the start waited for a writer of the FIFO");
        QCOMPARE(gui.search_combo->count(), fallback ? 1 : 0);
        gui.show();
        gui.search_combo->setEditText("typed");
        gui.on_search_entered();
        QVERIFY(gui.close());
    }
    QVERIFY(special_file_kept(node, fifo));
    if (linked)
        QVERIFY(QFileInfo(place).isSymLink());
    // Nothing else was made in place of the node, not even a temporary file.
    const QStringList beside =
        QDir(QFileInfo(place).path()).entryList(QDir::AllEntries | QDir::System | QDir::Hidden | QDir::NoDotAndDotDot);
    for (const QString &name : beside)
        QVERIFY2(!name.startsWith(QFileInfo(place).fileName() + QLatin1Char('.')), qPrintable(name));
    if (fallback) {
        QSettings store(own, QSettings::IniFormat);
        QCOMPARE(store.value("search_history").toStringList(), (QStringList{"typed", "kept"}));
    }
}

QTEST_MAIN(TestGuiSettings)
#include "test_gui_settings.moc"
