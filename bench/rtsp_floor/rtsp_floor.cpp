// The floor of pulling live RTSP video: the RTSP handshake over TCP (OPTIONS, DESCRIBE, SETUP of the
// first video track interleaved, PLAY), then nothing but read() of the socket into one buffer until
// SIGINT or SIGTERM. N connections, one thread each, in one process: what receiving the bytes of N
// streams costs, beside which bench/rtsp_streams.sh sets the clients' CPU per frame. With --udp the
// video track is set up over a UDP port pair and only the RTP socket is read, a recv() per datagram.
// Usage: kovra-rtsp-floor [--streams N] [--udp] rtsp://host:port/path   (no authorisation)
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <netdb.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

std::atomic<unsigned long long> g_bytes{0};
bool g_udp = false;

// A UDP socket on 127.0.0.1 at an even port whose odd neighbour is free too (RTP and RTCP);
// returns the RTP socket and its port, the RTCP one stays open for the stream's life.
int bindPortPair(int& port)
{
    for (int attempt = 0; attempt < 100; ++attempt) {
        int const rtp = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (bind(rtp, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0
            || getsockname(rtp, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            close(rtp);
            return -1;
        }
        port = ntohs(address.sin_port);
        int const rtcp = socket(AF_INET, SOCK_DGRAM, 0);
        address.sin_port = htons(static_cast<unsigned short>(port + 1));
        if (port % 2 == 0 && bind(rtcp, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
            int const size = 4 << 20;
            setsockopt(rtp, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
            return rtp;
        }
        close(rtcp);
        close(rtp);
    }
    return -1;
}

struct Url {
    std::string host, port, text;
};

bool parse(std::string const& text, Url& url)
{
    std::string const scheme = "rtsp://";
    if (text.compare(0, scheme.size(), scheme) != 0)
        return false;
    std::size_t const slash = text.find('/', scheme.size());
    std::string const authority = text.substr(scheme.size(), slash - scheme.size());
    std::size_t const colon = authority.rfind(':');
    url.host = authority.substr(0, colon);
    url.port = colon == std::string::npos ? "554" : authority.substr(colon + 1);
    url.text = text;
    return !url.host.empty();
}

// One answer: its head, and the body its Content-Length announces.
bool answer(int fd, std::string& head, std::string& body)
{
    head.clear();
    char c;
    while (head.size() < 65536 && head.find("\r\n\r\n") == std::string::npos) {
        if (read(fd, &c, 1) != 1)
            return false;
        head += c;
    }
    std::size_t length = 0;
    std::size_t const at = head.find("Content-Length:");
    if (at != std::string::npos)
        length = std::strtoul(head.c_str() + at + 15, nullptr, 10);
    body.assign(length, '\0');
    for (std::size_t got = 0; got < length;) {
        ssize_t const n = read(fd, &body[got], length - got);
        if (n <= 0)
            return false;
        got += static_cast<std::size_t>(n);
    }
    return head.compare(0, 12, "RTSP/1.0 200") == 0;
}

std::string header(std::string const& head, std::string const& name)
{
    std::size_t at = head.find("\r\n" + name + ":");
    if (at == std::string::npos)
        return "";
    at += name.size() + 3;
    while (at < head.size() && head[at] == ' ')
        ++at;
    return head.substr(at, head.find_first_of(";\r", at) - at);
}

bool request(int fd, std::string const& text, std::string& head, std::string& body)
{
    return write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && answer(fd, head, body);
}

void pull(Url const& url)
{
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(url.host.c_str(), url.port.c_str(), &hints, &found) != 0)
        return;
    int const fd = socket(found->ai_family, SOCK_STREAM, 0);
    bool const connected = fd >= 0 && connect(fd, found->ai_addr, found->ai_addrlen) == 0;
    freeaddrinfo(found);
    if (!connected) {
        std::fprintf(stderr, "cannot connect to %s\n", url.text.c_str());
        return;
    }
    std::string head, body;
    bool ok = request(fd, "OPTIONS " + url.text + " RTSP/1.0\r\nCSeq: 1\r\n\r\n", head, body)
        && request(fd, "DESCRIBE " + url.text + " RTSP/1.0\r\nCSeq: 2\r\nAccept: application/sdp\r\n\r\n", head, body);
    std::string control;
    std::size_t const video = body.find("m=video");
    std::size_t const at = video == std::string::npos ? video : body.find("a=control:", video);
    if (ok && at != std::string::npos)
        control = body.substr(at + 10, body.find_first_of("\r\n", at) - at - 10);
    std::string base = header(head, "Content-Base");
    if (base.empty())
        base = url.text;
    if (control.compare(0, 7, "rtsp://") != 0)
        control = base + (!base.empty() && base.back() == '/' ? "" : "/") + control;
    int port = 0;
    int const media = g_udp ? bindPortPair(port) : fd;
    std::string const transport = g_udp
        ? "RTP/AVP;unicast;client_port=" + std::to_string(port) + "-" + std::to_string(port + 1)
        : "RTP/AVP/TCP;unicast;interleaved=0-1";
    ok = ok && media >= 0
        && request(fd, "SETUP " + control + " RTSP/1.0\r\nCSeq: 3\r\nTransport: " + transport + "\r\n\r\n", head, body);
    std::string const session = header(head, "Session");
    ok = ok && request(fd, "PLAY " + url.text + " RTSP/1.0\r\nCSeq: 4\r\nSession: " + session + "\r\nRange: npt=0-\r\n\r\n", head, body);
    if (!ok) {
        std::fprintf(stderr, "the handshake with %s failed: %s\n", url.text.c_str(), head.c_str());
        close(fd);
        return;
    }
    std::vector<char> buffer(1 << 18);
    for (;;) {
        ssize_t const n = read(media, buffer.data(), buffer.size());
        if (n <= 0)
            break;
        g_bytes += static_cast<unsigned long long>(n);
    }
    close(fd);
}

} // namespace

int main(int argc, char** argv)
{
    unsigned long streams = 1;
    Url url;
    for (int i = 1; i < argc; ++i) {
        std::string const arg = argv[i];
        if (arg == "--streams" && i + 1 < argc)
            streams = std::strtoul(argv[++i], nullptr, 10);
        else if (arg == "--udp")
            g_udp = true;
        else if (!parse(arg, url)) {
            std::fprintf(stderr, "usage: kovra-rtsp-floor [--streams N] [--udp] rtsp://host:port/path\n");
            return 2;
        }
    }
    if (url.host.empty() || streams == 0) {
        std::fprintf(stderr, "usage: kovra-rtsp-floor [--streams N] [--udp] rtsp://host:port/path\n");
        return 2;
    }
    // The readers run until the process ends; the main thread waits for the stop signal.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    for (unsigned long i = 0; i < streams; ++i)
        std::thread(pull, url).detach();
    int taken = 0;
    sigwait(&stop, &taken);
    std::printf("total: %llu bytes\n", g_bytes.load());
    std::fflush(stdout);
    std::_Exit(0);
}
