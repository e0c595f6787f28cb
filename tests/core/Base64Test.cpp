// Base64 codec: every encoder and decoder against coreutils base64, and the acceptance rules that
// set the buffer, string and chunk decoders apart.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>
#include <boost/iostreams/device/back_inserter.hpp>
#include <boost/iostreams/filtering_stream.hpp>
#include <gtest/gtest.h>

#include "core/Base64.h"

using namespace Zelm;

namespace {

std::string bytes(std::vector<char> const& v)
{
    return std::string(v.begin(), v.end());
}

// Encoded text of every buffer as coreutils base64 writes it, from one run of the tool.
std::vector<std::string> coreutilsEncode(std::vector<std::string> const& buffers)
{
    namespace fs = boost::filesystem;
    fs::path const dir = fs::temp_directory_path() / fs::unique_path("kovra-base64-%%%%-%%%%");
    fs::create_directories(dir);
    for (std::size_t i = 0; i < buffers.size(); ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "%05zu", i);
        std::ofstream(dir / name, std::ios::binary).write(buffers[i].data(), buffers[i].size());
    }
    std::string const command =
        "cd '" + dir.string() + "' && for f in $(ls | sort); do base64 -w0 \"$f\" || exit 1; echo; done";
    FILE* pipe = popen(command.c_str(), "r");
    EXPECT_NE(pipe, nullptr);
    std::string output;
    char chunk[65536];
    std::size_t n;
    while (pipe && (n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0)
        output.append(chunk, n);
    int const status = pipe ? pclose(pipe) : -1;
    fs::remove_all(dir);
    EXPECT_EQ(status, 0) << "coreutils base64 failed";

    std::vector<std::string> lines;
    std::istringstream in(output);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    EXPECT_EQ(lines.size(), buffers.size());
    return lines;
}

std::string decodeThroughChain(std::string const& text)
{
    std::vector<char> sink;
    {
        boost::iostreams::filtering_ostream os;
        os.push(Base64::Decoder(), 128);
        os.push(boost::iostreams::back_inserter(sink));
        for (char c : text)
            os.put(c);
        os.flush();
        EXPECT_TRUE(os.good());
    }
    return bytes(sink);
}

// A sink that takes at most `room` bytes per write.
struct ShortSink {
    typedef char char_type;
    typedef boost::iostreams::sink_tag category;
    std::string* taken;
    std::streamsize room;
    std::streamsize write(char const* s, std::streamsize n)
    {
        std::streamsize const k = std::min(n, room);
        taken->append(s, static_cast<std::size_t>(k));
        return k;
    }
};

} // namespace

// Every form agrees with coreutils on random buffers of every length class, including data that
// ends in real zero bytes (which a decoder must not take for padding).
TEST(Base64, AgreesWithCoreutils)
{
    std::mt19937 random(20240601);
    std::vector<std::string> buffers;
    for (std::size_t len = 0; len <= 70; ++len)
        buffers.emplace_back(len, '\0');
    for (std::size_t len : {255, 256, 257, 1000, 4096, 65537})
        buffers.emplace_back(len, '\0');
    for (std::size_t i = 0; i < buffers.size(); ++i) {
        for (char& c : buffers[i])
            c = static_cast<char>(random());
        // Every other buffer ends in one to three zero bytes.
        if (i % 2 == 1)
            for (std::size_t z = 0; z <= i % 3 && z < buffers[i].size(); ++z)
                buffers[i][buffers[i].size() - 1 - z] = '\0';
    }
    std::string all(256, '\0');
    for (int i = 0; i < 256; ++i)
        all[i] = static_cast<char>(i);
    buffers.push_back(all);

    std::vector<std::string> const expected = coreutilsEncode(buffers);
    ASSERT_EQ(expected.size(), buffers.size());

    for (std::size_t i = 0; i < buffers.size(); ++i) {
        std::string const& data = buffers[i];
        std::string const& text = expected[i];
        SCOPED_TRACE("buffer of " + std::to_string(data.size()) + " bytes");

        std::vector<char> encoded(text.size() + 1, '#');
        unsigned outLen = 0;
        ASSERT_EQ(Base64::Encode(data.data(), data.size(), encoded.data(), encoded.size(), &outLen), 0);
        EXPECT_EQ(outLen, text.size());
        EXPECT_EQ(std::string(encoded.data()), text);
        EXPECT_EQ(Base64::Encode(data), text);
        EXPECT_EQ(Base64::base64Encode(data), text);
        EXPECT_EQ(Base64::base64Encode(std::vector<char>(data.begin(), data.end())), text);
        EXPECT_EQ(Base64::base64Encode(boost::iterator_range<char const*>(data.data(), data.data() + data.size())),
                  text);
        EXPECT_EQ(bytes(Base64::Encoder::encode(data.data(), static_cast<long>(data.size()))), text);

        // Exact-size destination: the bytes and no NUL.
        std::vector<char> decoded(data.size());
        outLen = 12345;
        int const rc = Base64::Decode(text.c_str(), text.size(), decoded.data(), decoded.size(), &outLen);
        if (data.empty()) {
            EXPECT_EQ(rc, -1); // the empty text
        } else {
            EXPECT_EQ(rc, 0);
            EXPECT_EQ(outLen, data.size());
            EXPECT_EQ(bytes(decoded), data);
        }
        EXPECT_EQ(Base64::base64Decode(text), data);
        EXPECT_EQ(bytes(Base64::Decoder::decode(text.data(), static_cast<long>(text.size()))), data);
        if (!text.empty()) {
            EXPECT_EQ(decodeThroughChain(text), data);
        }
    }
}

