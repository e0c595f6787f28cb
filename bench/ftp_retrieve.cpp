// CPU seconds and throughput of retrieving a 100 MB file over FTP from pure-ftpd on 127.0.0.1,
// side by side in the same run with `curl ftp://...` of the same file: three rounds, minimum and
// median. Beside them: curl fetching a 10-byte file (its start-up, login and connection set-up,
// which its figure includes and ours leaves out: our client is logged in before it is timed), a
// bare read loop on the data socket (the floor of any client) and the client's allocations and
// page faults per retrieve. Run: build-bench/bench/bench_ftp_retrieve (scripts/bench.sh ftp).
#include <sys/resource.h>
#include <sys/wait.h>
#include <spawn.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <boost/make_shared.hpp>

#include "AllocationCounter.h"
#include "ftp/FTPClient.h"
#include "support/FtpPeer.h"
#include "support/ScriptedHttpServer.h"

extern char** environ;

namespace {

std::size_t const FILE_SIZE = 100000000;

double threadCpuSeconds()
{
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double threadFaults()
{
    rusage usage;
    getrusage(RUSAGE_THREAD, &usage);
    return static_cast<double>(usage.ru_minflt);
}

double seconds(std::chrono::steady_clock::duration d)
{
    return std::chrono::duration<double>(d).count();
}

struct Figure {
    double cpu = 0;
    double wall = 0;
    double allocations = 0;
    double faults = 0;
};

// The client, logged in by a first small retrieve, then timed on the 100 MB file.
Figure kovraRetrieve(boost::asio::io_context& io, Zelm::Utility::FtpClient& client)
{
    std::size_t received = 0;
    boost::system::error_code result;
    auto fetch = [&](std::string const& path) {
        client.retrieve(
            path, [&](boost::system::error_code const& ec) { result = ec; },
            [&](char const*, unsigned long size) { received = size; });
    };
    fetch("hello.txt");
    io.restart();
    io.run();
    Figure f;
    received = 0;
    auto const start = std::chrono::steady_clock::now();
    double const cpu = threadCpuSeconds();
    double const faults = threadFaults();
    std::uint64_t const allocations = KovraBench::allocations();
    fetch("100m.bin");
    io.restart();
    io.run();
    f.cpu = threadCpuSeconds() - cpu;
    f.wall = seconds(std::chrono::steady_clock::now() - start);
    f.faults = threadFaults() - faults;
    f.allocations = static_cast<double>(KovraBench::allocations() - allocations);
    if (result || received != FILE_SIZE) {
        std::fprintf(stderr, "retrieve failed: %s, %zu bytes\n", result.message().c_str(), received);
        std::exit(1);
    }
    return f;
}

// curl as a process of its own: its CPU is what wait4 reports for it.
Figure curlRetrieve(unsigned short port, char const* path)
{
    std::string const url = "ftp://ftpuser:secret@127.0.0.1:" + std::to_string(port) + "/" + path;
    std::vector<std::string> argv = {"curl", "-s", "-S", "-o", "/dev/null", url};
    std::vector<char*> args;
    for (auto& a : argv)
        args.push_back(&a[0]);
    args.push_back(nullptr);
    auto const start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    if (posix_spawnp(&pid, "curl", nullptr, nullptr, args.data(), environ) != 0) {
        std::fprintf(stderr, "cannot start curl\n");
        std::exit(1);
    }
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    Figure f;
    f.wall = seconds(std::chrono::steady_clock::now() - start);
    f.cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec)
        + static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
    f.faults = static_cast<double>(usage.ru_minflt);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "curl failed\n");
        std::exit(1);
    }
    return f;
}

