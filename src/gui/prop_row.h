#pragma once

#include "model/meta.h"

#include <QVariant>

#include <functional>
#include <string>
#include <vector>

class QCheckBox;
class QHBoxLayout;
class QLabel;
class QLineEdit;
class QPushButton;
class QWidget;
class ValueSpinner;
class ModifiedComboBox;
class MeterWidget;

// One property-panel row per property path, kept for the window's life.
struct PropRow {
    PropertyDesc desc;
    QVariant value;
    bool modified = false;
    bool known = false;
    bool needs_refresh = true;
    QLabel *caption_label = nullptr;
    QWidget *container = nullptr;
    QHBoxLayout *layout = nullptr;
    QLineEdit *line_edit = nullptr;
    ValueSpinner *spinner = nullptr;
    bool spinner_setting = false;
    QCheckBox *check_box = nullptr;
    ModifiedComboBox *combo = nullptr;
    QPushButton *update_button = nullptr;
    QLabel *label = nullptr;
    MeterWidget *meter_widget = nullptr;
    std::vector<QWidget *> buttons;
};

// A descriptor with a value; the empty one has type PROP_NONE and an invalid value.
struct PropValue {
    PropertyDesc desc;
    QVariant value;
};

using PropLookup = std::function<PropValue(const std::string &path)>;
