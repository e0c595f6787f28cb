// MD5 message digest (RFC 1321): the block transform, the update and padding steps, and the input
// paths over buffers, texts, streams and files.
#include "core/Md5.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <istream>
#include <limits>
#include <string.h>

#include "core/StringUtils.h"

namespace Zelm {
namespace Utility {

namespace {

// Digest bytes stay in memory after their owner is gone unless they are wiped in a way the
// compiler may not drop; HA1 values of Digest authorisation are worth that.
void wipe(void* p, std::size_t n)
{
    explicit_bzero(p, n);
}

inline std::uint32_t loadLittleEndian(unsigned char const* p)
{
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    std::uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
#else
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
#endif
}

inline void storeLittleEndian(std::uint32_t v, unsigned char* p)
{
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
    p[2] = static_cast<unsigned char>(v >> 16);
    p[3] = static_cast<unsigned char>(v >> 24);
}

inline std::uint32_t rotateLeft(std::uint32_t x, int n)
{
    return x << n | x >> (32 - n);
}

inline std::uint32_t F(std::uint32_t x, std::uint32_t y, std::uint32_t z) { return z ^ (x & (y ^ z)); }
inline std::uint32_t G(std::uint32_t x, std::uint32_t y, std::uint32_t z) { return y ^ (z & (x ^ y)); }
inline std::uint32_t H(std::uint32_t x, std::uint32_t y, std::uint32_t z) { return x ^ y ^ z; }
inline std::uint32_t I(std::uint32_t x, std::uint32_t y, std::uint32_t z) { return y ^ (x | ~z); }

#define ZELM_MD5_STEP(f, a, b, c, d, x, s, ac) \
    a += f(b, c, d) + (x) + std::uint32_t(ac); \
    a = rotateLeft(a, s) + b

void transform(std::uint32_t (&state)[4], unsigned char const* block)
{
    std::uint32_t x[16];
    for (int i = 0; i < 16; ++i)
        x[i] = loadLittleEndian(block + 4 * i);
    std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3];

    ZELM_MD5_STEP(F, a, b, c, d, x[0], 7, 0xd76aa478);
    ZELM_MD5_STEP(F, d, a, b, c, x[1], 12, 0xe8c7b756);
    ZELM_MD5_STEP(F, c, d, a, b, x[2], 17, 0x242070db);
    ZELM_MD5_STEP(F, b, c, d, a, x[3], 22, 0xc1bdceee);
    ZELM_MD5_STEP(F, a, b, c, d, x[4], 7, 0xf57c0faf);
    ZELM_MD5_STEP(F, d, a, b, c, x[5], 12, 0x4787c62a);
    ZELM_MD5_STEP(F, c, d, a, b, x[6], 17, 0xa8304613);
    ZELM_MD5_STEP(F, b, c, d, a, x[7], 22, 0xfd469501);
    ZELM_MD5_STEP(F, a, b, c, d, x[8], 7, 0x698098d8);
    ZELM_MD5_STEP(F, d, a, b, c, x[9], 12, 0x8b44f7af);
    ZELM_MD5_STEP(F, c, d, a, b, x[10], 17, 0xffff5bb1);
    ZELM_MD5_STEP(F, b, c, d, a, x[11], 22, 0x895cd7be);
    ZELM_MD5_STEP(F, a, b, c, d, x[12], 7, 0x6b901122);
    ZELM_MD5_STEP(F, d, a, b, c, x[13], 12, 0xfd987193);
    ZELM_MD5_STEP(F, c, d, a, b, x[14], 17, 0xa679438e);
    ZELM_MD5_STEP(F, b, c, d, a, x[15], 22, 0x49b40821);

    ZELM_MD5_STEP(G, a, b, c, d, x[1], 5, 0xf61e2562);
    ZELM_MD5_STEP(G, d, a, b, c, x[6], 9, 0xc040b340);
    ZELM_MD5_STEP(G, c, d, a, b, x[11], 14, 0x265e5a51);
    ZELM_MD5_STEP(G, b, c, d, a, x[0], 20, 0xe9b6c7aa);
    ZELM_MD5_STEP(G, a, b, c, d, x[5], 5, 0xd62f105d);
    ZELM_MD5_STEP(G, d, a, b, c, x[10], 9, 0x02441453);
    ZELM_MD5_STEP(G, c, d, a, b, x[15], 14, 0xd8a1e681);
    ZELM_MD5_STEP(G, b, c, d, a, x[4], 20, 0xe7d3fbc8);
    ZELM_MD5_STEP(G, a, b, c, d, x[9], 5, 0x21e1cde6);
    ZELM_MD5_STEP(G, d, a, b, c, x[14], 9, 0xc33707d6);
    ZELM_MD5_STEP(G, c, d, a, b, x[3], 14, 0xf4d50d87);
    ZELM_MD5_STEP(G, b, c, d, a, x[8], 20, 0x455a14ed);
    ZELM_MD5_STEP(G, a, b, c, d, x[13], 5, 0xa9e3e905);
    ZELM_MD5_STEP(G, d, a, b, c, x[2], 9, 0xfcefa3f8);
    ZELM_MD5_STEP(G, c, d, a, b, x[7], 14, 0x676f02d9);
    ZELM_MD5_STEP(G, b, c, d, a, x[12], 20, 0x8d2a4c8a);

