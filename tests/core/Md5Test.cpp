// MD5 digest: the RFC 1321 test suite, the stream and file paths against the buffer path, the cached
// hexadecimal text, and a cross-check against OpenSSL on random data.
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "core/Md5.h"

using Zelm::Utility::md5;

namespace {

// Passes the length explicitly, so data with zero bytes in it is hashed whole. The text is copied
// into the returned string before the md5 object that holds it goes away.
std::string hexOf(std::string const& data)
{
    md5 m(data.data(), static_cast<unsigned>(data.size()));
    return m.digest().hex_str_value();
}

// Independent reference value: an MD5 digest has 16 bytes, which gives 32 hexadecimal digits.
std::string opensslMd5Hex(std::string const& data)
{
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EXPECT_EQ(EVP_Digest(data.data(), data.size(), out, &len, EVP_md5(), nullptr), 1);
    std::string hex;
    // Two digits and the terminating zero. The %02x format keeps a leading zero, so byte 10
    // becomes "0a".
    char pair[3];
    for (unsigned i = 0; i < len; ++i) {
        std::snprintf(pair, sizeof pair, "%02x", out[i]);
        hex += pair;
    }
    return hex;
}

std::string randomBytes(std::mt19937& random, std::size_t n)
{
    std::string s(n, '\0');
    // Each draw is cut down to its low byte. The callers use fixed seeds, so the data is the same
    // in every run.
    for (char& c : s)
        c = static_cast<char>(random());
    return s;
}

// A stream whose buffer fails after `good` bytes, as a disk read error does.
struct FailingBuf : std::streambuf {
    // Makes the first bytes directly readable. The stream calls underflow only after they are used
    // up, and there the error is thrown.
    explicit FailingBuf(std::size_t good) : m_data(good, 'x') { setg(&m_data[0], &m_data[0], &m_data[0] + good); }
    int_type underflow() override { throw std::ios_base::failure("read error"); }
    std::string m_data;
};

} // namespace

TEST(Md5, Rfc1321Suite)
{
    struct Case {
        char const* text;
        char const* hex;
    } const cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        // Each text takes three routes, as a C string, as a buffer with a length and as a stream,
        // and all must give the published digest.
        md5 fromText(c.text);
        EXPECT_STREQ(fromText.digest().hex_str_value(), c.hex);
        EXPECT_EQ(hexOf(c.text), c.hex);
        std::istringstream in(c.text);
        md5 fromStream(in);
        EXPECT_STREQ(fromStream.digest().hex_str_value(), c.hex);
        // Reaching the end of the stream is the normal way to finish and does not count as an
        // error.
        EXPECT_TRUE(fromStream.good());
    }
}

// Lengths around the 56-byte padding boundary and the 64-byte block, fed whole and byte by byte.
TEST(Md5, AgreesWithOpenSslOnRandomData)
{
    std::mt19937 random(1321);
    std::vector<std::size_t> lengths;
    // The range covers two whole blocks, so it meets both places where padding needs a further
    // block: between 55 and 56 bytes, and between 119 and 120.
    for (std::size_t n = 0; n <= 130; ++n)
        lengths.push_back(n);
    for (std::size_t n : {1000, 1023, 1024, 1025, 4096, 100000})
        lengths.push_back(n);
    for (std::size_t n : lengths) {
        std::string const data = randomBytes(random, n);
        std::string const expected = opensslMd5Hex(data);
        EXPECT_EQ(hexOf(data), expected) << n;

        md5 pieces;
        std::size_t at = 0;
        while (at < n) {
            // A piece has 1 to 97 bytes, cut to what is left so that the loop ends exactly at n.
            // Pieces can stop inside a 64-byte block or run across its end.
            std::size_t const step = std::min<std::size_t>(1 + random() % 97, n - at);
            pieces.update(data.data() + at, static_cast<unsigned>(step));
            at += step;
        }
        EXPECT_EQ(pieces.digest().hex_str_value(), expected) << n;
    }
}

TEST(Md5, StreamMatchesBuffer)
{
    std::mt19937 random(7);
    // 1000 bytes: one short read; 2048: two full reads and an empty one; 3000 read at most 1500.
    for (std::size_t n : {1000, 2048}) {
        std::string const data = randomBytes(random, n);
        std::istringstream in(data);
        md5 fromStream(in);
        EXPECT_EQ(std::string(fromStream.digest().hex_str_value()), hexOf(data)) << n;
        EXPECT_TRUE(in.eof());
    }
    std::string const data = randomBytes(random, 3000);
    std::istringstream in(data);
    // The limit falls inside the second 1024-byte read, which may take only 476 bytes. The stream
    // position afterwards shows that nothing beyond the limit was consumed.
    md5 limited(in, 1500);
    EXPECT_EQ(std::string(limited.digest().hex_str_value()), hexOf(data.substr(0, 1500)));
    EXPECT_EQ(in.tellg(), std::streampos(1500));
}

