#include "model/device_descs.h"

#include <stdexcept>

const PropertyDesc *DeviceDescs::find(const std::string &id) const
{
    if (!own_.empty()) {
        auto it = own_.find(id);
        if (it != own_.end())
            return &it->second;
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
    if (it != own_.end())
        return &it->second;
    const PropertyDesc *shared = find(id);
    if (!shared)
        return nullptr;
    return &own_.emplace(id, *shared).first->second;
}

PropertyDesc &DeviceDescs::operator[](const std::string &id)
{
    if (PropertyDesc *desc = own(id))
        return *desc;
    return own_[id];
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
        if (!shared_ || !shared_->count(entry.first))
            n++;
    }
    return n;
}
