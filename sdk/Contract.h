// The host's root interface and the interface-query rule every host-facing class of the library follows.
#pragma once

#include <cstring>
#include <typeinfo>

namespace Zelm {

// Root of every host interface. An object answers a query by the mangled type name of the
// interface (as std::type_info::name gives it, e.g. "N4Zelm9IContractE") with the address of
// that base subobject, or null.
class IContract {
public:
    virtual void const* QueryInterface(char const* name) const
    {
        return const_cast<IContract*>(this)->QueryInterface(name);
    }
    virtual void* QueryInterface(char const* name) = 0;
    virtual ~IContract() {}
};

// Host interface for objects that the host releases through Destroy() instead of delete.
class IDestroyable : public IContract {
public:
    virtual void Destroy() = 0;
};

// Deleter for shared pointers to objects released through their own Destroy(). Those objects
// come from other binaries, plug-ins among them, which may be built without type information: the
// sanitizer's check of the object's type, which reads that information, cannot be made here.
struct CheckedDestroy {
    template <class T>
    __attribute__((no_sanitize("vptr"))) void operator()(T* object) const
    {
        if (object)
            object->Destroy();
    }
};

namespace sdk {

// The interface-query rule: strcmp of the requested name against the mangled names of the
// interfaces the object offers, first match wins, null for a null or unknown name. Type-name
// strings are compared as text (not by pointer) because the host and each driver carry their own
// copies of the type information.
template <class... Interfaces, class Self>
void* queryInterface(Self* self, char const* name)
{
    if (!name)
        return nullptr;
    void* found = nullptr;
    (void)((std::strcmp(name, typeid(Interfaces).name()) == 0
            && (found = static_cast<void*>(static_cast<Interfaces*>(self)), true))
           || ...);
    return found;
}

} // namespace sdk
} // namespace Zelm
