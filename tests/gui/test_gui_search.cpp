// The search filter over the device list, its highlighting and its history.
#include "gui_fixture.h"

#include <QAction>
#include <QComboBox>
#include <QLineEdit>
#include <QNetworkDatagram>
#include <QTextBlock>
#include <QToolButton>
#include <QTextDocument>
#include <QUdpSocket>
#include <QtTest>

class TestGuiSearch : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() { set_app_identity(); }
    void init() { use_fresh_config(); }
    void highlight_data();
    void highlight();
    void cell_shows_text_as_it_is_data();
    void cell_shows_text_as_it_is();
    void filter_rows();
    void filter_keeps_edits();
    void filter_follows_rows();
    void history();
    void history_survives_restart_data();
    void history_survives_restart();
};

void TestGuiSearch::highlight_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("filter");
    QTest::addColumn<QString>("html");
    const QString on = "<span style='background-color: #FFFF00'>";
    QTest::newRow("keeps capitals") << "KX2102 AES67 Module" << "aes"
                                    << "KX2102 " + on + "AES</span>67 Module";
    QTest::newRow("markup shown literally") << "a<b & c" << "b" << "a&lt;" + on + "b</span> &amp; c";
    QTest::newRow("several, no overlap") << "aaa" << "aa" << on + "aa</span>a";
    QTest::newRow("empty filter") << "x&y" << "" << "x&amp;y";
    QTest::newRow("no match") << "abc" << "z" << "abc";
}

void TestGuiSearch::highlight()
{
    QFETCH(QString, text);
    QFETCH(QString, filter);
    QFETCH(QString, html);
    QCOMPARE(highlight_text(text, filter), html);
}

void TestGuiSearch::cell_shows_text_as_it_is_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("filter");
    QTest::addColumn<int>("match"); // where the highlight starts; -1: none
    QTest::newRow("run of blanks") << "Stage    left" << "" << -1;
    QTest::newRow("tab") << "Stage\tleft" << "" << -1;
    QTest::newRow("blanks at both ends") << "  Stage  " << "" << -1;
    QTest::newRow("match inside blanks") << "a   b   c" << " b " << 3;
    QTest::newRow("match after a tab") << "x\t\tStage" << "stage" << 3;
}

void TestGuiSearch::cell_shows_text_as_it_is()
{
    QFETCH(QString, text);
    QFETCH(QString, filter);
    QFETCH(int, match);
    QTextDocument doc;
    fill_cell_document(doc, QFont(), QSize(400, 20), text, filter);
    QCOMPARE(doc.toPlainText(), text);
    QCOMPARE(doc.blockCount(), 1);
    // Each character is highlighted exactly where it matches.
    const QTextBlock block = doc.firstBlock();
    for (int i = 0; i < text.size(); i++) {
        bool lit = false;
        for (const QTextLayout::FormatRange &r : block.textFormats()) {
            if (i >= r.start && i < r.start + r.length)
                lit = r.format.background().color() == QColor("#FFFF00");
        }
        const bool in_match = match >= 0 && i >= match && i < match + filter.size();
        QVERIFY2(lit == in_match, qPrintable(QString::number(i)));
    }
}

void TestGuiSearch::filter_rows()
{
    Gui gui;
    gui.handle_device_message(QHostAddress("169.254.1.1"), device_info("A", 1000, json(R"({"ui":{"name":"Stage"}})")),
                              true, "n");
    gui.handle_device_message(QHostAddress("169.254.1.2"), device_info("B", 2001, json(R"({"ui":{"name":"Booth"}})")),
                              true, "n");
    select_devices(gui, {"A", "B"});
    QCOMPARE(gui.selected_devices().size(), size_t(2));
    gui.search_combo->setEditText("stage");
    QVERIFY(!gui.tree->isRowHidden(row_of(gui, "A"), QModelIndex()));
    QVERIFY(gui.tree->isRowHidden(row_of(gui, "B"), QModelIndex()));
    QCOMPARE(gui.selected_devices().size(), size_t(1)); // hidden rows stay selected but are left out
    // A match only in a hidden column (the device id) hides the row.
    gui.handle_device_message(QHostAddress("169.254.1.3"), device_info("zq7"), true, "n");
    gui.search_combo->setEditText("zq7");
    QVERIFY(gui.tree->isRowHidden(row_of(gui, "zq7"), QModelIndex()));
    gui.search_combo->setEditText("");
    QVERIFY(!gui.tree->isRowHidden(row_of(gui, "A"), QModelIndex()));
    QVERIFY(!gui.tree->isRowHidden(row_of(gui, "B"), QModelIndex()));
}

