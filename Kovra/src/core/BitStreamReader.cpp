// Bit-field and IEEE-754 reader over a byte range.
#include "core/BitStreamReader.h"

#include <cstdint>
#include <cstring>

namespace Zelm {
namespace Utility {

namespace {

// Positions and the size in bits are 32-bit signed numbers.
std::int64_t const kMaxBytes = std::int64_t(1) << 28;

// Runs before any shift by a caller's width; 0 passes, and 32 is the most that an unsigned result
// holds.
void checkWidth(int n)
{
    if (n < 0 || n > 32)
        throw BitStreamReader::Error(E_READ_FAILED);
}

int signExtend(unsigned int value, int n)
{
    // Copies the field's top bit into the bits above it: 5 in 3 bits (101) becomes 0xFFFFFFFD,
    // that is -3. Width 32 already has its sign in place, and a shift by 32 would be undefined. A
    // one-bit field stays 0 or 1.
    if (n >= 2 && n < 32 && (value >> (n - 1)) & 1u)
        value |= ~0u << n;
    return static_cast<int>(value);
}

float toFloat(std::uint32_t bits)
{
    float value;
    // Copying the bytes keeps the bit pattern without breaking the aliasing rules: 0x3F800000
    // becomes 1.0f.
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

double toDouble(std::uint32_t high, std::uint32_t low)
{
    std::uint64_t const bits = (std::uint64_t(high) << 32) | low;
    double value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

} // namespace

// Keeps a pointer into the caller's bytes, not a copy, so they must outlive the reader.
BitStreamReader::BitStreamReader(boost::iterator_range<char const*> const& range)
    : m_data(range.begin()), m_size(0), m_position(0), m_consumed(0)
{
    // 2^28 bytes would be 2^31 bits, one more than an int holds. Below that limit m_size * 8
    // cannot overflow, which later code relies on.
    if (static_cast<std::int64_t>(range.size()) >= kMaxBytes)
        throw Error(E_READ_FAILED);
    m_size = static_cast<int>(range.size());
}

char const* BitStreamReader::err2msg(Error_t error)
{
    switch (error) {
    case E_NONE:
        return "<None>";
    case E_END_OF_DATA:
        return "End of data";
    case E_INVALID_ALIGNMENT:
        return "Invalid alignment";
    case E_READ_FAILED:
        return "Read failed";
    case E_WRITE_FAILED:
        return "Write failed";
    }
    return "Unknown error";
}

void BitStreamReader::fill_buf()
{
    throw EndOfData();
}

void BitStreamReader::requireBits(int n)
{
    // Added in 64 bits, since a position near the top of the int range plus n could overflow.
    if (std::int64_t(m_position) + n > std::int64_t(m_size) * 8)
        fill_buf();
}

// Gathers every byte the field touches, then shifts off the bits behind it and masks those in
// front. With bytes 0x12 0x34, position 5 and n = 6, two bytes give 0x1234; shifted right by 5 and
// masked with 0x3F that is 17.
unsigned int BitStreamReader::peekAt(int position, int n)
{
    checkWidth(n);
    if (std::int64_t(position) + n > std::int64_t(m_size) * 8)
        fill_buf();
    if (n == 0)
        return 0;
    int const first = position / 8;
    int const offset = position % 8;
    // Offset 7 with n = 32 is the widest case: 40 bits, hence the 64-bit accumulator.
    int const bytes = (offset + n + 7) / 8; // at most five
    std::uint64_t gathered = 0;
    for (int i = 0; i < bytes; ++i)
        gathered = (gathered << 8) | static_cast<unsigned char>(m_data[first + i]);
    gathered >>= bytes * 8 - offset - n;
    return static_cast<unsigned int>(gathered & ((std::uint64_t(1) << n) - 1));
}

// Whole bytes first, least significant first; the bits left over (fewer than 8) are the most
// significant part.
unsigned int BitStreamReader::littlePeekAt(int position, int n)
{
    checkWidth(n);
    // For n = 12 over bytes 0x34 0x12, the whole byte gives 0x34 and the next four bits give 1,
    // placed above it: 0x134.
    int const whole = n / 8 * 8;
    std::uint64_t value = 0;
    for (int shift = 0; shift < whole; shift += 8)
        value |= std::uint64_t(peekAt(position + shift, 8)) << shift;
    if (n > whole)
        value |= std::uint64_t(peekAt(position + whole, n - whole)) << whole;
    return static_cast<unsigned int>(value);
}

// Checks nothing: callers must have made sure that n bits remain. Both counters move together
// here; only a skip past the end sets m_position alone.
void BitStreamReader::advance(int n)
{
    m_position += n;
    m_consumed += static_cast<unsigned int>(n);
}

unsigned int BitStreamReader::nextbits(int n)
{
    return peekAt(m_position, n);
}

int BitStreamReader::snextbits(int n)
{
    return signExtend(nextbits(n), n);
}

unsigned int BitStreamReader::getbits(int n)
{
    // Peeking first means that a read which throws leaves the reader where it was.
    unsigned int const value = peekAt(m_position, n);
    advance(n);
    return value;
}

int BitStreamReader::sgetbits(int n)
{
    return signExtend(getbits(n), n);
}

float BitStreamReader::nextfloat()
{
    return toFloat(nextbits(32));
}

float BitStreamReader::getfloat()
{
    return toFloat(getbits(32));
}

double BitStreamReader::nextdouble()
{
    // Checked for both halves at once, so that m_position + 32 below cannot overflow.
    requireBits(64);
    return toDouble(peekAt(m_position, 32), peekAt(m_position + 32, 32));
}

double BitStreamReader::getdouble()
{
    // Two separate reads: with 40 bits left, the first word is consumed before the second read
    // throws.
    std::uint32_t const high = getbits(32);
    std::uint32_t const low = getbits(32);
    return toDouble(high, low);
}

long double BitStreamReader::nextldouble()
{
    return nextdouble();
}

long double BitStreamReader::getldouble()
{
    return getdouble();
}

void BitStreamReader::putbits(unsigned int, int)
{
    throw WriteFailed();
}

void BitStreamReader::putfloat(float)
{
    throw WriteFailed();
}

void BitStreamReader::putdouble(double)
{
    throw WriteFailed();
}

void BitStreamReader::putldouble(long double)
{
    throw WriteFailed();
}

unsigned int BitStreamReader::little_nextbits(int n)
{
    return littlePeekAt(m_position, n);
}

int BitStreamReader::little_snextbits(int n)
{
    return signExtend(little_nextbits(n), n);
}

unsigned int BitStreamReader::little_getbits(int n)
{
    // The full width is checked up front, because the 8-bit parts of a 40-bit request would each
    // pass their own check and move the reader.
    checkWidth(n);
    // Read part by part: a read that runs out keeps the parts already consumed.
    int const whole = n / 8 * 8;
    std::uint64_t value = 0;
    for (int shift = 0; shift < whole; shift += 8)
        value |= std::uint64_t(getbits(8)) << shift;
    if (n > whole)
        value |= std::uint64_t(getbits(n - whole)) << whole;
    return static_cast<unsigned int>(value);
}

int BitStreamReader::little_sgetbits(int n)
{
    return signExtend(little_getbits(n), n);
}

float BitStreamReader::little_nextfloat()
{
    return toFloat(little_nextbits(32));
}

float BitStreamReader::little_getfloat()
{
    return toFloat(little_getbits(32));
}

double BitStreamReader::little_nextdouble()
{
    requireBits(64);
    // The low word comes first in the data; littlePeekAt already orders the bytes inside each
    // word.
    std::uint32_t const low = littlePeekAt(m_position, 32);
    std::uint32_t const high = littlePeekAt(m_position + 32, 32);
    return toDouble(high, low);
}

double BitStreamReader::little_getdouble()
{
    std::uint32_t const low = little_getbits(32);
    std::uint32_t const high = little_getbits(32);
    return toDouble(high, low);
}

long double BitStreamReader::little_nextldouble()
{
    return little_nextdouble();
}

long double BitStreamReader::little_getldouble()
{
    return little_getdouble();
}

void BitStreamReader::little_putbits(unsigned int, int)
{
    throw WriteFailed();
}

void BitStreamReader::little_putfloat(float)
{
    throw WriteFailed();
}

void BitStreamReader::little_putdouble(double)
{
    throw WriteFailed();
}

void BitStreamReader::little_putldouble(long double)
{
    throw WriteFailed();
}

void BitStreamReader::skipbits(int n)
{
    if (n < 0)
        throw Error(E_READ_FAILED);
    if (std::int64_t(m_position) + n > std::int64_t(m_size) * 8) {
        m_position = m_size * 8;
        fill_buf();
    }
    advance(n);
}

int BitStreamReader::align(int n)
{
    if (n <= 0 || n % 8 != 0)
        throw InvalidAlignment();
    int skipped = 0;
    // Alignment follows the consumed count, not m_position. After 13 bits, align(32) skips 3 to
    // reach 16, then two bytes to reach 32, and returns 19.
    if (m_consumed % 8 != 0) {
        int const partial = 8 - static_cast<int>(m_consumed % 8);
        skipbits(partial);
        skipped += partial;
    }
    while (m_consumed % static_cast<unsigned int>(n) != 0) {
        skipbits(8);
        skipped += 8;
    }
    return skipped;
}

// Peeks at the value, but a positive alignment moves the reader first; zero or less leaves it in
// place. A nonzero big selects most significant byte first.
int BitStreamReader::next(int n, int big, int sign, int alignment)
{
    if (alignment > 0)
        align(alignment);
    if (big)
        return sign ? snextbits(n) : static_cast<int>(nextbits(n));
    return sign ? little_snextbits(n) : static_cast<int>(little_nextbits(n));
}

// Stops in front of the code without consuming it and returns the bits skipped, alignment
// included. Step 0 tries every bit position; any other step must suit align. With bytes 0xFF 0x47,
// code 0x47, n = 8 and step 8 the result is 8. If nothing matches, the search ends in EndOfData.
int BitStreamReader::nextcode(unsigned int code, int n, int step)
{
    checkWidth(n);
    int skipped = 0;
    int const stride = step != 0 ? step : 1;
    if (step != 0)
        skipped = align(step);
    while (nextbits(n) != code) {
        skipbits(stride);
        skipped += stride;
    }
    return skipped;
}

// Counts bits, not bytes, and leaves out a skip that ran past the end, so it can then be lower
// than position().
unsigned int BitStreamReader::getpos()
{
    return m_consumed;
}

} // namespace Utility
} // namespace Zelm
