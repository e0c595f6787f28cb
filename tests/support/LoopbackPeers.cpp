// Loopback TCP peers of the transport tests.
#include "support/LoopbackPeers.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace KovraTest {

namespace {

// Takes dotted IPv4 text only; a name such as "localhost" throws.
sockaddr_in loopback(std::string const& address, unsigned short port)
{
    sockaddr_in endpoint{};
    endpoint.sin_family = AF_INET;
    endpoint.sin_port = htons(port);
    if (::inet_pton(AF_INET, address.c_str(), &endpoint.sin_addr) != 1)
        throw std::invalid_argument("not an IPv4 address: " + address);
    return endpoint;
}

bool writeAll(int socket, char const* data, std::size_t size)
{
    while (size > 0) {
        // One send may take only part of the data, so the loop moves on by n. MSG_NOSIGNAL turns a
        // write to a closed connection into an error return instead of a SIGPIPE that would end
        // the test process.
        ssize_t const n = ::send(socket, data, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

int remainingMs(std::chrono::steady_clock::time_point deadline)
{
    // Clamped at 0 because poll takes a negative timeout as "wait for ever". Fractions are cut
    // off, so 0.9 ms left becomes a poll that returns at once.
    auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

} // namespace

// Binds port 0 and reads the kernel's choice back with getsockname. The probe is closed before
// returning, so the port is not held for the caller.
unsigned short freeTcpPort()
{
    int const probe = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in endpoint = loopback("0.0.0.0", 0);
    if (::bind(probe, reinterpret_cast<sockaddr*>(&endpoint), sizeof endpoint) != 0) {
        ::close(probe);
        throw std::runtime_error("cannot bind a probe socket");
    }
    socklen_t length = sizeof endpoint;
    ::getsockname(probe, reinterpret_cast<sockaddr*>(&endpoint), &length);
    ::close(probe);
    return ntohs(endpoint.sin_port);
}

ListeningDevice::ListeningDevice(unsigned short port) : m_port(port)
{
    // Listening starts before the thread does, so port() is final and clients can connect once the
    // constructor returns. If listen throws, there is no thread to join yet.
    listen();
    m_thread = std::thread([this] { run(); });
}

ListeningDevice::~ListeningDevice()
{
    // The thread must have ended before kill closes the descriptors it polls. It checks m_stop
    // about every 10 ms, which bounds the join.
    m_stop = true;
    m_thread.join();
    kill();
}

void ListeningDevice::listen()
{
    int const listener = ::socket(AF_INET, SOCK_STREAM, 0);
    // Without SO_REUSEADDR, restart could fail to bind while connections of the killed listener
    // linger in TIME_WAIT.
    int const one = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in endpoint = loopback("127.0.0.1", m_port);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&endpoint), sizeof endpoint) != 0
        || ::listen(listener, 16) != 0) {
        ::close(listener);
        throw std::runtime_error(std::string("ListeningDevice cannot listen: ") + std::strerror(errno));
    }
    socklen_t length = sizeof endpoint;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&endpoint), &length);
    std::lock_guard<std::mutex> lock(m_mutex);
    // A requested port 0 is replaced by the real number here, which is how restart comes back on
    // the same port.
    m_port = ntohs(endpoint.sin_port);
    m_listener = listener;
}

void ListeningDevice::kill()
{
    // The lock keeps run from working on a descriptor while it is closed here. The totals are left
    // alone, and connections closed here do not count as closed by the peer.
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_listener >= 0)
        ::close(m_listener);
    m_listener = -1;
    for (int const connection : m_connections)
        ::close(connection);
    m_connections.clear();
}

// Belongs after kill: while the old listener still holds the port, the bind fails and listen
// throws.
void ListeningDevice::restart()
{
    listen();
}

