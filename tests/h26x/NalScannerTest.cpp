// Rubber buffer, start-code scanner and bit reader.
#include <random>

#include <gtest/gtest.h>

#include "H26xTestSupport.h"
#include "filters/h26x/NalScanner.h"

using namespace H26xTest;

// Each append returns the new total size. The second append needs 3 + 20 = 23 bytes, more than the
// initial 10 grown by half or doubled, so the capacity is exactly the need. The storage starts on
// a 16-byte boundary, and clear() empties the buffer but keeps the capacity for the next fill.
TEST(RubberBuffer, KeepsItsFirstStorageForSmallAppendsAndGrowsToWhatIsNeeded)
{
    RubberBuffer buffer;
    EXPECT_EQ(buffer.capacity(), 10u);
    // Longer than the larger append, which reads 20 bytes of it; the values do not matter here.
    unsigned char const bytes[32] = {1, 2, 3};
    EXPECT_EQ(buffer.append(bytes, 3), 3u);
    EXPECT_EQ(buffer.capacity(), 10u);
    EXPECT_EQ(buffer.append(bytes, 20), 23u);
    EXPECT_EQ(buffer.capacity(), 23u);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(buffer.data()) % 16, 0u);
    buffer.clear();
    EXPECT_EQ(buffer.capacity(), 23u);
    EXPECT_TRUE(buffer.empty());
}

// Growing only to the need would reallocate on nearly all of the 1000 appends. Doubling from the
// first 1400 bytes takes about 11 reallocations to hold 1400000, so the limit of 20 leaves room
// for a smaller growth factor, but not for linear growth.
TEST(RubberBuffer, GrowsGeometricallySoThatManySmallAppendsCopyLittle)
{
    RubberBuffer buffer;
    unsigned char const packet[1400] = {};
    int reallocations = 0;
    std::uint64_t capacity = buffer.capacity();
    for (int i = 0; i < 1000; ++i) {
        buffer.append(packet, sizeof packet);
        // A reallocation is noticed by the changed capacity, so the count relies on growth giving
        // a new value.
        if (buffer.capacity() != capacity) {
            ++reallocations;
            capacity = buffer.capacity();
        }
    }
    EXPECT_EQ(buffer.size(), 1400000u);
    EXPECT_LE(reallocations, 20);
}

// Copy construction and assignment must both duplicate the storage: appending to b must leave a at
// three bytes, and writing into c must leave b's first byte alone. A shared pointer would show up
// in the comparisons below.
TEST(RubberBuffer, CopiesOwnTheirBytes)
{
    RubberBuffer a;
    a.append("abc", 3);
    RubberBuffer b(a);
    b.append("d", 1);
    RubberBuffer c;
    c = b;
    c.data()[0] = 'x';
    EXPECT_EQ(std::string(reinterpret_cast<char*>(a.data()), a.size()), "abc");
    EXPECT_EQ(std::string(reinterpret_cast<char*>(b.data()), b.size()), "abcd");
    EXPECT_EQ(std::string(reinterpret_cast<char*>(c.data()), c.size()), "xbcd");
    EXPECT_TRUE(b.equals(reinterpret_cast<unsigned char const*>("abcd"), 4));
}

namespace {

// Where a start code begins and how long it is, 3 or 4 bytes. The offset points at its first zero
// byte, not at the unit behind it.
struct Found {
    std::uint64_t offset;
    std::uint64_t length;
    bool operator==(Found const& other) const { return offset == other.offset && length == other.length; }
};

// Drains the scanner after each chunk, as a caller receiving packets would. The region start is
// not moved here, so appends drop nothing and the offsets stay comparable with positions in the
// joined chunks.
std::vector<Found> scanAll(std::vector<Bytes> const& chunks)
{
    NaluScanner scanner;
    std::vector<Found> found;
    for (Bytes const& chunk : chunks) {
        scanner.append(chunk.data(), chunk.size());
        while (scanner.nextNalu())
            found.push_back({scanner.naluStart.offset, scanner.naluStart.startCodeLength});
    }
    return found;
}

// The start codes as a 32-bit window over every byte finds them, with the two-byte rule.
std::vector<Found> scanReference(Bytes const& data)
{
    std::vector<Found> found;
    std::uint32_t window = 0xFFFFFFFF;
    for (std::size_t i = 0; i < data.size(); ++i) {
        unsigned char const b = data[i];
        // A byte above 1 belongs to no start code. Filling the window with ones keeps zeros from
        // before it from counting.
        if (b > 1) {
            window = 0xFFFFFFFF;
            continue;
        }
        window = (window << 8) | b;
        std::uint64_t length = 0;
        // All four bytes are 00 00 00 01. This is tested before the three-byte form, which would
        // match here too and give an offset one too high.
        if (window == 1) {
            length = 4;
        } else {
            // Dropping the oldest byte loses nothing, as the next shift would push it out anyway.
            // After FF, 00 00 01 makes the window FF000001, which the mask turns into 1.
            window &= 0xFFFFFF;
            if (window == 1)
                length = 3;
        }
        // The 01 is at i, so the bytes at i + 1 and i + 2 must exist. With 00 00 00 00 01 the 01
        // is at 4 and the length is 4, which gives offset 1: the surplus zero stays outside.
        if (length != 0 && data.size() > i + 2)
            found.push_back({i + 1 - length, length});
        else if (length != 0)
            break; // not enough bytes behind the last one
    }
    return found;
}

} // namespace

