// The device list on a screen scaled by the toolkit (QT_SCALE_FACTOR=2), as
// on a high-density display: sizes are given in logical pixels once.
#include "gui_fixture.h"

#include <QHeaderView>

class TestGuiScaled : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void icons_and_rows_scaled_once();
};

void TestGuiScaled::initTestCase()
{
    set_app_identity();
    QCOMPARE(qApp->devicePixelRatio(), 2.0);
}

void TestGuiScaled::icons_and_rows_scaled_once()
{
    Gui gui;
    gui.handle_device_message(QHostAddress("169.254.1.1"),
                              device_info("A", 1000, json(R"({"ui":{"name":"A"}})")), true, "n");
    gui.show();
    QVERIFY(QTest::qWaitForWindowExposed(&gui));
    QCOMPARE(gui.tree->iconSize(), QSize(32, 32));
    // As tall as the icon with the cell's margins, in logical pixels; the
    // screen gets twice that.
    QTRY_VERIFY(gui.tree->visualRect(gui.model.index(0, 0)).isValid());
    const int row_height = gui.tree->visualRect(gui.model.index(0, 0)).height();
    QVERIFY2(row_height >= 32 && row_height < 48, qPrintable(QString::number(row_height)));
    const QPixmap shot = gui.tree->viewport()->grab(gui.tree->visualRect(gui.model.index(0, 0)));
    QCOMPARE(shot.height(), 2 * row_height);
}

int main(int argc, char **argv)
{
    qputenv("QT_SCALE_FACTOR", "2");
    QCoreApplication::setAttribute(Qt::AA_EnableHighDpiScaling);
    QApplication app(argc, argv);
    TestGuiScaled test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_gui_scaled.moc"
