#pragma once

#include <QComboBox>

// The choice editor of the property panel: the wheel acts only with focus.
class ModifiedComboBox final : public QComboBox {
    Q_OBJECT
public:
    explicit ModifiedComboBox(QWidget *parent = nullptr);

protected:
    void wheelEvent(QWheelEvent *event) override;
};
