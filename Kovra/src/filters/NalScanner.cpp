// Rubber buffer, start-code scanner and Exp-Golomb bit reader of the H.264 and H.265 parsers.
#include "filters/NalScanner.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace {

// A new buffer has room for a few bytes before its first growth.
std::uint64_t const INITIAL_CAPACITY = 10;
std::uint64_t const ALIGNMENT = 16;
std::uint64_t const SLACK = 16;

unsigned char* allocateAligned(std::uint64_t capacity)
{
    if (capacity > std::numeric_limits<std::size_t>::max() - SLACK)
        return nullptr;
    void* memory = nullptr;
    if (posix_memalign(&memory, ALIGNMENT, static_cast<std::size_t>(capacity + SLACK)) != 0)
        return nullptr;
    return static_cast<unsigned char*>(memory);
}

void freeAligned(unsigned char* memory)
{
    std::free(memory);
}

} // namespace

RubberBuffer::RubberBuffer() : m_size(0), m_capacity(0)
{
    reallocate(INITIAL_CAPACITY);
}

RubberBuffer::RubberBuffer(RubberBuffer const& other) : RubberBuffer()
{
    append(other.data(), other.size());
}

RubberBuffer& RubberBuffer::operator=(RubberBuffer const& other)
{
    if (this != &other) {
        clear();
        append(other.data(), other.size());
    }
    return *this;
}

RubberBuffer::RubberBuffer(RubberBuffer&& other) noexcept : m_size(0), m_capacity(0)
{
    swap(other);
}

RubberBuffer& RubberBuffer::operator=(RubberBuffer&& other) noexcept
{
    swap(other);
    return *this;
}

void RubberBuffer::swap(RubberBuffer& other) noexcept
{
    m_storage.swap(other.m_storage);
    std::swap(m_size, other.m_size);
    std::swap(m_capacity, other.m_capacity);
}

bool RubberBuffer::reallocate(std::uint64_t capacity)
{
    unsigned char* const memory = allocateAligned(capacity);
    if (!memory)
        return false;
    if (m_size != 0)
        std::memcpy(memory, m_storage.get(), static_cast<std::size_t>(m_size));
    try {
        m_storage.reset(memory, &freeAligned);
    } catch (...) {
        freeAligned(memory);
        return false;
    }
    m_capacity = capacity;
    return true;
}

bool RubberBuffer::reserve(std::uint64_t n)
{
    return n <= m_capacity || reallocate(n);
}

std::uint64_t RubberBuffer::append(void const* bytes, std::uint64_t n)
{
    if (n == 0)
        return m_size;
    if (n > std::numeric_limits<std::uint64_t>::max() - m_size)
        return 0;
    std::uint64_t const needed = m_size + n;
    if (needed > m_capacity) {
        // Doubling keeps the copying of a frame built from small appends linear in its size.
        std::uint64_t const doubled = m_capacity > std::numeric_limits<std::uint64_t>::max() / 2 ? needed : m_capacity * 2;
        if (!reallocate(std::max(needed, doubled)) && !reallocate(needed))
            return 0;
    }
    std::memcpy(m_storage.get() + m_size, bytes, static_cast<std::size_t>(n));
    m_size = needed;
    return m_size;
}

bool RubberBuffer::equals(unsigned char const* bytes, std::uint64_t n) const
{
    return n == m_size && (n == 0 || std::memcmp(m_storage.get(), bytes, static_cast<std::size_t>(n)) == 0);
}

std::size_t findStartCodeTriple(unsigned char const* data, std::size_t from, std::size_t end)
{
    std::size_t i = from;
    while (end >= 3 && i < end - 2) {
        // Zero bytes are rare in entropy-coded data, so jumping from zero to zero is the fast way.
        void const* zero = std::memchr(data + i, 0, end - 2 - i);
        if (!zero)
            return end;
        std::size_t const k = static_cast<std::size_t>(static_cast<unsigned char const*>(zero) - data);
        if (data[k + 1] != 0) {
            i = k + 2; // no triple starts at k or k + 1
            continue;
        }
        unsigned char const third = data[k + 2];
        if (third == 1)
            return k;
        i = third == 0 ? k + 1 : k + 3;
    }
    return end;
}

NaluScanner::NaluScanner() : scanPos(0), end(0), recheck(false) {}

