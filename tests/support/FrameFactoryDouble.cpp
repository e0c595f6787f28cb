#include "support/FrameFactoryDouble.h"

namespace KovraTest {

Zelm::MFF::ICompressedBuffer* FrameFactoryDouble::AllocateCompressedBuffer(char const* name, std::uint32_t size,
                                                                           std::uint64_t timestamp, bool key)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_allocations.push_back({name ? name : "", size, timestamp, key});
    if (m_fail)
        return nullptr;
    auto buffer = std::make_shared<RecordedCompressedBuffer>(name ? name : "", size, timestamp, key);
    m_compressed.push_back(buffer);
    return buffer.get();
}

std::vector<AllocationRecord> FrameFactoryDouble::allocations() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_allocations;
}

std::vector<std::shared_ptr<RecordedCompressedBuffer>> FrameFactoryDouble::compressedBuffers() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_compressed;
}

} // namespace KovraTest
