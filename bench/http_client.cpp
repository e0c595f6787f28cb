// Requests per second and CPU per request of asyncGetEx against a local lighttpd, side by side in
// the same run with libcurl's multi interface doing the same requests: 1 KiB and 1 MiB bodies, 1
// and 32 requests in flight. The client builds a new connection per request (plain HTTP is always
// connected anew), so libcurl runs once with a fresh connection per request (the same requests on
// the wire) and once with its connection cache (its normal use).
#include <sys/resource.h>
#include <time.h>

#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/io_context.hpp>
#include <curl/curl.h>
#include <stdlib.h>

#include "AsyncHttp.h"

namespace {

// One lighttpd for the whole program, started by the peer script on a free port.
class Peer {
public:
    Peer()
    {
        // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
        // pointer to a literal.
        char dir[] = "/tmp/kovra-bench-peer-XXXXXX";
        if (!mkdtemp(dir))
            throw std::runtime_error("no temporary directory");
        m_dir = dir;
        boost::asio::io_context io;
        // Binding to port 0 makes the kernel choose an unused port. The probe is closed again
        // before the script runs, because lighttpd has to bind that same port.
        boost::asio::ip::tcp::acceptor probe(io, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
        m_port = probe.local_endpoint().port();
        probe.close();
        std::string const command = "bash " KOVRA_SOURCE_DIR "/tests/peers/http-auth-peers.sh start lighttpd " + m_dir
            + " " + std::to_string(m_port) + " > " + m_dir + "/start.log 2>&1";
        if (std::system(command.c_str()) != 0)
            throw std::runtime_error("lighttpd did not start, see " + m_dir + "/start.log");
    }
    ~Peer()
    {
        // The stop command is given the directory, so it has to run before the directory is
        // removed.
        std::system(("bash " KOVRA_SOURCE_DIR "/tests/peers/http-auth-peers.sh stop " + m_dir).c_str());
        std::system(("rm -rf " + m_dir).c_str());
    }
    unsigned short port() const { return m_port; }

private:
    std::string m_dir;
    unsigned short m_port = 0;
};

Peer& peer()
{
    // Built on the first call and destroyed at normal program exit. Both clients call this before
    // their timed loop, so starting lighttpd is not part of any figure.
    static Peer instance;
    return instance;
}

// Minor page faults of the calling thread: fresh memory per request shows here, whatever the load.
double threadFaults()
{
    rusage usage;
    getrusage(RUSAGE_THREAD, &usage);
    return static_cast<double>(usage.ru_minflt);
}

// Counts the calling thread alone: lighttpd's work in its own process and time spent blocked on
// sockets do not appear here.
double threadCpuSeconds()
{
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// The size argument is also what the clients compare the received body length with, so each file
// has to be exactly as long as its argument. Any size other than 1024 selects the larger file.
char const* pathFor(std::int64_t size)
{
    return size == 1024 ? "/data/1k.bin" : "/data/1m.bin";
}

// Requests in one benchmark iteration: 512 of 1 KiB make 512 KiB, 64 of 1 MiB make 64 MiB. Both
// exceed the largest in-flight count, 32, so full concurrency is reached.
std::int64_t batchFor(std::int64_t size)
{
    return size == 1024 ? 512 : 64;
}

// The two per-request values are plain quotients over all iterations, while kIsRate has the
// library divide the request count by the measured time.
void report(benchmark::State& state, double cpu, double faults, std::int64_t requests)
{
    state.counters["faults/req"] = faults / static_cast<double>(requests);
    state.counters["req/s"] = benchmark::Counter(static_cast<double>(requests), benchmark::Counter::kIsRate);
    state.counters["cpu_us/req"] = cpu * 1e6 / static_cast<double>(requests);
}

void Kovra_asyncGetEx(benchmark::State& state)
{
    std::int64_t const size = state.range(0);
    std::int64_t const inFlight = state.range(1);
    std::int64_t const batch = batchFor(size);
    auto connection = boost::make_shared<Zelm::asio::ConnectionInfo>();
    connection->endpoint =
        boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), peer().port());
    connection->authKind = 2;
    std::string const path = pathFor(size);
    double cpu = 0;
    double faults = 0;
    std::int64_t total = 0;
    for (auto _ : state) {
        // A context that has run out of work stays stopped, so each iteration takes a new one. Its
        // construction lies outside the CPU and fault readings.
        boost::asio::io_context io;
        std::int64_t started = 0;
        std::int64_t failed = 0;
        // Starts one request, whose completion starts the next, which keeps the number in flight
        // level until the batch is used up. With 64 requests and 32 in flight, the loop below
        // starts 32 and completions start the other 32. The captures are references, so these
        // locals have to live until io.run() returns.
        std::function<void()> issue = [&]() {
            ++started;
            Zelm::http::asyncGetEx(connection, path, io,
                [&](boost::system::error_code const& ec, std::vector<char> const& body, Zelm::http::HttpResponse const&) {
                    if (ec || static_cast<std::int64_t>(body.size()) != size)
                        ++failed;
                    if (started < batch)
                        issue();
                });
        };
        // Read before the first requests are issued, so that the cost of starting them is counted
        // too.
        double const faultsBefore = threadFaults();
        double const before = threadCpuSeconds();
        for (std::int64_t i = 0; i < inFlight && started < batch; ++i)
            issue();
        // Returns once no request is outstanding, as completions stop issuing when started reaches
        // batch.
        io.run();
        cpu += threadCpuSeconds() - before;
        faults += threadFaults() - faultsBefore;
        total += batch;
        if (failed)
            state.SkipWithError("a request failed");
    }
    report(state, cpu, faults, total);
}

// One slot in flight: an easy handle reused for request after request, and the body it is
// receiving.
struct CurlTransfer {
    CURL* easy;
    std::string body;
};

// libcurl may deliver a body in several pieces, hence the append. Returning anything but the full
// byte count would make it abort the transfer.
std::size_t collect(char* data, std::size_t size, std::size_t count, void* user)
{
    static_cast<CurlTransfer*>(user)->body.append(data, size * count);
    return size * count;
}

void curlMulti(benchmark::State& state, bool fresh)
{
    std::int64_t const size = state.range(0);
    std::int64_t const inFlight = state.range(1);
    std::int64_t const batch = batchFor(size);
    std::string const url = "http://127.0.0.1:" + std::to_string(peer().port()) + pathFor(size);
    CURLM* multi = curl_multi_init();
    // Sized once and never resized, because libcurl keeps the address of each element for the
    // write callback and the private pointer.
    std::vector<CurlTransfer> transfers(static_cast<std::size_t>(inFlight));
    for (CurlTransfer& transfer : transfers) {
        transfer.easy = curl_easy_init();
        curl_easy_setopt(transfer.easy, CURLOPT_URL, url.c_str());
        curl_easy_setopt(transfer.easy, CURLOPT_WRITEFUNCTION, collect);
        curl_easy_setopt(transfer.easy, CURLOPT_WRITEDATA, &transfer);
        curl_easy_setopt(transfer.easy, CURLOPT_PRIVATE, &transfer);
        curl_easy_setopt(transfer.easy, CURLOPT_NOSIGNAL, 1L);
        // The first option stops a transfer from taking a cached connection, the second closes its
        // connection afterwards.
        if (fresh) {
            curl_easy_setopt(transfer.easy, CURLOPT_FRESH_CONNECT, 1L);
            curl_easy_setopt(transfer.easy, CURLOPT_FORBID_REUSE, 1L);
        }
    }
    // Room for one idle connection per slot. The multi handle outlives the iterations, so cached
    // connections carry over from one to the next.
    curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, static_cast<long>(inFlight));
    double cpu = 0;
    double faults = 0;
    std::int64_t total = 0;
    for (auto _ : state) {
        std::int64_t started = 0;
        std::int64_t done = 0;
        std::int64_t failed = 0;
        double const faultsBefore = threadFaults();
        double const before = threadCpuSeconds();
        for (CurlTransfer& transfer : transfers) {
            if (started == batch)
                break;
            transfer.body.clear();
            curl_multi_add_handle(multi, transfer.easy);
            ++started;
        }
        while (done < batch) {
            int running = 0;
            curl_multi_perform(multi, &running);
            int queued = 0;
            // Drains every finished transfer before waiting again. The result and status are read
            // before the handle is removed, since removal invalidates the message, and a handle
            // must be removed before it can be added for another request.
            while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
                if (message->msg != CURLMSG_DONE)
                    continue;
                CurlTransfer* transfer = nullptr;
                curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &transfer);
                long status = 0;
                curl_easy_getinfo(message->easy_handle, CURLINFO_RESPONSE_CODE, &status);
                if (message->data.result != CURLE_OK || status != 200
                    || static_cast<std::int64_t>(transfer->body.size()) != size)
                    ++failed;
                ++done;
                curl_multi_remove_handle(multi, message->easy_handle);
                if (started < batch) {
                    transfer->body.clear();
                    curl_multi_add_handle(multi, message->easy_handle);
                    ++started;
                }
            }
            // Sleeps until a socket is active or a second has passed, instead of spinning on
            // perform and inflating the CPU figure. Skipped after the last completion, when
            // nothing is left to wait for.
            if (done < batch)
                curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
        }
        cpu += threadCpuSeconds() - before;
        faults += threadFaults() - faultsBefore;
        total += batch;
        if (failed)
            state.SkipWithError("a request failed");
    }
    // Every handle has left the multi handle by now, as the loop ends only when all started
    // transfers are done.
    for (CurlTransfer& transfer : transfers)
        curl_easy_cleanup(transfer.easy);
    curl_multi_cleanup(multi);
    report(state, cpu, faults, total);
}

void Curl_multi_fresh_connection(benchmark::State& state)
{
    curlMulti(state, true);
}

void Curl_multi_connection_cache(benchmark::State& state)
{
    curlMulti(state, false);
}

// Gives each client the same four size and concurrency pairs. Real time is used because the thread
// sleeps while the server works, so a rate over CPU time would overstate the throughput.
void arguments(benchmark::internal::Benchmark* b)
{
    for (std::int64_t size : {1024, 1048576})
        for (std::int64_t inFlight : {1, 32})
            b->Args({size, inFlight});
    b->ArgNames({"bytes", "in_flight"})->UseRealTime()->Unit(benchmark::kMillisecond);
}

BENCHMARK(Kovra_asyncGetEx)->Apply(arguments);
BENCHMARK(Curl_multi_fresh_connection)->Apply(arguments);
BENCHMARK(Curl_multi_connection_cache)->Apply(arguments);

} // namespace
