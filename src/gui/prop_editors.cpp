// The editor of one property row: building it from the row's descriptor,
// showing a value (or the mixed state) in it, and reading it back.
#include "gui/gui.h"

#include "gui/roles.h"
#include "model/check.h"
#include "model/json_values.h"
#include "model/strprintf.h"
#include "widgets/disabled_click_filter.h"
#include "widgets/meter_paint.h"
#include "widgets/modified_combo_box.h"
#include "widgets/value_spinner.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QKeyEvent>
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
    // Null stands for a kind of editor the row never had, so it is skipped.
    if (!w)
        return;
    // Hidden and taken out of the layout now, so the new editor takes its place in this same pass;
    // only the deletion waits for the event loop.
    w->hide();
    layout->removeWidget(w);
    w->blockSignals(true);
    // Click filters are direct children and could still emit until the deferred delete; silencing
    // them keeps a replaced editor from starting an edit.
    for (DisabledClickFilter *f : w->findChildren<DisabledClickFilter *>(QString(), Qt::FindDirectChildrenOnly))
        f->blockSignals(true);
    w->deleteLater();
}

// In a mixed row the "..." stands for each device's own text: the first
// keystroke replaces it, as in a number field, instead of adding to it. It
// lives with the line edit and knows only what set_editor_value tells it,
// since the line edit can outlive its row while the window goes.
class MixedDotsReplacer final : public QObject {
public:
    // Parented to the line edit, so it is deleted with it; as its event filter it sees each event
    // before the edit does.
    explicit MixedDotsReplacer(QLineEdit *edit) : QObject(edit), edit(edit) { edit->installEventFilter(this); }

    // The line edit shows the mixed state.
    bool mixed = false;

    bool eventFilter(QObject *, QEvent *event) override
    {
        // Selecting all before the keystroke reaches the edit makes the typed text replace the
        // dots: typing "5" into "..." gives "5", not "...5".
        if (mixed && changes_text(event) && edit->text() == QLatin1String("..."))
            edit->selectAll();
        // Always false: the event still reaches the line edit; only the selection was changed.
        return false;
    }

private:
    static bool changes_text(QEvent *event)
    {
        // Input-method events (composed text) may change the text, so they count.
        if (event->type() == QEvent::InputMethod)
            return true;
        if (event->type() != QEvent::KeyPress)
            return false;
        auto *key = static_cast<QKeyEvent *>(event);
        const QString text = key->text();
        // Printable text, Backspace, Delete and paste change the text; arrows and other shortcuts
        // leave the dots as they are.
        return (!text.isEmpty() && text.at(0).isPrint()) || key->key() == Qt::Key_Backspace ||
               key->key() == Qt::Key_Delete || key->matches(QKeySequence::Paste);
    }

    QLineEdit *edit;
};

// The pointer is taken by reference so the row's member becomes null, which set_editors_enabled
// tests and later code can rely on.
template <typename W> void discard(PropRow *row, W *&w)
{
    discard_widget(row->layout, w);
    w = nullptr;
}

} // namespace