TEST(NaluScanner, FindsThreeAndFourByteStartCodes)
{
    struct Case {
        Bytes data;
        Found expected;
    } const cases[] = {
        {{0, 0, 0, 1, 0x65, 0x88}, {0, 4}},
        {{0, 0, 1, 0x65, 0x88}, {0, 3}},
        {{0, 0, 0, 0, 1, 0x65, 0x88}, {1, 4}},
        {{0x12, 0, 0, 1, 0x65, 0x88}, {1, 3}},
    };
    for (Case const& c : cases) {
        std::vector<Found> const found = scanAll({c.data});
        ASSERT_EQ(found.size(), 1u);
        EXPECT_EQ(found[0].offset, c.expected.offset);
        EXPECT_EQ(found[0].length, c.expected.length);
    }
}

// With one byte behind the code the scanner holds the find back and sets recheck. The next byte
// makes the same code reportable, still at offset 0, and a further call must not report it again.
TEST(NaluScanner, ReportsAStartCodeOnlyOnceTwoBytesFollowIt)
{
    NaluScanner scanner;
    Bytes const head{0, 0, 1, 0x65};
    scanner.append(head.data(), head.size());
    EXPECT_FALSE(scanner.nextNalu());
    EXPECT_TRUE(scanner.recheck);
    unsigned char const more = 0x88;
    scanner.append(&more, 1);
    EXPECT_TRUE(scanner.nextNalu());
    EXPECT_EQ(scanner.naluStart.offset, 0u);
    EXPECT_FALSE(scanner.nextNalu());
}

// The scanner must carry its state over appends, even over a chunk of a single zero. In the second
// stream the zeros at 1, 2 and 3 come from three chunks and still make one four-byte code at
// offset 1.
TEST(NaluScanner, FindsAStartCodeSplitAcrossAppends)
{
    std::vector<Found> const found = scanAll({{0x11, 0x22, 0, 0}, {1, 0x41, 0x9A, 0x33}});
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].offset, 2u);
    EXPECT_EQ(found[0].length, 3u);
    std::vector<Found> const four = scanAll({{0x11, 0}, {0}, {0, 1, 0x41, 0x9A}});
    ASSERT_EQ(four.size(), 1u);
    EXPECT_EQ(four[0].offset, 1u);
    EXPECT_EQ(four[0].length, 4u);
}

// Without the reset, 00 00 and the following 01 would join into a start code at offset 1. Three
// bytes follow the 01, so the negative result does not come from the two-byte rule.
TEST(NaluScanner, NoStartCodeIsMadeOfBytesFromBothSidesOfAReset)
{
    NaluScanner scanner;
    Bytes const before{0x55, 0, 0};
    scanner.append(before.data(), before.size());
    EXPECT_FALSE(scanner.nextNalu());
    scanner.reset();
    Bytes const after{1, 0x65, 0x88, 0x99};
    scanner.append(after.data(), after.size());
    EXPECT_FALSE(scanner.nextNalu());
}

TEST(NaluScanner, DropsWhatLiesBeforeTheRegionOnTheNextAppend)
{
    NaluScanner scanner;
    Bytes const first{0, 0, 1, 0x67, 0x42, 0, 0, 1, 0x68, 0xCE};
    scanner.append(first.data(), first.size());
    ASSERT_TRUE(scanner.nextNalu());
    ASSERT_TRUE(scanner.nextNalu());
    EXPECT_EQ(scanner.naluStart.offset, 5u);
    // Moving the region start to the second code at offset 5 releases the five bytes before it.
    scanner.regionStart = scanner.naluStart;
    Bytes const second{0x3C, 0x80};
    // The append shifts the rest down and adjusts both positions: 10 - 5 + 2 leaves 7 bytes, and
    // the unit's first byte lies at 3, behind its three-byte start code.
    scanner.append(second.data(), second.size());
    EXPECT_EQ(scanner.regionStart.offset, 0u);
    EXPECT_EQ(scanner.naluStart.offset, 0u);
    EXPECT_EQ(scanner.end, 7u);
    EXPECT_EQ(*scanner.at(3), 0x68);
}