    ZELM_MD5_STEP(H, a, b, c, d, x[5], 4, 0xfffa3942);
    ZELM_MD5_STEP(H, d, a, b, c, x[8], 11, 0x8771f681);
    ZELM_MD5_STEP(H, c, d, a, b, x[11], 16, 0x6d9d6122);
    ZELM_MD5_STEP(H, b, c, d, a, x[14], 23, 0xfde5380c);
    ZELM_MD5_STEP(H, a, b, c, d, x[1], 4, 0xa4beea44);
    ZELM_MD5_STEP(H, d, a, b, c, x[4], 11, 0x4bdecfa9);
    ZELM_MD5_STEP(H, c, d, a, b, x[7], 16, 0xf6bb4b60);
    ZELM_MD5_STEP(H, b, c, d, a, x[10], 23, 0xbebfbc70);
    ZELM_MD5_STEP(H, a, b, c, d, x[13], 4, 0x289b7ec6);
    ZELM_MD5_STEP(H, d, a, b, c, x[0], 11, 0xeaa127fa);
    ZELM_MD5_STEP(H, c, d, a, b, x[3], 16, 0xd4ef3085);
    ZELM_MD5_STEP(H, b, c, d, a, x[6], 23, 0x04881d05);
    ZELM_MD5_STEP(H, a, b, c, d, x[9], 4, 0xd9d4d039);
    ZELM_MD5_STEP(H, d, a, b, c, x[12], 11, 0xe6db99e5);
    ZELM_MD5_STEP(H, c, d, a, b, x[15], 16, 0x1fa27cf8);
    ZELM_MD5_STEP(H, b, c, d, a, x[2], 23, 0xc4ac5665);

