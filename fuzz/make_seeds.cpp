// Writes the seed corpus of the firmware fuzz target: plain files, containers
// and split parts made by the tests' container builder.
#include "container_builder.h"

#include <QDir>
#include <QFile>

#include <cstdio>

using namespace fwbuild;

// Takes exactly one argument, an output directory that must already exist. Returns 2 on wrong
// usage, 1 at the first seed it cannot write, and 0 when all are written.
int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: make_seeds DIR\n");
        return 2;
    }
    const QDir dir(QString::fromLocal8Bit(argv[1]));
    const QByteArray a = image(0x11223344, pattern(40, 1));
    const QByteArray b = image(0xA5A5F00D, pattern(3, 2));
    const QByteArray inner = a + b;
    const QByteArray chead = container_entry(pattern(16, 3));
    // Each entry becomes one file, and its position in the list gives its name, from seed-0
    // onward.
    const QList<QByteArray> seeds = {
        a,
        a + b,
        image(0x11223344, {}),
        chead + a,
        chead + parts(inner, {60}),
        chead + b + parts(inner, {20, 150}),
        chead + part(a) + image(0x42, {}) + part(b),
        part(a) + b,
        chead + part({}) + part({}),
    };
    int n = 0;
    for (const QByteArray &s : seeds) {
        QFile f(dir.filePath(QString("seed-%1").arg(n++)));
        // A short write counts as a failure, just as a failed open does.
        if (!f.open(QIODevice::WriteOnly) || f.write(s) != s.size()) {
            fprintf(stderr, "make_seeds: cannot write %s\n", qPrintable(f.fileName()));
            return 1;
        }
    }
    return 0;
}
