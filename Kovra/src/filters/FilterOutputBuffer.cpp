// Output store of the filters that build their own output.
#include "filters/FilterOutputBuffer.h"

#include <cstring>
#include <utility>

namespace Zelm {
namespace Utility {

FilterOutputBuffer::FilterOutputBuffer(std::size_t maximum) : m_read(0), m_maximum(maximum) {}

ByteRange FilterOutputBuffer::readable() const
{
    char const* const base = reinterpret_cast<char const*>(m_storage.data());
    return ByteRange(base + m_read, base + m_storage.size());
}

bool FilterOutputBuffer::append(void const* bytes, std::size_t n)
{
    if (n == 0)
        return true;
    std::size_t const held = size();
    if (n > m_maximum || held > m_maximum - n)
        return false;
    if (m_read != 0 && (held == 0 || m_storage.size() + n > m_storage.capacity())) {
        // Move what is still offered to the front rather than grow behind released bytes.
        if (held != 0)
            std::memmove(m_storage.data(), m_storage.data() + m_read, held);
        m_storage.setSize(held);
        m_read = 0;
    }
    return m_storage.append(bytes, n) != 0;
}

void FilterOutputBuffer::releaseTo(char const* position)
{
    ByteRange const offered = readable();
    if (position >= offered.begin() && position < offered.end())
        m_read += static_cast<std::size_t>(position - offered.begin());
    else
        releaseAll();
}

void FilterOutputBuffer::releaseAll()
{
    m_storage.clear();
    m_read = 0;
}

void FilterOutputBuffer::truncate(std::size_t n)
{
    if (n < size())
        m_storage.setSize(m_read + n);
}

void FilterOutputBuffer::swap(FilterOutputBuffer& other) noexcept
{
    m_storage.swap(other.m_storage);
    std::swap(m_read, other.m_read);
    std::swap(m_maximum, other.m_maximum);
}

} // namespace Utility
} // namespace Zelm
