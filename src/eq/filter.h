#pragma once

#include "eq/band_math.h"

#include <QMetaType>
#include <QRect>
#include <QString>
#include <QVector>

class CurveWidget;
class PlotGrid;
class QFont;
class QMouseEvent;
class QPainter;

// What a press on a band's controls drags.
enum FilterDragMode {
    DRAG_NONE = 0,
    DRAG_SELECTED = 1,
    DRAG_GRAB = 2,
    DRAG_CENTER = 3,
    DRAG_SHELF_FREQ = 4,
    DRAG_SHELF_GAIN = 5,
    DRAG_PEQ_EDGE = 4,
    DRAG_PEQ_FREQ = 5,
    DRAG_PEQ_GAIN = 6,
};

// One EQ band of the curve: a biquad section with its response at every
// column of the widget's grid, its handle and, for the shapes that have them,
// its drag controls. Owned by the CurveWidget it has been given to.
class Filter {
public:
    Filter(int index, PlotGrid *grid);
    virtual ~Filter() = default;
    Q_DISABLE_COPY(Filter)

    virtual void paint_handle(QPainter *painter, bool highlighted);
    virtual void paint_curve(QPainter *painter);
    virtual void paint_controls(QPainter *painter);
    virtual void mouse_press(QMouseEvent *event);
    virtual void mouse_drag(QMouseEvent *event);
    // True when the band is released; event is null when edit mode ends.
    virtual bool mouse_release(QMouseEvent *event);
    virtual void set_variant(bool on);
    virtual void set_params(const FilterParams &params) = 0;
    virtual void get_params(FilterParams *out) const = 0;
    virtual QString type_name() const = 0;

    void set_unity();
    void normalize();
    void update_response();
    void notify_edited();

    QVector<float> magnitude;
    QVector<float> phase;
    int handle_x = 0;
    int handle_y = 0;
    int grab_radius = 0;
    CurveWidget *widget = nullptr;
    int index = 0;
    PlotGrid *grid = nullptr;
    float freq = 0.0f;
    float gain = 0.0f;
    double a0 = 1.0, a1 = 0.0, a2 = 0.0;
    double b0 = 1.0, b1 = 0.0, b2 = 0.0;
    QString label;
    bool variant = false;

protected:
    Biquad coefficients() const;
    void store(const Biquad &c);
    // Takes a design's coefficients and recomputes the response.
    void apply(const Biquad &c);
    // Frequency and gain of a drag from the press point to the pointer.
    float dragged_freq(float press_freq, int press_x, int x) const;
    float dragged_gain(float press_gain, int press_y, int y) const;
    // The handle geometry shared by the handle and the centre square of the
    // controls; sets handle_x, handle_y and grab_radius.
    struct HandleBox {
        int r = 0;
        int d = 0;
        int t = 0;
    };
    HandleBox place_handle();
    // Paints the controls' bars, centre square and value box around the
    // handle and returns the centre square's rectangle.
    QRect paint_bars(QPainter *painter, const QVector<QPoint> &outline, int *box_flags);
};

class FilterShelf final : public Filter {
public:
    FilterShelf(int index, bool high_shelf);

    void paint_controls(QPainter *painter) override;
    void mouse_press(QMouseEvent *event) override;
    void mouse_drag(QMouseEvent *event) override;
    bool mouse_release(QMouseEvent *event) override;
    void set_params(const FilterParams &params) override;
    void get_params(FilterParams *out) const override;
    QString type_name() const override;

    void set_shelf(float new_freq, float new_slope, float new_gain, bool high_shelf);
    void compute_coefficients();

    float slope = 12.0f;
    bool high = false;
    int drag_mode = DRAG_NONE;
    int press_x = 0;
    int press_y = 0;
    float press_freq = 0.0f;
    float press_gain = 0.0f;
    QRect gain_handle;
    QRect freq_handle;
    QRect center_handle;
    int box_flags = 0;
};

class FilterPEQ final : public Filter {
public:
    FilterPEQ(int index, PlotGrid *grid);

    void paint_controls(QPainter *painter) override;
    void mouse_press(QMouseEvent *event) override;
    void mouse_drag(QMouseEvent *event) override;
    bool mouse_release(QMouseEvent *event) override;
    void set_params(const FilterParams &params) override;
    void get_params(FilterParams *out) const override;
    QString type_name() const override;

    void compute_coefficients();

    float q = 0.0f;
    float bandwidth = 0.0f;
    float f_low = 0.0f;
    float f_high = 0.0f;
    int drag_mode = DRAG_NONE;
    int press_x = 0;
    int press_y = 0;
    float press_f_low = 0.0f;
    float press_f_high = 0.0f;
    float press_freq = 0.0f;
    float press_gain = 0.0f;
    QRect gain_handle;
    QRect freq_handle;
    QRect center_handle;
    QRect low_edge_handle;
    QRect high_edge_handle;
    int box_flags = 0;
};

// Defined for completeness of the shapes; nothing creates one.
class FilterHPF final : public Filter {
public:
    FilterHPF(int index, PlotGrid *grid);

    void set_params(const FilterParams &params) override;
    void get_params(FilterParams *out) const override;
    QString type_name() const override;

    void compute_coefficients();

    float q = 0.0f;
};

Q_DECLARE_METATYPE(Filter *)

// Draws a band's value box beside anchor and returns its updated side flags.
int draw_value_box(QPainter *painter, QPoint anchor, const QString &text, int flags);

// "Helvetica" at a point size (none when not positive), bold or normal.
QFont label_font(int point_size, bool bold);

// Pointer position of a mouse event, each coordinate rounded.
QPoint event_point(const QMouseEvent *event);