void TestGuiSearch::filter_keeps_edits()
{
    QUdpSocket a, b; // where the devices listen
    QVERIFY(a.bind(QHostAddress("127.0.0.2"), DEVICE_PORT));
    QVERIFY(b.bind(QHostAddress("127.0.0.3"), DEVICE_PORT));
    Gui::interface_source = loopback_network;
    Gui gui;
    gui.handle_device_message(QHostAddress("127.0.0.2"), device_info("A", 1000, json(R"({"ui":{"name":"Stage"}})")),
                              true, LOOPBACK_NET);
    gui.handle_device_message(QHostAddress("127.0.0.3"), device_info("B", 1000, json(R"({"ui":{"name":"Booth"}})")),
                              true, LOOPBACK_NET);
    select_devices(gui, {"A", "B"});
    gui.on_edit_clicked();
    PropRow *loc = gui.props.at("ui/loc");
    loc->line_edit->selectAll();
    QTest::keyClicks(loc->line_edit, "Hall");
    QVERIFY(loc->modified);

    // One selected row filtered out of view, then both, then none.
    for (const char *filter : {"stage", "nothing matches", ""}) {
        gui.search_combo->setEditText(filter);
        QVERIFY2(gui.editing, filter);
        QVERIFY2(loc->modified, filter);
        // With every selected row hidden there is nobody to confirm to: the
        // edit waits, and Confirm shows it cannot go.
        const bool all_hidden = QByteArray(filter) == "nothing matches";
        QCOMPARE(gui.confirm_button->isEnabled(), !all_hidden);
        QVERIFY(gui.cancel_button->isEnabled());
        if (all_hidden) {
            QCOMPARE(capture_message_box([&] { gui.on_confirm_clicked(); }), QString());
            QVERIFY(gui.editing);
            QVERIFY(loc->modified);
            QTest::qWait(20);
            QVERIFY(!a.hasPendingDatagrams() && !b.hasPendingDatagrams());
        }
    }
    QCOMPARE(loc->line_edit->text(), QString("Hall"));
    QCOMPARE(capture_message_box([&] { gui.on_confirm_clicked(); }), QString());
    QTest::qWait(20);
    for (QUdpSocket *s : {&a, &b}) {
        QVERIFY(s->hasPendingDatagrams());
        QCOMPARE(s->receiveDatagram().data(),
                 QByteArray(R"({"api_version":6,"command":"set_params","seq":1,"ui":{"loc":"Hall"}})"
                            "\n"));
    }
}

// While a search text is in force, rows that appear or change are filtered too.
void TestGuiSearch::filter_follows_rows()
{
    Gui gui;
    auto feed = [&](const char *id, const char *ip, const char *name) {
        const QJsonObject ui{{"ui", QJsonObject{{"name", name}}}};
        gui.handle_device_message(QHostAddress(ip), device_info(id, 1000, ui), true, "n");
        QCoreApplication::processEvents();
    };
    auto hidden = [&](const char *id) { return gui.tree->isRowHidden(row_of(gui, id), QModelIndex()); };
    feed("A", "169.254.1.1", "Stage");
    gui.search_combo->setEditText("stage");
    feed("B", "169.254.1.2", "Booth");
    feed("C", "169.254.1.3", "Stage 2");
    QVERIFY(!hidden("A"));
    QVERIFY(hidden("B"));
    QVERIFY(!hidden("C"));
    feed("A", "169.254.1.1", "Booth 2");
    feed("B", "169.254.1.2", "Backstage");
    QVERIFY(hidden("A"));
    QVERIFY(!hidden("B"));
    QVERIFY(!hidden("C"));
}

