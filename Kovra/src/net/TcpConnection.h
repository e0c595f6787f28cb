// One plain TCP connection to a device, shared by every driver object that reads from the same
// connection string: it connects on its own thread, reconnects after every failure and offers the
// received bytes to its clients, which do the framing. It only receives.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/deadline_timer.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/noncopyable.hpp>
#include <boost/optional.hpp>
#include <boost/thread/thread.hpp>

#include "LoggerHelper.h"
#include "LoggerLink.h"

namespace Zelm {
namespace Utility {

class TcpConnection;

// Implemented by driver objects that take their packets out of a shared connection's byte stream.
class ITcpConnectionClient {
public:
    typedef std::pair<char const*, char const*> Range;

    // Called on the connection's thread with the connection lock held, with every byte no client
    // has consumed yet (valid only during the call). Looks for one complete packet at the front:
    // sets packetSize to its length (0: not complete yet) and may describe it in packetText for
    // the log; returns true when the packet was this client's and has been handled. Must return
    // promptly and must not start or stop any client of the same connection. An exception leaves
    // the stream's framing unknown: the connection is dropped and made anew after the usual wait.
    virtual bool handlePacket(Range const& data, std::size_t& packetSize, std::string& packetText) = 0;

    // A client still started here is stopped, so that the connection never calls a destroyed
    // client; drivers stop their clients themselves before the derived part goes.
    virtual ~ITcpConnectionClient();

    // Joins the live connection for the connection string, creating and starting it when there is
    // none. The name counts only for the call that creates the connection, and so does the logger
    // while that client stays: the connection then logs through the logger of the client that
    // joined first of those that remain. Throws only when memory or the worker thread cannot be had.
    bool start(ILogger* logger, std::string const& connectionString, std::string const& name);
    // Leaves the connection; the last client's stop stops and releases it (joining its thread).
    void stop();

private:
    std::shared_ptr<TcpConnection> m_connection;
    std::string m_connectionString;
};

namespace detail {

// The connection's lines go through this link to a client's logger, which the connection follows
// from client to client as they leave. A base ahead of LoggerOwner: the owner's decorator writes
// into it up to the end of its own destructor.
struct DriverLoggerLink {
    explicit DriverLoggerLink(ILogger* logger);

    // The prefix of a decorator the first client passed, kept in front of the connection's name.
    std::string m_driverPrefix;
    LoggerLink m_link;
};

} // namespace detail

class TcpConnection : private boost::noncopyable,
                      private detail::DriverLoggerLink,
                      public LoggerOwner,
                      public std::enable_shared_from_this<TcpConnection> {
public:
    TcpConnection(ILogger* logger, std::string const& connectionString, std::string const& name);
    ~TcpConnection() override;

    // Reconnect period after any failure.
    static boost::posix_time::time_duration const RECONNECT_PERIOD;
    // Bytes asked for by every read.
    static std::size_t const READ_SIZE = 184320;

private:
    friend class ITcpConnectionClient;
    typedef boost::asio::executor_work_guard<boost::asio::io_context::executor_type> WorkGuard;

    void addClientLogger(ITcpConnectionClient* client, ILogger* logger);
    void removeClientLogger(ITcpConnectionClient* client);
    void startConnection();
    void stopConnection();
    void startReconnectTimer(boost::posix_time::time_duration const& delay);
    void onReconectTimer(boost::system::error_code const& ec);
    void onConnect(boost::system::error_code const& ec);
    void startReceive();
    void onRead(boost::system::error_code const& ec, std::size_t n);
    // False when a client threw: the stream cannot be read on.
    bool dispatchPackets();
    bool running() const { return m_running.load(); }

    std::string const m_connectionString;
    boost::asio::io_context m_ioContext;
    boost::asio::ip::tcp::socket m_socket;
    boost::optional<WorkGuard> m_work;
    boost::thread m_workerThread;
    boost::asio::deadline_timer m_reconnectTimer;
    boost::asio::streambuf m_receiveBuffer;
    bool m_firstPacket = true;
    std::mutex m_mutex;
    std::set<ITcpConnectionClient*> m_clients;
    // The logger each client gave (a decorator looked through), in the order they joined: the
    // connection logs through the first one's, whose client may free it once it has stopped.
    std::vector<std::pair<ITcpConnectionClient*, ILogger*>> m_clientLoggers;
    // Mirrors the work guard for the worker's handlers, which must not touch the optional itself.
    std::atomic<bool> m_running{false};
    LoggerDetail::LogCollapserMaker m_collapser;
};

} // namespace Utility
} // namespace Zelm
