// The host's frame factory and buffers: every frame the library hands to the host lives in a
// buffer the host allocates. Timestamps are library timestamps (milliseconds since 1970).
#pragma once

#include <cstdint>

#include "sdk/Contract.h"

namespace Zelm {
namespace MFF {

// Kinds of buffers as the host tells them apart.
enum BufferTypes : std::int32_t {
    BT_COMPRESSED_VIDEO = 0,
    BT_PLANAR_VIDEO = 1,
    BT_RAW = 2,
    BT_COMPRESSED_AUDIO = 3,
    BT_PCM_AUDIO = 4,
    BT_G7XX_AUDIO = 5,
    BT_METADATA = 6,
    BT_FLOAT_MATRIX = 7,
};

// Sample encodings of G.7xx and linear audio buffers.
enum AudioEncoding : std::int32_t {
    AE_ALAW = 0,
    AE_ULAW = 1,
    AE_LINEAR = 2,
};

class IMultimediaBuffer : public IContract {
public:
    virtual std::uint64_t GetTimeStamp() = 0;
    virtual char const* GetName() = 0;
    virtual BufferTypes GetBufferType() = 0;
    // Releases the buffer; whoever holds it last calls this once.
    virtual void Destroy() = 0;
};

class ICompressedBuffer : public IMultimediaBuffer {
public:
    // At least the allocated size of writable bytes.
    virtual std::uint8_t* GetData() = 0;
    virtual std::uint32_t GetDataSize() = 0;
    virtual bool IsKeyFrame() = 0;
};

class IAudioBuffer : public IMultimediaBuffer {
public:
    virtual std::uint8_t* GetData() = 0;
    virtual std::uint32_t GetDataSize() = 0;
    // Where codec extra data (an AAC AudioSpecificConfig) goes; size 0 means there is none.
    virtual std::uint8_t* GetExtraData() = 0;
    virtual std::uint32_t GetExtraDataSize() = 0;
};

// Raw video in three planes (Y, U, V); the values are those the buffer was allocated with.
class IPlanarBuffer : public IMultimediaBuffer {
public:
    virtual std::uint8_t* GetPlane0() = 0;
    virtual std::uint8_t* GetPlane1() = 0;
    virtual std::uint8_t* GetPlane2() = 0;
    virtual std::uint32_t GetPlane0Size() = 0;
    virtual std::uint32_t GetPlane1Size() = 0;
    virtual std::uint32_t GetPlane2Size() = 0;
    virtual std::uint32_t GetPlane0Stride() = 0;
    virtual std::uint32_t GetPlane1Stride() = 0;
    virtual std::uint32_t GetPlane2Stride() = 0;
    virtual std::uint32_t GetWidth() = 0;
    virtual std::uint32_t GetHeight() = 0;
};

// Every allocation returns null when the host cannot allocate; the caller then drops the frame.
// The extended factory (IMultimediaFrameFactory2) is reached through QueryInterface.
class IMultimediaFrameFactory : public IContract {
public:
    virtual ICompressedBuffer* AllocateCompressedBuffer(char const* frameName, std::uint32_t size,
                                                        std::uint64_t timestamp, bool keyFrame) = 0;
    virtual IPlanarBuffer* AllocatePlanarBuffer(char const* frameName, std::int32_t size0, std::int32_t size1,
                                                std::int32_t size2, std::int32_t stride0, std::int32_t stride1,
                                                std::int32_t stride2, std::uint64_t timestamp, std::int32_t width,
                                                std::int32_t height) = 0;
    virtual IAudioBuffer* AllocateAudioBuffer(char const* frameName, std::uint32_t size, std::uint64_t timestamp) = 0;
    virtual IAudioBuffer* AllocatePcmAudioBuffer(char const* frameName, std::uint32_t size, std::uint64_t timestamp,
                                                 std::uint32_t sampleRate, std::uint32_t bitsPerSample,
                                                 std::uint32_t channels) = 0;
    virtual IAudioBuffer* AllocateG7xxAudioBuffer(char const* frameName, std::uint32_t size, std::uint64_t timestamp,
                                                  std::uint32_t bitrate, AudioEncoding encoding) = 0;
};

class IMultimediaFrameFactory2 : public IContract {
public:
    virtual IAudioBuffer* AllocateAudioBufferWithExtraData(char const* frameName, std::uint32_t size,
                                                           std::uint64_t timestamp, std::uint32_t extraDataSize) = 0;
};

} // namespace MFF
} // namespace Zelm
