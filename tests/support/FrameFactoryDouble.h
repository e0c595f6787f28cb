// A host frame-factory double that records every allocation and keeps the buffers it hands out
// (compressed, planar and audio, and audio with extra data through IMultimediaFrameFactory2).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sdk/Frames.h"
#include "support/GuardedBytes.h"

namespace KovraTest {

// State shared by the buffer doubles: what the buffer was allocated with, and whether it was released.
struct RecordedBufferBase {
    std::string name;
    std::uint64_t timestamp = 0;
    bool destroyed = false;
};

class RecordedCompressedBuffer : public Zelm::MFF::ICompressedBuffer, public RecordedBufferBase {
public:
    RecordedCompressedBuffer(std::string name, std::uint32_t size, std::uint64_t timestamp, bool key);
    void* QueryInterface(char const* id) override;
    std::uint64_t GetTimeStamp() override { return timestamp; }
    char const* GetName() override { return name.c_str(); }
    Zelm::MFF::BufferTypes GetBufferType() override { return Zelm::MFF::BT_COMPRESSED_VIDEO; }
    void Destroy() override { destroyed = true; }
    std::uint8_t* GetData() override { return withoutMemory ? nullptr : data.data(); }
    std::uint32_t GetDataSize() override { return static_cast<std::uint32_t>(data.size()); }
    bool IsKeyFrame() override { return key; }

    std::vector<std::uint8_t> data;
    bool key;
    bool withoutMemory = false; // GetData answers null, as a host out of memory may
};

class RecordedAudioBuffer : public Zelm::MFF::IAudioBuffer, public RecordedBufferBase {
public:
    RecordedAudioBuffer(std::string name, std::uint32_t size, std::uint64_t timestamp, std::uint32_t extraSize,
                        Zelm::MFF::BufferTypes type);
    void* QueryInterface(char const* id) override;
    std::uint64_t GetTimeStamp() override { return timestamp; }
    char const* GetName() override { return name.c_str(); }
    Zelm::MFF::BufferTypes GetBufferType() override { return type; }
    void Destroy() override { destroyed = true; }
    std::uint8_t* GetData() override { return data.data(); }
    std::uint32_t GetDataSize() override { return static_cast<std::uint32_t>(data.size()); }
    std::uint8_t* GetExtraData() override { return extra.empty() ? nullptr : extra.data(); }
    std::uint32_t GetExtraDataSize() override { return static_cast<std::uint32_t>(extra.size()); }

    std::vector<std::uint8_t> data;
    std::vector<std::uint8_t> extra;
    Zelm::MFF::BufferTypes type;
};

// Each plane ends where an inaccessible page begins (after `slack` more bytes that the buffer
// does not report), so a write past a plane faults, whoever makes it.
class RecordedPlanarBuffer : public Zelm::MFF::IPlanarBuffer, public RecordedBufferBase {
public:
    RecordedPlanarBuffer(std::string name, std::int32_t const sizes[3], std::int32_t const strides[3],
                         std::uint64_t timestamp, std::int32_t width, std::int32_t height, std::size_t slack = 0);
    void* QueryInterface(char const* id) override;
    std::uint64_t GetTimeStamp() override { return timestamp; }
    char const* GetName() override { return name.c_str(); }
    Zelm::MFF::BufferTypes GetBufferType() override { return Zelm::MFF::BT_PLANAR_VIDEO; }
    void Destroy() override { destroyed = true; }
    std::uint8_t* GetPlane0() override { return planes[0].data(); }
    std::uint8_t* GetPlane1() override { return planes[1].data(); }
    std::uint8_t* GetPlane2() override { return planes[2].data(); }
    std::uint32_t GetPlane0Size() override { return static_cast<std::uint32_t>(planes[0].size()); }
    std::uint32_t GetPlane1Size() override { return static_cast<std::uint32_t>(planes[1].size()); }
    std::uint32_t GetPlane2Size() override { return static_cast<std::uint32_t>(planes[2].size()); }
    std::uint32_t GetPlane0Stride() override { return static_cast<std::uint32_t>(strides[0]); }
    std::uint32_t GetPlane1Stride() override { return static_cast<std::uint32_t>(strides[1]); }
    std::uint32_t GetPlane2Stride() override { return static_cast<std::uint32_t>(strides[2]); }
    std::uint32_t GetWidth() override { return static_cast<std::uint32_t>(width); }
    std::uint32_t GetHeight() override { return static_cast<std::uint32_t>(height); }

