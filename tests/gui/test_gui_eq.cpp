// The EQ curve kept in step with the user EQ rows of the panel. No product of
// the tables has the DSP feature, so the rows are given descriptors here.

// Mouse events go through the window, so that moves carry the held button.
#define QTEST_QPA_MOUSE_HANDLING

#include "gui_fixture.h"

#include "eq/curve_widget.h"
#include "eq/filter.h"
#include "eq/plot_grid.h"
#include "model/json_values.h"
#include "model/strprintf.h"
#include "widgets/value_spinner.h"

#include <QJsonDocument>
#include <QNetworkDatagram>
#include <QNetworkInterface>
#include <QRandomGenerator>
#include <QSignalSpy>
#include <QSplitter>
#include <QUdpSocket>
#include <QtTest>

#include <cmath>
#include <limits>
#include <map>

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

const QString NET = LOOPBACK_NET;


// The EQ rows as the tables describe them for a product with the DSP feature.
std::map<std::string, PropertyDesc> eq_descriptors()
{
    std::map<std::string, PropertyDesc> out;
    auto add = [&](const std::string &id, const char *caption, PropType type) -> PropertyDesc & {
        PropertyDesc &d = out[id];
        d.id = id;
        d.path = split_path(id);
        d.caption = caption;
        d.type = type;
        d.flags = PROP_FLAG_EQ | PROP_FLAG_RESTORE;
        d.features = {FEATURE_DSP};
        return d;
    };
    add("dsp/eq_en", "User EQ enable", PROP_BOOL);
    for (int n = 0; n < 5; n++) {
        const std::string b = strprintf("dsp/eq%d/", n);
        PropertyDesc &type = add(b + "type", "Type", PROP_CHOICE);
        int v = 0;
        for (const char *c : {"None", "LSHELF", "PEQ", "PEQ2", "HSHELF"})
            type.choices.push_back(Choice(QVariant(v++), c));
        PropertyDesc &freq = add(b + "freq", "Frequency", PROP_INT);
        freq.min = 10;
        freq.max = 24000;
        freq.unit = "Hz";
        PropertyDesc &q = add(b + "q", "Q", PROP_DOUBLE);
        q.min = 0.1;
        q.max = 20;
        q.decimals = 1;
        PropertyDesc &gain = add(b + "gain", "Gain", PROP_DOUBLE);
        gain.min = -25;
        gain.max = 25;
        gain.unit = "dB";
        gain.decimals = 1;
        add(b + "en", "Enable", PROP_BOOL);
    }
    return out;
}

const char *const drag_keys[] = {"freq", "q", "gain"};

// One online device with the EQ rows, selected and in edit mode, and the
// curve shown at 400 x 200 so that its bands can be dragged.
struct EqLab {
    explicit EqLab(const char *dsp)
    {
        if (!device.bind(QHostAddress(QStringLiteral("127.0.0.2")), DEVICE_PORT, QUdpSocket::ReuseAddressHint))
            qWarning("fake device not bound");
        // No discovery cycle may find the device silent and mark it offline,
        // however long the drags take on a loaded machine.
        gui.discovery_timer.stop();
        gui.handle_device_message(QHostAddress(QStringLiteral("127.0.0.2")),
                                  device_info(QStringLiteral("E"), 1000, json(dsp)), true, NET);
        Device *dev = ::device(gui, QStringLiteral("E"));
        for (const auto &d : eq_descriptors())
            dev->descs[d.first] = d.second;
        gui.apply_device_data(dev, dev->data.object());
        select_devices(gui, {QStringLiteral("E")});
        gui.on_edit_clicked();
        curve()->resize(400, 200);
        curve()->show();
        if (!QTest::qWaitForWindowExposed(curve()))
            qWarning("curve window not exposed");
        curve()->grab();
    }
    CurveWidget *curve() { return gui.curve; }
    Filter *band(int index) const
    {
        for (Filter *f : gui.curve->filters) {
            if (f->index == index)
                return f;
        }
        return nullptr;
    }
    PropRow *row(int n, const char *key) { return gui.find_prop(strprintf("dsp/eq%d/%s", n, key)); }

