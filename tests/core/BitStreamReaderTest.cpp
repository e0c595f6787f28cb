#include <climits>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/BitStreamReader.h"

using Zelm::Utility::BitStreamReader;

namespace {

boost::iterator_range<char const*> rangeOf(std::vector<unsigned char> const& bytes)
{
    auto const* begin = reinterpret_cast<char const*>(bytes.data());
    return boost::iterator_range<char const*>(begin, begin + bytes.size());
}

// Bit by bit, most significant first: the reference for fields of any position and width.
std::uint32_t referenceBits(std::vector<unsigned char> const& bytes, int position, int n)
{
    std::uint32_t value = 0;
    for (int i = 0; i < n; ++i) {
        int const bit = position + i;
        value = (value << 1) | ((bytes[bit / 8] >> (7 - bit % 8)) & 1u);
    }
    return value;
}

template <class F>
Error_t errorOf(F&& f)
{
    try {
        f();
    } catch (BitStreamReader::Error const& e) {
        return e.code();
    }
    return E_NONE;
}

} // namespace

TEST(BitStreamReader, EmptyRange)
{
    std::vector<unsigned char> const none;
    BitStreamReader reader(rangeOf(none));
    EXPECT_EQ(0u, reader.nextbits(0));
    EXPECT_EQ(0u, reader.getbits(0));
    EXPECT_THROW(reader.getbits(1), BitStreamReader::EndOfData);
    EXPECT_THROW(reader.nextbits(1), BitStreamReader::EndOfData);
    EXPECT_THROW(reader.little_getbits(8), BitStreamReader::EndOfData);
    EXPECT_EQ(0u, reader.getpos());
}

TEST(BitStreamReader, EveryPositionAndWidthMatchesTheReference)
{
    std::vector<unsigned char> const bytes = {0xDE, 0xAD, 0xBE, 0xEF, 0x01, 0x80, 0x7F, 0xC3, 0x5A};
    int const totalBits = static_cast<int>(bytes.size()) * 8;
    for (int position = 0; position <= totalBits; ++position) {
        for (int n = 0; n <= 32; ++n) {
            BitStreamReader reader(rangeOf(bytes));
            reader.skipbits(position);
            if (position + n > totalBits) {
                EXPECT_THROW(reader.nextbits(n), BitStreamReader::EndOfData);
                EXPECT_EQ(position, reader.position());
                continue;
            }
            std::uint32_t const expected = referenceBits(bytes, position, n);
            ASSERT_EQ(expected, reader.nextbits(n)) << position << "+" << n;
            ASSERT_EQ(expected, reader.getbits(n)) << position << "+" << n;
            ASSERT_EQ(static_cast<unsigned int>(position + n), reader.getpos());
        }
    }
}

TEST(BitStreamReader, PeeksAndSignedFields)
{
    std::vector<unsigned char> const bytes = {0xF0, 0x0F};
    BitStreamReader reader(rangeOf(bytes));
    reader.skipbits(4);
    EXPECT_EQ(0x00u, reader.nextbits(8));
    EXPECT_EQ(0x00Fu, reader.nextbits(12));
    EXPECT_EQ(4, reader.position());

    BitStreamReader fresh(rangeOf(bytes));
    EXPECT_EQ(7u, fresh.getbits(3));
    EXPECT_EQ(3, fresh.position());
    EXPECT_EQ(3u, fresh.getpos());
    EXPECT_EQ(-2, fresh.snextbits(2));
    EXPECT_EQ(1, fresh.snextbits(1)); // a 1-bit field is never sign-extended
    EXPECT_EQ(-16, BitStreamReader(rangeOf(bytes)).sgetbits(8));
    EXPECT_EQ(static_cast<int>(0xFFFFF00Fu), BitStreamReader(rangeOf(bytes)).sgetbits(16));

    std::vector<unsigned char> const ones = {0xFF, 0xFF, 0xFF, 0xFF};
    EXPECT_EQ(-1, BitStreamReader(rangeOf(ones)).sgetbits(32));
    EXPECT_EQ(-1, BitStreamReader(rangeOf(ones)).little_sgetbits(12));
}

TEST(BitStreamReader, ExactlyTheRemainingBits)
{
    std::vector<unsigned char> const bytes = {0xAB, 0xCD};
    BitStreamReader reader(rangeOf(bytes));
    EXPECT_EQ(0xABCDu, reader.getbits(16));
    EXPECT_THROW(reader.getbits(1), BitStreamReader::EndOfData);

    BitStreamReader other(rangeOf(bytes));
    other.getbits(5);
    EXPECT_THROW(other.getbits(12), BitStreamReader::EndOfData);
    EXPECT_EQ(5u, other.getpos()); // a failed read moves nothing
    EXPECT_EQ(0x3CDu, other.getbits(11));
}

