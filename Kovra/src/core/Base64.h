// Base64 codec (RFC 4648 section 4: standard alphabet, "=" padding, no line breaks), in the three
// forms callers use side by side: C-style buffer functions with return codes, string functions that
// report failure by an empty result, and chunk coders of which the decoder is also a Boost.Iostreams
// output filter. The forms share one encoder; each decoder keeps its own acceptance rules.
#pragma once

#include <ios>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/iostreams/concepts.hpp>
#include <boost/iostreams/write.hpp>
#include <boost/range/iterator_range.hpp>

namespace Zelm {
namespace Base64 {

// Buffer encoder. *outLen (when not null) receives the encoded length, also on failure. Returns -2
// and writes nothing when dstSize is below that length (or the length does not fit in 32 bits,
// *outLen then holding 0xFFFFFFFF). A terminating NUL follows the text only when there is room
// for it, so a buffer of exactly the encoded length gets the text alone. Returns 0 on success.
int Encode(char const* src, unsigned srcLen, char* dst, unsigned dstSize, unsigned* outLen);

// The Base64 text of the string's bytes.
std::string Encode(std::string const& src);

// Buffer decoder with the destination size. An optional "+ " in front of the text is skipped; the
// text is read in whole four-character groups and characters after the last whole group are
// ignored. A group whose third character is "=" gives one byte (its fourth is not looked at), one
// whose fourth is "=" gives two; padded groups may stand anywhere in the text.
// Returns -1 for an empty text, or a character outside the alphabet where a group needs one (bytes
// of the groups before it stay in dst, *outLen is not set); -2 when the decoded bytes do not fit in
// dstSize (nothing written, *outLen holding the size needed). A NUL follows the bytes only when there
// is room for it. Returns 0 with *outLen (when not null) set to the number of bytes.
int Decode(char const* src, unsigned srcLen, char* dst, unsigned dstSize, unsigned* outLen);

// As above, for a dst with room for 3 * (srcLen / 4) + 1 bytes (srcLen counted without a leading
// "+ "), which always receives the NUL. It never writes beyond that size.
int Decode(char const* src, unsigned srcLen, char* dst, unsigned* outLen);

// String encoders; all encoders of this namespace give the same text for the same bytes.
std::string base64Encode(std::string const& data);
std::string base64Encode(std::vector<char> const& data);
std::string base64Encode(boost::iterator_range<char const*> const& data);

// String decoder: the bytes, or an empty string when the length is not a multiple of 4 or a
// character is neither in the alphabet nor "=" ("=" counts as the value 0 wherever it stands).
// As many bytes as the text ends in "=" characters are dropped from the end; real zero bytes of the
// data stay. Never throws on bad input.
std::string base64Decode(std::string const& text);

// Encodes one complete chunk per call; keeps no state.
class Encoder {
public:
    // Empty for a size of 0 or less.
    static std::vector<char> encode(char const* data, long size);
};

// Decodes one complete chunk per call; keeps no state. Also accepts the URL-safe alphabet of
// RFC 4648 section 5 ("-" for "+", "_" for "/"). As an output filter in a Boost.Iostreams chain each
// chunk it is handed must be a whole number of four-character groups: with the default filter
// buffer of 128 characters that holds exactly when the whole text's length is a multiple of 4.
class Decoder : public boost::iostreams::multichar_output_filter {
public:
    // Empty when size is 0 or not a multiple of 4; "=" counts as 0, and as many bytes as the chunk
    // ends in "=" characters are dropped from the end. Throws std::runtime_error
    // "Base64: symbol is not correct" for a character outside both alphabets that is not "=".
    static std::vector<char> decode(char const* data, long size);

    // Decodes [s, s + n) and hands the bytes to the sink. Throws std::runtime_error
    // "Could not write full decoded string" when the chunk decodes to nothing or the sink takes
    // fewer bytes.
    template <typename Sink>
    std::streamsize write(Sink& sink, char const* s, std::streamsize n)
    {
        std::vector<char> const bytes = decode(s, static_cast<long>(n));
        if (bytes.empty()
            || boost::iostreams::write(sink, bytes.data(), static_cast<std::streamsize>(bytes.size()))
                   != static_cast<std::streamsize>(bytes.size()))
            throw std::runtime_error("Could not write full decoded string");
        return n;
    }
};

} // namespace Base64
} // namespace Zelm
