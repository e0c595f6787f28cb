// MLSD listings: lines, facts, file names and the number conversions of fact values.
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <type_traits>

#include <boost/optional/optional_io.hpp>
#include <gtest/gtest.h>

#include "ftp/DirectoryInfo.h"

using Zelm::Utility::DirectoryInfo;
typedef DirectoryInfo::FactsInfo FactsInfo;
typedef FactsInfo::Fact Fact;

// Entries view the text the object holds: a copy or move would view another object's text.
static_assert(!std::is_copy_constructible<DirectoryInfo>::value && !std::is_move_constructible<DirectoryInfo>::value,
    "a DirectoryInfo is handed on by pointer only");

TEST(DirectoryInfo, LineEndsBlankLinesAndAFinalLineWithoutEnd)
{
    for (std::string const separator : {"\r\n", "\n", "\r\n\r\n", "\r", "\r\n  \t"}) {
        for (std::string const last : {"\r\n", ""}) {
            DirectoryInfo const info("type=dir;perm=el; pub" + separator + "type=file;size=10; x.bin" + last);
            ASSERT_EQ(2u, info.size()) << "separator " << testing::PrintToString(separator) << " last "
                                       << testing::PrintToString(last);
            EXPECT_EQ("dir", info[0]["type"].asString());
            EXPECT_EQ("el", info[0]["perm"].asString());
            EXPECT_EQ("pub", info[0]["name"].asString());
            EXPECT_EQ(10u, *info[1]["size"].asUInt());
            EXPECT_EQ("x.bin", info.back()["name"].asString());
            EXPECT_EQ("pub", info.rbegin()[1]["name"].asString());
        }
    }
}

TEST(DirectoryInfo, FreeTextLinesAreSkipped)
{
    DirectoryInfo const info("Listing follows\r\ntype=file;size=1; a\r\nx\r\n;\r\ntype=file;size=2; b\r\n");
    ASSERT_EQ(2u, info.size());
    EXPECT_EQ("a", info.front()["name"].asString());
    EXPECT_EQ("b", info.back()["name"].asString());
    // Counted, so that the client can say so: such a listing is no empty directory.
    EXPECT_EQ(3u, info.unreadableLines());
    EXPECT_EQ("Listing follows", info.firstUnreadableLine());
    DirectoryInfo const readable("\r\ntype=file; a\r\n");
    EXPECT_EQ(0u, readable.unreadableLines());
    EXPECT_TRUE(readable.firstUnreadableLine().empty());
    EXPECT_TRUE(DirectoryInfo("").isEmpty());
    EXPECT_TRUE(DirectoryInfo("\r\n\r\n").isEmpty());
    EXPECT_TRUE(DirectoryInfo(std::string(1, '\0')).isEmpty());
}

TEST(DirectoryInfo, FactsAndFileNames)
{
    struct Case {
        char const* line;
        char const* name;
        std::vector<std::pair<char const*, char const*>> facts;
    } const cases[] = {
        {"type=file;size=512;perm=r; a b.txt", "a b.txt", {{"type", "file"}, {"size", "512"}, {"perm", "r"}}},
        // The facts end at the first "; " (they hold no blank); the name is all that follows and
        // may hold blanks, ";" and "=", "; " too: it was cut at the last "; " before.
        {"type=file; x=1;y; z", "x=1;y; z", {{"type", "file"}, {" x", nullptr}, {"y", nullptr}}},
        {"type=file;size=5; event; 2024-01-01.jpg", "event; 2024-01-01.jpg", {{"type", "file"}, {"size", "5"}}},
        {"type=file; ", "", {{"type", "file"}}},
        {"; readme", "readme", {{"", ""}}},
        // A later duplicate wins.
        {"size=1;size=2; f", "f", {{"size", "2"}}},
        // A fact calling itself "name" does not replace the file name.
        {"name=evil;type=file; real.txt", "real.txt", {{"type", "file"}}},
        // Fact names in any letter case are the same fact (RFC 3659, 7.1): "Type=" lost the type before.
        {"Type=file;SIZE=7;Modify=20240101; f", "f", {{"Type", "file"}, {"type", "file"}, {"TYPE", "file"},
            {"size", "7"}, {"modify", "20240101"}}},
        {"Size=1;size=2; f", "f", {{"SIZE", "2"}}},
        {"Name=evil;type=file; real.txt", "real.txt", {{"type", "file"}}},
    };
    for (auto const& c : cases) {
        FactsInfo const facts{boost::string_view(c.line)};
        EXPECT_EQ(c.name, facts["name"].asString()) << c.line;
        for (auto const& fact : c.facts) {
            if (fact.second)
                EXPECT_EQ(fact.second, facts[fact.first].asString()) << c.line << " fact " << fact.first;
            else
                EXPECT_EQ(nullptr, facts[fact.first].asStringView().data()) << c.line << " fact " << fact.first;
        }
    }
    for (char const* line : {"", ";", "type=file;x", "type=file;size=1"})
        EXPECT_THROW(FactsInfo{boost::string_view(line)}, std::runtime_error) << line;
}

TEST(DirectoryInfo, NumberConversions)
{
    struct Case {
        char const* text;
        boost::optional<std::int64_t> asInt;
        boost::optional<std::uint64_t> asUInt;
    } const cases[] = {
        {"012", 12, 12u},
        {"12abc", 12, 12u},
        {" \t7", 7, 7u},
        {"+3", 3, 3u},
        {"-5", -5, boost::none}, // not wrapped round to a huge size
        {"-0", 0, boost::none},
        {"abc", boost::none, boost::none},
        {"", boost::none, boost::none},
        {"-", boost::none, boost::none},
        {"9223372036854775807", std::numeric_limits<std::int64_t>::max(), 9223372036854775807u},
        {"9223372036854775808", boost::none, 9223372036854775808u},
        {"-9223372036854775808", std::numeric_limits<std::int64_t>::min(), boost::none},
        {"-9223372036854775809", boost::none, boost::none},
        {"18446744073709551615", boost::none, std::numeric_limits<std::uint64_t>::max()},
        {"18446744073709551616", boost::none, boost::none},
    };
    for (auto const& c : cases) {
        Fact const fact{boost::string_view(c.text)};
        EXPECT_EQ(c.asInt, fact.asInt()) << c.text;
        EXPECT_EQ(c.asUInt, fact.asUInt()) << c.text;
    }
    // Only the view's characters count, not those that follow it in the text.
    std::string const text = "123456";
    EXPECT_EQ(12, *Fact(boost::string_view(text.data(), 2)).asInt());
    EXPECT_FALSE(Fact().asInt());
}

TEST(DirectoryInfo, IndexOutsideTheEntriesThrows)
{
    DirectoryInfo const info("type=file; a\r\ntype=file; b\r\n");
    EXPECT_EQ("b", info[1]["name"].asString());
    EXPECT_THROW(info[2], std::out_of_range);
    EXPECT_THROW(info[-1], std::out_of_range);
    std::vector<std::string> names;
    for (auto const& entry : info)
        names.push_back(entry["name"].asString());
    EXPECT_EQ((std::vector<std::string>{"a", "b"}), names);
}
