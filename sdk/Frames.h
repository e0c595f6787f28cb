// The host's frame factory and buffers: every frame the library hands to the host lives in a
// buffer the host allocates. Timestamps are library timestamps (milliseconds since 1970).
#pragma once

#include <cstdint>

#include "sdk/Contract.h"

namespace Zelm {
namespace MFF {

class IMultimediaBuffer : public IContract {
public:
    virtual void Destroy() = 0;
};

class ICompressedBuffer : public IMultimediaBuffer {
public:
    virtual std::uint8_t* GetData() = 0;
    virtual bool IsKeyFrame() = 0;
};

class IMultimediaFrameFactory : public IContract {
public:
    virtual ICompressedBuffer* AllocateCompressedBuffer(char const* frameName, std::uint32_t size, std::uint64_t timestamp,
                                                        bool keyFrame) = 0;
};

} // namespace MFF
} // namespace Zelm