    // Confirm; the "dsp" members of the one command the device received, by
    // path ("dsp/eq0/freq"), with nulls kept as nulls. A message box that
    // Confirm shows is closed and kept in box.
    std::map<std::string, QJsonValue> confirm()
    {
        box = capture_message_box([this] { gui.on_confirm_clicked(); });
        QTest::qWait(20);
        std::map<std::string, QJsonValue> sent;
        int commands = 0;
        while (device.hasPendingDatagrams()) {
            commands++;
            const QJsonObject dsp =
                QJsonDocument::fromJson(device.receiveDatagram().data()).object().value("dsp").toObject();
            for (auto b = dsp.begin(); b != dsp.end(); ++b) {
                const QJsonObject band = b.value().toObject();
                for (auto k = band.begin(); k != band.end(); ++k)
                    sent["dsp/" + b.key().toStdString() + "/" + k.key().toStdString()] = k.value();
            }
        }
        if (commands != 1)
            qWarning("%d commands received", commands);
        return sent;
    }

    QUdpSocket device;
    Gui gui;
    QString box;
};

void press(CurveWidget *w, QPoint p)
{
    QTest::mousePress(w, Qt::LeftButton, {}, p);
}

void move(CurveWidget *w, QPoint p)
{
    QTest::mouseMove(w, p);
}

void release(CurveWidget *w, QPoint p)
{
    QTest::mouseRelease(w, Qt::LeftButton, {}, p);
    w->grab(); // the controls get their hit areas
}

void drag(CurveWidget *w, QPoint from, QPoint to)
{
    move(w, from);
    press(w, from);
    move(w, to);
    release(w, to);
}

QPoint handle_of(const Filter *f)
{
    return {f->handle_x, f->handle_y};
}

// Every band row that the drags wrote holds a finite number inside its range,
// and its spinner shows exactly that number. Collects the values of the rows
// that differ from the device's own: what Confirm is to send.
void check_rows(EqLab &lab, std::map<std::string, double> *to_send = nullptr)
{
    Device *dev = device(lab.gui, QStringLiteral("E"));
    for (int n = 0; n < 5; n++) {
        for (const char *key : drag_keys) {
            PropRow *row = lab.row(n, key);
            if (!row->modified)
                continue;
            const std::string path = strprintf("dsp/eq%d/%s", n, key);
            bool ok = false;
            const double v = row->value.toDouble(&ok);
            QVERIFY2(ok && std::isfinite(v), path.c_str());
            QVERIFY2(v >= row->desc.min && v <= row->desc.max, qPrintable(QString("%1 = %2").arg(path.c_str()).arg(v)));
            double shown = 0;
            QVERIFY2(parse_spinner_text(row->spinner->text(), row->spinner->unit, shown), path.c_str());
            QVERIFY2(shown == v, qPrintable(QString("%1 shows %2, holds %3")
                                                .arg(path.c_str(), row->spinner->text())
                                                .arg(v, 0, 'g', 17)));
            if (to_send && !(dev->values[path] == row->value))
                (*to_send)[path] = v;
        }
    }
}

// What Confirm sent is what the editors showed, every value a number.
void check_sent(const std::map<std::string, QJsonValue> &sent, const std::map<std::string, double> &shown)
{
    QCOMPARE(sent.size(), shown.size());
    for (const auto &entry : sent) {
        QVERIFY2(entry.second.isDouble(), entry.first.c_str());
        auto s = shown.find(entry.first);
        QVERIFY2(s != shown.end(), entry.first.c_str());
        QCOMPARE(entry.second.toDouble(), s->second);
    }
}

} // namespace

class TestGuiEq : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init() { use_fresh_config(); }
    void refresh_follows_selection();
    void bands_from_rows();
    void unchanged_rows_keep_bands();
    void drag_writes_rows();
    void drag_limits_data();
    void drag_limits();
    void random_drags_data();
    void random_drags();
    void curve_visibility();
};

