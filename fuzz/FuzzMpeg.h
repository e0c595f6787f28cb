// Shared pieces of the MPEG fuzz targets: a last link that reads every byte it is given and
// checks that it is given something sensible, and a driver of the FuzzH26x operations through a
// chain.
#pragma once

#include "FuzzH26x.h"

namespace FuzzMpeg {

// Takes all of its input; every range handed to it must lie inside memory the sanitizers know.
struct Reader {
    Zelm::Utility::ByteRange process(Zelm::Utility::ByteRange& in)
    {
        FuzzH26x::touch(in);
        in = Zelm::Utility::ByteRange(in.end(), in.end());
        return in;
    }
};

} // namespace FuzzMpeg
