// Pieces under the H.264 and H.265 elementary-stream parsers (ITU-T H.264 and H.265 Annex B): a
// growable 16-byte-aligned byte buffer, the scanner that buffers a byte stream and finds its start
// codes one after another, and the bit reader of parameter sets and slice headers (Exp-Golomb).
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>

#include <boost/shared_ptr.hpp>

#include "core/BitStreamReader.h"

// Growable byte buffer with 16-byte-aligned storage and 16 spare bytes behind its capacity. It
// grows geometrically, so building a large frame from many small appends copies each byte a
// bounded number of times, and it keeps its storage when cleared.
class RubberBuffer {
public:
    RubberBuffer();
    RubberBuffer(RubberBuffer const& other);
    RubberBuffer& operator=(RubberBuffer const& other);
    RubberBuffer(RubberBuffer&& other) noexcept;
    RubberBuffer& operator=(RubberBuffer&& other) noexcept;
    void swap(RubberBuffer& other) noexcept;

    // Appends n bytes and returns the new size; returns 0, leaving the buffer as it was, when new
    // storage cannot be allocated (for n of 0 the size is returned unchanged).
    std::uint64_t append(void const* bytes, std::uint64_t n);
    // Makes the capacity at least n, keeping the contents; false when storage cannot be allocated.
    bool reserve(std::uint64_t n);
    void clear() { m_size = 0; }
    // Sets the size to n (at most the capacity), as after moving bytes to the front.
    void setSize(std::uint64_t n) { m_size = n <= m_capacity ? n : m_capacity; }

    unsigned char* data() { return m_storage.get(); }
    unsigned char const* data() const { return m_storage.get(); }
    std::uint64_t size() const { return m_size; }
    std::uint64_t capacity() const { return m_capacity; }
    bool empty() const { return m_size == 0; }
    bool equals(unsigned char const* bytes, std::uint64_t n) const;

private:
    bool reallocate(std::uint64_t capacity);

    boost::shared_ptr<unsigned char> m_storage;
    std::uint64_t m_size;
    std::uint64_t m_capacity;
};

// Where the first byte of the triple 00 00 01 lies in [data + from, data + end), or end when there
// is none; the 01 must lie at from + 2 or later. Every byte from data to data + end must be readable:
// the search may look at bytes before from.
std::size_t findStartCodeTriple(unsigned char const* data, std::size_t from, std::size_t end);

// A place in the scanner's buffer: the offset of a start code and its length (3 or 4; 0 for a
// place without a start code, such as the start of the buffer after a reset).
struct NaluPosition {
    std::uint64_t offset = 0;
    std::uint64_t startCodeLength = 0;

    std::uint64_t headerOffset() const { return offset + startCodeLength; }
};

// Buffers an Annex B byte stream and finds its start codes in order. The buffer always begins at
// regionStart, the oldest byte its owner may still need; naluStart is the start code found last.
class NaluScanner {
public:
    NaluScanner();

    // Adds stream bytes, first dropping the bytes before regionStart. False when the bytes could
    // not be stored (allocation failure): they are lost and scanning goes on over what was there.
    bool append(unsigned char const* bytes, std::uint64_t n);
    // Finds the next start code that has at least two bytes (its NAL header and one more)
    // buffered behind it and sets naluStart to it. A start code found with fewer bytes behind it
    // is reported on a later call, once they have arrived.
    bool nextNalu();
    // The next nextNalu offers the start code at naluStart again.
    void requestRecheck() { recheck = true; }
    // Forgets the buffered stream; no start code can be made of bytes from both sides of a reset.
    void reset();

    // Bytes that stay buffered when the next append drops what lies before regionStart.
    std::uint64_t keptBytes() const { return end - regionStart.offset; }
    unsigned char* at(std::uint64_t offset) { return buffer.data() + offset; }
    unsigned char const* at(std::uint64_t offset) const { return buffer.data() + offset; }
    unsigned char header(NaluPosition const& position) const { return *at(position.headerOffset()); }

    RubberBuffer buffer;
    std::uint64_t scanPos;
    std::uint64_t end;
    bool recheck;
    NaluPosition regionStart;
    NaluPosition naluStart;
    NaluPosition seiStart;
};

// Reads fixed-width fields and Exp-Golomb codes, most significant bit first, from the bytes as they
// are (emulation-prevention bytes are not removed). Every read past the data throws EndOfData; a
// code that cannot be valid (an Exp-Golomb code with more than 31 leading zero bits) throws
// Invalid. Both are std::runtime_error("Parsing error").
class BitReader {
public:
    class EndOfData : public std::runtime_error {
    public:
        EndOfData() : std::runtime_error("Parsing error") {}
    };
    class Invalid : public std::runtime_error {
    public:
        Invalid() : std::runtime_error("Parsing error") {}
    };

    BitReader(unsigned char const* data, std::uint64_t size);

    void skipBits(std::uint64_t n);
    // n from 0 to 32.
    std::uint32_t readBits(unsigned int n);
    bool readFlag() { return readBits(1) != 0; }
    std::uint32_t readUe();
    std::int32_t readSe();
    // Bits not read yet.
    std::uint64_t bitsLeft() const;

private:
    static std::uint64_t readableSize(std::uint64_t size);

    std::uint64_t m_bitLimit;
    Zelm::Utility::BitStreamReader m_reader;
};
