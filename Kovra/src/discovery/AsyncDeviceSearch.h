// Timed device searches behind the host's search interface: the base that owns the event loop,
// its worker thread and the round timer, and the UDP broadcast search built on it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/asio/deadline_timer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/thread.hpp>

#include "LoggerHelper.h"
#include "sdk/DeviceSearch.h"

namespace Zelm {
namespace Utility {

// A search sends its probes at Start, tells the host's handler Finished once the round timeout
// has passed, sends one more round then, and reads replies until Stop. Every socket, timer and
// HTTP operation of a search runs on its own event loop, run by one worker thread.
class AsyncDeviceSearchBase : public GDRV::IDeviceSearch, public LoggerOwner {
public:
    AsyncDeviceSearchBase(GDRV::IDeviceSearchHandler* handler, ILogger* logger, std::string const& name);
    ~AsyncDeviceSearchBase() override;

    void* QueryInterface(char const* name) override;
    long GetAlgorithmId() const override { return 0; }
    long GetVersion() const override { return 0; }
    void Start() override;
    void Stop() override;
    // Stops a search still running before it deletes itself, so that no handler reaches members
    // of the driver's class or of a subclass once they are gone.
    void Destroy() override;

protected:
    // Opens the sockets and posts their first receives; runs on the caller's thread.
    virtual void prepareStart() = 0;
    // Closes the sockets so that their pending operations end; the worker still runs.
    virtual void prepareFinish() = 0;
    // Sends the probes of one round.
    virtual void startRound() = 0;
    virtual boost::posix_time::time_duration getBroadcastTimeout();

    void handleTimeout(boost::system::error_code const& error);

    boost::asio::io_context& ioContext() { return *m_ioContext; }

    // For the destructors of subclasses: a search destroyed while running has its event loop
    // stopped and its worker joined before the subclass's members are released.
    void stopWorker();

private:
    void runWorker();
    // After a failed Start: closes what prepareStart opened and runs the aborted handlers while
    // their objects still exist, so that the next prepareStart can release them.
    void retireFailedStart();

    GDRV::IDeviceSearchHandler* m_handler;
    boost::thread m_worker;
    std::unique_ptr<boost::asio::io_context> m_ioContext;
    boost::asio::deadline_timer m_roundTimer;
    std::atomic<std::uint32_t> m_timerIdle{1};
};

namespace details {

// One UDP socket of a broadcast search: sends the driver's probe to 255.255.255.255 and hands
// every datagram that comes back to the search.
class SearchUtility : public LoggerOwner {
public:
    typedef boost::function<void(boost::asio::ip::udp::endpoint const&, std::vector<char>::const_iterator,
        std::vector<char>::const_iterator)>
        ReplyHandler;

    SearchUtility(boost::asio::io_context& io, std::string const& address, unsigned short port,
        ReplyHandler handler, LoggerOwner* parent);
    ~SearchUtility() override;

    // The bytes are not copied: they stay valid and unchanged until the send has completed.
    void send(void const* data, std::size_t size, unsigned short port);
    void receiveBroadcast();
    void handleReceiving(boost::system::error_code const& error, std::size_t bytes);
    void handleSending(boost::system::error_code const& error);
    void close();

    boost::asio::ip::udp::endpoint localEndpoint() const;

private:
    boost::asio::ip::udp::socket m_socket;
    std::vector<char> m_buffer;
    boost::asio::ip::udp::endpoint m_sender;
    ReplyHandler m_handler;
    std::atomic<bool> m_receiving{false};
};

class AsyncDeviceSearchBroadcastImpl : public AsyncDeviceSearchBase {
public:
    AsyncDeviceSearchBroadcastImpl(GDRV::IDeviceSearchHandler* handler, ILogger* logger, std::string const& name);
    ~AsyncDeviceSearchBroadcastImpl() override;

protected:
    void prepareStart() override;
    void prepareFinish() override;
    void startRound() override;

    // The probe bytes; they must stay valid and unchanged until the search is stopped.
    virtual boost::asio::const_buffer getBroadcastMessage() = 0;
    virtual unsigned short getBroadcastPort() = 0;
    virtual unsigned short bindPort() const { return 0; }
    virtual void processData(boost::asio::ip::udp::endpoint const& sender, std::vector<char>::const_iterator begin,
        std::vector<char>::const_iterator end) = 0;

    std::vector<boost::shared_ptr<SearchUtility>> m_searchUtilities;
};

} // namespace details

// A broadcast search whose driver reads the reply bytes only.
class AsyncDeviceSearchBroadcast : public details::AsyncDeviceSearchBroadcastImpl {
public:
    using AsyncDeviceSearchBroadcastImpl::AsyncDeviceSearchBroadcastImpl;

protected:
    void processData(boost::asio::ip::udp::endpoint const& sender, std::vector<char>::const_iterator begin,
        std::vector<char>::const_iterator end) override;
    virtual void processReply(std::vector<char>::const_iterator begin, std::vector<char>::const_iterator end) = 0;
};

// A broadcast search whose driver also learns who sent each reply.
class AsyncDeviceSearchBroadcastEx : public details::AsyncDeviceSearchBroadcastImpl {
public:
    using AsyncDeviceSearchBroadcastImpl::AsyncDeviceSearchBroadcastImpl;

protected:
    void processData(boost::asio::ip::udp::endpoint const& sender, std::vector<char>::const_iterator begin,
        std::vector<char>::const_iterator end) override;
    virtual void processReply(boost::asio::ip::udp::endpoint const& sender, std::vector<char>::const_iterator begin,
        std::vector<char>::const_iterator end) = 0;
};

} // namespace Utility
} // namespace Zelm
