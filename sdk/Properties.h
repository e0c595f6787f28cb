// The host's property interfaces: a setter through which named values are put on an event or a
// target, and a getter through which the host's geometry elements give their named values.
#pragma once

#include <cstdint>

#include "sdk/Contract.h"
#include "sdk/Frames.h"

namespace Zelm {

class IRectangleEnumerator;
class IMask;
class IPolylineEnumerator;

// Every setter returns a host code: 0 when the value was accepted. Pointers go to the host as they
// are; whether it takes ownership of them is the host's rule for the property.
class IPropertiesSetter : public IContract {
public:
    virtual long SetProperty(char const* name, bool value) = 0;
    virtual long SetProperty(char const* name, int value) = 0;
    virtual long SetProperty(char const* name, double value) = 0;
    virtual long SetProperty(char const* name, char const* value) = 0;
    virtual long SetProperty(char const* name, IRectangleEnumerator* value) = 0;
    virtual long SetProperty(char const* name, IMask* value) = 0;
    virtual long SetProperty(char const* name, IPolylineEnumerator* value) = 0;
    virtual long SetProperty(char const* name, MFF::IMultimediaBuffer* value) = 0;
};

// Result codes of the getters.
enum : long {
    PROPERTY_FOUND = 0,
    PROPERTY_NOT_FOUND = 5,
    PROPERTY_WRONG_TYPE = 10,
    PROPERTY_BUFFER_TOO_SMALL = 11,
};

class IPropertiesGetter : public IContract {
public:
    // A text with its terminating zero byte into buffer when *size has room for both; otherwise
    // *size receives the room needed and the answer is PROPERTY_BUFFER_TOO_SMALL.
    virtual long GetProperty(char const* name, char* buffer, std::uint32_t* size) const = 0;
    virtual long GetProperty(char const* name, int* value) const = 0;
    virtual long GetProperty(char const* name, bool* value) const = 0;
    virtual long GetProperty(char const* name, double* value) const = 0;
};

} // namespace Zelm
