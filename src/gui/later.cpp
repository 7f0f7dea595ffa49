// Window features whose full behaviour comes with later work: the calls are
// in place so the construction order and the data flow already hold.
#include "gui/gui.h"

#include "model/device.h"

void Gui::refresh_eq() {}

void Gui::rebuild_eq_curve() {}
