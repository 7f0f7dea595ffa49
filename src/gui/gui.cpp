#include "gui/gui.h"

#include <QCoreApplication>

Gui::Gui(QWidget *parent) : QMainWindow(parent)
{
    setWindowTitle(QCoreApplication::applicationName());
}

Gui::~Gui() = default;
