// The fake device's TFTP write server as a program, for runs beside real
// network namespaces (the benchmark, manual checks): serves one upload on
// ADDRESS:69, writes the received file to OUTPUT and exits.
#include "fake_tftp_server.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFile>
#include <QTimer>

#include <cstdio>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCommandLineParser cli;
    cli.setApplicationDescription("Fake device TFTP write server (answers from port 69).");
    cli.addHelpOption();
    cli.addPositionalArgument("address", "IPv4 address to listen on, port 69");
    cli.addPositionalArgument("output", "file to write the upload to");
    const QCommandLineOption drop(QStringLiteral("drop-every"), "drop every n-th ACK", "n", "0");
    const QCommandLineOption repeat(QStringLiteral("repeat"), "send each ACK n more times", "n", "0");
    const QCommandLineOption reorder(QStringLiteral("reorder"), "follow each ACK by a stale one");
    const QCommandLineOption other_port(QStringLiteral("other-port"), "answer from port 70 instead of 69");
    cli.addOptions({drop, repeat, reorder, other_port});
    cli.process(app);
    const QStringList args = cli.positionalArguments();
    if (args.size() != 2)
        cli.showHelp(2);

    FakeTftpServer server{QHostAddress(args[0])};
    server.behaviour.drop_every = cli.value(drop).toInt();
    server.behaviour.repeat = cli.value(repeat).toInt();
    server.behaviour.reorder = cli.isSet(reorder);
    if (cli.isSet(other_port))
        server.behaviour.from = FakeTftpServer::From::other_port;
    if (!server.listen()) {
        fprintf(stderr, "fake_tftpd: cannot bind %s:69\n", qPrintable(args[0]));
        return 1;
    }
    const QString out = args[1];
    QObject::connect(&server, &FakeTftpServer::file_complete, &app, [&server, &app, out] {
        QFile f(out);
        if (!f.open(QIODevice::WriteOnly) || f.write(server.file) != server.file.size()) {
            fprintf(stderr, "fake_tftpd: cannot write %s\n", qPrintable(out));
            app.exit(1);
            return;
        }
        f.close();
        // Linger a little to re-ACK a resent last block whose ACK got lost.
        QTimer::singleShot(300, &app, [&app] { app.exit(0); });
    });
    return app.exec();
}
