// MD5 message digest (RFC 1321) of buffers, C strings, input streams and files, as 16 bytes or as
// 32 lower-case hexadecimal characters. HTTP Digest authorisation (RFC 2617) is its main user.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <memory>

#include <boost/filesystem/path.hpp>

namespace Zelm {
namespace Utility {

class md5 {
public:
    class digest_type {
    public:
        digest_type();
        digest_type(digest_type const& other);
        digest_type& operator=(digest_type const& other);
        ~digest_type();

        // The 16 digest bytes.
        unsigned char const (&value() const)[16] { return m_value; }

        // The digest as 32 lower-case hexadecimal characters and a NUL. The text is built on the
        // first call and the same pointer is returned until the digest changes. Not safe to call
        // from two threads at once on one object.
        char const* hex_str_value() const;

        // Reads the 16 bytes from 32 hexadecimal characters, two per byte; a pair that does not
        // start with a hexadecimal digit gives 0, one with a single digit the value of that digit.
        void reset(char const (&hex)[33]);

    private:
        friend class md5;
        void setBytes(unsigned char const (&bytes)[16]);
        void dropHex() const;

        unsigned char m_value[16];
        mutable std::unique_ptr<char[]> m_hex;
    };

    md5();
    md5(void const* data, unsigned int len);
    explicit md5(char const* text);
    explicit md5(std::istream& is);
    md5(std::istream& is, unsigned int len);
    // The whole file's contents; good() tells whether the file could be opened and read.
    explicit md5(boost::filesystem::path const& file);
    ~md5();

    md5(md5 const&) = default;
    md5& operator=(md5 const&) = default;

    // Starts a new digest: RFC 1321 initial state, nothing hashed, good() true. The digest last
    // produced stays available until the next digest().
    void init();

    void update(void const* data, unsigned int len);
    // The bytes of a NUL-terminated text, without the NUL.
    void update(char const* text);
    // Everything the stream delivers, read in blocks of 1024 bytes until it fails; a stream that
    // has already failed gives nothing.
    void update(std::istream& is);
    // At most len bytes of the stream, read as above.
    void update(std::istream& is, unsigned int len);

    // The RFC 1321 transform of one 64-byte block into the state.
    void process_block(unsigned char const (*block)[64]);

    // Finishes the digest and returns it; without input since the last call it returns the same
    // digest again. The state is not restarted: input added after digest() continues from the padded
    // state, so a new digest begins with init().
    digest_type const& digest();

    // False when a file given to the constructor could not be opened, or a stream (or file) being
    // read ended in a read error (badbit) since the last init(): the digest then does not cover the
    // whole intended input.
    bool good() const { return m_good; }

private:
    void updateFromStream(std::istream& is, std::uint64_t limit);

    std::uint32_t m_state[4];
    std::uint32_t m_count[2];
    unsigned char m_buffer[64];
    digest_type m_digest;
    bool m_pending;
    bool m_good;
};

} // namespace Utility
} // namespace Zelm
