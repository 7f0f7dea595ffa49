#pragma once

#include <QMainWindow>

class Gui final : public QMainWindow {
    Q_OBJECT
public:
    explicit Gui(QWidget *parent = nullptr);
    ~Gui() override;

private:
    Q_DISABLE_COPY(Gui)
};
