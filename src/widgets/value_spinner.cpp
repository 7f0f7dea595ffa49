#include "widgets/value_spinner.h"

#include <QWheelEvent>

#include <cmath>

ValueSpinner::ValueSpinner(QWidget *parent) : QDoubleSpinBox(parent)
{
    setFocusPolicy(Qt::StrongFocus);
}

void ValueSpinner::wheelEvent(QWheelEvent *event)
{
    // Unfocused, the wheel scrolls the panel instead of changing values in passing.
    if (hasFocus())
        QDoubleSpinBox::wheelEvent(event);
    else
        event->ignore();
}

QValidator::State ValueSpinner::validate(QString &text, int &) const
{
    double v = 0;
    if (text == QLatin1String("...") || parse_spinner_text(text, unit, v))
        return QValidator::Acceptable;
    // Never Invalid: the user can always go on typing.
    return QValidator::Intermediate;
}

double ValueSpinner::valueFromText(const QString &text) const
{
    if (text == QLatin1String("...") && allow_mixed) {
        mixed = true;
        return minimum();
    }
    mixed = false;
    double v = 0;
    return parse_spinner_text(text, unit, v) ? v : minimum();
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
