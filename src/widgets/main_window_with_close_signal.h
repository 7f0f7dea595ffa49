#pragma once

#include <QMainWindow>

// A top-level window that tells when the user closes it.
class MainWindowWithCloseSignal final : public QMainWindow {
    Q_OBJECT
public:
    explicit MainWindowWithCloseSignal(QWidget *parent = nullptr, Qt::WindowFlags flags = {})
        : QMainWindow(parent, flags)
    {
    }

signals:
    void on_close();

protected:
    void closeEvent(QCloseEvent *event) override;
};
