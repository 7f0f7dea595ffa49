#pragma once

#include <QPointF>
#include <QVector>
#include <QWidget>

class Filter;
class PlotGrid;

// The EQ response plot: the combined magnitude and phase of its bands over a
// logarithmic frequency axis (16 Hz to 25 kHz, +-20 dB), a handle for every
// band and, in edit mode, drag controls for the selected band. Owns its bands
// and the grid they share.
class CurveWidget final : public QWidget {
    Q_OBJECT
public:
    explicit CurveWidget(QWidget *parent = nullptr, const QVector<Filter *> &filters = {});
    ~CurveWidget() override;

    // Takes ownership of list and deletes the bands of the current list
    // that it does not hold again.
    void set_filters(const QVector<Filter *> &list);
    void set_show_plot(bool on);
    // Switching edit mode off releases the active band.
    void set_editable(bool on);
    void update_curves();

    QVector<Filter *> filters;
    bool editable = false;
    bool show_plot = false;
    PlotGrid *grid = nullptr;
    QVector<QPointF> magnitude_points;
    QVector<QPointF> phase_points;
    QVector<QPointF> magnitude_polygon;
    QVector<QPointF> phase_polygon;
    int hover_index = -1;
    int active_index = -1;
    int click_count = 0;

signals:
    // A band was dragged; emitted during the drag step, after its response
    // was recomputed.
    void on_filter_edited(Filter *band);

protected:
    void mousePressEvent(QMouseEvent *event) override;
    // event is null when edit mode is switched off.
    void mouseReleaseEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    void paint_db_grid(QPainter *painter, int label_column_width);
    void paint_freq_grid(QPainter *painter, int label_column_width);
    void paint_bands(QPainter *painter);
    Filter *band(int i) const;
};

// Point size of the plot labels for a widget of the given area in pixels.
int plot_label_font_size(qint64 area);