TEST(Base64, EncodesTheClassicExamples)
{
    struct Case {
        char const* data;
        char const* text;
    } const cases[] = {{"", ""}, {"M", "TQ=="}, {"Ma", "TWE="}, {"Man", "TWFu"}, {"Many", "TWFueQ=="}};
    for (auto const& c : cases) {
        EXPECT_EQ(Base64::Encode(std::string(c.data)), c.text);
        EXPECT_EQ(Base64::base64Encode(std::string(c.data)), c.text);
    }
    EXPECT_TRUE(Base64::Encoder::encode("Man", 0).empty());
    EXPECT_TRUE(Base64::Encoder::encode("Man", -3).empty());
}

TEST(Base64, EncodedLengthIsFourPerStartedTriple)
{
    for (std::size_t n = 0; n < 100; ++n)
        EXPECT_EQ(Base64::Encode(std::string(n, 'x')).size(), (n + 2) / 3 * 4) << n;
}

TEST(Base64BufferEncode, WritesNulOnlyWhenThereIsRoom)
{
    char dst[8];
    unsigned outLen = 0;

    std::memset(dst, '#', sizeof dst);
    EXPECT_EQ(Base64::Encode("Man", 3, dst, 4, &outLen), 0);
    EXPECT_EQ(outLen, 4u);
    EXPECT_EQ(std::string(dst, 5), "TWFu#");

    std::memset(dst, '#', sizeof dst);
    EXPECT_EQ(Base64::Encode("Man", 3, dst, 5, nullptr), 0);
    EXPECT_EQ(std::string(dst, 5), std::string("TWFu\0", 5));

    std::memset(dst, '#', sizeof dst);
    outLen = 0;
    EXPECT_EQ(Base64::Encode("Man", 3, dst, 3, &outLen), -2);
    EXPECT_EQ(outLen, 4u);
    EXPECT_EQ(std::string(dst, sizeof dst), std::string(sizeof dst, '#'));

    EXPECT_EQ(Base64::Encode("", 0, dst, 1, &outLen), 0);
    EXPECT_EQ(outLen, 0u);
    EXPECT_EQ(dst[0], '\0');
}

TEST(Base64BufferEncode, RefusesLengthsBeyondThirtyTwoBits)
{
    // The source is never read: the encoded length alone is out of range.
    char src[1] = {0};
    unsigned outLen = 0;
    EXPECT_EQ(Base64::Encode(src, 3221225470u, nullptr, 0xFFFFFFFFu, &outLen), -2);
    EXPECT_EQ(outLen, 0xFFFFFFFFu);
    EXPECT_EQ(Base64::Encode(src, 0xFFFFFFFFu, nullptr, 0xFFFFFFFFu, &outLen), -2);
    EXPECT_EQ(outLen, 0xFFFFFFFFu);
}

