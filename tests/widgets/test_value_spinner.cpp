// The number editor and the choice box of the property panel: typed texts,
// shown texts, the mixed state and the wheel.
#include "widgets/modified_combo_box.h"
#include "widgets/value_spinner.h"

#include <QClipboard>
#include <QLineEdit>
#include <QVBoxLayout>
#include <QWheelEvent>
#include <QtTest>

namespace {

// One wheel notch up, sent straight to w; returns whether w took it.
bool wheel_up(QWidget *w)
{
    // The wheel event is aimed at the widget's centre, with the global position mapped from that
    // point; an angle delta of (0, 120) is one standard notch upward, in Qt's unit of eighths of a
    // degree.
    const QPointF at(w->width() / 2.0, w->height() / 2.0);
    QWheelEvent ev(at, QPointF(w->mapToGlobal(at.toPoint())), QPoint(), QPoint(0, 120), Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase,
                   false);
    // A new QEvent starts out accepted, so clearing the flag first makes the return value mean
    // that the widget's own handler accepted the wheel, not just that it received it.
    ev.setAccepted(false);
    QApplication::sendEvent(w, &ev);
    return ev.isAccepted();
}

// Types text into the spinner's line edit as a user would.
void type_into(ValueSpinner &s, const QString &text)
{
    // The first QLineEdit child is taken as the spinner's editor; selecting all first makes the
    // key clicks replace the current text instead of inserting into it.
    auto *edit = s.findChild<QLineEdit *>();
    edit->selectAll();
    QTest::keyClicks(edit, text);
}

} // namespace

// QtTest runs each private slot as one test, and a slot ending in _data supplies the table rows
// for the slot of the same name.
class TestValueSpinner : public QObject {
    Q_OBJECT
private slots:
    void parse_data();
    void parse();
    void chop_suffix_rules();
    void text_from_value();
    void mixed_and_typing();
    void validate_states();
    void typed_text_fits_decimals_data();
    void typed_text_fits_decimals();
    void wheel_needs_focus();
    void limits_bound_steps_only();
    void typing_out_of_mixed_is_a_change();
    void leaving_keeps_the_number_data();
    void leaving_keeps_the_number();
};

// Each row gives the unit and the typed text passed to parse_spinner_text, then the expected
// success and value. For example, "1,5 k" with unit "Hz" reads the comma as a decimal point and
// multiplies by 1000, giving 1500; the k is refused for "dB" and even for "hz", so it only counts
// when the unit is exactly "Hz".
void TestValueSpinner::parse_data()
{
    QTest::addColumn<QString>("unit");
    QTest::addColumn<QString>("typed");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<double>("value");
    QTest::newRow("10 kHz") << "Hz" << "10 kHz" << true << 10000.0;
    QTest::newRow("10khz") << "Hz" << "10khz" << true << 10000.0;
    QTest::newRow("10k") << "Hz" << "10k" << true << 10000.0;
    QTest::newRow("1,5 k") << "Hz" << "1,5 k" << true << 1500.0;
    QTest::newRow("10 Hz") << "Hz" << "10 Hz" << true << 10.0;
    QTest::newRow("10") << "Hz" << "10" << true << 10.0;
    QTest::newRow("-3,5 dB") << "dB" << "-3,5 dB" << true << -3.5;
    QTest::newRow("-3.5db") << "dB" << "-3.5db" << true << -3.5;
    QTest::newRow("3 kHz in dB") << "dB" << "3 kHz" << false << 0.0;
    QTest::newRow("k without Hz unit") << "dB" << "10k" << false << 0.0;
    QTest::newRow("kilo only for exact Hz") << "hz" << "10k" << false << 0.0;
    QTest::newRow("inner blanks") << "m" << "  12.5   m " << true << 12.5;
    QTest::newRow("exponent") << "" << "1e3" << true << 1000.0;
    QTest::newRow("12 apples") << "" << "12 apples" << false << 0.0;
    QTest::newRow("group separator") << "" << "1,000.5" << false << 0.0;
    QTest::newRow("empty") << "m" << "" << false << 0.0;
    QTest::newRow("unit only") << "m" << "m" << false << 0.0;
    QTest::newRow("nan") << "" << "nan" << false << 0.0;
    QTest::newRow("inf") << "" << "inf" << false << 0.0;
}

