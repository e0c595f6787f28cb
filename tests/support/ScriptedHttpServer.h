// A scripted TCP server on 127.0.0.1 for the HTTP and FTP client tests: each accepted connection
// runs the next script in order (read a request or a command line, send bytes, stay silent,
// close), each on its own thread, so that a test can make a peer do what no real server does on
// demand.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/shared_ptr.hpp>

#include "net/ConnectionInfo.h"

namespace KovraTest {

class ScriptedConnection {
public:
    explicit ScriptedConnection(boost::asio::ip::tcp::socket socket, std::function<void(std::string const&)> record);

    // Reads one request: the head up to the empty line and a body of its Content-Length. Empty
    // when the client closed first.
    std::string readRequest();
    // Reads one line up to LF, returned and recorded without CR LF. Empty when the client closed first.
    std::string readLine();
    // Reads one request head up to its empty line, recorded as a request, whatever its
    // Content-Length says (a body that streams, such as a tunnel's POST). Empty when the client
    // closed first.
    std::string readHead();
    // Reads up to n bytes (fewer when the client closed first); not recorded.
    std::string readBytes(std::size_t n);
    void send(std::string const& bytes);
    // Sends the bytes in pieces of the given size with a pause between them.
    void trickle(std::string const& bytes, std::size_t piece, int pauseMs);
    void pause(int ms);
    // Waits until the client closes the connection (or the server stops).
    void waitForClose();
    void close();
    // Closes the sending half only (the client reads the end of the stream).
    void shutdownWrite();
    // Ends the connection with a reset (RST) instead of an orderly close, once the script returns.
    void reset();

private:
    boost::asio::ip::tcp::socket m_socket;
    std::string m_pending;
    std::function<void(std::string const&)> m_record;
};

typedef std::function<void(ScriptedConnection&)> Script;

class ScriptedHttpServer {
public:
    // On a free port of 127.0.0.1, or where given.
    ScriptedHttpServer();
    explicit ScriptedHttpServer(boost::asio::ip::tcp::endpoint const& at);
    ~ScriptedHttpServer();

    unsigned short port() const { return m_port; }
    // Scripts are taken in the order connections are accepted.
    void addScript(Script script);
    // A connection that reads one request and answers with the bytes.
    void addReply(std::string const& reply);
    // Every request received so far, in order.
    std::vector<std::string> requests() const;
    // Waits until n requests arrived (at most the given milliseconds).
    bool waitForRequests(std::size_t n, int ms = 5000) const;
    int connections() const { return m_connections.load(); }

private:
    void acceptLoop();

    boost::asio::io_context m_io;
    boost::asio::ip::tcp::acceptor m_acceptor;
    unsigned short m_port;
    std::atomic<bool> m_stopping{false};
    std::atomic<int> m_connections{0};
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    std::deque<Script> m_scripts;
    std::vector<std::string> m_requests;
    std::vector<std::thread> m_workers;
    std::vector<std::shared_ptr<boost::asio::ip::tcp::socket>> m_open;
    std::thread m_thread;
};

// Reply texts.
std::string httpReply(int status, std::string const& reason, std::string const& body,
    std::string const& extraHeaders = std::string());

// A connection description of 127.0.0.1:port, where these servers listen.
boost::shared_ptr<Zelm::asio::ConnectionInfo> loopbackConnection(unsigned short port, std::uint32_t authKind = 2,
    std::string const& login = std::string(), std::string const& password = std::string());

} // namespace KovraTest
