// Fuzz target: random sequences of bit-reader operations over random bytes. Every operation either
// returns or throws the reader's own error; nothing reads outside the range, shifts undefinedly or
// moves the position outside the range.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>

#include "core/BitStreamReader.h"

using Zelm::Utility::BitStreamReader;

namespace {

int argument(FuzzedDataProvider& input)
{
    // Mostly widths near the contract, sometimes anything at all.
    if (input.ConsumeBool())
        return input.ConsumeIntegralInRange<int>(-2, 40);
    return input.ConsumeIntegral<int>();
}

void check(bool condition)
{
    if (!condition)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    FuzzedDataProvider input(data, size);
    // The bytes get an allocation of their own, so that ASan sees any read past their end.
    std::vector<char> const bytes = input.ConsumeBytes<char>(input.ConsumeIntegralInRange<std::size_t>(0, 64));
    char const* begin = bytes.empty() ? nullptr : bytes.data();
    BitStreamReader reader(boost::iterator_range<char const*>(begin, begin + bytes.size()));
    int const totalBits = static_cast<int>(bytes.size()) * 8;

    while (input.remaining_bytes() > 0) {
        int const op = input.ConsumeIntegralInRange<int>(0, 19);
        int const n = argument(input);
        int const before = reader.position();
        try {
            switch (op) {
            case 0: {
                unsigned int const value = reader.nextbits(n);
                check(n >= 32 || value < (1u << n));
                check(reader.position() == before);
                break;
            }
            case 1: reader.snextbits(n); check(reader.position() == before); break;
            case 2: reader.getbits(n); break;
            case 3: reader.sgetbits(n); break;
            case 4: reader.little_nextbits(n); check(reader.position() == before); break;
            case 5: reader.little_snextbits(n); break;
            case 6: reader.little_getbits(n); break;
            case 7: reader.little_sgetbits(n); break;
            case 8: reader.nextfloat(); reader.little_nextfloat(); check(reader.position() == before); break;
            case 9: reader.getfloat(); break;
            case 10: reader.little_getfloat(); break;
            case 11: reader.nextdouble(); reader.little_nextldouble(); check(reader.position() == before); break;
            case 12: reader.getdouble(); break;
            case 13: reader.little_getldouble(); break;
            case 14: reader.skipbits(n); break;
            case 15: reader.align(n); break;
            case 16: reader.next(n, input.ConsumeBool(), input.ConsumeBool(), argument(input)); break;
            case 17: reader.nextcode(input.ConsumeIntegral<unsigned int>(), n, argument(input)); break;
            case 18: reader.getpos(); break;
            default: reader.putbits(0, n); break;
            }
        } catch (BitStreamReader::Error const&) {
        }
        check(reader.position() >= 0 && reader.position() <= totalBits);
        check(reader.getpos() <= static_cast<unsigned int>(totalBits));
    }
    return 0;
}