TEST(Md5, FailedStreamIsNotRead)
{
    std::istringstream in("abc");
    // The text is available, but the stream is already marked as failed, so the result is the
    // digest of empty input.
    in.setstate(std::ios::failbit);
    md5 m(in);
    EXPECT_STREQ(m.digest().hex_str_value(), "d41d8cd98f00b204e9800998ecf8427e");
}

TEST(Md5, ReadErrorIsReported)
{
    // Failing after 1500 bytes lets the first 1024-byte read succeed and breaks the second.
    FailingBuf buf(1500);
    std::istream in(&buf);
    md5 m(in);
    // The istream catches the exception from its buffer and sets badbit, so the error shows as
    // state and not as a throw.
    EXPECT_TRUE(in.bad());
    EXPECT_FALSE(m.good());
    // Starting over also clears the error.
    m.init();
    EXPECT_TRUE(m.good());
}

TEST(Md5, FileContents)
{
    namespace fs = boost::filesystem;
    fs::path const dir = fs::temp_directory_path() / fs::unique_path("kovra-md5-%%%%-%%%%");
    fs::create_directories(dir);
    std::mt19937 random(99);
    std::string const data = randomBytes(random, 5000);
    // The temporary stream is closed at the end of this statement, so the data is written out
    // before the file is hashed.
    std::ofstream(dir / "file", std::ios::binary).write(data.data(), data.size());

    md5 file(dir / "file");
    EXPECT_TRUE(file.good());
    EXPECT_EQ(std::string(file.digest().hex_str_value()), hexOf(data));

    // A file that cannot be opened, or a directory, is reported rather than passed off as empty input.
    md5 missing(dir / "missing");
    EXPECT_FALSE(missing.good());
    md5 directory(dir);
    EXPECT_FALSE(directory.good());
    fs::remove_all(dir);
}

TEST(Md5, DigestIsStableUntilItChanges)
{
    md5 m("abc");
    // A reference into m, not a copy: it shows the new value once another digest is computed.
    md5::digest_type const& first = m.digest();
    char const* hex = first.hex_str_value();
    unsigned char bytes[16];
    std::memcpy(bytes, first.value(), 16);

    md5::digest_type const& again = m.digest();
    // Asking again must return the same object without padding a second time, which would change
    // the bytes.
    EXPECT_EQ(&again, &first);
    EXPECT_EQ(std::memcmp(again.value(), bytes, 16), 0);
    // Compares the pointers, not the characters: the cached text stays where it is.
    EXPECT_EQ(again.hex_str_value(), hex);

    // A new digest replaces the bytes and the text; a copy keeps its own.
    md5::digest_type const copy = first;
    // The copy has to be taken before this point, since the next digest overwrites the object that
    // first refers to.
    m.init();
    m.update("message digest");
    EXPECT_STREQ(m.digest().hex_str_value(), "f96b697d7cb7938d525a2f31aaf161d0");
    EXPECT_STREQ(copy.hex_str_value(), "900150983cd24fb0d6963f7d28e17f72");
}

TEST(Md5, UpdateAfterDigestContinuesFromThePaddedState)
{
    md5 m("abc");
    m.digest();
    // Computing the digest has already fed the padding into the state, so "def" is hashed behind
    // that padding and not directly behind "abc". A new message needs init first.
    m.update("def");
    EXPECT_STRNE(m.digest().hex_str_value(), hexOf("abcdef").c_str());
    m.init();
    m.update("abcdef");
    EXPECT_EQ(std::string(m.digest().hex_str_value()), hexOf("abcdef"));
}

TEST(Md5, ResetReadsTheHexText)
{
    md5 m("abc");
    md5::digest_type const& d = m.digest();
    char hex[33];
    // 32 digits and the terminating zero.
    std::memcpy(hex, d.hex_str_value(), 33);

    md5::digest_type restored;
    restored.reset(hex);
    EXPECT_EQ(std::memcmp(restored.value(), d.value(), 16), 0);
    EXPECT_STREQ(restored.hex_str_value(), hex);

    // Upper-case digits are accepted, but the text always comes back in lower case.
    char upper[33] = "900150983CD24FB0D6963F7D28E17F72";
    restored.reset(upper);
    EXPECT_STREQ(restored.hex_str_value(), hex);

    // Characters that are not hexadecimal digits count as 0, so "zz" gives byte 0, while the pairs
    // "0f" after it and at the end still give 0x0f.
    char odd[33] = "zz0f000000000000000000000000000f";
    restored.reset(odd);
    EXPECT_EQ(restored.value()[0], 0);
    EXPECT_EQ(restored.value()[1], 0x0f);
    EXPECT_EQ(restored.value()[15], 0x0f);
}
