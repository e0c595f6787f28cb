// Rubber buffer, start-code scanner and Exp-Golomb bit reader of the H.264 and H.265 parsers.
#include "filters/h26x/NalScanner.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

#if defined(__x86_64__)
#include <immintrin.h>
#elif defined(__SSE2__)
#include <emmintrin.h>
#elif defined(__ARM_NEON)
#include <arm_neon.h>
#endif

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
    } catch (std::bad_alloc const&) {
        return false; // the shared pointer has freed the memory with its deleter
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

namespace {

// The first triple 00 00 01 starting in [i, stop) whose bytes lie before end; end when none.
inline std::size_t scanTriples(unsigned char const* data, std::size_t i, std::size_t stop, std::size_t end)
{
    for (; i < stop && i + 2 < end; ++i) {
        if (data[i + 1] != 0) {
            ++i; // no triple starts at i or i + 1
            continue;
        }
        if (data[i] == 0 && data[i + 2] == 1)
            return i;
    }
    return end;
}

// Whether the 16 positions from data on hold a pair of zero bytes (the 16th pairs with data[16]).
inline bool zeroPairIn16(unsigned char const* data)
{
#if defined(__SSE2__)
    __m128i const zero = _mm_setzero_si128();
    __m128i const a = _mm_loadu_si128(reinterpret_cast<__m128i const*>(data));
    __m128i const b = _mm_loadu_si128(reinterpret_cast<__m128i const*>(data + 1));
    return _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_max_epu8(a, b), zero)) != 0;
#elif defined(__ARM_NEON)
    return vminvq_u8(vmaxq_u8(vld1q_u8(data), vld1q_u8(data + 1))) == 0;
#else
    // Eight bytes at a time: 0x80 in every byte that is zero, and pairs of such bytes.
    std::uint64_t const low7 = 0x7F7F7F7F7F7F7F7FULL;
    for (int half = 0; half < 2; ++half) {
        std::uint64_t a;
        std::uint64_t b;
        std::memcpy(&a, data + 8 * half, 8);
        std::memcpy(&b, data + 8 * half + 1, 8);
        std::uint64_t const za = ~(((a & low7) + low7) | a | low7);
        std::uint64_t const zb = ~(((b & low7) + low7) | b | low7);
        if ((za & zb) != 0)
            return true;
    }
    return false;
#endif
}

// Whether the 64 positions from data on hold a pair of zero bytes (the 64th pairs with data[64]).
// A byte and its successor are both zero where their maximum is: the four maxima of a step are
// folded into one vector with minima, so a step without a pair costs one test.
inline bool zeroPairIn64(unsigned char const* data)
{
#if defined(__SSE2__)
    auto pairs = [data](int at) {
        return _mm_max_epu8(_mm_loadu_si128(reinterpret_cast<__m128i const*>(data + at)),
                            _mm_loadu_si128(reinterpret_cast<__m128i const*>(data + at + 1)));
    };
    __m128i const folded = _mm_min_epu8(_mm_min_epu8(pairs(0), pairs(16)), _mm_min_epu8(pairs(32), pairs(48)));
    return _mm_movemask_epi8(_mm_cmpeq_epi8(folded, _mm_setzero_si128())) != 0;
#elif defined(__ARM_NEON)
    auto pairs = [data](int at) { return vmaxq_u8(vld1q_u8(data + at), vld1q_u8(data + at + 1)); };
    return vminvq_u8(vminq_u8(vminq_u8(pairs(0), pairs(16)), vminq_u8(pairs(32), pairs(48)))) == 0;
#else
    return zeroPairIn16(data) || zeroPairIn16(data + 16) || zeroPairIn16(data + 32) || zeroPairIn16(data + 48);
#endif
}

// The first triple starting in [i, i + 64), all of whose bytes lie before end; end when none.
inline std::size_t scanBlock64(unsigned char const* data, std::size_t i, std::size_t end)
{
    for (std::size_t block = i; block < i + 64; block += 16) {
        if (!zeroPairIn16(data + block))
            continue;
        std::size_t const found = scanTriples(data, block, block + 16, end);
        if (found != end)
            return found;
    }
    return end;
}

// The search from i on, once fewer than 65 bytes are left before end.
inline std::size_t findInTail(unsigned char const* data, std::size_t i, std::size_t end)
{
    if (i + 2 >= end)
        return end;
    // One more step over the last 64 positions before end (the bytes before from belong to the
    // buffer as well) tells whether the tail can hold a triple at all.
    if (end >= 65 && !zeroPairIn64(data + end - 65))
        return end;
    while (i + 17 <= end) {
        if (zeroPairIn16(data + i)) {
            std::size_t const found = scanTriples(data, i, i + 16, end);
            if (found != end)
                return found;
        }
        i += 16;
    }
    return scanTriples(data, i, end, end);
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define KOVRA_SCAN_AVX2 1

// The same steps with 32-byte vectors, for processors that have them.
__attribute__((target("avx2"))) std::size_t findStartCodeTripleAvx2(unsigned char const* data, std::size_t from,
                                                                     std::size_t end)
{
    std::size_t i = from;
    while (i + 65 <= end) {
        // No lambda here: it would not inherit the function's target.
        __m256i const low = _mm256_max_epu8(_mm256_loadu_si256(reinterpret_cast<__m256i const*>(data + i)),
                                            _mm256_loadu_si256(reinterpret_cast<__m256i const*>(data + i + 1)));
        __m256i const high = _mm256_max_epu8(_mm256_loadu_si256(reinterpret_cast<__m256i const*>(data + i + 32)),
                                             _mm256_loadu_si256(reinterpret_cast<__m256i const*>(data + i + 33)));
        __m256i const folded = _mm256_min_epu8(low, high);
        if (_mm256_movemask_epi8(_mm256_cmpeq_epi8(folded, _mm256_setzero_si256())) != 0) {
            std::size_t const found = scanBlock64(data, i, end);
            if (found != end)
                return found;
        }
        i += 64;
    }
    return findInTail(data, i, end);
}

bool const HAS_AVX2 = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
}();
#endif

} // namespace

std::size_t findStartCodeTriple(unsigned char const* data, std::size_t from, std::size_t end)
{
#if defined(KOVRA_SCAN_AVX2)
    if (HAS_AVX2)
        return findStartCodeTripleAvx2(data, from, end);
#endif
    // A start code needs two zero bytes in a row, which entropy-coded data almost never has: skip
    // 64 positions a step while none holds such a pair, then look at the 16 that do byte by byte.
    std::size_t i = from;
    while (i + 65 <= end) {
        if (zeroPairIn64(data + i)) {
            std::size_t const found = scanBlock64(data, i, end);
            if (found != end)
                return found;
        }
        i += 64;
    }
    return findInTail(data, i, end);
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
