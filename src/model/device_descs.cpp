/*
 * Looks a descriptor up in the device's own map first and in its product's shared table second.
 * Any change is made copy-on-write: an own entry also held elsewhere, or a product entry, is
 * copied into the own map before a pointer is handed out. The size counts an id held in both
 * places once.
 */
#include "model/device_descs.h"

#include <stdexcept>

const PropertyDesc *DeviceDescs::find(const std::string &id) const
{
    if (!own_.empty()) {
        auto it = own_.find(id);
        if (it != own_.end())
            return it->second.get();
    }
    if (shared_) {
        auto it = shared_->find(id);
        if (it != shared_->end())
            return &it->second;
    }
    return nullptr;
}

PropertyDesc *DeviceDescs::own(const std::string &id)
{
    auto it = own_.find(id);
    if (it != own_.end()) {
        // Held by this device alone: changed in place.
        if (it->second.use_count() == 1)
            return it->second.get();
        auto copy = std::make_shared<PropertyDesc>(*it->second);
        PropertyDesc *desc = copy.get();
        it->second = std::move(copy);
        return desc;
    }
    const PropertyDesc *shared = find(id);
    if (!shared)
        return nullptr;
    // The product's descriptor itself is never changed: the copy goes in under the same id and
    // from then on hides the product's in find.
    auto copy = std::make_shared<PropertyDesc>(*shared);
    PropertyDesc *desc = copy.get();
    own_.emplace(id, std::move(copy));
    return desc;
}

PropertyDesc &DeviceDescs::operator[](const std::string &id)
{
    if (PropertyDesc *desc = own(id))
        return *desc;
    auto added = std::make_shared<PropertyDesc>();
    PropertyDesc &desc = *added;
    own_.emplace(id, std::move(added));
    return desc;
}

void DeviceDescs::set_own(const std::string &id, std::shared_ptr<PropertyDesc> desc)
{
    own_[id] = std::move(desc);
}

const PropertyDesc &DeviceDescs::at(const std::string &id) const
{
    if (const PropertyDesc *desc = find(id))
        return *desc;
    throw std::out_of_range("no descriptor " + id);
}

size_t DeviceDescs::size() const
{
    size_t n = shared_ ? shared_->size() : 0;
    for (const auto &entry : own_) {
        // An own entry with a product id replaces that descriptor rather than adding one.
        if (!shared_ || !shared_->count(entry.first))
            n++;
    }
    return n;
}
