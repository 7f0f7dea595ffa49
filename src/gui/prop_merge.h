#pragma once

#include "gui/prop_row.h"

#include <QJsonObject>
#include <QVariant>

#include <map>
#include <string>
#include <vector>

// One selected device's descriptor and value for a path; null when it has none.
struct MergeSource {
    const PropertyDesc *desc = nullptr;
    const QVariant *value = nullptr;
};

struct MergeResult {
    bool shown = false;
    bool known = true;
    QVariant value; // the common value, or the edited one of a modified row
};

// Merges the selected devices (in selection order, at least one) into desc,
// which comes in as a copy of the first device's descriptor. A modified row
// keeps its edited value and merges every device's descriptor.
MergeResult merge_prop(PropertyDesc &desc, bool modified, const QVariant &edited,
                       const std::vector<MergeSource> &devices);

// Writes the edited rows' values that differ from the device's own into obj at
// their paths, for the paths the device's product has; true when any did.
bool add_edited_values(QJsonObject &obj, const std::map<std::string, PropRow *> &props,
                       const std::map<std::string, PropertyDesc> &device_descs,
                       const std::map<std::string, QVariant> &device_values);
