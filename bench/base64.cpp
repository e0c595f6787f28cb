// Base64 throughput of each form of the codec beside OpenSSL's EVP_EncodeBlock/EVP_DecodeBlock.
// Figures count the binary bytes (the encoder's input, the decoder's output) per second.
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/iostreams/device/back_inserter.hpp>
#include <boost/iostreams/filtering_stream.hpp>
#include <openssl/evp.h>

#include "core/Base64.h"

using namespace Zelm;

namespace {

std::string randomBytes(std::size_t n)
{
    std::mt19937 random(42);
    std::string s(n, '\0');
    for (char& c : s)
        c = static_cast<char>(random());
    return s;
}

void sizes(benchmark::internal::Benchmark* b)
{
    b->Arg(64)->Arg(4096)->Arg(1 << 20);
}

template <typename Body>
void run(benchmark::State& state, Body body)
{
    for (auto _ : state)
        body();
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void EncodeBuffer(benchmark::State& state)
{
    std::string const data = randomBytes(state.range(0));
    std::vector<char> out(Base64::Encode(data).size() + 1);
    unsigned len;
    run(state, [&] {
        Base64::Encode(data.data(), data.size(), out.data(), out.size(), &len);
        benchmark::DoNotOptimize(out.data());
    });
}

void EncodeString(benchmark::State& state)
{
    std::string const data = randomBytes(state.range(0));
    run(state, [&] { benchmark::DoNotOptimize(Base64::Encode(data)); });
}

void base64Encode(benchmark::State& state)
{
    std::string const data = randomBytes(state.range(0));
    run(state, [&] { benchmark::DoNotOptimize(Base64::base64Encode(data)); });
}

void EncoderEncode(benchmark::State& state)
{
    std::string const data = randomBytes(state.range(0));
    run(state, [&] { benchmark::DoNotOptimize(Base64::Encoder::encode(data.data(), data.size())); });
}

void OpenSslEncodeBlock(benchmark::State& state)
{
    std::string const data = randomBytes(state.range(0));
    std::vector<unsigned char> out(Base64::Encode(data).size() + 1);
    run(state, [&] {
        benchmark::DoNotOptimize(EVP_EncodeBlock(out.data(), reinterpret_cast<unsigned char const*>(data.data()),
                                                 static_cast<int>(data.size())));
    });
}

// The entry without a size, into the 3 * groups + 1 bytes it asks for.
void DecodeBuffer(benchmark::State& state)
{
    std::string const text = Base64::Encode(randomBytes(state.range(0)));
    std::vector<char> out(text.size() / 4 * 3 + 1);
    unsigned len;
    run(state, [&] {
        Base64::Decode(text.c_str(), text.size(), out.data(), &len);
        benchmark::DoNotOptimize(out.data());
    });
}

// The sized entry into a destination of exactly the decoded size, which first walks the groups.
void DecodeBufferExactSize(benchmark::State& state)
{
    std::string const text = Base64::Encode(randomBytes(state.range(0)));
    std::vector<char> out(state.range(0));
    unsigned len;
    run(state, [&] {
        Base64::Decode(text.data(), text.size(), out.data(), out.size(), &len);
        benchmark::DoNotOptimize(out.data());
    });
}

void base64Decode(benchmark::State& state)
{
    std::string const text = Base64::Encode(randomBytes(state.range(0)));
    run(state, [&] { benchmark::DoNotOptimize(Base64::base64Decode(text)); });
}

void DecoderDecode(benchmark::State& state)
{
    std::string const text = Base64::Encode(randomBytes(state.range(0)));
    run(state, [&] { benchmark::DoNotOptimize(Base64::Decoder::decode(text.data(), text.size())); });
}

// The output-filter form as depacketisers use it: a chain with a 128-character filter buffer.
void DecoderChain(benchmark::State& state)
{
    std::string const text = Base64::Encode(randomBytes(state.range(0)));
    std::vector<char> sink;
    sink.reserve(state.range(0));
    run(state, [&] {
        sink.clear();
        boost::iostreams::filtering_ostream os;
        os.push(Base64::Decoder(), 128);
        os.push(boost::iostreams::back_inserter(sink));
        os.write(text.data(), text.size());
        os.flush();
        benchmark::DoNotOptimize(sink.data());
    });
}

void OpenSslDecodeBlock(benchmark::State& state)
{
    std::string const text = Base64::Encode(randomBytes(state.range(0)));
    std::vector<unsigned char> out(text.size() / 4 * 3 + 1);
    run(state, [&] {
        benchmark::DoNotOptimize(EVP_DecodeBlock(out.data(), reinterpret_cast<unsigned char const*>(text.data()),
                                                 static_cast<int>(text.size())));
    });
}

} // namespace

BENCHMARK(EncodeBuffer)->Apply(sizes);
BENCHMARK(EncodeString)->Apply(sizes);
BENCHMARK(base64Encode)->Apply(sizes);
BENCHMARK(EncoderEncode)->Apply(sizes);
BENCHMARK(OpenSslEncodeBlock)->Apply(sizes);
BENCHMARK(DecodeBuffer)->Apply(sizes);
BENCHMARK(DecodeBufferExactSize)->Apply(sizes);
BENCHMARK(base64Decode)->Apply(sizes);
BENCHMARK(DecoderDecode)->Apply(sizes);
BENCHMARK(DecoderChain)->Apply(sizes);
BENCHMARK(OpenSslDecodeBlock)->Apply(sizes);
