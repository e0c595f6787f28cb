// The host's logger interface. Levels: 0 DEBUG, 1 INFO, 2 WARNING, 3 ERROR; the threshold lets a
// message of level N through when it is 0 or not above N.
#pragma once

#include "sdk/Contract.h"

namespace Zelm {

class ILogger : public IContract {
public:
    virtual unsigned int GetLogLevel() = 0;
    virtual void Log(unsigned int level, char const* text) = 0;
    virtual void Log(unsigned int level, char const* file, int line, char const* function, char const* text) = 0;
};

} // namespace Zelm
