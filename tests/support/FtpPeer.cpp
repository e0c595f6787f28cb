// Real FTP servers for the client tests.
#include "FtpPeer.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <stdlib.h>

#include "HttpPeer.h"

namespace KovraTest {

namespace {

std::string const SCRIPT = "bash " KOVRA_SOURCE_DIR "/tests/peers/ftp-peers.sh";

// A file that cannot be opened yields an empty string, not an error.
std::string readText(std::string const& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

} // namespace

FtpPeer::FtpPeer(std::string const& server, unsigned kbps)
{
    // A writable array, since mkdtemp replaces the X characters in place.
    char dir[] = "/tmp/kovra-ftp-peer-XXXXXX";
    if (!mkdtemp(dir)) {
        m_failure = "no temporary directory";
        return;
    }
    m_dir = dir;
    // Each attempt picks a new port, because another process can take a free one before the server
    // binds it.
    for (int attempt = 0; attempt < 3 && !m_started; ++attempt) {
        m_port = freeLoopbackPort();
        std::string const command = SCRIPT + " start " + server + " " + m_dir + " " + std::to_string(m_port) + " "
            + std::to_string(kbps) + " > " + m_dir + "/start.log 2>&1";
        m_started = std::system(command.c_str()) == 0;
        std::string const log = readText(m_dir + "/start.log");
        if (m_started) {
            std::size_t const at = log.find("READY ");
            std::size_t const end = log.find('\n', at);
            // Skips the six characters of the marker and takes the rest of its line: "READY
            // /srv/x" gives "/srv/x".
            m_content = at == std::string::npos ? std::string() : log.substr(at + 6, end - at - 6);
        } else {
            m_failure = server + " could not be started:\n" + log;
            // Stops whatever the failed attempt left running before the next one reuses the
            // directory.
            std::system((SCRIPT + " stop " + m_dir).c_str());
        }
    }
}

FtpPeer::~FtpPeer()
{
    // An empty name means mkdtemp failed and nothing was started.
    if (m_dir.empty())
        return;
    std::system((SCRIPT + " stop " + m_dir).c_str());
    std::system(("rm -rf " + m_dir).c_str());
}

// Leaves the directory in place; the destructor still removes it.
void FtpPeer::kill()
{
    std::system((SCRIPT + " kill " + m_dir).c_str());
}

} // namespace KovraTest