    // The plane's bytes as a string.
    std::string plane(int index) const { return planes[index].str(); }

    GuardedBytes planes[3];
    std::int32_t strides[3];
    std::int32_t width;
    std::int32_t height;
};

enum class AllocationKind { Compressed, Planar, Audio, PcmAudio, G7xxAudio, AudioWithExtraData };

struct AllocationRecord {
    std::string name;
    std::uint32_t size;
    std::uint64_t timestamp;
    bool key;
    AllocationKind kind = AllocationKind::Compressed;
    // PCM: sample rate, bits per sample, channels; G.7xx: bit rate and encoding; AAC: extra-data size.
    std::uint32_t sampleRate = 0;
    std::uint32_t bitsPerSample = 0;
    std::uint32_t channels = 0;
    std::uint32_t bitrate = 0;
    std::int32_t encoding = -1;
    std::uint32_t extraDataSize = 0;
};

class FrameFactoryDouble : public Zelm::MFF::IMultimediaFrameFactory, public Zelm::MFF::IMultimediaFrameFactory2 {
public:
    // Answers IMultimediaFrameFactory2 only when offered (a host without the extended factory otherwise).
    explicit FrameFactoryDouble(bool offerFactory2 = true) : m_offerFactory2(offerFactory2) {}

    void* QueryInterface(char const* id) override;
    Zelm::MFF::ICompressedBuffer* AllocateCompressedBuffer(char const* name, std::uint32_t size,
                                                           std::uint64_t timestamp, bool key) override;
    Zelm::MFF::IPlanarBuffer* AllocatePlanarBuffer(char const* name, std::int32_t size0, std::int32_t size1,
                                                   std::int32_t size2, std::int32_t stride0, std::int32_t stride1,
                                                   std::int32_t stride2, std::uint64_t timestamp, std::int32_t width,
                                                   std::int32_t height) override;
    Zelm::MFF::IAudioBuffer* AllocateAudioBuffer(char const* name, std::uint32_t size, std::uint64_t timestamp) override;
    Zelm::MFF::IAudioBuffer* AllocatePcmAudioBuffer(char const* name, std::uint32_t size, std::uint64_t timestamp,
                                                    std::uint32_t sampleRate, std::uint32_t bitsPerSample,
                                                    std::uint32_t channels) override;
    Zelm::MFF::IAudioBuffer* AllocateG7xxAudioBuffer(char const* name, std::uint32_t size, std::uint64_t timestamp,
                                                     std::uint32_t bitrate, Zelm::MFF::AudioEncoding encoding) override;
    Zelm::MFF::IAudioBuffer* AllocateAudioBufferWithExtraData(char const* name, std::uint32_t size,
                                                              std::uint64_t timestamp,
                                                              std::uint32_t extraDataSize) override;