// Accepts, and drains what the library might send, so that closes by the other side are seen.
void ListeningDevice::run()
{
    while (!m_stop) {
        std::vector<pollfd> watched;
        {
            // The descriptors are copied under the lock but polled without it, so send, kill and
            // the counters do not wait for the poll.
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_listener >= 0)
                watched.push_back({m_listener, POLLIN, 0});
            for (int const connection : m_connections)
                watched.push_back({connection, POLLIN, 0});
        }
        if (watched.empty()) {
            // After kill there is nothing to poll; the pause stops the loop from spinning until
            // restart.
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        if (::poll(watched.data(), watched.size(), 10) <= 0)
            continue;
        std::lock_guard<std::mutex> lock(m_mutex);
        for (pollfd const& entry : watched) {
            if (!entry.revents)
                continue;
            // The copied list may be out of date by now. After kill m_listener is -1, so an old
            // listener entry fails this test and is then not found among the connections either.
            if (entry.fd == m_listener) {
                int const connection = ::accept(m_listener, nullptr, nullptr);
                if (connection >= 0) {
                    m_connections.push_back(connection);
                    ++m_accepted;
                }
                continue;
            }
            auto const it = std::find(m_connections.begin(), m_connections.end(), entry.fd);
            if (it == m_connections.end())
                continue;  // killed meanwhile
            char sink[4096];
            // The lock is held here, so the read must not block.
            ssize_t const n = ::recv(entry.fd, sink, sizeof sink, MSG_DONTWAIT);
            // 0 is an orderly close, and an error such as ECONNRESET counts as a close too. EAGAIN
            // and EINTR leave the connection for the next round. The loop walks the copy, so
            // erasing from m_connections does not disturb it.
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
                ::close(entry.fd);
                m_connections.erase(it);
                ++m_closedByPeer;
            }
        }
        m_changed.notify_all();
    }
}

std::size_t ListeningDevice::accepted() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_accepted;
}

std::size_t ListeningDevice::closedByPeer() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_closedByPeer;
}

// The count is a running total, not the number of new connections: with 2 accepted already,
// waiting for one more takes a count of 3.
bool ListeningDevice::waitForAccepted(std::size_t count, std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, timeout, [&] { return m_accepted >= count; });
}

bool ListeningDevice::waitForClosedByPeer(std::size_t count, std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, timeout, [&] { return m_closedByPeer >= count; });
}

bool ListeningDevice::send(std::string const& bytes)
{
    int connection = -1;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_connections.empty())
            return false;
        // The duplicate lets the blocking write run without the lock, so run can go on draining.
        // Its number stays valid even if kill or run closes the original meanwhile, and the
        // connection itself lasts until the duplicate is closed.
        connection = ::dup(m_connections.back());
    }
    bool const written = writeAll(connection, bytes.data(), bytes.size());
    ::close(connection);
    return written;
}

ConnectingDevice::~ConnectingDevice()
{
    close();
}

bool ConnectingDevice::connect(unsigned short port, std::string const& sourceAddress)
{
    // The kernel may hand out the target port itself as the source port (see connectTo).
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (!open(sourceAddress))
            return false;
        // Only a clash of ports leads to another attempt with a new socket; a refused connection
        // is returned as false straight away.
        if (localPort() != port)
            return connectTo(port);
    }
    return false;
}

bool ConnectingDevice::open(std::string const& sourceAddress)
{
    // Drops any earlier socket together with its unread bytes, so one object can serve several
    // connections in turn.
    close();
    m_socket = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in source = loopback(sourceAddress, 0);
    return ::bind(m_socket, reinterpret_cast<sockaddr*>(&source), sizeof source) == 0;
}

unsigned short ConnectingDevice::localPort() const
{
    sockaddr_in local{};
    socklen_t length = sizeof local;
    // Without a socket getsockname fails and the result is 0.
    if (::getsockname(m_socket, reinterpret_cast<sockaddr*>(&local), &length) != 0)
        return 0;
    return ntohs(local.sin_port);
}

bool ConnectingDevice::connectTo(unsigned short port)
{
    // Bound to the very port it connects to, while no server listens there, a loopback socket
    // connects to itself (simultaneous open) and then holds the port the server wants back.
    if (localPort() == port)
        return false;
    sockaddr_in target = loopback("127.0.0.1", port);
    return ::connect(m_socket, reinterpret_cast<sockaddr*>(&target), sizeof target) == 0;
}

