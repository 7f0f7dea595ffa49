#pragma once

#include <QObject>

class QWidget;

// Turns a click on a disabled editor into a request to start editing. A child
// of its target, so it goes with the editor.
class DisabledClickFilter final : public QObject {
    Q_OBJECT
public:
    explicit DisabledClickFilter(QWidget *target);

    QWidget *target = nullptr;

signals:
    void onClick(QWidget *target);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
};
