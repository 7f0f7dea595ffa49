#pragma once

#include <QByteArray>
#include <QString>

// Text for Device::update_error when the image cannot be cut out of the file.
QString update_error_text(int firmware_err);

// Reads a chosen update file whole into out. Only a regular file read to its
// end counts: a short read would be sent truncated as "lpi.bin" (nothing
// checks it there), and a pipe or device file may never end.
bool read_update_file(const QString &path, QByteArray &out);
