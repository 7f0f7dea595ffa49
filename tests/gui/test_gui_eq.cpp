// The EQ curve kept in step with the user EQ rows of the panel. No product of
// the tables has the DSP feature, so the rows are given descriptors here.
#include "gui_fixture.h"

#include "eq/curve_widget.h"
#include "eq/filter.h"
#include "model/json_values.h"
#include "model/strprintf.h"

#include <QSplitter>
#include <QtTest>

namespace {

PropRow *eq_row(Gui &gui, const std::string &path, PropType type, const QVariant &value)
{
    PropRow *row = gui.find_prop(path);
    row->desc.type = type;
    row->desc.path = split_path(path);
    row->desc.flags = PROP_FLAG_EQ | PROP_FLAG_RESTORE;
    if (type == PROP_DOUBLE || type == PROP_INT) {
        row->desc.min = -1e9;
        row->desc.max = 1e9;
        row->desc.decimals = 1;
    }
    gui.build_prop_editor(row);
    gui.set_editor_value(row, value, true);
    return row;
}

// Band n with its five rows.
void band(Gui &gui, int n, int type, double freq, double q, double gain, bool en)
{
    const std::string b = strprintf("dsp/eq%d/", n);
    eq_row(gui, b + "type", PROP_INT, type);
    eq_row(gui, b + "freq", PROP_INT, int(freq));
    eq_row(gui, b + "q", PROP_DOUBLE, q);
    eq_row(gui, b + "gain", PROP_DOUBLE, gain);
    eq_row(gui, b + "en", PROP_BOOL, en);
}

QStringList bands_of(Gui &gui)
{
    QStringList out;
    for (Filter *f : gui.curve->filters) {
        FilterParams p;
        f->get_params(&p);
        out << QStringLiteral("%1:%2:%3:%4:%5").arg(f->index).arg(f->type_name()).arg(p.freq).arg(p.q).arg(p.gain);
    }
    return out;
}

} // namespace

class TestGuiEq : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() { set_app_identity(); }
    void refresh_follows_selection();
    void bands_from_rows();
    void unchanged_rows_keep_bands();
    void drag_writes_rows();
    void curve_visibility();
};

void TestGuiEq::refresh_follows_selection()
{
    Gui gui;
    QVERIFY(gui.curve);
    QVERIFY(!gui.curve->parentWidget()); // placed nowhere
    QVERIFY(gui.curve->show_plot);       // switched on by the first rebuild
    gui.refresh_eq();                    // nothing selected: nothing changes
    QVERIFY(gui.curve->show_plot);
    gui.handle_device_message(QHostAddress("169.254.1.1"), device_info("A"), true, "n");
    select_devices(gui, {"A"});
    // The panel hides "dsp/eq_en" for this product: the plot goes off.
    QVERIFY(!gui.curve->show_plot);
}

void TestGuiEq::bands_from_rows()
{
    Gui gui;
    eq_row(gui, "dsp/eq_en", PROP_BOOL, true);
    band(gui, 0, 2, 1000, 1, 3, false);
    band(gui, 1, 2, 500, 0.1, -3, true);
    band(gui, 2, 1, 100, 1, 6, false);
    band(gui, 3, 4, 8000, 50, 2, true);
    band(gui, 4, 3, 2000, 2, 1, true);
    // Band 4's gain has no valid value: left out.
    gui.set_editor_value(gui.find_prop("dsp/eq4/gain"), QVariant(), true);
    gui.rebuild_eq_curve();
    QCOMPARE(bands_of(gui), (QStringList{"2:peq:500:0.3:-3", "4:hshelf:8000:0:2"}));
    QVERIFY(gui.curve->show_plot);

    // EQ switched off: the curve gets an empty list.
    gui.set_editor_value(gui.find_prop("dsp/eq_en"), false, true);
    gui.rebuild_eq_curve();
    QVERIFY(gui.curve->filters.isEmpty());
}

void TestGuiEq::unchanged_rows_keep_bands()
{
    Gui gui;
    eq_row(gui, "dsp/eq_en", PROP_BOOL, true);
    band(gui, 0, 3, 1000, 2, 3, true);
    gui.rebuild_eq_curve();
    QCOMPARE(gui.curve->filters.size(), 1);
    Filter *first = gui.curve->filters[0];
    gui.rebuild_eq_curve();
    QCOMPARE(gui.curve->filters[0], first); // equal bands: the objects stay
    gui.set_editor_value(gui.find_prop("dsp/eq0/gain"), 4.0, true);
    gui.rebuild_eq_curve();
    QCOMPARE(bands_of(gui), (QStringList{"1:peq2:1000:2:4"}));
}

void TestGuiEq::drag_writes_rows()
{
    Gui gui;
    eq_row(gui, "dsp/eq_en", PROP_BOOL, true);
    band(gui, 2, 1, 100, 1, 0, true);
    gui.rebuild_eq_curve();
    QCOMPARE(gui.curve->filters.size(), 1);
    Filter *shelf = gui.curve->filters[0];
    shelf->set_params({1234.9f, 0.f, 3.f});
    emit gui.curve->on_filter_edited(shelf);
    QCOMPARE(gui.find_prop("dsp/eq2/freq")->value, QVariant(1234));
    QCOMPARE(gui.find_prop("dsp/eq2/q")->value, QVariant(0.0));
    QCOMPARE(gui.find_prop("dsp/eq2/gain")->value, QVariant(3.0));
    for (const char *k : {"freq", "q", "gain"})
        QVERIFY(gui.find_prop(std::string("dsp/eq2/") + k)->modified);
    // A band whose rows are hidden writes nothing.
    gui.find_prop("dsp/eq2/freq")->desc.type = PROP_NONE;
    gui.find_prop("dsp/eq2/freq")->modified = false;
    emit gui.curve->on_filter_edited(shelf);
    QVERIFY(!gui.find_prop("dsp/eq2/freq")->modified);
}

void TestGuiEq::curve_visibility()
{
    Gui gui;
    gui.set_curve_visible(true);
    QCOMPARE(gui.curve->parentWidget(), static_cast<QWidget *>(gui.eq_splitter));
    gui.set_curve_visible(false);
    QVERIFY(!gui.curve->parentWidget());
}

QTEST_MAIN(TestGuiEq)
#include "test_gui_eq.moc"
