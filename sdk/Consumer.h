// The host's value consumer: the host pushes named values of a few types into it.
#pragma once

#include "sdk/Contract.h"

namespace Zelm {

// Kinds of raw data given to IConsumer::PutParam.
enum ParamDataType : int {
    PARAM_DATA_BINARY = 0,
    PARAM_DATA_IMAGE = 1,
    PARAM_DATA_TEXT = 2,
    PARAM_DATA_JSON = 3,
};

class IConsumer : public IContract {
public:
    virtual long Put(char const* name, bool value) = 0;
    virtual long Put(char const* name, int value) = 0;
    virtual long Put(char const* name, double value) = 0;
    virtual long Put(char const* name, char const* text) = 0;
    virtual long Put(char const* name, double x, double y) = 0;
    virtual long Put(char const* name, double x, double y, double width, double height) = 0;
    virtual long PutParam(char const* name, ParamDataType type, unsigned char const* data, unsigned int size) = 0;
    // Told by the host when it has put every value of one delivery.
    virtual void Complete() = 0;
};

} // namespace Zelm
