// A pair of pseudo-terminals joined by socat, standing in for a serial line: the library opens one
// end, a scripted device in the test the other.
#pragma once

#include <string>

#include <sys/types.h>

namespace KovraTest {

class PtyPair {
public:
    // Starts socat and waits until both ends exist; throws std::runtime_error when socat is
    // missing or does not come up (the tests need it and must not pass without it).
    PtyPair();
    // Stops socat by its PID and removes the links.
    ~PtyPair();
    PtyPair(PtyPair const&) = delete;
    PtyPair& operator=(PtyPair const&) = delete;

    // The end the library opens.
    std::string const& channelPath() const { return m_channel; }
    // The end the scripted device opens.
    std::string const& devicePath() const { return m_device; }

private:
    std::string m_directory;
    std::string m_channel;
    std::string m_device;
    pid_t m_pid = -1;
};

} // namespace KovraTest