TEST(BitStreamReader, LittleEndianFields)
{
    std::vector<unsigned char> const bytes = {0x12, 0x34, 0x56};
    EXPECT_EQ(0x3412u, BitStreamReader(rangeOf(bytes)).little_getbits(16));
    EXPECT_EQ(0x312u, BitStreamReader(rangeOf(bytes)).little_getbits(12));
    EXPECT_EQ(0x563412u, BitStreamReader(rangeOf(bytes)).little_nextbits(24));

    BitStreamReader reader(rangeOf(bytes));
    reader.getbits(4); // groups need not be byte-aligned: 0x23, 0x45
    EXPECT_EQ(0x4523u, reader.little_nextbits(16));
    EXPECT_EQ(4u, reader.getpos());

    // A read of several parts that runs out keeps the parts already consumed.
    BitStreamReader shortOne(rangeOf(bytes));
    EXPECT_THROW(shortOne.little_getbits(32), BitStreamReader::EndOfData);
    EXPECT_EQ(24u, shortOne.getpos());
    BitStreamReader peeking(rangeOf(bytes));
    EXPECT_THROW(peeking.little_nextbits(32), BitStreamReader::EndOfData);
    EXPECT_EQ(0u, peeking.getpos());
}

TEST(BitStreamReader, FloatingPoint)
{
    std::vector<unsigned char> const big = {0x3F, 0xF0, 0, 0, 0, 0, 0, 0};
    BitStreamReader reader(rangeOf(big));
    EXPECT_EQ(1.0, reader.nextdouble());
    EXPECT_EQ(0u, reader.getpos());
    EXPECT_EQ(1.0L, reader.nextldouble());
    EXPECT_EQ(1.0, reader.getdouble());
    EXPECT_EQ(64u, reader.getpos());

    std::vector<unsigned char> const little(big.rbegin(), big.rend());
    BitStreamReader littleReader(rangeOf(little));
    EXPECT_EQ(1.0, littleReader.little_nextdouble());
    EXPECT_EQ(1.0L, littleReader.little_getldouble());

    std::vector<unsigned char> const single = {0x40, 0x49, 0x0F, 0xDB};
    EXPECT_FLOAT_EQ(3.14159265f, BitStreamReader(rangeOf(single)).getfloat());
    std::vector<unsigned char> const singleLittle(single.rbegin(), single.rend());
    EXPECT_FLOAT_EQ(3.14159265f, BitStreamReader(rangeOf(singleLittle)).little_getfloat());

    // Fewer than 64 bits: the peek throws before anything moves.
    std::vector<unsigned char> const seven(big.begin(), big.begin() + 7);
    BitStreamReader shortReader(rangeOf(seven));
    EXPECT_THROW(shortReader.nextdouble(), BitStreamReader::EndOfData);
    EXPECT_THROW(shortReader.little_nextdouble(), BitStreamReader::EndOfData);
    EXPECT_EQ(0u, shortReader.getpos());
}

TEST(BitStreamReader, SkipAndAlign)
{
    std::vector<unsigned char> const bytes(8, 0);
    BitStreamReader reader(rangeOf(bytes));
    EXPECT_EQ(0, reader.align(8));
    reader.getbits(9);
    EXPECT_EQ(23, reader.align(32));
    EXPECT_EQ(32u, reader.getpos());
    EXPECT_EQ(E_INVALID_ALIGNMENT, errorOf([&] { reader.align(12); }));
    EXPECT_EQ(32u, reader.getpos());

    // A skip past the end leaves the position at the end and the consumed count as it was.
    EXPECT_THROW(reader.skipbits(40), BitStreamReader::EndOfData);
    EXPECT_EQ(64, reader.position());
    EXPECT_EQ(32u, reader.getpos());
}

TEST(BitStreamReader, NextByDescription)
{
    std::vector<unsigned char> const bytes = {0x80, 0xFE, 0x01};
    BitStreamReader reader(rangeOf(bytes));
    reader.getbits(1);
    EXPECT_EQ(static_cast<int>(0xFE01), reader.next(16, 1, 0, 8)); // aligns first
    EXPECT_EQ(8u, reader.getpos());
    EXPECT_EQ(static_cast<int>(0x01FE), reader.next(16, 0, 0, 0));
    EXPECT_EQ(-2, reader.next(8, 1, 1, 0));
    EXPECT_EQ(8u, reader.getpos());
}

