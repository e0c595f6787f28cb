// Scripted TCP server for the HTTP client tests.
#include "ScriptedHttpServer.h"

#include <algorithm>
#include <chrono>

#include <unistd.h>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/make_shared.hpp>

namespace KovraTest {

using boost::asio::ip::tcp;

ScriptedConnection::ScriptedConnection(tcp::socket socket, std::function<void(std::string const&)> record)
    : m_socket(std::move(socket)), m_record(std::move(record))
{
}

// Blocks until the head and the announced body are there. Bytes read beyond them stay in m_pending
// for the next read method, so requests that arrive together are still returned one at a time.
std::string ScriptedConnection::readRequest()
{
    char chunk[4096];
    boost::system::error_code ec;
    std::size_t headEnd;
    // The whole buffer is searched after each read, because the four end bytes may be split
    // between two reads.
    while ((headEnd = m_pending.find("\r\n\r\n")) == std::string::npos) {
        std::size_t const n = m_socket.read_some(boost::asio::buffer(chunk), ec);
        if (ec)
            return std::string();
        m_pending.append(chunk, n);
    }
    headEnd += 4;
    std::size_t length = 0;
    // A lower-case copy of the head alone makes the header match in any case and keeps the body
    // out of the search.
    std::string lower = m_pending.substr(0, headEnd);
    for (auto& c : lower)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // The leading CR LF ties the match to the start of a header line, so a name that merely ends
    // in content-length is not taken. It is also why 17 characters are skipped: 2 for CR LF and 15
    // for the name with its colon.
    std::size_t const at = lower.find("\r\ncontent-length:");
    if (at != std::string::npos)
        length = std::stoul(lower.substr(at + 17));
    // When the client closes in the middle of the body, the loop breaks and the part that came is
    // still recorded and returned.
    while (m_pending.size() < headEnd + length) {
        std::size_t const n = m_socket.read_some(boost::asio::buffer(chunk), ec);
        if (ec)
            break;
        m_pending.append(chunk, n);
    }
    // With a head of 80 bytes, a length of 5 and 100 bytes pending, total is 85 and 15 bytes
    // remain for the next read.
    std::size_t const total = std::min(m_pending.size(), headEnd + length);
    std::string request = m_pending.substr(0, total);
    m_pending.erase(0, total);
    m_record(request);
    return request;
}

std::string ScriptedConnection::readLine()
{
    char chunk[4096];
    boost::system::error_code ec;
    std::size_t end;
    while ((end = m_pending.find('\n')) == std::string::npos) {
        std::size_t const n = m_socket.read_some(boost::asio::buffer(chunk), ec);
        if (ec)
            return std::string();
        m_pending.append(chunk, n);
    }
    // A blank line also comes back as an empty string, but unlike a closed connection it is
    // recorded.
    std::string line = m_pending.substr(0, end);
    m_pending.erase(0, end + 1);
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    m_record(line);
    return line;
}

// Leaves whatever followed the empty line in m_pending, where readBytes picks up the body.
std::string ScriptedConnection::readHead()
{
    char chunk[4096];
    boost::system::error_code ec;
    std::size_t headEnd;
    while ((headEnd = m_pending.find("\r\n\r\n")) == std::string::npos) {
        std::size_t const n = m_socket.read_some(boost::asio::buffer(chunk), ec);
        if (ec)
            return std::string();
        m_pending.append(chunk, n);
    }
    std::string head = m_pending.substr(0, headEnd + 4);
    m_pending.erase(0, headEnd + 4);
    m_record(head);
    return head;
}

std::string ScriptedConnection::readBytes(std::size_t n)
{
    char chunk[4096];
    boost::system::error_code ec;
    while (m_pending.size() < n) {
        std::size_t const got = m_socket.read_some(boost::asio::buffer(chunk), ec);
        if (ec)
            break;
        m_pending.append(chunk, got);
    }
    // More than n bytes may have arrived; the surplus stays pending for the next read.
    std::string bytes = m_pending.substr(0, std::min(n, m_pending.size()));
    m_pending.erase(0, bytes.size());
    return bytes;
}

// Blocks until all bytes are written or the write fails. The error is dropped, so a client that
// has gone away does not stop the script.
void ScriptedConnection::send(std::string const& bytes)
{
    boost::system::error_code ec;
    boost::asio::write(m_socket, boost::asio::buffer(bytes), ec);
}

void ScriptedConnection::trickle(std::string const& bytes, std::size_t piece, int pauseMs)
{
    // The piece must be above zero, or the index would not advance. Ten bytes in pieces of 4 go
    // out as 4, 4 and 2, with a pause after the last one too.
    for (std::size_t i = 0; i < bytes.size(); i += piece) {
        send(bytes.substr(i, piece));
        pause(pauseMs);
    }
}

void ScriptedConnection::pause(int ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// Discards what arrives. The server's destructor ends it as well, by shutting down its own
// descriptor of the same socket.
void ScriptedConnection::waitForClose()
{
    char chunk[4096];
    boost::system::error_code ec;
    while (!ec)
        m_socket.read_some(boost::asio::buffer(chunk), ec);
}

void ScriptedConnection::close()
{
    boost::system::error_code ec;
    // The server still holds a second descriptor of this socket, so closing this one would not end
    // the stream; the shutdown acts on the connection itself.
    m_socket.shutdown(tcp::socket::shutdown_both, ec);
    m_socket.close(ec);
}

void ScriptedConnection::shutdownWrite()
{
    boost::system::error_code ec;
    m_socket.shutdown(tcp::socket::shutdown_send, ec);
}

void ScriptedConnection::reset()
{
    boost::system::error_code ec;
    // A zero linger time turns the final close into a reset. No shutdown comes first, since that
    // would send an orderly end; the reset goes out when the server closes its own descriptor.
    m_socket.set_option(boost::asio::socket_base::linger(true, 0), ec);
    m_socket.close(ec);
}

// Port 0 lets the system pick a free one, which port() then reports.
ScriptedHttpServer::ScriptedHttpServer() : ScriptedHttpServer(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0))
{
}

ScriptedHttpServer::ScriptedHttpServer(tcp::endpoint const& at) : m_acceptor(m_io, at)
{
    m_port = m_acceptor.local_endpoint().port();
    m_thread = std::thread([this]() { acceptLoop(); });
}

// The order matters. The accept thread is joined first because it alone fills m_workers, without a
// lock; then the open sockets are shut down so that scripts blocked in a read return; only then
// can the workers be joined. A script that is pausing is waited for.
ScriptedHttpServer::~ScriptedHttpServer()
{
    m_stopping = true;
    boost::system::error_code ec;
    {
        // Wake the accept with a connection of our own.
        tcp::socket wake(m_io);
        wake.connect(m_acceptor.local_endpoint(ec), ec);
        m_thread.join();
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (auto& socket : m_open)
            socket->shutdown(tcp::socket::shutdown_both, ec);
    }
    for (auto& worker : m_workers)
        worker.join();
}

void ScriptedHttpServer::acceptLoop()
{
    for (;;) {
        auto socket = std::make_shared<tcp::socket>(m_io);
        boost::system::error_code ec;
        m_acceptor.accept(*socket, ec);
        // Checked after the accept, so the destructor's wake-up connection is neither counted nor
        // given a script.
        if (m_stopping || ec)
            return;
        ++m_connections;
        // Stays empty when no script is queued; such a connection is accepted, counted and closed
        // at once.
        Script script;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (!m_scripts.empty()) {
                script = std::move(m_scripts.front());
                m_scripts.pop_front();
            }
            m_open.push_back(socket);
        }
        m_workers.emplace_back([this, socket, script]() {
            // The connection works on a duplicate so that the server can shut the original down.
            tcp::socket own(m_io, tcp::v4(), ::dup(socket->native_handle()));
            // Runs on the worker thread, so it takes the mutex to append, and wakes
            // waitForRequests. Lines and heads land in the same list as full requests.
            ScriptedConnection connection(std::move(own), [this](std::string const& request) {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_requests.push_back(request);
                m_changed.notify_all();
            });
            if (script)
                script(connection);
            connection.close();
            // The destructor walks m_open under this mutex, so the original socket must not be
            // closed while it is being shut down there. This close drops the last descriptor.
            std::lock_guard<std::mutex> lock(m_mutex);
            boost::system::error_code ignored;
            socket->close(ignored);
        });
    }
}

