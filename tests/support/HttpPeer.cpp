// Real HTTP servers for the client tests.
#include "HttpPeer.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <stdlib.h>

namespace KovraTest {

using boost::asio::ip::make_address;
using boost::asio::ip::tcp;

unsigned short freeLoopbackPort()
{
    boost::asio::io_context io;
    for (int attempt = 0; attempt < 20; ++attempt) {
        tcp::acceptor v4(io, tcp::endpoint(make_address("127.0.0.1"), 0));
        unsigned short const port = v4.local_endpoint().port();
        boost::system::error_code ec;
        tcp::acceptor v6(io);
        v6.open(tcp::v6(), ec);
        if (!ec)
            v6.bind(tcp::endpoint(make_address("::1"), port), ec);
        if (!ec)
            return port;
    }
    return 0;
}

HttpPeer::HttpPeer(std::string const& server, bool withTls, bool withHttp10)
{
    char dir[] = "/tmp/kovra-http-peer-XXXXXX";
    if (!mkdtemp(dir)) {
        m_failure = "no temporary directory";
        // m_dir and m_startCommand stay empty here, so the destructor does nothing and restart
        // returns false.
        return;
    }
    m_dir = dir;
    // Another process can take a probed port before the server binds it, so each attempt probes
    // new ones.
    for (int attempt = 0; attempt < 3 && !m_started; ++attempt) {
        m_port = freeLoopbackPort();
        m_tlsPort = withTls ? freeLoopbackPort() : 0;
        m_http10Port = withTls && withHttp10 ? freeLoopbackPort() : 0;
        m_tls10Port = withTls && withHttp10 ? freeLoopbackPort() : 0;
        std::string ports = " " + std::to_string(m_port);
        if (withTls)
            ports += " " + std::to_string(m_tlsPort);
        // The script gets its ports by position: plain, TLS, HTTP/1.0, HTTP/1.0 over TLS.
        if (m_http10Port)
            ports += " " + std::to_string(m_http10Port) + " " + std::to_string(m_tls10Port);
        std::string command = "bash " KOVRA_SOURCE_DIR "/tests/peers/http-auth-peers.sh start " + server + " " + m_dir
            + ports + " > " + m_dir + "/start.log 2>&1";
        m_started = std::system(command.c_str()) == 0;
        // The command holds the ports and directory, so restart repeats it unchanged.
        m_startCommand = command;
        if (!m_started) {
            std::ifstream in(m_dir + "/start.log");
            std::ostringstream text;
            text << in.rdbuf();
            m_failure = server + " could not be started:\n" + text.str();
            std::system(("bash " KOVRA_SOURCE_DIR "/tests/peers/http-auth-peers.sh stop " + m_dir).c_str());
        }
    }
}

void HttpPeer::kill()
{
    std::system(("bash " KOVRA_SOURCE_DIR "/tests/peers/http-auth-peers.sh stop " + m_dir).c_str());
}

bool HttpPeer::restart()
{
    return !m_startCommand.empty() && std::system(m_startCommand.c_str()) == 0;
}

HttpPeer::~HttpPeer()
{
    if (m_dir.empty())
        return;
    // The stop script is given this directory, so the directory is removed only afterwards.
    std::system(("bash " KOVRA_SOURCE_DIR "/tests/peers/http-auth-peers.sh stop " + m_dir).c_str());
    std::system(("rm -rf " + m_dir).c_str());
}

} // namespace KovraTest
