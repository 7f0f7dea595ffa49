#pragma once

// What the Gui benchmarks share: the program's identity, quiet diagnostics
// and the resident memory.

#include <QCoreApplication>
#include <QFile>
#include <QString>

#include <cstdio>

// Names the settings store after the program and keeps the diagnostics of
// every new device from swamping the figures; stdout is line-buffered.
inline void set_up_bench_app()
{
    QCoreApplication::setOrganizationName(QStringLiteral("TARNIX"));
    QCoreApplication::setApplicationName(QStringLiteral("TARNIX Control Center"));
    qInstallMessageHandler([](QtMsgType type, const QMessageLogContext &, const QString &text) {
        if (type != QtDebugMsg && type != QtInfoMsg)
            std::fprintf(stderr, "%s\n", qPrintable(text));
    });
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
}

// VmRSS in KB; -1 when unknown.
inline long rss_kb()
{
    QFile f(QStringLiteral("/proc/self/status"));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : f.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').front().toLong();
    }
    return -1;
}
