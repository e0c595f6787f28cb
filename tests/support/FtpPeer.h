// A real FTP server (pure-ftpd, proftpd or vsftpd from Debian) on 127.0.0.1 for the client tests,
// started on a free port by tests/peers/ftp-peers.sh and stopped by PID. A server that does not
// come up fails the test loudly.
#pragma once

#include <string>

namespace KovraTest {

class FtpPeer {
public:
    // "pure-ftpd", "proftpd" or "vsftpd"; a positive kbps throttles downloads to that many KiB/s.
    explicit FtpPeer(std::string const& server, unsigned kbps = 0);
    ~FtpPeer();
    FtpPeer(FtpPeer const&) = delete;
    FtpPeer& operator=(FtpPeer const&) = delete;

    bool started() const { return m_started; }
    std::string const& failure() const { return m_failure; }
    unsigned short port() const { return m_port; }
    // Where the served files are: hello.txt, 1m.bin, 100m.bin, sub/a.txt.
    std::string const& contentDir() const { return m_content; }
    // Kills the server and its session processes at once (SIGKILL), as a crash would.
    void kill();

private:
    std::string m_dir;
    std::string m_content;
    unsigned short m_port = 0;
    bool m_started = false;
    std::string m_failure;
};

} // namespace KovraTest
