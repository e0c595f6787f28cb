// Real peers for the integration tests: started with posix_spawn, output read on a thread of its
// own, stopped by PID.
#include "PeerProcess.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

// Runs a child process with stdout and stderr joined in one pipe, which a reader thread splits
// into lines. The constructor blocks until the ready line, the end of output or the timeout,
// whichever comes first. The reader and the querying methods share m_lines under m_mutex, and
// m_changed wakes the waiters. Destruction stops the child before joining the reader, because the
// reader runs until the pipe reports its end.
extern char** environ;

namespace KovraTest {

PeerProcess::PeerProcess(
    std::vector<std::string> const& argv, std::string const& readyPrefix, std::chrono::milliseconds timeout)
    : m_readyPrefix(readyPrefix)
{
    int fds[2];
    // Close-on-exec keeps both pipe ends out of other spawned programs; the copies that dup2 makes
    // on descriptors 1 and 2 do stay open in the child.
    if (pipe2(fds, O_CLOEXEC) != 0)
        return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // A group of its own: stopping it never touches the test runner.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    std::vector<char*> args;
    // The pointers borrow from argv, which outlives the spawn call; the array must end with a
    // null.
    for (auto const& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    int const spawned = posix_spawnp(&m_pid, args[0], &actions, &attributes, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    // The parent has to drop its write end, or the reader would never see the end of the output.
    close(fds[1]);
    if (spawned != 0) {
        m_pid = -1;
        close(fds[0]);
        m_lines.push_back(std::string("cannot start ") + argv[0] + ": " + std::strerror(spawned));
        return;
    }
    m_reader = std::thread([this, fd = fds[0]] { readOutput(fd); });
    std::unique_lock<std::mutex> lock(m_mutex);
    // m_closed ends the wait early when the peer exits without printing the ready line; m_ready
    // then stays false.
    m_changed.wait_for(lock, timeout, [this] { return m_ready || m_closed; });
}

PeerProcess::~PeerProcess()
{
    stop();
    if (m_reader.joinable())
        m_reader.join();
}

void PeerProcess::stop()
{
    // m_pid is -1 after a failed start or an earlier stop, so repeated calls do nothing.
    if (m_pid <= 0)
        return;
    kill(m_pid, SIGTERM);
    // Polls 50 times at 20 ms, about one second of grace, before SIGKILL. A successful waitpid
    // also reaps the child, so its PID must not be used again.
    for (int i = 0; i < 50; ++i) {
        int status = 0;
        if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
            m_pid = -1;
            return;
        }
        usleep(20000);
    }
    kill(m_pid, SIGKILL);
    waitpid(m_pid, nullptr, 0);
    m_pid = -1;
}

void PeerProcess::readOutput(int fd)
{
    std::string partial;
    char buffer[4096];
    for (;;) {
        ssize_t const n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        partial.append(buffer, static_cast<std::size_t>(n));
        std::size_t end;
        // One read may hold several lines or only part of one; the unfinished tail stays in
        // partial for the next read.
        while ((end = partial.find('\n')) != std::string::npos) {
            std::string line = partial.substr(0, end);
            partial.erase(0, end + 1);
            std::lock_guard<std::mutex> lock(m_mutex);
            // Only the first matching line counts. With prefix "READY", the line "READY 8554"
            // leaves " 8554", and atoi skips the space to give 8554.
            if (!m_ready && line.compare(0, m_readyPrefix.size(), m_readyPrefix) == 0) {
                m_ready = true;
                m_port = std::atoi(line.c_str() + m_readyPrefix.size());
            }
            m_lines.push_back(line);
            m_changed.notify_all();
        }
    }
    close(fd);
    std::lock_guard<std::mutex> lock(m_mutex);
    // Keeps a last line that had no newline.
    if (!partial.empty())
        m_lines.push_back(partial);
    m_closed = true;
    m_changed.notify_all();
}

std::vector<std::string> PeerProcess::lines() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_lines;
}

std::size_t PeerProcess::countLines(std::string const& fragment) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    std::size_t n = 0;
    for (auto const& line : m_lines)
        n += line.find(fragment) != std::string::npos;
    return n;
}

bool PeerProcess::waitForLines(std::string const& fragment, std::size_t count, std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> lock(m_mutex);
    // Counts over all lines since the start, so output printed before the call counts too. A line
    // holding the fragment twice counts once.
    return m_changed.wait_for(lock, timeout, [&] {
        std::size_t n = 0;
        for (auto const& line : m_lines)
            n += line.find(fragment) != std::string::npos;
        return n >= count;
    });
}

std::string PeerProcess::output() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    std::string all;
    for (auto const& line : m_lines)
        all += line + "\n";
    return all;
}

std::string peerScript(std::string const& sourceDir, std::string const& name)
{
    return sourceDir + "/tests/peers/" + name;
}

} // namespace KovraTest
