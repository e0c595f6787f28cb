// The output store of a filter that builds its output itself (depacketisers, access-unit
// builders): bytes are appended at the end, offered from the start, and released up to where the
// next filter got. Released space is reused, so a steady stream stops allocating.
#pragma once

#include <cstddef>

#include "filters/FilterTraits.h"
#include "filters/h26x/NalScanner.h"

namespace Zelm {
namespace Utility {

class FilterOutputBuffer {
public:
    // maximum bounds the bytes held (offered and not yet released).
    explicit FilterOutputBuffer(std::size_t maximum);

    // The bytes offered: appended and not yet released.
    ByteRange readable() const;
    std::size_t size() const { return static_cast<std::size_t>(m_storage.size()) - m_read; }
    bool empty() const { return size() == 0; }
    std::size_t maximum() const { return m_maximum; }

    // False, with nothing appended, when the bytes would take the buffer past its maximum or
    // storage cannot be allocated.
    bool append(void const* bytes, std::size_t n);
    // Releases the offered bytes before position; a position outside them releases them all.
    void releaseTo(char const* position);
    void releaseAll();
    // Drops the bytes appended after the first n offered ones.
    void truncate(std::size_t n);
    // Exchanges the contents (and the storage) of two buffers of the same maximum.
    void swap(FilterOutputBuffer& other) noexcept;

private:
    RubberBuffer m_storage;
    std::size_t m_read;
    std::size_t m_maximum;
};

} // namespace Utility
} // namespace Zelm
