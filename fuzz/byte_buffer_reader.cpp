// Fuzz target: random reads from a byte buffer reader; a read either succeeds within the buffer or
// throws "Buffer too small" without moving.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>

#include "core/ByteBufferReader.h"

using Zelm::http::ByteBufferReader;

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    FuzzedDataProvider input(data, size);
    // At most 64 bytes go to the reader; what remains of the input drives the loop, and each round
    // uses some of it up, so the loop ends.
    std::vector<char> const bytes = input.ConsumeBytes<char>(input.ConsumeIntegralInRange<std::size_t>(0, 64));
    ByteBufferReader reader(bytes);
    while (input.remaining_bytes() > 0) {
        std::size_t const before = reader.remain();
        std::size_t consumed = 0;
        try {
            switch (input.ConsumeIntegralInRange<int>(0, 2)) {
            case 0: reader.readByte(); consumed = 1; break;
            case 1: reader.readUShort(); consumed = 2; break;
            default: {
                // Half the lengths lie near the buffer size, on both sides of its end; the others
                // can be any size_t, which tries length checks that could overflow.
                std::size_t const n = input.ConsumeBool() ? input.ConsumeIntegralInRange<std::size_t>(0, 80)
                                                          : input.ConsumeIntegral<std::size_t>();
                if (reader.readString(n).size() != n)
                    std::abort();
                consumed = n;
            }
            }
        } catch (std::runtime_error const&) {
            consumed = 0;
        }
        // A read that wrongly succeeds past the end is caught too: with 3 bytes left and 5
        // consumed the subtraction wraps to a huge number that remain() cannot match.
        if (reader.remain() != before - consumed)
            std::abort();
    }
    return 0;
}
