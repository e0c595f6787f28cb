// Forward-only cursor over a byte vector: bytes, 16-bit numbers in network byte order and
// fixed-length strings.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace Zelm {
namespace http {

// Refers to the vector's bytes without copying them: the vector must outlive the reader and keep
// its size. A read that needs more bytes than are left throws std::runtime_error "Buffer too small"
// and moves nothing.
class ByteBufferReader {
public:
    explicit ByteBufferReader(std::vector<char> const& buffer);

    std::size_t remain() const;
    void check(std::size_t n);
    unsigned char readByte();
    unsigned short readUShort();
    std::string readString(std::size_t n);

private:
    char const* m_current;
    char const* m_end;
};

} // namespace http
} // namespace Zelm