// The buffer decoder's rules, through the entry without a destination size (whose buffer has the
// documented 3 * groups + 1 bytes).
TEST(Base64BufferDecode, AcceptanceRules)
{
    struct Case {
        std::string text;
        int rc;
        std::string data;
    } const cases[] = {
        {"TWFu", 0, "Man"},
        {"+ TWFu", 0, "Man"}, // devices that answer "+ " and the text
        {"TQ==", 0, "M"},
        {"TWE=", 0, "Ma"},
        {"TQ==TWFu", 0, "MMan"}, // padded groups may stand mid-text
        {"TQ=x", 0, "M"},        // after "=" in third place the fourth is not looked at
        {"TWFuTQ", 0, "Man"},    // characters after the last whole group are ignored
        {"TWF", 0, ""},
        {"+", 0, ""},
        {"", -1, ""},
        {"+ ", -1, ""},
        {std::string("\0AAA", 4), -1, ""},
        // Characters outside the alphabet are errors, not spoilt bytes.
        {"TW u", -1, ""},
        {"TW\nu", -1, ""},
        {"TWF-", -1, ""},
        {"=QQQ", -1, ""},
        {"Q=QQ", -1, ""},
        {"TWF\x80", -1, ""},
        {"TWFuTW*u", -1, ""},
        {std::string("TW\0u", 4), -1, ""},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        std::string const src = c.text; // NUL-terminated copy
        std::vector<char> dst(c.text.size() / 4 * 3 + 1, '#');
        unsigned outLen = 777;
        int const rc = Base64::Decode(src.c_str(), c.text.size(), dst.data(), &outLen);
        EXPECT_EQ(rc, c.rc);
        if (rc == 0) {
            EXPECT_EQ(outLen, c.data.size());
            EXPECT_EQ(std::string(dst.data(), outLen), c.data);
            EXPECT_EQ(dst[outLen], '\0');
        } else {
            EXPECT_EQ(outLen, 777u);
        }
    }
}

TEST(Base64BufferDecode, ShortPrefixDoesNotUnderflowTheLength)
{
    // "+ " with a length of 1: the prefix is not whole, so nothing is skipped and no group is read.
    char dst[8];
    std::memset(dst, '#', sizeof dst);
    unsigned outLen = 777;
    EXPECT_EQ(Base64::Decode("+ AAAAAAAA", 1, dst, &outLen), 0);
    EXPECT_EQ(outLen, 0u);
    EXPECT_EQ(dst[0], '\0');
    EXPECT_EQ(std::string(dst + 1, 7), std::string(7, '#'));
    EXPECT_EQ(Base64::Decode("+ AAAAAAAA", 0, dst, &outLen), -1);
}

TEST(Base64BufferDecode, NeverWritesPastTheDestination)
{
    unsigned outLen = 0;
    // Exact size: the bytes and no NUL.
    std::vector<char> exact(3, '#');
    EXPECT_EQ(Base64::Decode("TWFu", 4, exact.data(), exact.size(), &outLen), 0);
    EXPECT_EQ(bytes(exact), "Man");

    // Too small: nothing written, the size needed reported.
    char small[4] = {'#', '#', '#', '#'};
    outLen = 0;
    EXPECT_EQ(Base64::Decode("TWFuTWFu", 8, small, sizeof small, &outLen), -2);
    EXPECT_EQ(outLen, 6u);
    EXPECT_EQ(std::string(small, 4), "####");
    EXPECT_EQ(Base64::Decode("TQ==", 4, small, 0, &outLen), -2);
    EXPECT_EQ(outLen, 1u);

    // Padding counts: "TQ==" needs one byte, "TWE=" two.
    char one[1] = {'#'};
    EXPECT_EQ(Base64::Decode("TQ==", 4, one, 1, &outLen), 0);
    EXPECT_EQ(one[0], 'M');
    EXPECT_EQ(Base64::Decode("TWE=", 4, one, 1, &outLen), -2);
    EXPECT_EQ(outLen, 2u);

    // A text with no whole group into a destination of no bytes.
    EXPECT_EQ(Base64::Decode("TW", 2, nullptr, 0, &outLen), 0);
    EXPECT_EQ(outLen, 0u);
}