    ZELM_MD5_STEP(I, a, b, c, d, x[0], 6, 0xf4292244);
    ZELM_MD5_STEP(I, d, a, b, c, x[7], 10, 0x432aff97);
    ZELM_MD5_STEP(I, c, d, a, b, x[14], 15, 0xab9423a7);
    ZELM_MD5_STEP(I, b, c, d, a, x[5], 21, 0xfc93a039);
    ZELM_MD5_STEP(I, a, b, c, d, x[12], 6, 0x655b59c3);
    ZELM_MD5_STEP(I, d, a, b, c, x[3], 10, 0x8f0ccc92);
    ZELM_MD5_STEP(I, c, d, a, b, x[10], 15, 0xffeff47d);
    ZELM_MD5_STEP(I, b, c, d, a, x[1], 21, 0x85845dd1);
    ZELM_MD5_STEP(I, a, b, c, d, x[8], 6, 0x6fa87e4f);
    ZELM_MD5_STEP(I, d, a, b, c, x[15], 10, 0xfe2ce6e0);
    ZELM_MD5_STEP(I, c, d, a, b, x[6], 15, 0xa3014314);
    ZELM_MD5_STEP(I, b, c, d, a, x[13], 21, 0x4e0811a1);
    ZELM_MD5_STEP(I, a, b, c, d, x[4], 6, 0xf7537e82);
    ZELM_MD5_STEP(I, d, a, b, c, x[11], 10, 0xbd3af235);
    ZELM_MD5_STEP(I, c, d, a, b, x[2], 15, 0x2ad7d2bb);
    ZELM_MD5_STEP(I, b, c, d, a, x[9], 21, 0xeb86d391);

    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
}

#undef ZELM_MD5_STEP

constexpr std::size_t kStreamBlock = 1024;

} // namespace

// ---- digest_type ----

md5::digest_type::digest_type() : m_value{} {}

md5::digest_type::digest_type(digest_type const& other)
{
    std::memcpy(m_value, other.m_value, sizeof m_value);
}

md5::digest_type& md5::digest_type::operator=(digest_type const& other)
{
    if (this != &other)
        setBytes(other.m_value);
    return *this;
}

md5::digest_type::~digest_type()
{
    wipe(m_value, sizeof m_value);
    dropHex();
}

void md5::digest_type::dropHex() const
{
    if (m_hex) {
        wipe(m_hex.get(), 33);
        m_hex.reset();
    }
}

void md5::digest_type::setBytes(unsigned char const (&bytes)[16])
{
    dropHex();
    std::memcpy(m_value, bytes, sizeof m_value);
}

char const* md5::digest_type::hex_str_value() const
{
    if (!m_hex) {
        static char const digits[] = "0123456789abcdef";
        std::unique_ptr<char[]> hex(new char[33]);
        for (int i = 0; i < 16; ++i) {
            hex[2 * i] = digits[m_value[i] >> 4];
            hex[2 * i + 1] = digits[m_value[i] & 0x0F];
        }
        hex[32] = '\0';
        m_hex = std::move(hex);
    }
    return m_hex.get();
}

void md5::digest_type::reset(char const (&hex)[33])
{
    unsigned char bytes[16];
    for (int i = 0; i < 16; ++i) {
        int const hi = hexDigitValue(hex[2 * i]);
        int const lo = hexDigitValue(hex[2 * i + 1]);
        bytes[i] = static_cast<unsigned char>(hi < 0 ? 0 : lo < 0 ? hi : hi << 4 | lo);
    }
    setBytes(bytes);
    wipe(bytes, sizeof bytes);
}

// ---- md5 ----

md5::md5()
{
    init();
}

md5::md5(void const* data, unsigned int len)
{
    init();
    update(data, len);
}

md5::md5(char const* text)
{
    init();
    update(text);
}

md5::md5(std::istream& is)
{
    init();
    update(is);
}

md5::md5(std::istream& is, unsigned int len)
{
    init();
    update(is, len);
}

md5::md5(boost::filesystem::path const& file)
{
    std::ifstream is(file.c_str(), std::ios::in | std::ios::binary);
    init();
    if (!is.is_open()) {
        m_good = false;
        return;
    }
    update(is);
}

md5::~md5()
{
    wipe(m_buffer, sizeof m_buffer);
    wipe(m_state, sizeof m_state);
}

void md5::init()
{
    m_state[0] = 0x67452301;
    m_state[1] = 0xefcdab89;
    m_state[2] = 0x98badcfe;
    m_state[3] = 0x10325476;
    m_count[0] = m_count[1] = 0;
    m_pending = true;
    m_good = true;
}

void md5::update(void const* data, unsigned int len)
{
    if (len == 0)
        return;
    m_pending = true;
    auto const* input = static_cast<unsigned char const*>(data);
    unsigned int index = (m_count[0] >> 3) & 0x3F;
    m_count[0] += len << 3;
    if (m_count[0] < (len << 3))
        ++m_count[1];
    m_count[1] += len >> 29;

    unsigned int const partLen = 64 - index;
    unsigned int i = 0;
    if (len >= partLen) {
        std::memcpy(m_buffer + index, input, partLen);
        transform(m_state, m_buffer);
        for (i = partLen; len - i >= 64; i += 64)
            transform(m_state, input + i);
        index = 0;
    }
    std::memcpy(m_buffer + index, input + i, len - i);
}

void md5::update(char const* text)
{
    update(text, static_cast<unsigned int>(std::strlen(text)));
}

void md5::update(std::istream& is)
{
    updateFromStream(is, std::numeric_limits<std::uint64_t>::max());
}

void md5::update(std::istream& is, unsigned int len)
{
    updateFromStream(is, len);
}

void md5::updateFromStream(std::istream& is, std::uint64_t limit)
{
    if (!is)
        return;
    char block[kStreamBlock];
    while (limit > 0) {
        is.read(block, static_cast<std::streamsize>(std::min<std::uint64_t>(kStreamBlock, limit)));
        auto const got = static_cast<std::uint64_t>(is.gcount());
        update(block, static_cast<unsigned int>(got));
        limit -= got;
        if (!is)
            break;
    }
    if (is.bad())
        m_good = false;
    wipe(block, sizeof block);
}

void md5::process_block(unsigned char const (*block)[64])
{
    transform(m_state, *block);
}

md5::digest_type const& md5::digest()
{
    if (!m_pending)
        return m_digest;

    static unsigned char const padding[64] = {0x80};
    unsigned char bits[8];
    storeLittleEndian(m_count[0], bits);
    storeLittleEndian(m_count[1], bits + 4);
    unsigned int const index = (m_count[0] >> 3) & 0x3F;
    update(padding, index < 56 ? 56 - index : 120 - index);
    update(bits, 8);

    unsigned char bytes[16];
    for (int i = 0; i < 4; ++i)
        storeLittleEndian(m_state[i], bytes + 4 * i);
    m_digest.setBytes(bytes);
    wipe(bytes, sizeof bytes);
    m_pending = false;
    return m_digest;
}

} // namespace Utility
} // namespace Zelm