void TestValueSpinner::parse()
{
    QFETCH(QString, unit);
    QFETCH(QString, typed);
    QFETCH(bool, ok);
    QFETCH(double, value);
    // The sentinel -777 shows that a failed parse leaves the output argument as it was.
    double got = -777;
    QCOMPARE(parse_spinner_text(typed, unit, got), ok);
    if (ok)
        QCOMPARE(got, value);
    else
        QCOMPARE(got, -777.0); // untouched
}

// chop_suffix matches regardless of case and removes only the suffix, keeping the blank before it.
// On no match it returns false and leaves the string untouched, and a string that equals the
// suffix becomes empty.
void TestValueSpinner::chop_suffix_rules()
{
    QString s = "10 KHZ";
    QVERIFY(chop_suffix(s, "khz"));
    QCOMPARE(s, QString("10 "));
    QVERIFY(!chop_suffix(s, "Hz"));
    QCOMPARE(s, QString("10 "));
    QString t = "dB";
    QVERIFY(chop_suffix(t, "DB"));
    QCOMPARE(t, QString());
}

void TestValueSpinner::text_from_value()
{
    ValueSpinner s;
    s.setDecimals(1);
    s.setRange(-100, 100);
    s.unit = "dB";
    // The expected number uses the spinner's own locale, so the check holds whatever decimal point
    // that locale uses.
    const QString number = s.locale().toString(-3.0, 'f', 1);
    QCOMPARE(s.textFromValue(-3), number + " dB");
    s.unit.clear();
    QCOMPARE(s.textFromValue(-3), number);
    s.mixed = true;
    // While mixed, the value passed in is ignored and "..." is shown instead.
    QCOMPARE(s.textFromValue(-3), QString("..."));
}

// A mixed spinner is parked at its minimum and shows "...". Typing a number clears mixed and takes
// that number; typing "..." sets mixed again and moves the value back to the minimum, -10 here.
void TestValueSpinner::mixed_and_typing()
{
    ValueSpinner s;
    s.setRange(-10, 10);
    s.unit = "m";
    s.allow_mixed = true;
    s.mixed = true;
    s.setValue(s.minimum());
    QCOMPARE(s.text(), QString("..."));

    type_into(s, "4");
    QVERIFY(!s.mixed);
    QCOMPARE(s.value(), 4.0);
    type_into(s, "...");
    QVERIFY(s.mixed);
    QCOMPARE(s.value(), -10.0);

    // Not mixed: "..." means unchanged there too, never the minimum.
    ValueSpinner plain;
    plain.setRange(-10, 10);
    plain.setValue(3);
    type_into(plain, "...");
    QVERIFY(plain.mixed);
    QCOMPARE(plain.text(), QString("..."));
    // A direct call to valueFromText with a number clears mixed as well, not just typing does.
    plain.valueFromText("4");
    QVERIFY(!plain.mixed);
    QCOMPARE(plain.valueFromText("2,5"), 2.5); // comma whatever the locale
    // Text that does not parse maps to the minimum, -10.
    QCOMPARE(plain.valueFromText("rubbish"), -10.0);

    // Trailing letters that are no unit: the last accepted value stays.
    plain.setRange(-100, 100);
    // The keys arrive one at a time, so "12" is accepted on the way. The rest is only
    // Intermediate, so the value stays at 12 while the text keeps the letters.
    type_into(plain, "12 apples");
    QCOMPARE(plain.value(), 12.0);
    QCOMPARE(plain.text(), QString("12 apples"));
}

void TestValueSpinner::validate_states()
{
    // The spinner has no allow_mixed set, yet "..." is still Acceptable. Letters and empty text
    // are Intermediate rather than Invalid, so the line edit keeps them and the user can go on
    // typing.
    ValueSpinner s;
    s.unit = "Hz";
    int pos = 0;
    QString dots = "...";
    QCOMPARE(s.validate(dots, pos), QValidator::Acceptable);
    QString k = "1,5k";
    QCOMPARE(s.validate(k, pos), QValidator::Acceptable);
    QCOMPARE(k, QString("1,5k")); // the text is not changed
    QString junk = "12 apples";
    QCOMPARE(s.validate(junk, pos), QValidator::Intermediate);
    QString empty;
    QCOMPARE(s.validate(empty, pos), QValidator::Intermediate);
}

