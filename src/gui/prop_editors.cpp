// The editor of one property row: building it from the row's descriptor,
// showing a value (or the mixed state) in it, and reading it back.
#include "gui/gui.h"

#include "model/check.h"
#include "model/json_values.h"
#include "model/strprintf.h"
#include "widgets/disabled_click_filter.h"
#include "widgets/meter_paint.h"
#include "widgets/modified_combo_box.h"
#include "widgets/value_spinner.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include <cmath>

namespace {

// Refreshes run inside editor signals and the click filter, so the editor
// being handled may be the one replaced: it goes later, silenced and out of
// the row at once.
void discard_widget(QHBoxLayout *layout, QWidget *w)
{
    if (!w)
        return;
    w->hide();
    layout->removeWidget(w);
    w->blockSignals(true);
    for (DisabledClickFilter *f : w->findChildren<DisabledClickFilter *>(QString(), Qt::FindDirectChildrenOnly))
        f->blockSignals(true);
    w->deleteLater();
}

template <typename W> void discard(PropRow *row, W *&w)
{
    discard_widget(row->layout, w);
    w = nullptr;
}

} // namespace

void Gui::build_prop_editor(PropRow *row)
{
    for (QWidget *b : row->buttons)
        discard_widget(row->layout, b);
    row->buttons.clear();
    discard(row, row->line_edit);
    discard(row, row->spinner);
    discard(row, row->check_box);
    discard(row, row->combo);
    discard(row, row->update_button);
    discard(row, row->label);
    discard(row, row->meter_widget);
    // Spacings of an earlier editor (the items that are no widgets).
    for (int i = row->layout->count() - 1; i >= 0; i--) {
        if (!row->layout->itemAt(i)->widget())
            delete row->layout->takeAt(i);
    }

    const PropertyDesc &desc = row->desc;
    row->caption_label->setText(QString::fromStdString(desc.caption));

    QWidget *filtered = nullptr;
    switch (desc.type) {
    case PROP_DUMMY: {
        TARNIX_CHECK(row->desc.path.size() >= 3);
        TARNIX_CHECK(row->desc.path[0] == "dummy");
        const std::string &kind = desc.path[1];
        if (kind == "header") {
            build_header_row(row);
        } else if (kind == "load_restore") {
            build_backup_buttons(row);
        } else {
            // Not in the tables: the row shows only its caption.
            row->label = new QLabel(QStringLiteral("error"), row->container);
            row->label->hide();
        }
        break;
    }
    case PROP_STRING:
    case PROP_IPV4:
    case PROP_FIRMWARE:
        row->line_edit = new QLineEdit;
        row->layout->addWidget(row->line_edit);
        connect(row->line_edit, &QLineEdit::textEdited, this, [this, row] { on_editor_changed(row); });
        if (desc.type == PROP_FIRMWARE) {
            row->layout->addSpacing(10);
            row->update_button = new QPushButton(QStringLiteral("Update"));
            row->layout->addWidget(row->update_button);
            connect(row->update_button, &QPushButton::clicked, this, &Gui::update_firmware_clicked);
        } else {
            filtered = row->line_edit;
        }
        break;
    case PROP_BOOL:
        row->check_box = new QCheckBox;
        row->layout->addWidget(row->check_box);
        connect(row->check_box, &QCheckBox::clicked, this, [this, row] { on_editor_changed(row); });
        filtered = row->check_box;
        break;
    case PROP_INT:
    case PROP_DOUBLE:
        row->spinner = new ValueSpinner;
        row->spinner->unit = QString::fromStdString(desc.unit);
        row->spinner->setDecimals(desc.decimals);
        row->spinner->setMinimum(desc.min);
        row->spinner->setMaximum(desc.max);
        row->spinner->setStepType(QAbstractSpinBox::AdaptiveDecimalStepType);
        row->layout->addWidget(row->spinner);
        connect(row->spinner, qOverload<double>(&QDoubleSpinBox::valueChanged), this, [this, row] {
            // A value the program shows is no user edit.
            if (!row->spinner_setting)
                on_editor_changed(row);
        });
        filtered = row->spinner;
        break;
    case PROP_CHOICE:
        row->combo = new ModifiedComboBox;
        for (const Choice &c : desc.choices)
            row->combo->addItem(QString::fromStdString(c.caption), c.value);
        row->layout->addWidget(row->combo);
        connect(row->combo, qOverload<int>(&QComboBox::activated), this, [this, row] { on_editor_changed(row); });
        filtered = row->combo;
        break;
    case PROP_CLOCK:
        row->label = new QLabel;
        row->layout->addWidget(row->label);
        break;
    case PROP_METER:
        row->meter_widget = new MeterWidget;
        row->meter_widget->setSizePolicy(QSizePolicy::Minimum, QSizePolicy::Minimum);
        row->layout->addWidget(row->meter_widget);
        break;
    default:
        break;
    }
    if (filtered) {
        auto *filter = new DisabledClickFilter(filtered);
        connect(filter, &DisabledClickFilter::onClick, this, &Gui::on_edit_clicked);
    }
}

