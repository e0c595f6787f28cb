// Pseudo-terminal pairs made by socat for the serial-line tests.
#include "support/PtyPair.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

// Starts socat to join two pseudo-terminals, reachable through links in a fresh temporary
// directory. The constructor returns only once both ends can be opened, and throws if socat cannot
// start, exits early or takes too long. The destructor ends socat, then removes the links and the
// directory.
extern char** environ;

namespace KovraTest {

namespace {

bool openable(std::string const& path)
{
    // O_NOCTTY stops the terminal from becoming the controlling one of the test process;
    // O_NONBLOCK keeps open from waiting for a carrier.
    int const descriptor = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (descriptor < 0)
        return false;
    ::close(descriptor);
    return true;
}

} // namespace

PtyPair::PtyPair()
{
    // mkdtemp replaces the X characters in place, so this must be a writable array, not a pointer
    // to a literal.
    char pattern[] = "/tmp/kovra-pty-XXXXXX";
    if (!::mkdtemp(pattern))
        throw std::runtime_error(std::string("mkdtemp: ") + std::strerror(errno));
    m_directory = pattern;
    m_channel = m_directory + "/channel";
    m_device = m_directory + "/device";
    // Raw mode without echo passes bytes through unaltered and does not send them back to the
    // writer.
    std::string const left = "pty,raw,echo=0,link=" + m_channel;
    std::string const right = "pty,raw,echo=0,link=" + m_device;
    std::vector<char*> arguments = {const_cast<char*>("socat"), const_cast<char*>(left.c_str()),
        const_cast<char*>(right.c_str()), nullptr};
    int const spawned = ::posix_spawnp(&m_pid, "socat", nullptr, nullptr, arguments.data(), environ);
    if (spawned != 0) {
        ::rmdir(m_directory.c_str());
        throw std::runtime_error(std::string("cannot start socat (Debian package socat): ") + std::strerror(spawned));
    }
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!(openable(m_channel) && openable(m_device))) {
        int status = 0;
        // Checked on each round, so an early exit is reported at once instead of after the 20
        // second deadline.
        if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
            m_pid = -1;
            throw std::runtime_error("socat ended before making the pseudo-terminal pair");
        }
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(m_pid, SIGTERM);
            ::waitpid(m_pid, &status, 0);
            m_pid = -1;
            throw std::runtime_error("socat made no pseudo-terminal pair in time");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

PtyPair::~PtyPair()
{
    if (m_pid > 0) {
        ::kill(m_pid, SIGTERM);
        int status = 0;
        ::waitpid(m_pid, &status, 0);
    }
    ::unlink(m_channel.c_str());
    ::unlink(m_device.c_str());
    ::rmdir(m_directory.c_str());
}

} // namespace KovraTest