// A NaN value skips the value check, because key-by-key typing passes through shorter numbers
// first. For example, "4,0" is accepted as "4" before the comma arrives. With 3 decimals,
// "1,2345k" becomes 1234.5 and fits. With 0 decimals, even "1,5k", whose product 1500 is whole, is
// refused because it contains a separator.
void TestValueSpinner::typed_text_fits_decimals_data()
{
    QTest::addColumn<QString>("unit");
    QTest::addColumn<int>("decimals");
    QTest::addColumn<QString>("typed");
    QTest::addColumn<double>("value"); // the spinner's value after typing; NaN: any
    QTest::addColumn<QString>("problem");
    const double kept = qQNaN(); // the last number typed on the way
    QTest::newRow("whole") << "" << 0 << "4" << 4.0 << "";
    QTest::newRow("comma, no fraction") << "" << 0 << "4,0" << kept << "not a whole number";
    QTest::newRow("thousands with a point") << "" << 0 << "96.000" << kept << "not a whole number";
    QTest::newRow("comma fraction in a whole field") << "" << 0 << "4,6" << kept << "not a whole number";
    QTest::newRow("point fraction in a whole field") << "" << 0 << "2.9" << kept << "not a whole number";
    QTest::newRow("one decimal in a one-decimal field") << "dB" << 1 << "-3,5 dB" << -3.5 << "";
    QTest::newRow("two decimals in a one-decimal field") << "dB" << 1 << "-3,55" << kept << "more decimals than 1";
    QTest::newRow("kilo to whole hertz") << "Hz" << 0 << "96k" << 96000.0 << "";
    QTest::newRow("kilo with a separator") << "Hz" << 0 << "1,5k" << kept << "not a whole number";
    QTest::newRow("kilo to a fraction of a hertz") << "Hz" << 0 << "1,2345k" << kept << "not a whole number";
    QTest::newRow("kilo product absorbed") << "Hz" << 3 << "1,2345k" << 1234.5 << "";
    QTest::newRow("letters") << "" << 0 << "12 apples" << 12.0 << "not a number";
}

void TestValueSpinner::typed_text_fits_decimals()
{
    // What the spinner shows after the edit is what it holds, or its text is
    // reported as no valid number.
    QFETCH(QString, unit);
    QFETCH(int, decimals);
    QFETCH(QString, typed);
    QFETCH(double, value);
    QFETCH(QString, problem);
    // The wide limits make every tested value reachable. The start value 7 differs from every
    // expected result, so a value that really changed can be told apart.
    ValueSpinner s;
    s.unit = unit;
    s.setDecimals(decimals);
    s.set_limits(-100000, 100000);
    s.setValue(7);
    type_into(s, typed);
    if (!qIsNaN(value))
        QCOMPARE(s.value(), value);
    QCOMPARE(s.text_problem(), problem);
    // Whether accepted or refused, the editor still shows exactly what was typed, so an empty
    // text_problem marks acceptance.
    QCOMPARE(s.text(), typed);
}

// Both widgets use StrongFocus, so the wheel cannot give them focus. Without focus they ignore the
// event, leaving it for the parent. With focus, one notch raises the spinner by one step (5 to 6),
// and the combo box moves to the previous item (1 to 0).
void TestValueSpinner::wheel_needs_focus()
{
    QWidget window;
    auto *layout = new QVBoxLayout(&window);
    auto *spinner = new ValueSpinner;
    spinner->setRange(0, 100);
    spinner->setValue(5);
    auto *combo = new ModifiedComboBox;
    combo->addItems({"a", "b", "c"});
    combo->setCurrentIndex(1);
    auto *other = new QLineEdit;
    layout->addWidget(spinner);
    layout->addWidget(combo);
    layout->addWidget(other);
    QCOMPARE(spinner->focusPolicy(), Qt::StrongFocus);
    QCOMPARE(combo->focusPolicy(), Qt::StrongFocus);
    window.show();
    // Focus changes only take effect in an active window, so the test waits for it before setting
    // focus.
    QVERIFY(QTest::qWaitForWindowActive(&window));
    other->setFocus();

    // Unfocused: left for the enclosing scroll area.
    QVERIFY(!wheel_up(spinner));
    QVERIFY(!wheel_up(combo));
    QCOMPARE(spinner->value(), 5.0);
    QCOMPARE(combo->currentIndex(), 1);

    spinner->setFocus();
    QVERIFY(spinner->hasFocus());
    wheel_up(spinner);
    QCOMPARE(spinner->value(), 6.0);
    combo->setFocus();
    wheel_up(combo);
    QCOMPARE(combo->currentIndex(), 0);
}

