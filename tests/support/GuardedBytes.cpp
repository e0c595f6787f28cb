// Bytes followed by a guard page.
#include "support/GuardedBytes.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <new>
#include <utility>

namespace KovraTest {

GuardedBytes::GuardedBytes(std::size_t size, std::size_t slack) : m_size(size)
{
    std::size_t const page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    std::size_t const used = size + slack;
    // Rounds up to whole pages and adds one for the guard. With 4096-byte pages, 100 bytes take
    // 8192, while 0 bytes take just the guard page.
    m_mappingSize = (used + page - 1) / page * page + page;
    m_mapping = ::mmap(nullptr, m_mappingSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m_mapping == MAP_FAILED)
        throw std::bad_alloc();
    std::uint8_t* const guard = static_cast<std::uint8_t*>(m_mapping) + m_mappingSize - page;
    // A throwing constructor gets no destructor call, so the mapping is released by hand.
    if (::mprotect(guard, page, PROT_NONE) != 0) {
        ::munmap(m_mapping, m_mappingSize);
        throw std::bad_alloc();
    }
    // Counts back from the guard so the last byte touches it: 100 bytes start at offset 3996, and
    // the start is therefore not page-aligned.
    m_data = guard - used;
}

GuardedBytes::GuardedBytes(std::string const& content) : GuardedBytes(content.size())
{
    if (!content.empty())
        std::memcpy(m_data, content.data(), content.size());
}

// The source is left with a null mapping, which its destructor skips, so the pages are unmapped
// once.
GuardedBytes::GuardedBytes(GuardedBytes&& other) noexcept
    : m_mapping(std::exchange(other.m_mapping, nullptr)), m_mappingSize(std::exchange(other.m_mappingSize, 0)),
      m_data(std::exchange(other.m_data, nullptr)), m_size(std::exchange(other.m_size, 0))
{
}

GuardedBytes& GuardedBytes::operator=(GuardedBytes&& other) noexcept
{
    // Without this check a self-move would unmap the pages and keep pointing at them.
    if (this != &other) {
        if (m_mapping)
            ::munmap(m_mapping, m_mappingSize);
        m_mapping = std::exchange(other.m_mapping, nullptr);
        m_mappingSize = std::exchange(other.m_mappingSize, 0);
        m_data = std::exchange(other.m_data, nullptr);
        m_size = std::exchange(other.m_size, 0);
    }
    return *this;
}

GuardedBytes::~GuardedBytes()
{
    if (m_mapping)
        ::munmap(m_mapping, m_mappingSize);
}

} // namespace KovraTest
