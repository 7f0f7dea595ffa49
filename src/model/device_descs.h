#pragma once

#include "model/meta.h"

#include <map>
#include <memory>
#include <string>

// The descriptors of one device: its product's, shared by every device of
// that product (the tables live as long as the process and are only read),
// plus the few the device holds of its own, such as its AES67 session
// choices. A copy per device would cost tens of KB for each of them. The
// own ones may be shared with other devices that hold the same: the first
// change through own() or operator[] makes the device a copy of its own.
class DeviceDescs final
{
public:
    DeviceDescs() = default;
    explicit DeviceDescs(const ProductDesc &product) : shared_(&product.descs) {}

    // The device's descriptor for an id; null when it has none.
    const PropertyDesc *find(const std::string &id) const;
    // The device's own copy of its descriptor for an id, made on first use;
    // null when it has none.
    PropertyDesc *own(const std::string &id);
    // The device's own descriptor for an id, added when it has none.
    PropertyDesc &operator[](const std::string &id);
    // Makes desc the device's own descriptor for an id, shared with whoever
    // else holds it.
    void set_own(const std::string &id, std::shared_ptr<PropertyDesc> desc);
    // Throws std::out_of_range when the device has no descriptor for the id.
    const PropertyDesc &at(const std::string &id) const;
    size_t count(const std::string &id) const { return find(id) ? 1 : 0; }
    size_t size() const;
    bool empty() const { return size() == 0; }

    // Calls f(id, descriptor) for every descriptor of the device, in id order.
    template <class F> void for_each(F f) const
    {
        auto own = own_.begin();
        if (shared_) {
            for (const auto &entry : *shared_) {
                for (; own != own_.end() && own->first < entry.first; ++own)
                    f(own->first, *own->second);
                if (own != own_.end() && own->first == entry.first) {
                    f(own->first, *own->second);
                    ++own;
                } else {
                    f(entry.first, entry.second);
                }
            }
        }
        for (; own != own_.end(); ++own)
            f(own->first, *own->second);
    }

    // The product's descriptors and the device's own ones, for walks that
    // treat every device of a product alike.
    const std::map<std::string, PropertyDesc> *shared() const { return shared_; }
    using OwnDescs = std::map<std::string, std::shared_ptr<PropertyDesc>>;
    const OwnDescs &own_descs() const { return own_; }

private:
    const std::map<std::string, PropertyDesc> *shared_ = nullptr;
    OwnDescs own_;
};