// set_limits bounds only stepping: setValue(20) past the upper limit 8 is kept and shown as it is.
// From 20 only stepping down is enabled, and a single valueChanged is emitted when it lands on 8.
void TestValueSpinner::limits_bound_steps_only()
{
    ValueSpinner s;
    s.setDecimals(0);
    s.set_limits(1, 8);
    s.setValue(20); // a device's value past the limits shows as it is
    QCOMPARE(s.text(), QString("20"));
    QCOMPARE(s.stepEnabled(), QAbstractSpinBox::StepDownEnabled);
    QSignalSpy changed(&s, qOverload<double>(&QDoubleSpinBox::valueChanged));
    s.stepBy(-1); // the first step goes to the nearer limit
    QCOMPARE(s.value(), 8.0);
    QCOMPARE(changed.size(), 1);
    // Three steps down from 8 reach 5; ten steps up from 5 would reach 15 but stop at the limit 8.
    s.stepBy(-3);
    QCOMPARE(s.value(), 5.0);
    s.stepBy(10);
    QCOMPARE(s.value(), 8.0);
    QCOMPARE(s.stepEnabled(), QAbstractSpinBox::StepDownEnabled);

    // Typed values also pass the limits, 70000 above and -5 below. Below the lower limit only
    // stepping up is enabled, and one step from -5 lands on 1.
    type_into(s, "70000");
    QCOMPARE(s.value(), 70000.0);
    QCOMPARE(s.text(), QString("70000"));
    type_into(s, "-5");
    QCOMPARE(s.value(), -5.0);
    QCOMPARE(s.stepEnabled(), QAbstractSpinBox::StepUpEnabled);
    s.stepBy(1);
    QCOMPARE(s.value(), 1.0);

    // Out of "...", a step starts at the lower limit.
    s.allow_mixed = s.mixed = true;
    s.setValue(s.minimum());
    QCOMPARE(s.text(), QString("..."));
    QCOMPARE(s.stepEnabled(), QAbstractSpinBox::StepUpEnabled | QAbstractSpinBox::StepDownEnabled);
    // The spy is cleared so the count covers only the step that leaves the mixed state.
    changed.clear();
    s.stepBy(-1);
    QVERIFY(!s.mixed);
    QCOMPARE(s.value(), 1.0);
    QCOMPARE(changed.size(), 1);
}

void TestValueSpinner::typing_out_of_mixed_is_a_change()
{
    // As the panel shows a mixed row: any typed number differs from it, the
    // lower limit too.
    ValueSpinner s;
    s.set_limits(1, 8);
    s.allow_mixed = s.mixed = true;
    s.setValue(s.minimum());
    QSignalSpy changed(&s, qOverload<double>(&QDoubleSpinBox::valueChanged));
    type_into(s, "1");
    QVERIFY(!s.mixed);
    QCOMPARE(s.value(), 1.0);
    // The typed 1 is the lower limit, yet leaving the mixed state still emits one valueChanged.
    // Returning to "..." emits a second one.
    QCOMPARE(changed.size(), 1);
    type_into(s, "...");
    QVERIFY(s.mixed);
    QCOMPARE(changed.size(), 2);
}

