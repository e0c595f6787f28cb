// A real peer (a server from a Debian package, or a scripted one) run for a test: started with
// its arguments, its output collected line by line, stopped by its PID when the test ends. A peer
// that cannot start makes ready() false; tests then fail loudly rather than skip.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <sys/types.h>

namespace KovraTest {

class PeerProcess {
public:
    // Waits until a line beginning with readyPrefix has been printed (stdout or stderr).
    PeerProcess(std::vector<std::string> const& argv, std::string const& readyPrefix,
        std::chrono::milliseconds timeout = std::chrono::seconds(20));
    ~PeerProcess();
    PeerProcess(PeerProcess const&) = delete;
    PeerProcess& operator=(PeerProcess const&) = delete;

    bool ready() const { return m_ready; }
    // The number after the ready prefix ("READY 8554" gives 8554), 0 without one.
    int port() const { return m_port; }
    pid_t pid() const { return m_pid; }

    std::vector<std::string> lines() const;
    std::size_t countLines(std::string const& fragment) const;
    bool waitForLines(std::string const& fragment, std::size_t count, std::chrono::milliseconds timeout) const;
    // Everything printed, for failure messages.
    std::string output() const;
    // Stops the peer now (SIGTERM, then SIGKILL after a grace period).
    void stop();

private:
    void readOutput(int fd);

    pid_t m_pid = -1;
    bool m_ready = false;
    int m_port = 0;
    std::string m_readyPrefix;
    std::thread m_reader;
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    std::vector<std::string> m_lines;
    bool m_closed = false;
};

// Absolute path of a script under tests/peers of the source tree.
std::string peerScript(std::string const& sourceDir, std::string const& name);

} // namespace KovraTest
