// A host frame-factory double that records every allocation and keeps the buffers it hands out.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sdk/Frames.h"

namespace KovraTest {

class RecordedCompressedBuffer : public Zelm::MFF::ICompressedBuffer {
public:
    RecordedCompressedBuffer(std::string name, std::uint32_t size, std::uint64_t timestamp, bool key)
        : name(std::move(name)), data(size), timestamp(timestamp), key(key)
    {
    }
    void* QueryInterface(char const* id) override
    {
        return Zelm::sdk::queryInterface<Zelm::MFF::ICompressedBuffer, Zelm::MFF::IMultimediaBuffer,
                                         Zelm::IContract>(this, id);
    }
    void Destroy() override { destroyed = true; }
    std::uint8_t* GetData() override { return data.data(); }
    bool IsKeyFrame() override { return key; }

    std::string name;
    std::vector<std::uint8_t> data;
    std::uint64_t timestamp;
    bool key;
    bool destroyed = false;
};

struct AllocationRecord {
    std::string name;
    std::uint32_t size;
    std::uint64_t timestamp;
    bool key;
};

class FrameFactoryDouble : public Zelm::MFF::IMultimediaFrameFactory {
public:
    void* QueryInterface(char const* id) override
    {
        return Zelm::sdk::queryInterface<Zelm::MFF::IMultimediaFrameFactory, Zelm::IContract>(this, id);
    }
    Zelm::MFF::ICompressedBuffer* AllocateCompressedBuffer(char const* name, std::uint32_t size,
                                                           std::uint64_t timestamp, bool key) override;

    // When set, allocations fail (return null) as a host out of buffers does.
    void failAllocations(bool fail) { m_fail = fail; }
    std::vector<AllocationRecord> allocations() const;
    std::vector<std::shared_ptr<RecordedCompressedBuffer>> compressedBuffers() const;

private:
    mutable std::mutex m_mutex;
    bool m_fail = false;
    std::vector<AllocationRecord> m_allocations;
    std::vector<std::shared_ptr<RecordedCompressedBuffer>> m_compressed;
};

} // namespace KovraTest