TEST(BitStreamReader, CodeSearch)
{
    std::vector<unsigned char> const bytes = {0xFF, 0x00, 0x00, 0x00, 0x01, 0x65};
    BitStreamReader reader(rangeOf(bytes));
    reader.getbits(3);
    // Alignment (5 bits) counts as skipped, then one byte.
    EXPECT_EQ(13, reader.nextcode(0x000001, 24, 8));
    EXPECT_EQ(0x000001u, reader.getbits(24));
    EXPECT_EQ(0x65u, reader.getbits(8));

    // A step that is not a multiple of 8 fails before anything moves.
    BitStreamReader unaligned(rangeOf(bytes));
    unaligned.getbits(3);
    EXPECT_EQ(E_INVALID_ALIGNMENT, errorOf([&] { unaligned.nextcode(1, 24, 12); }));
    EXPECT_EQ(3u, unaligned.getpos());

    // Step 0 finds a code that starts inside a byte: 0b101 at bit 5 of 0x05.
    std::vector<unsigned char> const inside = {0x05, 0x00};
    BitStreamReader bitwise(rangeOf(inside));
    EXPECT_EQ(5, bitwise.nextcode(0x5, 3, 0));
    EXPECT_EQ(5u, bitwise.getpos());

    // An absent code ends with EndOfData.
    BitStreamReader absent(rangeOf(inside));
    EXPECT_THROW(absent.nextcode(0xABCD, 16, 8), BitStreamReader::EndOfData);
}

TEST(BitStreamReader, WritesFail)
{
    std::vector<unsigned char> const bytes = {0};
    BitStreamReader reader(rangeOf(bytes));
    IBitstream& stream = reader;
    EXPECT_EQ(E_WRITE_FAILED, errorOf([&] { stream.putbits(1, 1); }));
    EXPECT_EQ(E_WRITE_FAILED, errorOf([&] { stream.putfloat(1); }));
    EXPECT_EQ(E_WRITE_FAILED, errorOf([&] { stream.putdouble(1); }));
    EXPECT_EQ(E_WRITE_FAILED, errorOf([&] { stream.putldouble(1); }));
    EXPECT_EQ(E_WRITE_FAILED, errorOf([&] { stream.little_putbits(1, 1); }));
    EXPECT_EQ(E_WRITE_FAILED, errorOf([&] { stream.little_putfloat(1); }));
    EXPECT_EQ(E_WRITE_FAILED, errorOf([&] { stream.little_putdouble(1); }));
    EXPECT_EQ(E_WRITE_FAILED, errorOf([&] { stream.little_putldouble(1); }));
    EXPECT_THROW(stream.putbits(1, 1), BitStreamReader::WriteFailed);
}

TEST(BitStreamReader, ErrorTexts)
{
    EXPECT_STREQ("<None>", BitStreamReader::err2msg(E_NONE));
    EXPECT_STREQ("End of data", BitStreamReader::err2msg(E_END_OF_DATA));
    EXPECT_STREQ("Invalid alignment", BitStreamReader::err2msg(E_INVALID_ALIGNMENT));
    EXPECT_STREQ("Read failed", BitStreamReader::err2msg(E_READ_FAILED));
    EXPECT_STREQ("Write failed", BitStreamReader::err2msg(E_WRITE_FAILED));
    EXPECT_STREQ("Unknown error", BitStreamReader::err2msg(static_cast<Error_t>(7)));
}

TEST(BitStreamReader, WidthsAndCountsOutsideTheContractThrowTheReadersError)
{
    std::vector<unsigned char> const bytes(16, 0xA5);
    BitStreamReader reader(rangeOf(bytes));
    reader.getbits(3);
    for (int n : {-1, 33, 64, INT_MIN, INT_MAX}) {
        EXPECT_EQ(E_READ_FAILED, errorOf([&] { reader.nextbits(n); })) << n;
        EXPECT_EQ(E_READ_FAILED, errorOf([&] { reader.getbits(n); })) << n;
        EXPECT_EQ(E_READ_FAILED, errorOf([&] { reader.sgetbits(n); })) << n;
        EXPECT_EQ(E_READ_FAILED, errorOf([&] { reader.little_nextbits(n); })) << n;
        EXPECT_EQ(E_READ_FAILED, errorOf([&] { reader.little_getbits(n); })) << n;
        EXPECT_EQ(E_READ_FAILED, errorOf([&] { reader.next(n, 0, 1, 0); })) << n;
        EXPECT_EQ(E_READ_FAILED, errorOf([&] { reader.nextcode(0, n, 8); })) << n;
    }
    for (int n : {-1, -8, INT_MIN})
        EXPECT_EQ(E_READ_FAILED, errorOf([&] { reader.skipbits(n); })) << n;
    for (int n : {0, -8, INT_MIN})
        EXPECT_EQ(E_INVALID_ALIGNMENT, errorOf([&] { reader.align(n); })) << n;
    EXPECT_EQ(E_INVALID_ALIGNMENT, errorOf([&] { reader.nextcode(0, 8, -8); }));
    EXPECT_EQ(3u, reader.getpos());
    EXPECT_EQ(3, reader.position());

    // A skip that would overflow a position: end of data, not a wrapped position.
    EXPECT_EQ(E_END_OF_DATA, errorOf([&] { reader.skipbits(INT_MAX); }));
    EXPECT_EQ(128, reader.position());
    EXPECT_EQ(3u, reader.getpos());
}
