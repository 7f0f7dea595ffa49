// Uploads one file with QTFTPFileUploader and prints the transfer time in ns.
// Usage: tftp_bench_upload INTERFACE LOCAL_ADDR DEVICE_ADDR FILE
// Run it only inside a network namespace of its own (bench/tftp_bench.sh).
#include "firmware/tftp_uploader.h"
#include "firmware/upload_pool.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QNetworkInterface>

#include <cstdio>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() != 5) {
        fprintf(stderr, "usage: tftp_bench_upload INTERFACE LOCAL_ADDR DEVICE_ADDR FILE\n");
        return 2;
    }
    QFile f(args[4]);
    if (!f.open(QIODevice::ReadOnly)) {
        fprintf(stderr, "cannot read %s\n", qPrintable(args[4]));
        return 2;
    }
    const QByteArray bytes = f.readAll();
    QTFTPFileUploader up(QNetworkInterface::interfaceIndexFromName(args[1]), QHostAddress(args[2]),
                         QHostAddress(args[3]), bytes, QStringLiteral("firmware.bin"));
    // On a worker, as the program runs it; the thread starts before the clock.
    up.set_pool(std::make_shared<UploadPool>(1));
    QElapsedTimer clock;
    bool ok = false;
    QObject::connect(&up, &QTFTPFileUploader::done, &app, [&](bool result) {
        ok = result;
        app.quit();
    });
    clock.start();
    up.start();
    if (up.is_active())
        app.exec();
    const qint64 ns = clock.nsecsElapsed();
    if (!ok) {
        fprintf(stderr, "upload failed: %s\n", qPrintable(up.status_text()));
        return 1;
    }
    printf("%lld\n", static_cast<long long>(ns)); // transfer time in ns
    return 0;
}
