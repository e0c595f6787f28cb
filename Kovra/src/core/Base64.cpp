// Base64 codec (RFC 4648): one table-driven encoder for every form, and the three decoders with
// their own acceptance rules over per-alphabet lookup tables.
#include "core/Base64.h"

#include <cstdint>
#include <cstring>
#include <limits>

namespace Zelm {
namespace Base64 {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Lookup values beside the six-bit ones; both have the top bit set, so one OR over a group's four
// values tells whether the group needs a closer look.
constexpr std::uint8_t kInvalid = 0xFF;
constexpr std::uint8_t kPad = 0xFE;

struct DecodeTable {
    std::uint8_t value[256];
};

constexpr DecodeTable makeTable(bool urlSafe)
{
    DecodeTable t{};
    for (auto& v : t.value)
        v = kInvalid;
    for (int i = 0; i < 64; ++i)
        t.value[static_cast<std::uint8_t>(kAlphabet[i])] = static_cast<std::uint8_t>(i);
    t.value[static_cast<std::uint8_t>('=')] = kPad;
    if (urlSafe) {
        t.value[static_cast<std::uint8_t>('-')] = 62;
        t.value[static_cast<std::uint8_t>('_')] = 63;
    }
    return t;
}

constexpr DecodeTable kStandardTable = makeTable(false);
constexpr DecodeTable kUrlSafeTable = makeTable(true);

inline std::uint8_t lookup(DecodeTable const& table, char c)
{
    return table.value[static_cast<std::uint8_t>(c)];
}

constexpr std::size_t encodedLength(std::size_t n)
{
    return (n + 2) / 3 * 4;
}

// Every twelve-bit value as its two characters: one lookup per half group.
struct PairTable {
    char pair[4096][2];
};

constexpr PairTable makePairTable()
{
    PairTable t{};
    for (int v = 0; v < 4096; ++v) {
        t.pair[v][0] = kAlphabet[v >> 6];
        t.pair[v][1] = kAlphabet[v & 0x3F];
    }
    return t;
}

constexpr PairTable kPairs = makePairTable();

// Writes exactly encodedLength(n) characters.
void encodeInto(unsigned char const* src, std::size_t n, char* dst)
{
    std::size_t i = 0;
    for (; i + 3 <= n; i += 3) {
        std::uint32_t const v = std::uint32_t(src[i]) << 16 | std::uint32_t(src[i + 1]) << 8 | src[i + 2];
        std::memcpy(dst, kPairs.pair[v >> 12], 2);
        std::memcpy(dst + 2, kPairs.pair[v & 0xFFF], 2);
        dst += 4;
    }
    std::size_t const rest = n - i;
    if (rest == 1) {
        std::uint32_t const v = src[i];
        dst[0] = kAlphabet[v >> 2];
        dst[1] = kAlphabet[(v & 0x03) << 4];
        dst[2] = '=';
        dst[3] = '=';
    } else if (rest == 2) {
        std::uint32_t const v = std::uint32_t(src[i]) << 8 | src[i + 1];
        dst[0] = kAlphabet[v >> 10];
        dst[1] = kAlphabet[(v >> 4) & 0x3F];
        dst[2] = kAlphabet[(v & 0x0F) << 2];
        dst[3] = '=';
    }
}

template <typename Container>
Container encodeToContainer(char const* data, std::size_t size)
{
    Container out(encodedLength(size), '\0');
    encodeInto(reinterpret_cast<unsigned char const*>(data), size, out.data());
    return out;
}

// The rule shared by base64Decode and Decoder::decode: every group gives three bytes, "=" counts
// as 0. Fills out with 3 * (size / 4) bytes; false at the first character the table rejects.
bool decodeWholeGroups(DecodeTable const& table, char const* src, std::size_t size, char* out)
{
    for (std::size_t i = 0; i + 4 <= size; i += 4, out += 3) {
        std::uint8_t v[4] = {lookup(table, src[i]), lookup(table, src[i + 1]), lookup(table, src[i + 2]),
                             lookup(table, src[i + 3])};
        if ((v[0] | v[1] | v[2] | v[3]) & 0x80) {
            for (auto& x : v) {
                if (x == kInvalid)
                    return false;
                if (x == kPad)
                    x = 0;
            }
        }
        std::uint32_t const bits = std::uint32_t(v[0]) << 18 | std::uint32_t(v[1]) << 12 | std::uint32_t(v[2]) << 6 | v[3];
        out[0] = static_cast<char>(bits >> 16);
        out[1] = static_cast<char>(bits >> 8);
        out[2] = static_cast<char>(bits);
    }
    return true;
}

// The bytes that padding stands for: one per "=" at the end of the text, never more than there are.
std::size_t paddingBytes(char const* src, std::size_t size, std::size_t decoded)
{
    std::size_t pads = 0;
    while (pads < size && src[size - 1 - pads] == '=')
        ++pads;
    return pads < decoded ? pads : decoded;
}

} // namespace

int Encode(char const* src, unsigned srcLen, char* dst, unsigned dstSize, unsigned* outLen)
{
    std::uint64_t const required = encodedLength(std::uint64_t(srcLen));
    if (required > std::numeric_limits<unsigned>::max()) {
        if (outLen)
            *outLen = std::numeric_limits<unsigned>::max();
        return -2;
    }
    if (outLen)
        *outLen = static_cast<unsigned>(required);
    if (required > dstSize)
        return -2;
    encodeInto(reinterpret_cast<unsigned char const*>(src), srcLen, dst);
    if (required < dstSize)
        dst[required] = '\0';
    return 0;
}

std::string Encode(std::string const& src)
{
    return encodeToContainer<std::string>(src.data(), src.size());
}

int Decode(char const* src, unsigned srcLen, char* dst, unsigned dstSize, unsigned* outLen)
{
    // Some devices send their Base64 answers as "+ " and the text.
    if (srcLen >= 2 && src[0] == '+' && src[1] == ' ') {
        src += 2;
        srcLen -= 2;
    }
    if (srcLen == 0 || src[0] == '\0')
        return -1;

    unsigned const groups = srcLen / 4;
    // Padding makes the exact size cheaper to find by walking the groups than by decoding; only a
    // destination below the upper bound needs it.
    if (std::uint64_t(groups) * 3 > dstSize) {
        unsigned needed = 0;
        for (unsigned g = 0; g < groups; ++g) {
            char const* q = src + 4 * g;
            needed += q[2] == '=' ? 1 : q[3] == '=' ? 2 : 3;
        }
        if (needed > dstSize) {
            if (outLen)
                *outLen = needed;
            return -2;
        }
    }

    unsigned char* out = reinterpret_cast<unsigned char*>(dst);
    for (unsigned g = 0; g < groups; ++g) {
        char const* q = src + 4 * g;
        std::uint8_t const a = lookup(kStandardTable, q[0]);
        std::uint8_t const b = lookup(kStandardTable, q[1]);
        std::uint8_t const c = lookup(kStandardTable, q[2]);
        std::uint8_t const d = lookup(kStandardTable, q[3]);
        if (((a | b | c | d) & 0x80) == 0) {
            out[0] = static_cast<unsigned char>(a << 2 | b >> 4);
            out[1] = static_cast<unsigned char>(b << 4 | c >> 2);
            out[2] = static_cast<unsigned char>(c << 6 | d);
            out += 3;
            continue;
        }
        // A group with padding or a character outside the alphabet.
        if ((a | b) & 0x80)
            return -1;
        *out++ = static_cast<unsigned char>(a << 2 | b >> 4);
        if (q[2] == '=')
            continue;
        if (c & 0x80)
            return -1;
        *out++ = static_cast<unsigned char>(b << 4 | c >> 2);
        if (q[3] == '=')
            continue;
        if (d & 0x80)
            return -1;
        *out++ = static_cast<unsigned char>(c << 6 | d);
    }
    unsigned const needed = static_cast<unsigned>(out - reinterpret_cast<unsigned char*>(dst));
    if (needed < dstSize)
        dst[needed] = '\0';
    if (outLen)
        *outLen = needed;
    return 0;
}

int Decode(char const* src, unsigned srcLen, char* dst, unsigned* outLen)
{
    unsigned textLen = srcLen;
    if (textLen >= 2 && src[0] == '+' && src[1] == ' ')
        textLen -= 2;
    return Decode(src, srcLen, dst, textLen / 4 * 3 + 1, outLen);
}

std::string base64Encode(std::string const& data)
{
    return encodeToContainer<std::string>(data.data(), data.size());
}

std::string base64Encode(std::vector<char> const& data)
{
    return encodeToContainer<std::string>(data.data(), data.size());
}

std::string base64Encode(boost::iterator_range<char const*> const& data)
{
    return encodeToContainer<std::string>(data.begin(), static_cast<std::size_t>(data.size()));
}

std::string base64Decode(std::string const& text)
{
    if (text.size() % 4 != 0)
        return std::string();
    std::string out(text.size() / 4 * 3, '\0');
    if (!decodeWholeGroups(kStandardTable, text.data(), text.size(), out.data()))
        return std::string();
    out.resize(out.size() - paddingBytes(text.data(), text.size(), out.size()));
    return out;
}

std::vector<char> Encoder::encode(char const* data, long size)
{
    if (size <= 0)
        return std::vector<char>();
    return encodeToContainer<std::vector<char>>(data, static_cast<std::size_t>(size));
}

std::vector<char> Decoder::decode(char const* data, long size)
{
    if (size <= 0 || size % 4 != 0)
        return std::vector<char>();
    std::size_t const n = static_cast<std::size_t>(size);
    std::vector<char> out(n / 4 * 3);
    if (!decodeWholeGroups(kUrlSafeTable, data, n, out.data()))
        throw std::runtime_error("Base64: symbol is not correct");
    out.resize(out.size() - paddingBytes(data, n, out.size()));
    return out;
}

} // namespace Base64
} // namespace Zelm