void Gui::build_prop_editor(PropRow *prop)
{
    // Every earlier editor goes first, so calling this again on a row leaves only the editor of
    // its current descriptor.
    for (QWidget *b : prop->buttons)
        discard_widget(prop->layout, b);
    prop->buttons.clear();
    discard(prop, prop->line_edit);
    discard(prop, prop->spinner);
    discard(prop, prop->check_box);
    discard(prop, prop->combo);
    discard(prop, prop->update_button);
    discard(prop, prop->label);
    discard(prop, prop->meter_widget);
    // Spacings of an earlier editor (the items that are no widgets).
    for (int i = prop->layout->count() - 1; i >= 0; i--) {
        if (!prop->layout->itemAt(i)->widget())
            delete prop->layout->takeAt(i);
    }

    const PropertyDesc &desc = prop->desc;
    prop->caption_label->setText(QString::fromStdString(desc.caption));

    QWidget *filtered = nullptr;
    switch (desc.type) {
    case PROP_DUMMY: {
        // A dummy path is "dummy", its kind, and at least one element more.
        TARNIX_CHECK(prop->desc.path.size() >= 3);
        TARNIX_CHECK(prop->desc.path[0] == "dummy");
        const std::string &kind = desc.path[1];
        if (kind == "header") {
            build_header_row(prop);
        } else if (kind == "load_restore") {
            build_backup_buttons(prop);
        } else {
            // Not in the tables: the prop shows only its caption.
            prop->label = new QLabel(QStringLiteral("error"), prop->container);
            prop->label->hide();
        }
        break;
    }
    case PROP_STRING:
    case PROP_IPV4:
    case PROP_FIRMWARE:
        prop->line_edit = new QLineEdit;
        new MixedDotsReplacer(prop->line_edit);
        prop->layout->addWidget(prop->line_edit);
        connect(prop->line_edit, &QLineEdit::textEdited, this, [this, prop] { on_editor_changed(prop); });
        // The firmware field gets an Update button and no click filter; the other text kinds are
        // filtered.
        if (desc.type == PROP_FIRMWARE) {
            prop->layout->addSpacing(10);
            prop->update_button = new QPushButton(QStringLiteral("Update"));
            prop->layout->addWidget(prop->update_button);
            connect(prop->update_button, &QPushButton::clicked, this, &Gui::update_firmware_clicked);
        } else {
            filtered = prop->line_edit;
        }
        break;
    case PROP_BOOL:
        prop->check_box = new QCheckBox;
        prop->layout->addWidget(prop->check_box);
        connect(prop->check_box, &QCheckBox::clicked, this, [this, prop] { on_editor_changed(prop); });
        filtered = prop->check_box;
        break;
    case PROP_INT:
    case PROP_DOUBLE:
        // Int and double share one spinner; whole numbers and the int range are enforced in
        // read_editor_value.
        prop->spinner = new ValueSpinner;
        prop->spinner->unit = QString::fromStdString(desc.unit);
        prop->spinner->setDecimals(desc.decimals);
        prop->spinner->set_limits(desc.min, desc.max);
        prop->spinner->setStepType(QAbstractSpinBox::AdaptiveDecimalStepType);
        prop->layout->addWidget(prop->spinner);
        connect(prop->spinner, qOverload<double>(&QDoubleSpinBox::valueChanged), this, [this, prop] {
            // A value the program shows is no user edit.
            if (!prop->spinner_setting)
                on_editor_changed(prop);
        });
        // A text that is no number changes no value, yet it is what the field shows.
        connect(prop->spinner->line_edit(), &QLineEdit::textEdited, this,
                [this, prop] { on_editor_changed(prop); });
        filtered = prop->spinner;
        break;
    case PROP_CHOICE:
        prop->combo = new ModifiedComboBox;
        // Each choice keeps its value as item data under Qt::UserRole, which read_editor_value
        // returns.
        for (const Choice &c : desc.choices)
            prop->combo->addItem(QString::fromStdString(c.caption), c.value);
        prop->layout->addWidget(prop->combo);
        connect(prop->combo, qOverload<int>(&QComboBox::activated), this, [this, prop] { on_editor_changed(prop); });
        filtered = prop->combo;
        break;
    // Clock and meter rows only display: no change signal and no click filter, and
    // read_editor_value gives them no value.
    case PROP_CLOCK:
        prop->label = new QLabel;
        prop->layout->addWidget(prop->label);
        break;
    case PROP_METER:
        prop->meter_widget = new MeterWidget;
        prop->meter_widget->setSizePolicy(QSizePolicy::Minimum, QSizePolicy::Minimum);
        prop->layout->addWidget(prop->meter_widget);
        break;
    default:
        break;
    }
    if (filtered) {
        // The filter is parented to the editor it watches, so discard_widget finds and silences
        // it; its onClick starts editing through on_edit_clicked.
        auto *filter = new DisabledClickFilter(filtered);
        connect(filter, &DisabledClickFilter::onClick, this, &Gui::on_edit_clicked);
    }
}

void Gui::build_header_row(PropRow *row)
{
    // The caption is shown bold in the label, and caption_label is emptied, so it appears once,
    // centred.
    row->label = new QLabel(QStringLiteral("<b>") + QString::fromStdString(row->desc.caption) + QStringLiteral("</b>\n"));
    row->label->setStyleSheet(QStringLiteral("padding-top: 10px;"));
    row->label->setAlignment(Qt::AlignCenter);
    row->layout->addWidget(row->label);
    row->caption_label->setText(QString());
    row->container->setAutoFillBackground(false);
}