namespace {

QStringList history_of(Gui &gui)
{
    QStringList items;
    for (int i = 0; i < gui.search_combo->count(); i++)
        items << gui.search_combo->itemText(i);
    return items;
}

// Types the text into the search field and presses Return, as a user does.
void enter_search(Gui &gui, const QString &text)
{
    QLineEdit *edit = gui.search_combo->lineEdit();
    edit->selectAll();
    QTest::keyClicks(edit, text);
    QTest::keyClick(edit, Qt::Key_Return);
}

} // namespace

void TestGuiSearch::history()
{
    Gui gui;
    gui.show();
    QApplication::setActiveWindow(&gui);
    QVERIFY(QTest::qWaitForWindowActive(&gui));
    gui.handle_device_message(QHostAddress("169.254.1.1"), device_info("A", 1000, json(R"({"ui":{"name":"one"}})")),
                              true, "n");
    gui.handle_device_message(QHostAddress("169.254.1.2"), device_info("B", 1000, json(R"({"ui":{"name":"two"}})")),
                              true, "n");
    for (const char *t : {"one", "two", "one"})
        enter_search(gui, t);
    QCOMPARE(history_of(gui), (QStringList{"one", "two"}));
    // Equal means exact: another letter case is another entry.
    for (const char *t : {"Foo", "foo", "one"})
        enter_search(gui, t);
    QCOMPARE(history_of(gui), (QStringList{"one", "foo", "Foo", "two"}));
    // Moving the entry to the top keeps what was typed as text and filter.
    QCOMPARE(gui.search_combo->currentText(), QStringLiteral("one"));
    QCOMPARE(gui.highlight_delegate.filter, QStringLiteral("one"));
    QVERIFY(!gui.tree->isRowHidden(row_of(gui, "A"), QModelIndex()));
    QVERIFY(gui.tree->isRowHidden(row_of(gui, "B"), QModelIndex()));

    for (int i = 0; i < 11; i++)
        enter_search(gui, QString::number(i));
    QCOMPARE(gui.search_combo->count(), 10);
    QCOMPARE(gui.search_combo->itemText(0), QStringLiteral("10"));
    QCOMPARE(gui.search_combo->itemText(9), QStringLiteral("1"));
    QCOMPARE(gui.search_combo->currentText(), QStringLiteral("10"));
    // An older entry entered again moves up; the text stays.
    enter_search(gui, "5");
    QCOMPARE(history_of(gui), (QStringList{"5", "10", "9", "8", "7", "6", "4", "3", "2", "1"}));
    QCOMPARE(gui.search_combo->currentText(), QStringLiteral("5"));
    QCOMPARE(gui.highlight_delegate.filter, QStringLiteral("5"));

    // The settings keep the history in the field's order.
    gui.close();
    QCOMPARE(gui.settings.value("search_history").toStringList(), history_of(gui));
}

void TestGuiSearch::history_survives_restart_data()
{
    QTest::addColumn<int>("stored");
    QTest::newRow("12, edited by hand") << 12;
    // Each entry kept would cost a combo item: millions of them, seconds and
    // hundreds of megabytes.
    QTest::newRow("5,000") << 5000;
}

// A stored history longer than the field keeps is cut to what it keeps, at
// start, and only that is written back.
void TestGuiSearch::history_survives_restart()
{
    QFETCH(int, stored);
    QStringList history;
    for (int i = 0; i < stored; i++)
        history << QStringLiteral("s%1").arg(i);
    {
        Gui gui;
        gui.settings.setValue("search_history", history);
    }
    const QStringList kept = history.mid(0, SEARCH_HISTORY_MAX);
    {
        Gui gui;
        QCOMPARE(history_of(gui), kept);
        QCOMPARE(gui.search_combo->currentText(), QString());
    }
    // The file holds only what was kept, though nothing was entered.
    Gui gui;
    QCOMPARE(gui.settings.value("search_history").toStringList(), kept);
    gui.close();
    QCOMPARE(gui.settings.value("search_history").toStringList(), kept);
}

QTEST_MAIN(TestGuiSearch)
#include "test_gui_search.moc"
