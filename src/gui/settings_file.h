#pragma once

#include <QSettings>
#include <QString>
#include <QStringList>

#include <memory>

// The program's settings store: the toolkit's per-user INI store of the
// organization and application names. The toolkit opens its files blocking
// and replaces them on writing, so a store file that is a FIFO, a device node
// or a socket (or a link to one) would hang the start or be replaced by a
// regular file. Such a file is left alone: the program then runs on its
// defaults and stores nothing; one among the files the store falls back on
// is skipped together with the others.
std::unique_ptr<QSettings> open_settings_store();

// The per-user store's file, found without opening it.
QString settings_file_path();

// The files the per-user store reads besides its own: the organization's
// per-user file and the system-wide ones.
QStringList settings_fallback_paths();
