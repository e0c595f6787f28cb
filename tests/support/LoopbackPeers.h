// Scripted TCP peers on the loopback interface for the transport tests: a device that listens for
// the library's outgoing connections and a device that connects to the library's servers, with
// blocking POSIX sockets and bounded waits.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <sys/resource.h>

namespace KovraTest {

// A TCP port that was free a moment ago on all IPv4 addresses (for servers that take a port
// number rather than binding port 0 themselves).
unsigned short freeTcpPort();

// A device that listens on 127.0.0.1 and pushes bytes to the connections it accepted. It can be
// killed (listener and connections closed) and brought back on the same port.
class ListeningDevice {
public:
    // Port 0 picks a free one.
    explicit ListeningDevice(unsigned short port = 0);
    ~ListeningDevice();
    ListeningDevice(ListeningDevice const&) = delete;
    ListeningDevice& operator=(ListeningDevice const&) = delete;

    unsigned short port() const { return m_port; }
    // Connections accepted since construction, over every restart.
    std::size_t accepted() const;
    // Connections that the other side has closed.
    std::size_t closedByPeer() const;
    bool waitForAccepted(std::size_t count, std::chrono::milliseconds timeout);
    bool waitForClosedByPeer(std::size_t count, std::chrono::milliseconds timeout);
    // Writes all bytes to the newest open connection; false without one or on a write error.
    bool send(std::string const& bytes);

    void kill();
    void restart();

private:
    void listen();
    void run();

    unsigned short m_port = 0;
    int m_listener = -1;
    std::vector<int> m_connections;
    std::size_t m_accepted = 0;
    std::size_t m_closedByPeer = 0;
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// A device that connects to a server of the library from a chosen loopback address.
class ConnectingDevice {
public:
    ConnectingDevice() = default;
    ~ConnectingDevice();
    ConnectingDevice(ConnectingDevice const&) = delete;
    ConnectingDevice& operator=(ConnectingDevice const&) = delete;

    // Binds to sourceAddress (any port) and connects to 127.0.0.1:port.
    bool connect(unsigned short port, std::string const& sourceAddress = "127.0.0.1");
    // The two halves of connect, for a test that needs the socket to exist before it connects.
    bool open(std::string const& sourceAddress = "127.0.0.1");
    bool connectTo(unsigned short port);
    bool send(std::string const& bytes);
    // Reads until `delimiter` has arrived (its bytes included) or the connection ends or the time
    // runs out; returns what was read.
    std::string readUntil(std::string const& delimiter, std::chrono::milliseconds timeout);
    // True when the other side closes (or resets) the connection within the time.
    bool waitForClose(std::chrono::milliseconds timeout);
    // Closes the writing half only.
    void shutdownWrite();
    // Resets the connection (RST instead of an orderly close).
    void reset();
    void close();
    int descriptor() const { return m_socket; }
    unsigned short localPort() const;

private:
    int m_socket = -1;
    std::string m_pending;
};

// Takes every file descriptor the process may still open, under a limit lowered to a few above
// the lowest free one, so that the next accept fails with EMFILE; release() gives them back.
class DescriptorsExhausted {
public:
    DescriptorsExhausted();
    ~DescriptorsExhausted() { release(); }
    DescriptorsExhausted(DescriptorsExhausted const&) = delete;
    DescriptorsExhausted& operator=(DescriptorsExhausted const&) = delete;

    bool exhausted() const { return m_lowered; }
    void release();

private:
    rlimit m_original{};
    bool m_lowered = false;
    std::vector<int> m_fillers;
};

} // namespace KovraTest
