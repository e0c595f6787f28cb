// MD5 throughput of the library's digest (buffer and stream paths) beside OpenSSL's EVP MD5.
#include <random>
#include <sstream>
#include <string>

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include "core/Md5.h"

namespace {

std::string randomBytes(std::size_t n)
{
    // The fixed seed yields the same bytes on every call, so for a given size all three benchmarks
    // digest identical data.
    std::mt19937 random(42);
    std::string s(n, '\0');
    for (char& c : s)
        c = static_cast<char>(random());
    return s;
}

void sizes(benchmark::internal::Benchmark* b)
{
    // 64 bytes, 4 KiB and 1 MiB: the short input mostly shows the fixed cost of a digest, the long
    // one the speed per byte.
    b->Arg(64)->Arg(4096)->Arg(1 << 20);
}

void Md5Buffer(benchmark::State& state)
{
    std::string const data = randomBytes(state.range(0));
    for (auto _ : state) {
        // The length is passed as unsigned; the largest size registered here, 1048576, fits
        // without loss.
        Zelm::Utility::md5 m(data.data(), static_cast<unsigned>(data.size()));
        benchmark::DoNotOptimize(m.digest().value());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void Md5Stream(benchmark::State& state)
{
    std::string const data = randomBytes(state.range(0));
    for (auto _ : state) {
        // The stream is built inside the timed loop and copies the data, so that copy is part of
        // the stream figure.
        std::istringstream in(data);
        Zelm::Utility::md5 m(in);
        benchmark::DoNotOptimize(m.digest().value());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void OpenSslMd5(benchmark::State& state)
{
    std::string const data = randomBytes(state.range(0));
    // The algorithm lookup and the context allocation stay outside the loop; EVP_DigestInit_ex
    // resets the same context for each digest.
    EVP_MD* md = EVP_MD_fetch(nullptr, "MD5", nullptr);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len;
    for (auto _ : state) {
        EVP_DigestInit_ex(ctx, md, nullptr);
        EVP_DigestUpdate(ctx, data.data(), data.size());
        EVP_DigestFinal_ex(ctx, out, &len);
        benchmark::DoNotOptimize(out);
    }
    EVP_MD_CTX_free(ctx);
    EVP_MD_free(md);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

} // namespace

BENCHMARK(Md5Buffer)->Apply(sizes);
BENCHMARK(Md5Stream)->Apply(sizes);
BENCHMARK(OpenSslMd5)->Apply(sizes);
