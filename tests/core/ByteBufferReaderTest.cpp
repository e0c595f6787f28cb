#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/ByteBufferReader.h"

using Zelm::http::ByteBufferReader;

namespace {

void expectTooSmall(std::function<void()> const& read)
{
    try {
        read();
        ADD_FAILURE() << "read past the end";
    } catch (std::runtime_error const& e) {
        EXPECT_STREQ("Buffer too small", e.what());
    }
}

} // namespace

TEST(ByteBufferReader, ReadsInOrder)
{
    std::vector<char> const buffer = {0x01, 0x02, 0x41};
    ByteBufferReader reader(buffer);
    EXPECT_EQ(3u, reader.remain());
    EXPECT_EQ(258, reader.readUShort());
    EXPECT_EQ(0x41, reader.readByte());
    EXPECT_EQ(0u, reader.remain());
    EXPECT_EQ("", reader.readString(0));

    std::vector<char> const high = {static_cast<char>(0xFF), static_cast<char>(0xFE), static_cast<char>(0x80)};
    ByteBufferReader unsignedBytes(high);
    EXPECT_EQ(0xFFFE, unsignedBytes.readUShort());
    EXPECT_EQ(0x80, unsignedBytes.readByte());
}

TEST(ByteBufferReader, ShortBufferThrowsAndMovesNothing)
{
    std::vector<char> const empty;
    ByteBufferReader none(empty);
    EXPECT_EQ("", none.readString(0));
    expectTooSmall([&] { none.readByte(); });

    std::vector<char> const one = {0x7A};
    ByteBufferReader reader(one);
    expectTooSmall([&] { reader.readUShort(); });
    expectTooSmall([&] { reader.readString(2); });
    expectTooSmall([&] { reader.check(static_cast<std::size_t>(-1)); });
    EXPECT_EQ(1u, reader.remain());
    EXPECT_EQ(0x7A, reader.readByte());
}

TEST(ByteBufferReader, StringsKeepZeroBytes)
{
    std::vector<char> const buffer = {'a', 0, 'b', 0, 'c'};
    ByteBufferReader reader(buffer);
    std::string const text = reader.readString(4);
    EXPECT_EQ(4u, text.size());
    EXPECT_EQ(std::string("a\0b\0", 4), text);
    EXPECT_EQ("c", reader.readString(1));
}
