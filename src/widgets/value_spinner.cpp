#include "widgets/value_spinner.h"

#include <QKeyEvent>
#include <QLineEdit>
#include <QSignalBlocker>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

constexpr double INF = std::numeric_limits<double>::infinity();

// v as the spinner shows it with that many decimals.
double shown_value(double v, int decimals)
{
    return QString::number(v, 'f', decimals).toDouble();
}

// Whether v shows as itself: the text it came from may not carry more
// decimals than the spinner shows (4,6 in a whole-number field shows 5).
// The tolerance only absorbs the product of a kilo suffix.
bool shows_as_itself(double v, int decimals)
{
    return std::abs(v - shown_value(v, decimals)) <= 1e-9 * std::max(1.0, std::abs(v));
}

// A point or comma in a whole-number field is a group separator as often as
// a decimal point ("96.000" for 96000): no reading of it is safe.
bool has_separator(const QString &text)
{
    return text.contains(QLatin1Char('.')) || text.contains(QLatin1Char(','));
}

} // namespace

bool ValueSpinner::stands_for(const QString &text, double &v) const
{
    if (decimals() == 0 && has_separator(text))
        return false;
    return parse_spinner_text(text, unit, v) && shows_as_itself(v, decimals());
}

ValueSpinner::ValueSpinner(QWidget *parent) : QDoubleSpinBox(parent), lower(-INF), upper(INF)
{
    setFocusPolicy(Qt::StrongFocus);
}

void ValueSpinner::set_limits(double min, double max)
{
    lower = min;
    upper = max;
    // The mixed state stands at -inf, which no typed number reaches, so
    // typing any number out of it is a change.
    setRange(-INF, INF);
}

void ValueSpinner::stepBy(int steps)
{
    const bool was_mixed = mixed;
    const double before = value();
    {
        const QSignalBlocker blocker(this);
        if (mixed) {
            // Out of "..." the steps start at the lower limit.
            mixed = false;
            setValue(std::isfinite(lower) ? lower : std::clamp(0.0, lower, upper));
        }
        const double from = value();
        if (from < lower || from > upper) {
            // From a value past the limits the first step goes to the nearer one.
            setValue(std::clamp(from, lower, upper));
        } else {
            const double min = minimum();
            const double max = maximum();
            setRange(std::max(min, lower), std::min(max, upper));
            QDoubleSpinBox::stepBy(steps);
            setRange(min, max);
        }
    }
    if (was_mixed || value() != before)
        emit valueChanged(value());
}

QAbstractSpinBox::StepEnabled ValueSpinner::stepEnabled() const
{
    if (isReadOnly())
        return StepNone;
    if (mixed)
        return StepUpEnabled | StepDownEnabled;
    StepEnabled e = StepNone;
    if (value() < std::min(upper, maximum()))
        e |= StepUpEnabled;
    if (value() > std::max(lower, minimum()))
        e |= StepDownEnabled;
    return e;
}

void ValueSpinner::wheelEvent(QWheelEvent *event)
{
    // Unfocused, the wheel scrolls the panel instead of changing values in passing.
    if (hasFocus())
        QDoubleSpinBox::wheelEvent(event);
    else
        event->ignore();
}

void ValueSpinner::fixup(QString &) const {}

template <typename Handler> void ValueSpinner::keeping_typed_text(Handler handler)
{
    QLineEdit *edit = lineEdit();
    const QString typed = edit->text();
    const bool keep = !mixed && !text_problem().isEmpty();
    handler();
    if (keep && edit->text() != typed)
        edit->setText(typed);
}

void ValueSpinner::focusOutEvent(QFocusEvent *event)
{
    keeping_typed_text([&] { QDoubleSpinBox::focusOutEvent(event); });
}

void ValueSpinner::keyPressEvent(QKeyEvent *event)
{
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter)
        keeping_typed_text([&] { QDoubleSpinBox::keyPressEvent(event); });
    else
        QDoubleSpinBox::keyPressEvent(event);
}

void ValueSpinner::showEvent(QShowEvent *event)
{
    keeping_typed_text([&] { QDoubleSpinBox::showEvent(event); });
}

void ValueSpinner::hideEvent(QHideEvent *event)
{
    keeping_typed_text([&] { QDoubleSpinBox::hideEvent(event); });
}

QValidator::State ValueSpinner::validate(QString &text, int &) const
{
    // Any other text than "..." is the user's: the spin box reads back only
    // the texts it accepts, so a pasted "4,6" would otherwise leave the row
    // standing for unchanged, and leaving it would show "..." again.
    if (text != QLatin1String("..."))
        mixed = false;
    double v = 0;
    if (text == QLatin1String("...") || stands_for(text, v))
        return QValidator::Acceptable;
    // Never Invalid: the user can always go on typing.
    return QValidator::Intermediate;
}

double ValueSpinner::valueFromText(const QString &text) const
{
    // "..." always means unchanged: in a mixed row each device keeps its own
    // value, in a known one the common value stays.
    if (text == QLatin1String("...")) {
        mixed = true;
        return minimum();
    }
    mixed = false;
    double v = 0;
    if (!stands_for(text, v))
        return minimum();
    return shown_value(v, decimals());
}

QString ValueSpinner::text_problem() const
{
    const QString shown = text();
    double v = 0;
    if (shown == QLatin1String("..."))
        return QString();
    if (decimals() == 0 && has_separator(shown))
        return QStringLiteral("not a whole number");
    if (!parse_spinner_text(shown, unit, v))
        return QStringLiteral("not a number");
    if (!shows_as_itself(v, decimals()))
        return decimals() == 0 ? QStringLiteral("not a whole number")
                               : QStringLiteral("more decimals than %1").arg(decimals());
    return QString();
}

QString ValueSpinner::textFromValue(double value) const
{
    if (mixed)
        return QStringLiteral("...");
    QString text = QDoubleSpinBox::textFromValue(value);
    if (!unit.isEmpty())
        text += QLatin1Char(' ') + unit;
    return text;
}

bool chop_suffix(QString &text, const QString &suffix)
{
    if (!text.endsWith(suffix, Qt::CaseInsensitive))
        return false;
    text.chop(suffix.size());
    return true;
}

bool parse_spinner_text(const QString &text, const QString &unit, double &value)
{
    QString s = text.simplified();
    double factor = 1;
    const bool hertz = unit == QLatin1String("Hz");
    if (hertz && chop_suffix(s, QStringLiteral("khz"))) {
        factor = 1000;
    } else if (!unit.isEmpty() && chop_suffix(s, unit)) {
    } else if (hertz && chop_suffix(s, QStringLiteral("k"))) {
        factor = 1000;
    }
    s.replace(QLatin1Char(','), QLatin1Char('.'));
    bool ok = false;
    // QString::toDouble is the C locale's conversion: "." only, no group separators.
    const double v = s.toDouble(&ok);
    // "nan" and "inf" convert too, but no spin box can hold them.
    if (!ok || !std::isfinite(v))
        return false;
    value = factor * v;
    return true;
}
