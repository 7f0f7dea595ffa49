#pragma once

#include "gui/cache/cache_file.h"
#include "gui/cache/cache_reader.h"
#include "model/meta.h"

#include <QByteArray>
#include <QHostAddress>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>

#include <map>
#include <optional>
#include <vector>

struct Device;

// The dummy-device default of a descriptor's type; undefined when it has none.
QJsonValue dummy_default(const PropertyDesc &desc);
// The made-up device_info object of a dummy device of that product.
QJsonObject dummy_device_object(const ProductDesc &product, const QString &device_id);
// 32 lower-case hex digits from the global random generator.
QString random_device_id();
