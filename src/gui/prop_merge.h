#pragma once

#include "gui/prop_row.h"
#include "model/device_descs.h"
#include "model/prop_values.h"

#include <QJsonObject>
#include <QVariant>

#include <map>
#include <string>
#include <vector>

struct Device;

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

// Narrows desc, the row's descriptor merged so far, to what other allows as
// well; false when the two have nothing in common and the row is hidden.
bool merge_desc(PropertyDesc &desc, const PropertyDesc &other);

// Merges the selected devices (in selection order, at least one) into desc,
// which comes in as a copy of the first device's descriptor. A modified row
// keeps its edited value. Values that differ make the row mixed; every
// device's descriptor still bounds it, so that what is typed there fits all
// of them. Once the row is mixed, a later device without the path is passed
// over (Confirm sends it nothing).
MergeResult merge_prop(PropertyDesc &desc, bool modified, const QVariant &edited,
                       const std::vector<MergeSource> &devices);

// What the selected devices hold for each path, gathered in one walk over
// every device's values for the paths of a refresh pass (further paths are
// looked up when first asked for), so that merging a row costs one step per
// device and one merge per distinct descriptor: devices of one product share
// theirs.
class SelectionTally final {
public:
    static constexpr size_t NONE = size_t(-1);

    struct Path {
        // First device (index in the selection) without a descriptor, or
        // without a value where its descriptor is not a dummy row.
        size_t first_missing = NONE;
        // First device whose value differs from the first device's.
        size_t first_differing = NONE;
        const QVariant *first_value = nullptr;
        // The devices' distinct descriptors, the first device's first.
        std::vector<const PropertyDesc *> descs;
    };

    SelectionTally(std::vector<Device *> devices, const std::vector<std::string> &paths);

    const std::vector<Device *> &devices() const { return devices_; }
    const Path &path(const std::string &path);

private:
    // Devices of one product whose own descriptors have the same ids.
    struct Group {
        const std::map<std::string, PropertyDesc> *shared = nullptr;
        std::vector<std::string> own_ids;
        size_t first = 0;            // index in the selection
        std::vector<size_t> members; // indices in the selection
    };
    void add_descs(const std::string &path, Path &p) const;
    void add_values(const std::vector<std::pair<const std::string *, Path *>> &sorted) const;

    std::vector<Device *> devices_;
    std::vector<Group> groups_;
    std::map<std::string, Path> paths_;
};

// Writes the edited rows' values that differ from the device's own into obj at
// their paths, for the paths the device's product has; true when any did.
// The captions of the edited rows its product lacks go to dropped.
bool add_edited_values(QJsonObject &obj, const std::map<std::string, PropRow *> &props,
                       const DeviceDescs &device_descs, const PropValues &device_values,
                       QStringList *dropped = nullptr);
// The descriptors of the product the device has now: a device_info answer
// held back while editing may have given it another one.
DeviceDescs current_descs(const Device &dev);
