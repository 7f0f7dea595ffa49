#pragma once

#include <QDoubleSpinBox>
#include <QString>

class QLineEdit;

// The number editor of the property panel: the value with its unit, typed
// values with or without the unit (and a kilo suffix for hertz), a comma as
// decimal point, and the mixed state "..." of several devices.
class ValueSpinner final : public QDoubleSpinBox {
    Q_OBJECT
public:
    explicit ValueSpinner(QWidget *parent = nullptr);

    // The range the arrow keys and the wheel step within. Typed numbers and
    // shown values are not bound by it: a number past it stays as it is, for
    // the row's validation to report, and a device's value shows unclamped.
    void set_limits(double min, double max);

    bool allow_mixed = false;
    // Follows what is typed, which the spin box parses through const calls.
    mutable bool mixed = false;
    QString unit;

    // Empty when the shown text stands for the spinner's value; otherwise why
    // it does not (not a number, or finer than the decimals it shows).
    QString text_problem() const;
    // The line edit the user types into.
    QLineEdit *line_edit() const { return lineEdit(); }

    QValidator::State validate(QString &text, int &pos) const override;
    double valueFromText(const QString &text) const override;
    QString textFromValue(double value) const override;
    void stepBy(int steps) override;
    StepEnabled stepEnabled() const override;

    // Leaves the text as typed: the base class would drop the locale's group
    // separators ("4,6" became 46, "2.9" 29 under a German locale).
    void fixup(QString &text) const override;

protected:
    void wheelEvent(QWheelEvent *event) override;
    void focusOutEvent(QFocusEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;

private:
    // Whether text is a number the spinner can hold as typed: a whole-number
    // field takes no point or comma at all.
    bool stands_for(const QString &text, double &v) const;
    // Runs a handler of the base class, which writes the last number over a
    // typed text that stands for none; such a text stays, for Confirm to refuse.
    template <typename Handler> void keeping_typed_text(Handler handler);

    double lower;
    double upper;
};

// The number a typed spinner text stands for; false when it is none.
bool parse_spinner_text(const QString &text, const QString &unit, double &value);
// Cuts suffix (compared without regard to case) from the end of text.
bool chop_suffix(QString &text, const QString &suffix);
