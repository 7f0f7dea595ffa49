/*
 * Works out where the per-user INI store and its fallback files lie, and opens the store in one of
 * three ways. It keeps values in memory only when its own file is special, opens its own file
 * alone when a fallback is special, and otherwise opens the toolkit's usual per-user store. Every
 * path is built from the organization and application names in force at the call.
 */
#include "gui/settings_file.h"

#include "gui/cache/cache_file.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QStandardPaths>

#include <algorithm>

namespace
{

QString organization_file(const QString &dir)
{
    return dir + QLatin1Char('/') + QCoreApplication::organizationName() + QStringLiteral(".ini");
}

QString application_file(const QString &dir)
{
    return dir + QLatin1Char('/') + QCoreApplication::organizationName() + QLatin1Char('/') +
           QCoreApplication::applicationName() + QStringLiteral(".ini");
}

} // namespace

QString settings_file_path()
{
    return application_file(QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation));
}

QStringList settings_fallback_paths()
{
    QStringList dirs = QStandardPaths::standardLocations(QStandardPaths::GenericConfigLocation);
    const QString user = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
    dirs.removeAll(user);
    dirs << QLibraryInfo::location(QLibraryInfo::SettingsPath);
    dirs.removeDuplicates();
    // The organization's file in the user's own directory comes first. For each other directory,
    // the application's file precedes the organization's.
    QStringList paths{organization_file(user)};
    for (const QString &dir : dirs)
        paths << application_file(dir) << organization_file(dir);
    return paths;
}

std::unique_ptr<QSettings> open_settings_store()
{
    const QString own = settings_file_path();
    // An empty file name gives a store that keeps values in memory only.
    if (is_special_file(own))
        return std::make_unique<QSettings>(QString(), QSettings::IniFormat);
    const QStringList fallbacks = settings_fallback_paths();
    // A store opened by file name reads no fallback files, so a special file among them is never
    // opened.
    if (std::any_of(fallbacks.begin(), fallbacks.end(), [](const QString &p) { return is_special_file(p); }))
        return std::make_unique<QSettings>(own, QSettings::IniFormat);
    return std::make_unique<QSettings>(QSettings::IniFormat, QSettings::UserScope,
                                       QCoreApplication::organizationName(), QCoreApplication::applicationName());
}
