/*
 * Starts the desktop GUI: sets the application identity Qt reports, turns on high-DPI scaling,
 * shows the main window and runs the event loop until it closes.
 */
#include "gui/gui.h"

#include <QApplication>

int main(int argc, char **argv)
{
    QCoreApplication::setOrganizationName(QStringLiteral("TARNIX"));
    QCoreApplication::setOrganizationDomain(QStringLiteral("tarnix.example"));
    QCoreApplication::setApplicationName(QStringLiteral("TARNIX Control Center"));
    QCoreApplication::setApplicationVersion(QStringLiteral("v1.6.2-8-g1d3797b"));
    // Qt only honours this attribute when it is set before the QApplication is constructed.
    QCoreApplication::setAttribute(Qt::AA_EnableHighDpiScaling);

    QApplication app(argc, argv);
    QCoreApplication::processEvents(QEventLoop::AllEvents);

    Gui gui;
    gui.show();
    return app.exec();
}
