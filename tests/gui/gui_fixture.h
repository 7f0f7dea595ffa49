#pragma once

#include "gui/gui.h"
#include "gui/roles.h"
#include "model/device.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QMessageBox>
#include <QNetworkInterface>
#include <QSettings>
#include <QStandardItemModel>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>
#include <QTreeView>

#include <functional>

// Names the settings store after the program, before any Gui exists.
inline void set_app_identity()
{
    QCoreApplication::setOrganizationName(QStringLiteral("TARNIX"));
    QCoreApplication::setApplicationName(QStringLiteral("TARNIX Control Center"));
    QCoreApplication::setApplicationVersion(QStringLiteral("v1.6.2-8-g1d3797b"));
}

// Gives the test function (each row of its table too) a configuration folder
// of its own, empty: what an earlier function's window saved, its cache or
// its settings, however late the save came, is never read by the next one.
// Every GUI test class calls it in init(). Both the toolkit's store and the
// paths the program finds itself (settings_file_path) follow it.
inline void use_fresh_config()
{
    static QTemporaryDir root(qEnvironmentVariable("TARNIX_TEST_TMP", QDir::tempPath()) +
                              QStringLiteral("/config-XXXXXX"));
    static int count = 0;
    QVERIFY2(root.isValid(), qPrintable(root.errorString()));
    const QString dir = root.filePath(QString::number(++count));
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(dir));
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, dir);
    // The program's own folder in it, for the files a test puts there first.
    QVERIFY(QDir().mkpath(dir + QLatin1Char('/') + QCoreApplication::organizationName()));
}

// Where a Gui keeps its device cache: beside the settings file.
inline QString device_cache_path()
{
    QSettings s(QSettings::IniFormat, QSettings::UserScope, QCoreApplication::organizationName(),
                QCoreApplication::applicationName());
    const QString name = s.fileName();
    return name.left(name.lastIndexOf(QLatin1Char('/'))) + QStringLiteral("/devicecache.json");
}

// For a test function that starts several windows: what one cached is not
// listed by the next.
inline void remove_device_cache()
{
    QFile::remove(device_cache_path());
}

// Waits until the devices of the cache the window read at start are listed.
inline void wait_for_cache(Gui &gui)
{
    QTRY_VERIFY_WITH_TIMEOUT(!gui.cache_loading(), 30000);
}

inline QJsonObject json(const char *text)
{
    return QJsonDocument::fromJson(text).object();
}

inline QJsonObject device_info(const QString &id, int product_id = 1000, const QJsonObject &extra = {})
{
    QJsonObject o{{QStringLiteral("product"), QStringLiteral("TELRO")},
                  {QStringLiteral("seq"), 0},
                  {QStringLiteral("device_id"), id},
                  {QStringLiteral("product_id"), product_id}};
    for (auto it = extra.begin(); it != extra.end(); ++it)
        o.insert(it.key(), it.value());
    return o;
}

inline int column_of(Gui &gui, const QString &caption)
{
    return gui.column_names.indexOf(caption);
}

inline int row_of(Gui &gui, const QString &device_id)
{
    for (int r = 0; r < gui.model.rowCount(); r++) {
        if (gui.model.item(r, 0)->data(ROLE_DEVICE_ID).toString() == device_id)
            return r;
    }
    return -1;
}

inline QString cell(Gui &gui, const QString &device_id, const QString &caption)
{
    const int r = row_of(gui, device_id);
    const int c = column_of(gui, caption);
    if (r < 0 || c < 0)
        return QStringLiteral("<no cell>");
    return gui.model.item(r, c)->text();
}

inline Device *device(Gui &gui, const QString &id)
{
    auto it = gui.devices.find(id);
    return it == gui.devices.end() ? nullptr : it->second;
}

// Device ids from top to bottom as the list shows them.
inline QStringList shown_order(Gui &gui)
{
    QStringList ids;
    for (int r = 0; r < gui.model.rowCount(); r++)
        ids << gui.model.item(r, 0)->data(ROLE_DEVICE_ID).toString();
    return ids;
}

inline void select_devices(Gui &gui, const QStringList &ids)
{
    QItemSelectionModel *sel = gui.tree->selectionModel();
    sel->clearSelection();
    for (const QString &id : ids) {
        const int r = row_of(gui, id);
        if (r >= 0)
            sel->select(gui.model.index(r, 0), QItemSelectionModel::Select | QItemSelectionModel::Rows);
    }
}

// Runs action; the first modal message box it opens is read and closed.
// Returns its title + "|" + text, or an empty string when none opened.
inline QString capture_message_box(const std::function<void()> &action)
{
    QString seen;
    QTimer poll;
    poll.setInterval(10);
    QObject::connect(&poll, &QTimer::timeout, &poll, [&] {
        if (auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget())) {
            seen = box->windowTitle() + QStringLiteral("|") + box->text();
            box->accept();
        }
    });
    poll.start();
    action();
    poll.stop();
    return seen;
}

// A network whose only address is 127.0.0.1 is never offered for discovery,
// yet commands to devices at 127.0.0.x go out through it.
inline const QString LOOPBACK_NET = QStringLiteral("testnet");

inline InterfaceList loopback_network()
{
    return loopback_interfaces(LOOPBACK_NET);
}