void TestGuiEq::initTestCase()
{
    set_app_identity();
    Gui::interface_source = loopback_network;
}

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
    // Values that are no numbers are refused; the band takes back what its
    // rows hold.
    const float nan_f = std::numeric_limits<float>::quiet_NaN();
    shelf->set_params({nan_f, 0.f, std::numeric_limits<float>::infinity()});
    emit gui.curve->on_filter_edited(shelf);
    QCOMPARE(gui.find_prop("dsp/eq2/freq")->value, QVariant(1234));
    QCOMPARE(gui.find_prop("dsp/eq2/gain")->value, QVariant(3.0));
    QCOMPARE(bands_of(gui), (QStringList{"3:lshelf:1234:0:3"}));
    // A band whose rows are hidden writes nothing.
    gui.find_prop("dsp/eq2/freq")->desc.type = PROP_NONE;
    gui.find_prop("dsp/eq2/freq")->modified = false;
    emit gui.curve->on_filter_edited(shelf);
    QVERIFY(!gui.find_prop("dsp/eq2/freq")->modified);
}

// Drags that once left the rows' ranges or wrote what the editor did not
// show. Band 1 is a peaking band at 1000 Hz, Q 1, +6 dB; band 2 a low shelf.
void TestGuiEq::drag_limits_data()
{
    QTest::addColumn<QString>("gesture");
    QTest::addColumn<QString>("path");
    QTest::addColumn<double>("expected"); // NaN: any number the editor shows
    const double any = std::numeric_limits<double>::quiet_NaN();
    QTest::newRow("left edge, again and again") << "left edge" << "dsp/eq0/freq" << 10.0;
    QTest::newRow("far right") << "far right" << "dsp/eq0/freq" << 24000.0;
    QTest::newRow("edge tab across the centre") << "edge across" << "dsp/eq0/q" << 20.0;
    QTest::newRow("edge tab outward") << "edge out" << "dsp/eq0/q" << any;
    QTest::newRow("gain in tenths") << "gain" << "dsp/eq0/gain" << 6.6;
    QTest::newRow("shelf: Q at the row's minimum") << "shelf" << "dsp/eq1/q" << 0.1;
}

void TestGuiEq::drag_limits()
{
    QFETCH(QString, gesture);
    QFETCH(QString, path);
    QFETCH(double, expected);
    EqLab lab(R"({"dsp":{"eq_en":true,"eq0":{"type":2,"freq":1000,"q":1,"gain":6,"en":true},
                 "eq1":{"type":1,"freq":200,"q":1,"gain":3,"en":true}}})");
    CurveWidget *c = lab.curve();
    QCOMPARE(c->filters.size(), 2);
    auto *peq = static_cast<FilterPEQ *>(lab.band(1));
    const QPoint h = handle_of(peq);
    const int right = c->grid->width - 1;
    if (gesture == "left edge") {
        // Grabbed just right of its handle and dragged to the left edge.
        for (int i = 0; i < 40; i++) {
            const QPoint at(std::max(peq->handle_x, 0) + 7, peq->handle_y);
            drag(c, at, {0, at.y()});
        }
        QCOMPARE(peq->freq, 10.0f); // the band goes on from what its row holds
    } else if (gesture == "far right") {
        drag(c, h, {right, h.y()});
    } else if (gesture.startsWith("edge")) {
        move(c, h);
        press(c, h);
        release(c, h); // selected: the controls show
        const QPoint tab(c->grid->x_of_freq(peq->f_low), h.y() - 8);
        QVERIFY(peq->low_edge_handle.contains(tab));
        drag(c, tab, {c->grid->x_of_freq(gesture == "edge across" ? 2000.0f : 300.0f), tab.y()});
    } else if (gesture == "gain") {
        drag(c, h, h - QPoint(0, 3));
    } else if (gesture == "shelf") {
        const QPoint s = handle_of(lab.band(2));
        drag(c, s, s + QPoint(20, -10));
    }
    QVERIFY(lab.row(0, "freq")->modified || lab.row(1, "freq")->modified);
    std::map<std::string, double> shown;
    check_rows(lab, &shown);
    if (QTest::currentTestFailed())
        return;
    const std::map<std::string, QJsonValue> sent = lab.confirm();
    QCOMPARE(lab.box, QString());
    check_sent(sent, shown);
    if (QTest::currentTestFailed())
        return;
    const QJsonValue v = sent.count(path.toStdString()) ? sent.at(path.toStdString()) : QJsonValue();
    QVERIFY2(v.isDouble(), qPrintable(path));
    if (std::isnan(expected))
        QCOMPARE(v.toDouble() * 10, std::round(v.toDouble() * 10)); // Q with one decimal
    else
        QCOMPARE(v.toDouble(), expected);
}

