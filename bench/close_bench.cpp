// Times closing the window with N devices listed in shuffled order, offscreen:
// the close handling (settings, device cache) and the window's destruction,
// which together stand between the close and the end of the process. Prints
// figures; not a test.
//
//   close_bench N [sorted|offline]
//     sorted: the devices answer in the order the list sorts them;
//     offline: every device goes offline after the listing, so one column
//     of every row has changed since the list was sorted.
//   (run it in a private network namespace, with a temporary HOME:
//   tests/isolate.sh does both)
#include "bench_app.h"
#include "gui/gui.h"
#include "model/device.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QJsonObject>
#include <QRandomGenerator>

#include <algorithm>
#include <cstdio>
#include <random>
#include <vector>

int main(int argc, char **argv)
{
    set_up_bench_app();
    QApplication app(argc, argv);
    const int n = argc > 1 ? std::max(1, atoi(argv[1])) : 5000;
    Gui::interface_source = [] { return InterfaceList{}; };

    std::vector<int> order(static_cast<size_t>(n));
    for (int i = 0; i < n; i++)
        order[size_t(i)] = i;
    const QByteArray mode = argc > 2 ? QByteArray(argv[2]) : QByteArray();
    if (mode != "sorted")
        std::shuffle(order.begin(), order.end(), std::mt19937(7));

    auto *gui = new Gui;
    gui->show();
    QApplication::processEvents();
    for (int i : order) {
        const QString id = QStringLiteral("QX%1").arg(i, 5, 10, QLatin1Char('0'));
        const QJsonObject info{{"product", "TELRO"},
                               {"seq", 0},
                               {"device_id", id},
                               {"product_id", 1000},
                               {"ui", QJsonObject{{"name", QStringLiteral("Device %1").arg(i)},
                                                  {"order", mode == "sorted" ? 0 : i % 7}}}};
        gui->handle_device_message(QHostAddress(quint32(0xA9FE0000u + quint32(i) + 1)), info, true,
                                   gui->current_network);
    }
    QApplication::processEvents();
    if (mode == "offline") {
        for (auto &entry : gui->devices)
            entry.second->last_seen -= 10000;
        gui->send_discovery_packets();
        QApplication::processEvents();
    }
    std::printf("devices %d listed, rows %d\n", n, gui->model.rowCount());

    QElapsedTimer clock;
    clock.start();
    gui->close();
    const double closed = clock.nsecsElapsed() / 1e6;
    clock.restart();
    delete gui;
    const double destroyed = clock.nsecsElapsed() / 1e6;
    std::printf("close handling %.0f ms, window destroyed %.0f ms, total %.0f ms\n", closed, destroyed,
                closed + destroyed);
    return 0;
}
