#pragma once

#include "gui/cache_file.h"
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

// One entry of a cache document, as handed to the message handler.
struct CachedDevice {
    QHostAddress address;
    QJsonObject data;
    QString interface;
};
std::vector<CachedDevice> parse_device_cache(const QJsonDocument &doc);

// The dummy-device default of a descriptor's type; undefined when it has none.
QJsonValue dummy_default(const PropertyDesc &desc);
// The made-up device_info object of a dummy device of that product.
QJsonObject dummy_device_object(const ProductDesc &product, const QString &device_id);
// 32 lower-case hex digits from the global random generator.
QString random_device_id();