void Gui::set_editor_value(PropRow *prop, const QVariant &value, bool known)
{
    prop->value = value;
    prop->known = known;
    // An unknown or invalid value is shown as the mixed state in each editor kind.
    const bool shown = known && value.isValid();
    QString text;
    QIcon icon;
    switch (prop->desc.type) {
    case PROP_BOOL:
        if (shown) {
            prop->check_box->setTristate(false);
            prop->check_box->setCheckState(value.toBool() ? Qt::Checked : Qt::Unchecked);
        } else {
            prop->check_box->setTristate(true);
            // Partially checked stands for mixed; read_editor_value turns it back into an invalid
            // QVariant.
            prop->check_box->setCheckState(Qt::PartiallyChecked);
        }
        break;
    case PROP_INT:
    case PROP_DOUBLE:
        // spinner_setting tells the valueChanged handler that this setValue is no user edit; the
        // check rejects a nested call.
        TARNIX_CHECK(!prop->spinner_setting);
        prop->spinner_setting = true;
        prop->spinner->allow_mixed = !shown;
        prop->spinner->mixed = !shown;
        // A mixed spinner holds its minimum underneath; its mixed flag makes read_editor_value
        // return no value.
        prop->spinner->setValue(shown ? value.toDouble() : prop->spinner->minimum());
        prop->spinner_setting = false;
        break;
    case PROP_CHOICE: {
        QComboBox *combo = prop->combo;
        const int n = int(prop->desc.choices.size());
        // Only one item past the n choices can exist, the extra one added below; it is removed
        // first so that at most one ever exists.
        if (combo->count() > n)
            combo->removeItem(n);
        if (shown) {
            for (int i = 0; i < n; i++) {
                if (prop->desc.choices[size_t(i)].value == value) {
                    combo->setCurrentIndex(i);
                    // Returning here leaves the extra item removed, as the value is one of the
                    // choices.
                    return;
                }
            }
            QString missing = value_text(value);
            bool number = false;
            const double channel = value.toDouble(&number);
            // Channels are shown counted from 1.
            if ((prop->desc.flags & PROP_FLAG_RX_CHANNEL) && number)
                missing = value_text(channel + 1);
            combo->addItem(missing + QStringLiteral(" (not found)"), value);
        } else {
            combo->addItem(QStringLiteral("..."), QVariant());
        }
        // Index n is the extra item just added.
        combo->setCurrentIndex(n);
        break;
    }
    case PROP_CLOCK:
        format_value(prop->desc, value, known, &text, &icon);
        prop->label->setText(text);
        break;
    case PROP_STRING:
    case PROP_IPV4:
    case PROP_FIRMWARE:
        format_value(prop->desc, value, known, &text, &icon);
        prop->line_edit->setText(text);
        // The replacer belongs to the line edit, not the row, so it is found among the edit's
        // children.
        for (QObject *child : prop->line_edit->children()) {
            if (auto *dots = dynamic_cast<MixedDotsReplacer *>(child))
                dots->mixed = !known;
        }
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
        // "..." means mixed only while the row's value is unknown; a known value that is literally
        // "..." comes back as text.
        if (text == QLatin1String("...") && !row->known)
            return QVariant();
        const QByteArray utf8 = text.toUtf8();
        if (desc.type == PROP_IPV4) {
            if (is_valid_ipv4(utf8.constData()))
                return QVariant(text);
            // Errors travel in the same QVariant as an ErrorValue rather than as a value.
            return ErrorValue::make(QStringLiteral("not a valid IPv4"));
        }
        const int n = utf8.size();
        // The limit counts UTF-8 bytes, not characters: with max 4, "ääa" (5 bytes) is rejected
        // although it has 3 characters.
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
        // The spin box keeps its last number while the text is none: Confirm
        // would send what is no longer shown.
        const QString problem = row->spinner->text_problem();
        if (!problem.isEmpty())
            return ErrorValue::make(problem);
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
        // The bounds are checked after truncation, so an int row with max 3 accepts 3.9 as 3.
        const double checked = result.toDouble();
        if (checked < desc.min)
            return ErrorValue::make(QStringLiteral("value is too small"));
        if (checked > desc.max)
            return ErrorValue::make(QStringLiteral("value is too large"));
        return result;
    }
    case PROP_CHOICE:
        // An item marked with ROLE_NOT_OFFERED is refused even when it is the current one.
        if (row->combo->currentData(ROLE_NOT_OFFERED).toBool())
            return ErrorValue::make(QStringLiteral("not one of the choices"));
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
    // Only the four input editors are switched; buttons, labels and meters keep their state, and
    // editors the row lacks are null and skipped.
    for (QWidget *w : std::initializer_list<QWidget *>{row->line_edit, row->spinner, row->check_box, row->combo}) {
        if (w)
            w->setEnabled(enabled);
    }
}
