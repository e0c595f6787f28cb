// A real HTTP server (lighttpd from Debian) on 127.0.0.1 for the client tests, started on free
// ports by tests/peers/http-auth-peers.sh and stopped by PID. A server that does not come up fails
// the test loudly.
#pragma once

#include <string>

namespace KovraTest {

// A free TCP port on 127.0.0.1 and ::1.
unsigned short freeLoopbackPort();

class HttpPeer {
public:
    // "lighttpd" or "apache"; withTls adds a TLS port (lighttpd), withHttp10 (with withTls) two
    // ports that answer as HTTP/1.0, plain and over TLS (lighttpd).
    HttpPeer(std::string const& server, bool withTls, bool withHttp10 = false);
    ~HttpPeer();
    HttpPeer(HttpPeer const&) = delete;
    HttpPeer& operator=(HttpPeer const&) = delete;

    bool started() const { return m_started; }
    std::string const& failure() const { return m_failure; }
    unsigned short port() const { return m_port; }
    unsigned short tlsPort() const { return m_tlsPort; }
    // The server's run directory; its documents are under www/.
    std::string const& directory() const { return m_dir; }
    unsigned short http10Port() const { return m_http10Port; }
    unsigned short tls10Port() const { return m_tls10Port; }
    // Kills the server (a device that goes away) and starts it again on the same ports; restart
    // is false when it does not come back.
    void kill();
    bool restart();

private:
    std::string m_dir;
    unsigned short m_port = 0;
    unsigned short m_tlsPort = 0;
    unsigned short m_http10Port = 0;
    unsigned short m_tls10Port = 0;
    bool m_started = false;
    std::string m_failure;
    std::string m_startCommand;
};

} // namespace KovraTest