// The table crosses 2 locales, 2 decimal settings, typing or pasting, and Return or focus-out with
// 13 texts, giving 208 rows. An accepted text is expected back in the spinner's own format, e.g.
// "44.100" in a one-decimal field shows as "44.1 dB" in the C locale and "44,1 dB" in German. A
// refused text is expected to stay as typed.
void TestValueSpinner::leaving_keeps_the_number_data()
{
    QTest::addColumn<QLocale>("locale");
    QTest::addColumn<int>("decimals");   // 0: a whole-number field
    QTest::addColumn<bool>("paste");     // else typed key by key
    QTest::addColumn<bool>("by_return"); // else focus goes elsewhere
    QTest::addColumn<QString>("typed");
    QTest::addColumn<double>("value"); // NaN: the text stays, as no number
    QTest::addColumn<QString>("shown"); // the text after leaving
    const double none = qQNaN();
    struct Text {
        const char *text;
        double whole, decimal; // the value each kind of field takes; NaN: refused
    };
    // A point or comma may be a group separator: a whole-number field reads
    // none of them, a decimal one reads each as its decimal point.
    const Text texts[] = {
        {"96.000", none, 96.0},
        {"96,000", none, 96.0},
        {"5.000", none, 5.0},
        {"44.100", none, 44.1},
        {"1.000.000", none, none},
        {"4,6", none, 4.6},
        {"2.9", none, 2.9},
        {"1000,5 dB", none, 1000.5},
        {"1,25", none, none},
        {"1.000,5", none, none},
        {"12 apples", none, none},
        {"-96000", -96000.0, -96000.0},
        {"96000 dB", 96000.0, 96000.0},
    };
    for (const QLocale &locale : {QLocale::c(), QLocale(QLocale::German, QLocale::Germany)}) {
        const QString name = locale.name();
        for (int decimals : {0, 1}) {
            // The spin box's own text: the locale's decimal point, no group separator.
            auto number = [&](double v) {
                // Removing the group separator matters for German: there 96000 formats as
                // "96.000", while the spin box shows "96000 dB".
                return locale.toString(v, 'f', decimals).remove(locale.groupSeparator()) + " dB";
            };
            for (bool paste : {false, true}) {
                for (bool by_return : {false, true}) {
                    for (const Text &t : texts) {
                        const double v = decimals == 0 ? t.whole : t.decimal;
                        QTest::addRow("%s, %d decimals, %s, %s, %s", qPrintable(name), decimals,
                                      paste ? "pasted" : "typed", by_return ? "return" : "focus out", t.text)
                            << locale << decimals << paste << by_return << QString(t.text) << v
                            << (qIsNaN(v) ? QString(t.text) : number(v));
                    }
                }
            }
        }
    }
}

void TestValueSpinner::leaving_keeps_the_number()
{
    QFETCH(QLocale, locale);
    QFETCH(int, decimals);
    QFETCH(bool, paste);
    QFETCH(bool, by_return);
    QFETCH(QString, typed);
    QFETCH(double, value);
    QFETCH(QString, shown);
    // The default locale is set before the spinner is created so that the spinner uses it.
    // RestoreLocale puts the C locale back when the scope ends, even when a failing QCOMPARE
    // returns early.
    QLocale::setDefault(locale);
    struct RestoreLocale {
        ~RestoreLocale() { QLocale::setDefault(QLocale::c()); }
    } restore;
    QWidget window;
    auto *layout = new QVBoxLayout(&window);
    auto *s = new ValueSpinner;
    s->unit = "dB";
    s->setDecimals(decimals);
    s->set_limits(-100000, 100000);
    s->setValue(7);
    auto *other = new QLineEdit;
    layout->addWidget(s);
    layout->addWidget(other);
    window.show();
    QVERIFY(QTest::qWaitForWindowActive(&window));
    s->setFocus();
    // QTRY_VERIFY polls because the focus change can arrive through the event loop.
    QTRY_VERIFY(s->hasFocus());
    if (paste) {
        // Pasting delivers the whole text in one edit, so the spinner sees only the final text and
        // never its shorter prefixes, unlike key-by-key typing.
        QApplication::clipboard()->setText(typed);
        s->line_edit()->selectAll();
        QTest::keySequence(s->line_edit(), QKeySequence::Paste);
        // Checking the editor text confirms that the paste was kept in full and not refused by the
        // validator.
        QCOMPARE(s->line_edit()->text(), typed);
    } else {
        type_into(*s, typed);
    }
    if (by_return) {
        QTest::keyClick(s, Qt::Key_Return);
    } else {
        other->setFocus();
        QTRY_VERIFY(!s->hasFocus());
    }
    QCOMPARE(s->text(), shown);
    if (qIsNaN(value)) {
        // A whole-number field reports every refused separator text as not whole. "12 apples", and
        // any refusal in a one-decimal field, only need some problem text.
        if (decimals == 0 && typed != "12 apples")
            QCOMPARE(s->text_problem(), QString("not a whole number"));
        else
            QVERIFY(!s->text_problem().isEmpty());
    } else {
        QCOMPARE(s->value(), value);
        QCOMPARE(s->text_problem(), QString());
    }
    // Hidden and shown again, the text stays too.
    window.hide();
    window.show();
    QCOMPARE(s->text(), shown);
}

// QTEST_MAIN supplies main, which creates the application and runs every slot. The .moc include is
// needed because the Q_OBJECT class is declared in this .cpp file.
QTEST_MAIN(TestValueSpinner)
#include "test_value_spinner.moc"