    // When set, allocations fail (return null) as a host out of buffers does.
    void failAllocations(bool fail) { m_fail = fail; }
    // When set, the compressed buffers that follow have no memory behind them (GetData is null).
    void handOutBuffersWithoutMemory(bool on) { m_withoutMemory = on; }
    // Accessible bytes after each plane of the planar buffers that follow, before the guard page:
    // with sizes that are multiples of 16, a slack of 8 leaves the planes 8-byte aligned only.
    void planeSlack(std::size_t slack) { m_planeSlack = slack; }
    std::vector<AllocationRecord> allocations() const;
    std::vector<std::shared_ptr<RecordedCompressedBuffer>> compressedBuffers() const;
    std::vector<std::shared_ptr<RecordedAudioBuffer>> audioBuffers() const;
    std::vector<std::shared_ptr<RecordedPlanarBuffer>> planarBuffers() const;

private:
    Zelm::MFF::IAudioBuffer* allocateAudio(AllocationRecord record, Zelm::MFF::BufferTypes type);

    bool const m_offerFactory2;
    mutable std::mutex m_mutex;
    bool m_fail = false;
    bool m_withoutMemory = false;
    std::size_t m_planeSlack = 0;
    std::vector<AllocationRecord> m_allocations;
    std::vector<std::shared_ptr<RecordedCompressedBuffer>> m_compressed;
    std::vector<std::shared_ptr<RecordedAudioBuffer>> m_audio;
    std::vector<std::shared_ptr<RecordedPlanarBuffer>> m_planar;
};

// A host frame factory that hands out one compressed buffer, and one audio buffer, again and
// again, as a pooling host does, and counts what it was asked for: for benchmarks, in which the
// host must not allocate. It offers the extended factory (audio with extra data) too.
class ReusingFrameFactory : public Zelm::MFF::IMultimediaFrameFactory, public Zelm::MFF::IMultimediaFrameFactory2 {
public:
    explicit ReusingFrameFactory(std::uint32_t capacity = 16u << 20);

    void* QueryInterface(char const* id) override;
    Zelm::MFF::ICompressedBuffer* AllocateCompressedBuffer(char const* name, std::uint32_t size,
                                                           std::uint64_t timestamp, bool key) override;
    Zelm::MFF::IPlanarBuffer* AllocatePlanarBuffer(char const*, std::int32_t, std::int32_t, std::int32_t,
                                                   std::int32_t, std::int32_t, std::int32_t, std::uint64_t,
                                                   std::int32_t, std::int32_t) override
    {
        return nullptr;
    }
    Zelm::MFF::IAudioBuffer* AllocateAudioBuffer(char const*, std::uint32_t size, std::uint64_t timestamp) override
    {
        return reuseAudio(size, timestamp);
    }
    Zelm::MFF::IAudioBuffer* AllocatePcmAudioBuffer(char const*, std::uint32_t size, std::uint64_t timestamp,
                                                    std::uint32_t, std::uint32_t, std::uint32_t) override
    {
        return reuseAudio(size, timestamp);
    }
    Zelm::MFF::IAudioBuffer* AllocateG7xxAudioBuffer(char const*, std::uint32_t size, std::uint64_t timestamp,
                                                     std::uint32_t, Zelm::MFF::AudioEncoding) override
    {
        return reuseAudio(size, timestamp);
    }
    Zelm::MFF::IAudioBuffer* AllocateAudioBufferWithExtraData(char const*, std::uint32_t size,
                                                              std::uint64_t timestamp, std::uint32_t) override
    {
        return reuseAudio(size, timestamp);
    }

    std::uint64_t frames() const { return m_frames; }
    std::uint64_t keyFrames() const { return m_keyFrames; }
    std::uint64_t bytes() const { return m_bytes; }
    // The last frame handed out.
    Zelm::MFF::ICompressedBuffer& lastBuffer() { return m_buffer; }
    Zelm::MFF::IAudioBuffer& lastAudioBuffer() { return m_audio; }

private:
    Zelm::MFF::IAudioBuffer* reuseAudio(std::uint32_t size, std::uint64_t timestamp);

    RecordedCompressedBuffer m_buffer;
    RecordedAudioBuffer m_audio;
    std::uint64_t m_frames = 0;
    std::uint64_t m_keyFrames = 0;
    std::uint64_t m_bytes = 0;
};

} // namespace KovraTest