bool NaluScanner::append(unsigned char const* bytes, std::uint64_t n)
{
    std::uint64_t const drop = regionStart.offset;
    if (drop > 0) {
        std::uint64_t const kept = end - drop;
        if (kept != 0)
            std::memmove(buffer.data(), buffer.data() + drop, static_cast<std::size_t>(kept));
        scanPos -= drop;
        naluStart.offset -= drop;
        end = kept;
        buffer.setSize(kept);
        seiStart = NaluPosition{0, regionStart.startCodeLength};
        regionStart.offset = 0;
    }
    if (n == 0)
        return true;
    std::uint64_t const size = buffer.append(bytes, n);
    if (size == 0)
        return false;
    end = size;
    return true;
}

bool NaluScanner::nextNalu()
{
    if (recheck) {
        if (end > scanPos + 1) {
            recheck = false;
            return true;
        }
        return false;
    }
    // A start code may have begun in the bytes already examined, so the triple search looks back
    // two bytes; its 01 always lies in the bytes not yet examined.
    std::size_t const from = scanPos >= 2 ? static_cast<std::size_t>(scanPos - 2) : 0;
    std::size_t const triple = findStartCodeTriple(buffer.data(), from, static_cast<std::size_t>(end));
    if (triple == end) {
        scanPos = end;
        return false;
    }
    // 00 00 00 01 is taken as one 4-byte start code; zero bytes before it stay with the unit before.
    bool const fourBytes = triple >= 1 && buffer.data()[triple - 1] == 0;
    naluStart = fourBytes ? NaluPosition{triple - 1, 4} : NaluPosition{triple, 3};
    scanPos = triple + 3;
    if (end > scanPos + 1)
        return true;
    recheck = true;
    return false;
}

void NaluScanner::reset()
{
    scanPos = 0;
    end = 0;
    regionStart = NaluPosition();
    naluStart = NaluPosition();
    seiStart = NaluPosition();
    buffer.clear();
}

std::uint64_t BitReader::readableSize(std::uint64_t size)
{
    // No parameter set or slice header comes near this; the bit positions of the underlying reader
    // are 32-bit.
    std::uint64_t const limit = std::uint64_t(1) << 24;
    return size < limit ? size : limit;
}

BitReader::BitReader(unsigned char const* data, std::uint64_t size)
    : m_bitLimit(readableSize(size) * 8),
      m_reader(boost::iterator_range<char const*>(reinterpret_cast<char const*>(data),
                                                  reinterpret_cast<char const*>(data) + readableSize(size)))
{
}

std::uint64_t BitReader::bitsLeft() const
{
    return m_bitLimit - static_cast<std::uint64_t>(m_reader.position());
}

void BitReader::skipBits(std::uint64_t n)
{
    if (n > bitsLeft())
        throw EndOfData();
    while (n > 0) {
        int const step = n > (1u << 30) ? (1 << 30) : static_cast<int>(n);
        m_reader.skipbits(step);
        n -= static_cast<std::uint64_t>(step);
    }
}

std::uint32_t BitReader::readBits(unsigned int n)
{
    if (n > 32)
        throw Invalid();
    if (n > bitsLeft())
        throw EndOfData();
    return m_reader.getbits(static_cast<int>(n));
}

std::uint32_t BitReader::readUe()
{
    std::uint64_t const left = bitsLeft();
    if (left == 0)
        throw EndOfData();
    unsigned int const window = left < 32 ? static_cast<unsigned int>(left) : 32u;
    std::uint32_t const peek = m_reader.nextbits(static_cast<int>(window)) << (32 - window);
    if (peek == 0) {
        // 32 zero bits would make a value beyond 32 bits: no valid code starts so.
        if (window == 32)
            throw Invalid();
        throw EndOfData();
    }
    unsigned int const leadingZeros = static_cast<unsigned int>(__builtin_clz(peek));
    if (2 * std::uint64_t(leadingZeros) + 1 > left)
        throw EndOfData();
    m_reader.skipbits(static_cast<int>(leadingZeros) + 1);
    std::uint32_t const info = leadingZeros == 0 ? 0 : m_reader.getbits(static_cast<int>(leadingZeros));
    return ((std::uint32_t(1) << leadingZeros) - 1) + info;
}

std::int32_t BitReader::readSe()
{
    std::uint32_t const k = readUe();
    if (k & 1)
        return static_cast<std::int32_t>((k >> 1) + 1);
    return -static_cast<std::int32_t>(k >> 1);
}