// The floor: a blocking session by hand, and only the read loop of the data socket timed.
Figure bareReadLoop(unsigned short port)
{
    using boost::asio::ip::tcp;
    boost::asio::io_context io;
    tcp::socket control(io);
    tcp::endpoint const server(boost::asio::ip::make_address("127.0.0.1"), port);
    control.connect(server);
    boost::asio::streambuf replies;
    auto reply = [&]() {
        std::string line;
        do {
            boost::asio::read_until(control, replies, '\n');
            std::istream in(&replies);
            std::getline(in, line);
        } while (line.size() < 4 || line[3] != ' ');
        return line;
    };
    auto command = [&](std::string const& text) {
        boost::asio::write(control, boost::asio::buffer(text + "\r\n"));
        return reply();
    };
    reply();
    command("USER ftpuser");
    command("PASS secret");
    command("TYPE I");
    std::smatch numbers;
    std::string const pasv = command("PASV");
    std::regex_search(pasv, numbers, std::regex("(\\d+),(\\d+),(\\d+),(\\d+),(\\d+),(\\d+)"));
    tcp::socket data(io);
    data.connect(tcp::endpoint(server.address(),
        static_cast<unsigned short>(std::stoi(numbers[5]) * 256 + std::stoi(numbers[6]))));
    boost::asio::write(control, boost::asio::buffer(std::string("RETR 100m.bin\r\n")));
    std::vector<char> buffer(1048576);
    std::size_t total = 0;
    boost::system::error_code ec;
    auto const start = std::chrono::steady_clock::now();
    double const cpu = threadCpuSeconds();
    while (!ec)
        total += data.read_some(boost::asio::buffer(buffer), ec);
    Figure f;
    f.cpu = threadCpuSeconds() - cpu;
    f.wall = seconds(std::chrono::steady_clock::now() - start);
    reply();
    if (total != FILE_SIZE) {
        std::fprintf(stderr, "bare read loop got %zu bytes\n", total);
        std::exit(1);
    }
    return f;
}

double minimum(std::vector<double> v)
{
    return *std::min_element(v.begin(), v.end());
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

void print(char const* name, std::vector<Figure> const& runs, bool bytes = true)
{
    std::vector<double> cpu, mbps, alloc, faults;
    for (auto const& f : runs) {
        cpu.push_back(f.cpu);
        mbps.push_back(bytes ? FILE_SIZE / f.wall / 1e6 : 0);
        alloc.push_back(f.allocations);
        faults.push_back(f.faults);
    }
    std::printf("%-34s cpu s min %.4f med %.4f   MB/s (wall) max %7.0f med %7.0f   allocs med %6.0f   faults med %7.0f\n",
        name, minimum(cpu), median(cpu), bytes ? *std::max_element(mbps.begin(), mbps.end()) : 0.0,
        bytes ? median(mbps) : 0.0, median(alloc), median(faults));
}

} // namespace

int main()
{
    KovraTest::FtpPeer peer("pure-ftpd");
    if (!peer.started()) {
        std::fprintf(stderr, "%s\n", peer.failure().c_str());
        return 1;
    }
    boost::asio::io_context io;
    auto client = boost::make_shared<Zelm::Utility::FtpClient>(
        KovraTest::loopbackConnection(peer.port(), 0, "ftpuser", "secret"), io, nullptr);
    std::vector<Figure> kovra, curl, curlStart, floor;
    for (int round = 0; round < 3; ++round) {
        kovra.push_back(kovraRetrieve(io, *client));
        curl.push_back(curlRetrieve(peer.port(), "100m.bin"));
        curlStart.push_back(curlRetrieve(peer.port(), "hello.txt"));
        floor.push_back(bareReadLoop(peer.port()));
    }
    std::printf("retrieving a %zu-byte file from pure-ftpd on 127.0.0.1, 3 rounds\n", FILE_SIZE);
    print("FtpClient::retrieve (logged in)", kovra);
    print("curl ftp:// (process, all of it)", curl);
    print("curl ftp:// of 10 bytes (start-up)", curlStart, false);
    print("bare read loop (floor)", floor);
    return 0;
}