bool ConnectingDevice::send(std::string const& bytes)
{
    return m_socket >= 0 && writeAll(m_socket, bytes.data(), bytes.size());
}

std::string ConnectingDevice::readUntil(std::string const& delimiter, std::chrono::milliseconds timeout)
{
    auto const deadline = std::chrono::steady_clock::now() + timeout;
    while (m_socket >= 0) {
        // The search covers everything still pending, so a delimiter split over two reads is
        // found. Bytes after it wait for the next call: "A;B" with delimiter ";" returns "A;" and
        // keeps "B".
        std::size_t const found = m_pending.find(delimiter);
        if (found != std::string::npos) {
            std::string result = m_pending.substr(0, found + delimiter.size());
            m_pending.erase(0, found + delimiter.size());
            return result;
        }
        pollfd entry{m_socket, POLLIN, 0};
        if (::poll(&entry, 1, remainingMs(deadline)) <= 0)
            break;
        char buffer[65536];
        ssize_t const n = ::recv(m_socket, buffer, sizeof buffer, 0);
        if (n <= 0)
            break;
        m_pending.append(buffer, static_cast<std::size_t>(n));
    }
    std::string result;
    // On timeout or end of connection the partial data is handed over and m_pending emptied. The
    // caller tells this from success by the missing delimiter.
    result.swap(m_pending);
    return result;
}

bool ConnectingDevice::waitForClose(std::chrono::milliseconds timeout)
{
    // The deadline is fixed once, so a peer that keeps sending cannot stretch the wait. What
    // arrives before the close is kept for readUntil.
    auto const deadline = std::chrono::steady_clock::now() + timeout;
    while (m_socket >= 0) {
        pollfd entry{m_socket, POLLIN, 0};
        if (::poll(&entry, 1, remainingMs(deadline)) <= 0)
            return false;
        char buffer[65536];
        ssize_t const n = ::recv(m_socket, buffer, sizeof buffer, 0);
        if (n <= 0)
            return true;
        m_pending.append(buffer, static_cast<std::size_t>(n));
    }
    return true;
}

void ConnectingDevice::shutdownWrite()
{
    if (m_socket >= 0)
        ::shutdown(m_socket, SHUT_WR);
}

void ConnectingDevice::reset()
{
    if (m_socket >= 0) {
        // Lingering switched on with a time of zero makes close drop unsent data and send RST.
        linger const abortive{1, 0};
        ::setsockopt(m_socket, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
    }
    close();
}

void ConnectingDevice::close()
{
    if (m_socket >= 0)
        ::close(m_socket);
    m_socket = -1;
    m_pending.clear();
}

DescriptorsExhausted::DescriptorsExhausted()
{
    if (::getrlimit(RLIMIT_NOFILE, &m_original) != 0)
        return;
    rlimit lowered = m_original;
    int const probe = ::dup(0);
    // dup returns the lowest free number, and the limit is one above the highest number allowed.
    // If the probe gets 12, the limit is 20 and at most 12 to 19 can still be opened. The hard
    // limit is unchanged, so release can raise the soft one again.
    lowered.rlim_cur = static_cast<rlim_t>(probe + 8);
    ::close(probe);
    if (::setrlimit(RLIMIT_NOFILE, &lowered) != 0)
        return;
    m_lowered = true;
    // Runs until dup fails, when no number below the limit is left.
    for (int descriptor; (descriptor = ::dup(0)) >= 0;)
        m_fillers.push_back(descriptor);
}

// A second call, such as the destructor's after an explicit release, finds no fillers and
// m_lowered false, and changes nothing.
void DescriptorsExhausted::release()
{
    for (int descriptor : m_fillers)
        ::close(descriptor);
    m_fillers.clear();
    if (m_lowered)
        ::setrlimit(RLIMIT_NOFILE, &m_original);
    m_lowered = false;
}

} // namespace KovraTest
