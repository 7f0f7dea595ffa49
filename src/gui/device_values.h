#pragma once

#include "model/device_descs.h"
#include "model/meta.h"
#include "model/prop_values.h"

#include <QJsonObject>
#include <QVariant>

#include <map>
#include <string>
#include <vector>

// What applying a device object did to a record's values.
struct AppliedValues {
    bool changed = false;
    bool product_changed = false;
    // Paths whose value (or, for "stream/name", choices) changed: "product_id"
    // first, then in id order. They point into tables that last as long as
    // the program (a new record's answer changes about every path).
    std::vector<const std::string *> changed_paths;
};

// Turns a device JSON object into a record's property values, AES67
// sessions and "stream/name" choices; a changed "product_id" replaces the
// descriptors. Needs no window, so hostile objects can be fed to it alone.
AppliedValues apply_device_values(const QJsonObject &obj, DeviceDescs &descs, PropValues &values,
                                  std::vector<session_item> &sessions);
