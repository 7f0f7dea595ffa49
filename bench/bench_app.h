#pragma once

#include <QCoreApplication>
#include <QString>

#include <cstdio>

// The program's identity, so the settings and the cache go where the
// program's would, and only warnings on stderr: the diagnostics of every new
// device would swamp the figures. Call before the application object exists.
inline void set_up_bench_app()
{
    QCoreApplication::setOrganizationName(QStringLiteral("TARNIX"));
    QCoreApplication::setApplicationName(QStringLiteral("TARNIX Control Center"));
    qInstallMessageHandler([](QtMsgType type, const QMessageLogContext &, const QString &text) {
        if (type != QtDebugMsg && type != QtInfoMsg)
            std::fprintf(stderr, "%s\n", qPrintable(text));
    });
}