TEST(Base64StringDecode, AcceptanceRules)
{
    struct Case {
        std::string text;
        std::string data;
    } const cases[] = {
        {"TWFu", "Man"},
        {"TQ==", "M"},
        {"TWE=", "Ma"},
        {"", ""},
        {"TWF", ""},
        {"TWFuT", ""},
        {"TW u", ""},
        {"TWFu\n", ""},
        {"TWF\x80", ""},
        {"TWF-", ""}, // the URL-safe alphabet is the chunk decoder's
        // Real zero bytes at the end of the data stay; only the padding's bytes go.
        {"AAAA", std::string(3, '\0')},
        {"AAA=", std::string(2, '\0')},
        {"AA==", std::string(1, '\0')},
        {"TWFuAA==", std::string("Man\0", 4)},
        {"TWFuAAAA", std::string("Man\0\0\0", 6)},
        // "=" counts as 0 wherever it stands.
        {"QQ==QQ==", std::string("A\0\0A", 4)},
        {"====", ""},
        {"Q===", ""},
    };
    for (auto const& c : cases)
        EXPECT_EQ(Base64::base64Decode(c.text), c.data) << c.text;
}

TEST(Base64ChunkDecode, AcceptanceRules)
{
    struct Case {
        std::string text;
        std::string data;
    } const cases[] = {
        {"TWFu", "Man"},
        {"TQ==", "M"},
        {"QQ==", "A"},
        {"TWF", ""},
        {"", ""},
        {"====", ""},
        {"AAAA", std::string(3, '\0')},
        {"QQ==QQ==", std::string("A\0\0A", 4)},
    };
    for (auto const& c : cases)
        EXPECT_EQ(bytes(Base64::Decoder::decode(c.text.data(), static_cast<long>(c.text.size()))), c.data) << c.text;

    EXPECT_EQ(Base64::Decoder::decode("TWF-", 4), Base64::Decoder::decode("TWF+", 4));
    EXPECT_EQ(Base64::Decoder::decode("TWF_", 4), Base64::Decoder::decode("TWF/", 4));
    EXPECT_TRUE(Base64::Decoder::decode("TWFu", -4).empty());

    for (char const* bad : {"TW*u", "TW u", "TWFuTW\nu", "TWF\x80"}) {
        try {
            Base64::Decoder::decode(bad, static_cast<long>(std::strlen(bad)));
            ADD_FAILURE() << "no exception for " << bad;
        } catch (std::runtime_error const& e) {
            EXPECT_STREQ(e.what(), "Base64: symbol is not correct");
        }
    }
}

TEST(Base64ChunkDecode, WriteHandsWholeChunksToTheSink)
{
    Base64::Decoder decoder;
    std::stringbuf sink;
    EXPECT_EQ(decoder.write(sink, "TWFuTQ==", 8), 8);
    EXPECT_EQ(sink.str(), "ManM");

    auto expectWriteFailure = [](auto&& call) {
        try {
            call();
            ADD_FAILURE() << "no exception";
        } catch (std::runtime_error const& e) {
            EXPECT_STREQ(e.what(), "Could not write full decoded string");
        }
    };
    expectWriteFailure([&] { decoder.write(sink, "TWF", 3); });
    expectWriteFailure([&] { decoder.write(sink, "====", 4); });

    std::string taken;
    ShortSink shortSink{&taken, 2};
    expectWriteFailure([&] { decoder.write(shortSink, "TWFu", 4); });
    EXPECT_EQ(taken, "Ma");
}

TEST(Base64ChunkDecode, ChainFailsOnTheLastChunkWhenTheTextIsNotWholeGroups)
{
    std::string data(200, '\0');
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<char>(i * 7);
    std::string const text = Base64::base64Encode(data); // 268 characters: chunks of 128, 128 and 12
    ASSERT_EQ(decodeThroughChain(text), data);

    std::vector<char> sink;
    boost::iostreams::filtering_ostream os;
    os.push(Base64::Decoder(), 128);
    os.push(boost::iostreams::back_inserter(sink));
    os.write(text.data(), text.size() - 1);
    EXPECT_TRUE(os.good()); // the first two chunks passed
    os.flush(); // the remainder of 11 characters fails to decode
    EXPECT_TRUE(os.bad());
    // Flushed link by link, the sink still gets the bytes of the whole chunks.
    os.strict_sync();
    EXPECT_EQ(bytes(sink), data.substr(0, 192));

    // What the chain hands over for that remainder.
    std::stringbuf plain;
    EXPECT_THROW(Base64::Decoder().write(plain, text.data() + 256, 11), std::runtime_error);
}