void ScriptedHttpServer::addScript(Script script)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_scripts.push_back(std::move(script));
}

// A client that leaves before its request is complete gets no reply.
void ScriptedHttpServer::addReply(std::string const& reply)
{
    addScript([reply](ScriptedConnection& connection) {
        if (!connection.readRequest().empty())
            connection.send(reply);
    });
}

std::vector<std::string> ScriptedHttpServer::requests() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_requests;
}

bool ScriptedHttpServer::waitForRequests(std::size_t n, int ms) const
{
    std::unique_lock<std::mutex> lock(m_mutex);
    // The condition is tested before waiting, so requests that came earlier count. After the
    // timeout the result is whether n had been reached by then.
    return m_changed.wait_for(lock, std::chrono::milliseconds(ms), [&]() { return m_requests.size() >= n; });
}

// Each extra header must bring its own CR LF; the one after them forms the empty line. A body of
// "hi" is announced as Content-Length: 2.
std::string httpReply(int status, std::string const& reason, std::string const& body, std::string const& extraHeaders)
{
    return "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\nContent-Length: " + std::to_string(body.size())
        + "\r\n" + extraHeaders + "\r\n" + body;
}

boost::shared_ptr<Zelm::asio::ConnectionInfo> loopbackConnection(unsigned short port, std::uint32_t authKind,
    std::string const& login, std::string const& password)
{
    auto info = boost::make_shared<Zelm::asio::ConnectionInfo>();
    info->endpoint = tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port);
    info->authKind = authKind;
    info->login = login;
    info->password = password;
    return info;
}

} // namespace KovraTest