void Gui::build_header_row(PropRow *row)
{
    row->label = new QLabel(QStringLiteral("<b>") + QString::fromStdString(row->desc.caption) + QStringLiteral("</b>\n"));
    row->label->setStyleSheet(QStringLiteral("padding-top: 10px;"));
    row->label->setAlignment(Qt::AlignCenter);
    row->layout->addWidget(row->label);
    row->caption_label->setText(QString());
    row->container->setAutoFillBackground(false);
}

void Gui::set_editor_value(PropRow *row, const QVariant &value, bool known)
{
    row->value = value;
    row->known = known;
    const bool shown = known && value.isValid();
    QString text;
    QIcon icon;
    switch (row->desc.type) {
    case PROP_BOOL:
        if (shown) {
            row->check_box->setTristate(false);
            row->check_box->setCheckState(value.toBool() ? Qt::Checked : Qt::Unchecked);
        } else {
            row->check_box->setTristate(true);
            row->check_box->setCheckState(Qt::PartiallyChecked);
        }
        break;
    case PROP_INT:
    case PROP_DOUBLE:
        TARNIX_CHECK(!row->spinner_setting);
        row->spinner_setting = true;
        row->spinner->allow_mixed = !shown;
        row->spinner->mixed = !shown;
        row->spinner->setValue(shown ? value.toDouble() : row->spinner->minimum());
        row->spinner_setting = false;
        break;
    case PROP_CHOICE: {
        QComboBox *combo = row->combo;
        const int n = int(row->desc.choices.size());
        if (combo->count() > n)
            combo->removeItem(n);
        if (shown) {
            for (int i = 0; i < n; i++) {
                if (row->desc.choices[size_t(i)].value == value) {
                    combo->setCurrentIndex(i);
                    return;
                }
            }
            QString missing = value.toString();
            bool number = false;
            const double channel = value.toDouble(&number);
            // Channels are shown counted from 1.
            if ((row->desc.flags & PROP_FLAG_RX_CHANNEL) && number)
                missing = QString::number(channel + 1);
            combo->addItem(missing + QStringLiteral(" (not found)"), value);
        } else {
            combo->addItem(QStringLiteral("..."), QVariant());
        }
        combo->setCurrentIndex(n);
        break;
    }
    case PROP_CLOCK:
        format_value(row->desc, value, known, &text, &icon);
        row->label->setText(text);
        break;
    case PROP_STRING:
    case PROP_IPV4:
    case PROP_FIRMWARE:
        format_value(row->desc, value, known, &text, &icon);
        row->line_edit->setText(text);
        break;
    default:
        break;
    }
}

QVariant Gui::read_editor_value(PropRow *row)
{
    const PropertyDesc &desc = row->desc;
    switch (desc.type) {
    case PROP_STRING:
    case PROP_IPV4:
    case PROP_FIRMWARE: {
        const QString text = row->line_edit->text();
        if (text == QLatin1String("...") && !row->known)
            return QVariant();
        const QByteArray utf8 = text.toUtf8();
        if (desc.type == PROP_IPV4) {
            if (is_valid_ipv4(utf8.constData()))
                return QVariant(text);
            return ErrorValue::make(QStringLiteral("not a valid IPv4"));
        }
        const int n = utf8.size();
        if (n > desc.max)
            return ErrorValue::make(QString::fromStdString(
                strprintf("text too long (allows up to %.0f bytes, but got %d bytes)", desc.max, n)));
        return QVariant(text);
    }
    case PROP_BOOL:
        if (row->check_box->checkState() == Qt::PartiallyChecked)
            return QVariant();
        return QVariant(row->check_box->checkState() == Qt::Checked);
    case PROP_INT:
    case PROP_DOUBLE: {
        if (row->spinner->mixed)
            return QVariant();
        const double v = row->spinner->value();
        QVariant result(v);
        if (desc.type == PROP_INT) {
            // A spinner without bounds reaches past int: no cast may see that.
            const double t = std::trunc(v);
            if (!(t >= -2147483648.0))
                return ErrorValue::make(QStringLiteral("value is too small"));
            if (!(t <= 2147483647.0))
                return ErrorValue::make(QStringLiteral("value is too large"));
            result = QVariant(int(t));
        }
        const double checked = result.toDouble();
        if (checked < desc.min)
            return ErrorValue::make(QStringLiteral("value is too small"));
        if (checked > desc.max)
            return ErrorValue::make(QStringLiteral("value is too large"));
        return result;
    }
    case PROP_CHOICE:
        return row->combo->currentData(Qt::UserRole);
    case PROP_CLOCK:
    case PROP_METER:
        return QVariant();
    default:
        return ErrorValue::make(QStringLiteral("invalid"));
    }
}

void Gui::set_editors_enabled(PropRow *row, bool enabled)
{
    for (QWidget *w : std::initializer_list<QWidget *>{row->line_edit, row->spinner, row->check_box, row->combo}) {
        if (w)
            w->setEnabled(enabled);
    }
}
