#pragma once

#include <QColor>

// Colours of the EQ plot, shared by the widget and the band painting.
inline const QColor background_color{0x00, 0x00, 0x00};
inline const QColor curve_color{0x4F, 0xA7, 0x44};
inline const QColor grid_color{0x66, 0x66, 0x66};
inline const QColor grid_minor_color{80, 80, 80, 185};
inline const QColor phase_color{0xaa, 0xaa, 0xaa};
inline const QColor highlight_color{0xD8, 0x18, 0x18};
// Fill of the active band's drag controls.
inline const QColor control_color{90, 90, 90, 185};
// A band's own curve.
inline const QColor band_curve_color{255, 255, 255, 128};
