#pragma once

#include <QDialog>
#include <QString>

class Gui;
struct Device;
class QCloseEvent;
class QComboBox;
class QGridLayout;
class QLabel;
class QProgressBar;
class QPushButton;

enum DeppenAssState {
    STATE_NONE = 0,
    STATE_OUTDATED = 1,
    STATE_UPDATING = 2,
    STATE_CHOOSE_PRODUCT = 3,
    STATE_CONFIRM_PRODUCT = 4,
    STATE_SETTING_PRODUCT = 5,
    STATE_DONE = 6,
    STATE_OFFLINE = 7,
    STATE_RESTARTING = 8,
};

// Walks the user through bringing one device into service: an update from the
// embedded firmware container when its firmware is outdated, then the choice
// of its product. Its creator shows it and emits update_props after every
// change of the device; the states advance only then.
class DeppenAss final : public QDialog
{
    Q_OBJECT

public:
    DeppenAss(Gui *gui, Device *dev);
    ~DeppenAss() override;
    Q_DISABLE_COPY(DeppenAss)

    void on_update_props();
    void set_state(DeppenAssState new_state);
    void refresh_progress();
    void on_next();
    void on_back();

    Gui *gui = nullptr;
    DeppenAssState state = STATE_NONE;
    // Null once the record is gone.
    Device *dev = nullptr;
    QPushButton *back_button = nullptr;
    QPushButton *next_button = nullptr;
    QLabel *label = nullptr;
    QWidget *page = nullptr;
    QGridLayout *page_layout = nullptr;
    QComboBox *product_combo = nullptr;
    int product_id = 0;
    QString product_name;
    QProgressBar *progress_bar = nullptr;

signals:
    void update_props();

protected:
    void closeEvent(QCloseEvent *event) override;

private:
    void release_device();
};

// Firmware versions the assistant updates.
bool is_outdated_firmware(const Device &dev);