TEST(NaluScanner, FindsTheSameStartCodesAsAByteWindowWhateverTheChunking)
{
    // The fixed seed makes a failing round repeatable.
    std::mt19937 random(7);
    for (int round = 0; round < 300; ++round) {
        Bytes data(1 + random() % 400);
        for (unsigned char& b : data) {
            unsigned int const r = random() % 8;
            // Half of the bytes are forced to 0 and a quarter to 1, so start codes, long zero runs
            // and near misses turn up often. Uniform bytes would seldom form one.
            b = r < 4 ? 0 : r < 6 ? 1 : static_cast<unsigned char>(random());
        }
        std::vector<Bytes> chunks;
        for (std::size_t i = 0; i < data.size();) {
            // Chunks of 1 to 9 bytes make many codes straddle an append; the minimum trims the
            // last chunk to what is left.
            std::size_t const n = std::min<std::size_t>(1 + random() % 9, data.size() - i);
            chunks.emplace_back(data.begin() + static_cast<long>(i), data.begin() + static_cast<long>(i + n));
            i += n;
        }
        std::vector<Found> const expected = scanReference(data);
        std::vector<Found> const found = scanAll(chunks);
        ASSERT_EQ(found.size(), expected.size()) << "round " << round;
        for (std::size_t i = 0; i < found.size(); ++i) {
            EXPECT_EQ(found[i].offset, expected[i].offset) << "round " << round << " code " << i;
            EXPECT_EQ(found[i].length, expected[i].length) << "round " << round << " code " << i;
        }
    }
}

// The value is 2^n - 1 plus the n bits behind the first one bit, where n counts the leading zeros.
// 0x38 starts 00111: n is 2, so 3 + 3 = 6. The signed form maps 1 to +1 and 2 to -1, which are the
// codes 010 and 011.
TEST(BitReader, ReadsExpGolombCodes)
{
    struct Case {
        Bytes bits;
        std::uint32_t ue;
    } const cases[] = {{{0x80}, 0}, {{0x40}, 1}, {{0x38}, 6}, {{0x00, 0x00, 0x80, 0x00, 0x00}, 65535}};
    for (Case const& c : cases)
        EXPECT_EQ(BitReader(c.bits.data(), c.bits.size()).readUe(), c.ue);
    Bytes const plus{0x40};
    Bytes const minus{0x60};
    EXPECT_EQ(BitReader(plus.data(), 1).readSe(), 1);
    EXPECT_EQ(BitReader(minus.data(), 1).readSe(), -1);
    // 31 leading zero bits give the largest value there is.
    Bytes const largest{0, 0, 0, 1, 0xFF, 0xFF, 0xFF, 0xFE};
    // The suffix is 31 one bits, so the result is 2^31 - 1 + 2^31 - 1, which just fits into 32
    // bits.
    EXPECT_EQ(BitReader(largest.data(), largest.size()).readUe(), 0xFFFFFFFEu);
}

TEST(BitReader, FailsPastItsDataAndOnCodesNoEncoderWrites)
{
    Bytes const one{0xC0};
    BitReader reader(one.data(), 1);
    reader.skipBits(6);
    // Two bits are left. The failed read of three must consume nothing, or the read of two after
    // it would fail as well.
    EXPECT_THROW(reader.readBits(3), BitReader::EndOfData);
    EXPECT_EQ(reader.readBits(2), 0u);
    EXPECT_THROW(reader.skipBits(1), BitReader::EndOfData);

    // A run of zero bits that ends with the data is a code cut short.
    Bytes const cut{0x00, 0x00};
    EXPECT_THROW(BitReader(cut.data(), cut.size()).readUe(), BitReader::EndOfData);
    // 32 zero bits and more can be no valid code: never a shift by 32 or more.
    Bytes const tooLong{0, 0, 0, 0, 0x80, 0xFF, 0xFF, 0xFF, 0xFF};
    EXPECT_THROW(BitReader(tooLong.data(), tooLong.size()).readUe(), BitReader::Invalid);
    try {
        BitReader(cut.data(), cut.size()).readUe();
    } catch (std::runtime_error const& error) {
        EXPECT_STREQ(error.what(), "Parsing error");
    }
}

// Entropy-coded data holds long runs without a zero pair, which the search skips in steps: a
// triple anywhere in a step, straddling two steps or in the tail after the last step must still be
// the first one found, whatever the search starts from.
TEST(FindStartCodeTriple, FindsTheFirstTripleInLongSparseDataFromEveryStart)
{
    std::mt19937 random(11);
    for (int round = 0; round < 200; ++round) {
        Bytes data(3 + random() % 300);
        // The filler runs from 2 to 255, so zeros and ones come from the planting below alone.
        for (unsigned char& b : data)
            b = static_cast<unsigned char>(2 + random() % 254);
        // A few zero pairs, some of them followed by 01, at random places.
        int const planted = static_cast<int>(random() % 4);
        for (int k = 0; k < planted; ++k) {
            // The planted pair and the byte behind it stay inside the data, which has at least
            // three bytes. Plants may overlap and spoil one another; the expected place is
            // searched afterwards, so that does no harm.
            std::size_t const at = random() % (data.size() - 2);
            data[at] = 0;
            data[at + 1] = 0;
            data[at + 2] = (random() % 2) ? 1 : data[at + 2];
        }
        // The start position may equal the size. Not finding a triple is reported as the size, and
        // one that begins before the start position does not count.
        for (std::size_t from = 0; from <= data.size(); ++from) {
            std::size_t expected = data.size();
            for (std::size_t i = from; i + 2 < data.size(); ++i) {
                if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
                    expected = i;
                    break;
                }
            }
            ASSERT_EQ(findStartCodeTriple(data.data(), from, data.size()), expected)
                << "round " << round << " from " << from << " size " << data.size();
        }
    }
}
