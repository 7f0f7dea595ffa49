/*
 * Opens one log window per device, shows text appended to it, sends lines typed into it to the
 * device, and takes it down on close. open_log_window stores the window and its text view on the
 * Device record, and append_log writes only while that view is set, so after on_log_window_closed
 * clears both pointers later text is dropped. Ctrl+K clears the view and Ctrl+P flips the device's
 * log_paused flag. Closing also sends the device a set_params command with logging switched off.
 */
#include "gui/gui.h"

#include "model/device.h"
#include "widgets/main_window_with_close_signal.h"

#include <QFontDatabase>
#include <QJsonObject>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QShortcut>
#include <QTextCursor>
#include <QVBoxLayout>

void append_log(Device *dev, bool red, const QString &text)
{
    // A null device or a device without an open log: the text is dropped.
    if (!dev || !dev->log_view)
        return;
    QScrollBar *bar = dev->log_view->verticalScrollBar();
    // Taken before inserting: the view follows new text only when it was already at the bottom, so
    // a user who scrolled up to read stays where they are.
    const bool at_end = bar->value() == bar->maximum();
    QTextCursor cursor(dev->log_view->document());
    cursor.movePosition(QTextCursor::End);
    // Each insertion names its own format: text at the end would otherwise
    // take the colour of the red command line before it.
    QTextCharFormat fmt;
    if (red)
        fmt.setForeground(QBrush(QColor(QStringLiteral("red"))));
    cursor.insertText(text, fmt);
    if (at_end)
        bar->setValue(bar->maximum());
}

void Gui::open_log_windows()
{
    for (Device *dev : selected_devices())
        open_log_window(dev);
}

void Gui::open_log_window(Device *dev)
{
    // An open log is raised and focused rather than duplicated; log_view and log_window are set
    // and cleared together.
    if (dev->log_view) {
        dev->log_window->show();
        dev->log_window->activateWindow();
        return;
    }
    auto *window = new MainWindowWithCloseSignal(this, Qt::Window);
    connect(window, &MainWindowWithCloseSignal::on_close, this, [this, dev] { on_log_window_closed(dev); });
    auto *central = new QWidget(window);
    auto *view = new QPlainTextEdit(central);
    view->setReadOnly(true);
    // At most 30000 blocks (lines) are kept; older ones drop off the top.
    view->setMaximumBlockCount(30000);
    QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    font.setStyleHint(QFont::Monospace);
    font.setPointSize(11);
    view->setFont(font);
    view->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    auto *line = new QLineEdit(central);
    line->setPlaceholderText(QStringLiteral("Enter JSON commands here."));
    connect(line, &QLineEdit::returnPressed, this, [this, dev, line] { send_console_line(dev, line); });
    auto *layout = new QVBoxLayout(central);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(1);
    layout->addWidget(view, 0);
    layout->addWidget(line, 0);
    window->setCentralWidget(central);
    // Qt::WindowShortcut makes the keys work anywhere in the log window, the line edit included.
    auto *clear = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_K), view, nullptr, nullptr, Qt::WindowShortcut);
    connect(clear, &QShortcut::activated, view, &QPlainTextEdit::clear);
    auto *pause = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_P), view, nullptr, nullptr, Qt::WindowShortcut);
    connect(pause, &QShortcut::activated, this, [this, dev] { toggle_log_pause(dev); });
    window->resize(1000, 700);
    dev->log_window = window;
    // Its repeats turn logging on while the log is open: each must be seen.
    take_standing(dev, true);
    dev->log_view = view;
    window->show();
    update_device_row(dev);
}

void Gui::send_console_line(Device *dev, QLineEdit *line)
{
    append_log(dev, true, QStringLiteral("Sending: ") + line->text() + QStringLiteral("\n"));
    // The typed text goes out as its UTF-8 bytes, unicast to the device's own address on its
    // interface, after being echoed in red.
    send_datagram(dev->interface, false, dev->address, line->text().toUtf8());
    line->clear();
}

void Gui::toggle_log_pause(Device *dev)
{
    dev->log_paused = !dev->log_paused;
    update_device_row(dev);
}

void Gui::on_log_window_closed(Device *dev)
{
    MainWindowWithCloseSignal *window = dev->log_window;
    // A second close, after the pointers were cleared, ends here.
    if (!window)
        return;
    // The window lives on until it is deleted, possibly past the record: none
    // of its handlers may reach the record again (a second close included).
    disconnect(window, nullptr, this, nullptr);
    for (QObject *child : window->findChildren<QObject *>())
        disconnect(child, nullptr, this, nullptr);
    window->deleteLater();
    dev->log_window = nullptr;
    dev->log_view = nullptr;
    // Sent after log_view is cleared, so any reply to it is not written to the closing log.
    QJsonObject off{{QStringLiteral("command"), QStringLiteral("set_params")},
                    {QStringLiteral("seq"), 1},
                    {QStringLiteral("logging"), QJsonObject{{QStringLiteral("en"), false}}}};
    send_command(dev, off);
}
