/*
 * Emits on_close, then lets the base window handle each close event.
 */
#include "main_window_with_close_signal.h"

void MainWindowWithCloseSignal::closeEvent(QCloseEvent *event)
{
    emit on_close();
    QMainWindow::closeEvent(event);
}
