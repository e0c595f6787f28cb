// A TCP server per port for devices that connect to the driver: driver objects register for the
// port and a device's IP address, every connection accepted from that address feeds its client, and
// the client answers through the session. Each port's server has its own io_context and thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/enable_shared_from_this.hpp>
#include <boost/function.hpp>
#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/shared_mutex.hpp>
#include <boost/thread/thread.hpp>
#include <boost/weak_ptr.hpp>

#include "LoggerHelper.h"

namespace Zelm {
namespace TcpServerEx {

class Server;
class Session;

// Implemented by driver objects that serve the connections of one device address.
class IClient {
public:
    typedef std::pair<char const*, char const*> Range;

    // The session's unconsumed bytes (valid only during the call); returns how many bytes from the
    // front form complete messages (0: none yet). Runs on the port's thread with the server's
    // client map locked shared: it may send, but must not start or stop clients. An exception
    // ends the session (the bytes' framing is unknown after it), with handleSessionEnd.
    virtual std::size_t handleData(Range const& data, boost::shared_ptr<Session> session) = 0;
    // Once, when a read of the session ends in an error, with the bytes still unconsumed.
    virtual void handleSessionEnd(Range const& data, boost::shared_ptr<Session> session) {}
    virtual ~IClient() {}
};

// Registers the client for connections from the address (text form of
// boost::asio::ip::address::to_string) on the port, creating the port's server when needed.
void startForClient(unsigned short port, ILogger* logger, std::string const& address, IClient* client);
// Unregisters the address, closing its sessions without calling the client; the last address of a
// port stops its server and joins its thread before this returns.
void stopForClient(unsigned short port, std::string const& address);

namespace detail {

// The port's io_context, shared with the sessions (whose sockets live on it) so that a session a
// driver still holds never outlives it. Work is queued only while the server runs.
class PortContext {
public:
    boost::asio::io_context io;

    template <class Function>
    bool post(Function&& function)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_open)
            return false;
        boost::asio::post(io, std::forward<Function>(function));
        return true;
    }

    void close()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_open = false;
    }

    bool onPortThread() { return io.get_executor().running_in_this_thread(); }

private:
    std::mutex m_mutex;
    bool m_open = true;
};

struct AcceptHandler;

} // namespace detail

class Server : private boost::noncopyable, public LoggerOwner {
public:
    typedef std::pair<IClient*, std::vector<boost::shared_ptr<Session>>> ClientEntry;

    static int const LISTEN_BACKLOG = 128;

    // Listens on the port on all IPv4 addresses; throws boost::system::system_error ("open",
    // "set_option", "bind", "listen") when the port cannot be had.
    Server(unsigned short port, ILogger* logger);
    ~Server() override;

    void start();
    void stop();
    void listen();
    // From now on the server writes nothing to its logger, also while it stops: for the servers
    // still registered when the process exits, whose logger may be gone.
    void silence() { m_silent = true; }
    // Hides the owner's logger once the server is silenced; every line of the server's goes
    // through it.
    ILogger* logger() const { return m_silent ? nullptr : LoggerOwner::logger(); }

    void registerClient(std::string const& address, IClient* client);
    bool unregisterClient(std::string const& address);
    void addClientSession(std::string const& address, unsigned short port, boost::shared_ptr<Session> session);
    void delClientSession(std::string const& address, unsigned short port, boost::shared_ptr<Session> session);
    void stopClientSessions(std::string const& address, ClientEntry& entry);
    std::string clientMapToString() const;

private:
    friend class Session;
    friend struct detail::AcceptHandler;

    std::string clientMapTextLocked() const;
    void listenAfterPause();
    void closeEverything();

    std::shared_ptr<detail::PortContext> m_context;
    boost::asio::ip::tcp::acceptor m_acceptor;
    std::atomic<int> m_active{0};
    boost::thread m_thread;
    mutable boost::shared_mutex m_clientMapMutex;
    std::map<std::string, ClientEntry> m_clients;

    // Port thread only: a second accept failure in a row waits before the next accept.
    bool m_acceptFailedLast = false;
    boost::asio::steady_timer m_acceptRetryTimer;
    // Port thread only: every session made, for the final close (a driver may still hold sessions
    // that have left the client map).
    std::vector<boost::weak_ptr<Session>> m_liveSessions;
    std::size_t m_pruneAt = 64;
    std::atomic<bool> m_silent{false};
    LoggerDetail::LogCollapserMaker m_collapser;
};

class Session : private boost::noncopyable, public boost::enable_shared_from_this<Session>, public LoggerOwner {
public:
    typedef boost::function<void(boost::system::error_code)> SendHandler;

    static std::size_t const READ_SIZE = 184320;

    explicit Session(Server* server);
    ~Session() override;

    void startRead(IClient* client, std::string const& address, unsigned short port);
    void readData(IClient* client);
    void handleRead(boost::system::error_code const& ec, std::size_t n, IClient* client);
    void stopRead();
    boost::asio::ip::tcp::socket& getSocket() { return m_socket; }

    // Writes all the bytes (in pieces of at most 64 KiB) and then calls the handler once with the
    // result on the port's thread. Sends are queued per session, so they never interleave. A
    // session that has been stopped, or whose server has gone, answers operation_aborted; while
    // Limits::TCP_SERVER_PENDING_SEND_BYTES or more wait to be sent, a send answers no_buffer_space.
    void send(std::string const& data, SendHandler handler);

private:
    struct PendingWrite {
        std::shared_ptr<std::string const> bytes;
        SendHandler handler;
    };

    void queueWrite(PendingWrite write);
    void startWrite();
    void onWrite(boost::system::error_code const& ec);

    Server* m_server;
    std::shared_ptr<detail::PortContext> m_context;
    boost::asio::ip::tcp::socket m_socket;
    std::string m_address;
    unsigned short m_port = 0;
    std::atomic<int> m_reading{0};
    boost::asio::streambuf m_buffer;
    // Port thread only; the bytes of every queued write, the one in flight included.
    std::deque<PendingWrite> m_writes;
    std::size_t m_pendingBytes = 0;
    LoggerDetail::LogCollapserMaker m_collapser;
};

} // namespace TcpServerEx
} // namespace Zelm
