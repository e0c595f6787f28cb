// Fuzz target for chunked transfer decoding: both chunked filters in chains fed the input in
// pieces, and the read condition of the asynchronous body reader run over it as that reader does.
#include <cstdint>
#include <cstdlib>

#include <boost/asio/streambuf.hpp>

#include "Limits.h"
#include "filters/ChunkedTransfer.h"
#include "filters/DynamicStreamFilter.h"

using namespace Zelm::Utility;

namespace {

void check(bool condition)
{
    if (!condition)
        std::abort();
}

// Takes some of what it is offered and reads every byte of it.
struct Reader {
    ByteRange process(ByteRange& in)
    {
        volatile char sum = 0;
        for (char c : in)
            sum = static_cast<char>(sum + c);
        std::size_t const n = (in.size() + 1) / 2;
        total += n;
        in = ByteRange(in.begin() + n, in.end());
        return ByteRange(in.begin(), in.begin());
    }
    std::size_t total = 0;
};

template <class Filter>
void runChain(uint8_t const* data, size_t size)
{
    DynamicStreamFilter chain;
    chain.append<Filter>();
    chain.append<Reader>();
    boost::asio::streambuf buffer;
    std::size_t const piece = size ? 1 + data[0] % 64 : 1;
    for (std::size_t position = 0; position < size; position += piece) {
        std::size_t const n = piece < size - position ? piece : size - position;
        buffer.sputn(reinterpret_cast<char const*>(data + position), static_cast<std::streamsize>(n));
        chain.filter(buffer);
        // An input buffer never holds more than an unfinished chunk and its size line.
        check(buffer.size() <= Zelm::Limits::HTTP_CHUNK_SIZE + Zelm::Limits::HTTP_CHUNK_SIZE_LINE + 2 + piece);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    runChain<ChunkedTransferFilter>(data, size);
    runChain<ChunkedTransferEncodingFilter>(data, size);

    char const* position = reinterpret_cast<char const*>(data);
    char const* const end = position + size;
    while (position != end) {
        std::uint64_t chunk = 0, line = 0;
        auto const match = Zelm::http::ChunkReadMatch(chunk, line)(position, end);
        if (!match.second)
            break;
        check(match.first >= position && match.first <= end);
        if (line == 0 || chunk == 0)
            break;
        check(chunk <= Zelm::Limits::HTTP_CHUNK_SIZE);
        check(static_cast<std::uint64_t>(match.first - position) == line + chunk);
        position = match.first;
    }
    return 0;
}