void TestGuiEq::random_drags_data()
{
    QTest::addColumn<quint32>("seed");
    for (quint32 seed : {1u, 7u, 2024u})
        QTest::addRow("seed %u", seed) << seed;
}

// Any sequence of presses, drags and clicks over the plot, on handles and on
// every control of the selected band, ends with rows that hold numbers inside
// their ranges, editors that show them, and a Confirm that sends them.
void TestGuiEq::random_drags()
{
    QFETCH(quint32, seed);
    EqLab lab(R"({"dsp":{"eq_en":true,"eq0":{"type":2,"freq":1000,"q":1,"gain":6,"en":true},
                 "eq1":{"type":1,"freq":100,"q":1,"gain":-3,"en":true},
                 "eq2":{"type":3,"freq":5000,"q":4,"gain":-8,"en":true},
                 "eq3":{"type":4,"freq":12000,"q":1,"gain":2,"en":true},
                 "eq4":{"type":3,"freq":300,"q":0.5,"gain":10,"en":true}}})");
    CurveWidget *c = lab.curve();
    QCOMPARE(c->filters.size(), 5);
    QSignalSpy edits(c, &CurveWidget::on_filter_edited);
    QRandomGenerator rng(seed);
    const int w = c->grid->width, h = c->grid->height;
    auto inside = [&](QPoint p) { return QPoint(qBound(0, p.x(), w - 1), qBound(0, p.y(), h - 1)); };
    auto anywhere = [&] {
        // The edges often: there the drags reach the limits.
        QPoint p(int(rng.bounded(w)), int(rng.bounded(h)));
        switch (rng.bounded(4)) {
        case 0:
            p.setX(rng.bounded(2) ? 0 : w - 1);
            break;
        case 1:
            p.setY(rng.bounded(2) ? 0 : h - 1);
            break;
        default:
            break;
        }
        return p;
    };
    for (int step = 0; step < 150; step++) {
        QVector<QPoint> targets;
        if (c->active_index < 0) {
            for (const Filter *f : qAsConst(c->filters))
                targets << handle_of(f);
        } else if (auto *p = dynamic_cast<FilterPEQ *>(c->filters[c->active_index])) {
            targets << p->center_handle.center() << QPoint(p->handle_x, int(rng.bounded(h)))
                    << QPoint(int(rng.bounded(w)), p->handle_y) << p->low_edge_handle.center()
                    << p->high_edge_handle.center() << p->low_edge_handle.topLeft() << anywhere();
        } else if (auto *s = dynamic_cast<FilterShelf *>(c->filters[c->active_index])) {
            targets << s->center_handle.center() << QPoint(s->handle_x, int(rng.bounded(h)))
                    << QPoint(int(rng.bounded(w)), s->handle_y) << anywhere();
        }
        const QPoint from = inside(targets[int(rng.bounded(targets.size()))]);
        move(c, from);
        press(c, from);
        QPoint to = from;
        for (int m = int(rng.bounded(4)); m > 0; m--) { // none: a click
            to = anywhere();
            move(c, to);
            check_rows(lab);
            if (QTest::currentTestFailed())
                return;
        }
        release(c, to);
        // The curve shows what the rows hold.
        for (const Filter *f : qAsConst(c->filters)) {
            FilterParams p;
            f->get_params(&p);
            const int n = f->index - 1;
            if (lab.row(n, "freq")->modified)
                QCOMPARE(p.freq, lab.row(n, "freq")->value.toFloat());
            if (lab.row(n, "gain")->modified)
                QCOMPARE(p.gain, lab.row(n, "gain")->value.toFloat());
        }
    }
    QVERIFY2(edits.count() > 100, qPrintable(QString::number(edits.count())));
    std::map<std::string, double> shown;
    check_rows(lab, &shown);
    if (QTest::currentTestFailed())
        return;
    QVERIFY(!shown.empty());
    const std::map<std::string, QJsonValue> sent = lab.confirm();
    QCOMPARE(lab.box, QString());
    check_sent(sent, shown);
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
