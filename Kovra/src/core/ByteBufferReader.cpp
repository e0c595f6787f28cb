// Forward-only reader of bytes, network-order 16-bit numbers and fixed-length strings.
#include "core/ByteBufferReader.h"

#include <stdexcept>

namespace Zelm {
namespace http {

// Holds pointers into the vector, which must outlive the reader and not reallocate meanwhile.
ByteBufferReader::ByteBufferReader(std::vector<char> const& buffer)
    : m_current(buffer.data()), m_end(buffer.data() + buffer.size())
{
}

std::size_t ByteBufferReader::remain() const
{
    return static_cast<std::size_t>(m_end - m_current);
}

void ByteBufferReader::check(std::size_t n)
{
    // Compares against what remains instead of advancing a pointer, so a huge n cannot wrap; a
    // failed read moves nothing.
    if (remain() < n)
        throw std::runtime_error("Buffer too small");
}

unsigned char ByteBufferReader::readByte()
{
    check(1);
    return static_cast<unsigned char>(*m_current++);
}

unsigned short ByteBufferReader::readUShort()
{
    check(2);
    // Without the unsigned char cast, bytes from 0x80 up could turn negative. Bytes 0x01 0x02 give
    // 258.
    unsigned int const high = static_cast<unsigned char>(m_current[0]);
    unsigned int const low = static_cast<unsigned char>(m_current[1]);
    m_current += 2;
    return static_cast<unsigned short>(high * 256 + low);
}

std::string ByteBufferReader::readString(std::size_t n)
{
    check(n);
    if (n == 0)
        return std::string();
    // The explicit length keeps embedded zero bytes.
    std::string result(m_current, n);
    m_current += n;
    return result;
}

} // namespace http
} // namespace Zelm
