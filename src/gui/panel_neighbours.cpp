// Row features whose owners build them elsewhere; empty until they arrive.
#include "gui/gui.h"

void Gui::update_firmware_clicked() {}
