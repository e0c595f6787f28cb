// Timed device searches: the event loop, worker thread and round timer behind the host's search
// interface, and the UDP broadcast search (probes to 255.255.255.255, replies read by the driver).
#include "discovery/AsyncDeviceSearch.h"

#include <cerrno>
#include <sstream>

#include <boost/asio/post.hpp>

#include "Limits.h"
#include "net/ConnectionInfo.h"

namespace Zelm {
namespace Utility {

AsyncDeviceSearchBase::AsyncDeviceSearchBase(GDRV::IDeviceSearchHandler* handler, ILogger* logger,
    std::string const& name)
    : LoggerOwner(logger, name), m_handler(handler), m_ioContext(new boost::asio::io_context(1)),
      m_roundTimer(*m_ioContext)
{
}

AsyncDeviceSearchBase::~AsyncDeviceSearchBase()
{
    stopWorker();
    m_timerIdle = 1;
    boost::system::error_code ignored;
    m_roundTimer.cancel(ignored);
    if (m_worker.joinable())
        m_worker.detach();
}

void* AsyncDeviceSearchBase::QueryInterface(char const* name)
{
    return sdk::queryInterface<IContract, GDRV::IDeviceSearch>(static_cast<GDRV::IDeviceSearch*>(this), name);
}

boost::posix_time::time_duration AsyncDeviceSearchBase::getBroadcastTimeout()
{
    return boost::posix_time::seconds(10);
}

void AsyncDeviceSearchBase::runWorker()
{
    // A driver's reply hook that throws must not end the worker (and the process with it): the
    // exception is logged and the loop goes on with the next handler.
    for (;;) {
        try {
            m_ioContext->run();
            return;
        } catch (std::exception const& e) {
            ZELM_ERROR(logger(), " Exception in search handler: " << e.what());
        }
    }
}

void AsyncDeviceSearchBase::Start()
{
    if (m_worker.joinable()) {
        ZELM_INFO(logger(), " Start called while search in progress.");
        return;
    }
    ZELM_DEBUG(logger(), " Starting");
    try {
        prepareStart();
        startRound();
        boost::posix_time::time_duration const timeout = getBroadcastTimeout();
        std::uint32_t idle = 1;
        if (m_timerIdle.compare_exchange_strong(idle, 0)) {
            m_roundTimer.expires_from_now(timeout);
            m_roundTimer.async_wait([this](boost::system::error_code const& ec) { handleTimeout(ec); });
        }
        m_ioContext->restart();
        boost::thread worker([this] { runWorker(); });
        m_worker = std::move(worker);
        ZELM_DEBUG(logger(), " Started");
    } catch (std::exception const& e) {
        ZELM_INFO(logger(), " Failed to start search: unexpected exception: " << e.what());
        retireFailedStart();
        if (m_handler)
            m_handler->Failed(static_cast<GDRV::IDeviceSearch*>(this), 1);
    }
}

void AsyncDeviceSearchBase::retireFailedStart()
{
    try {
        std::uint32_t running = 0;
        m_timerIdle.compare_exchange_strong(running, 1);
        boost::system::error_code ignored;
        m_roundTimer.cancel(ignored);
        prepareFinish();
        m_ioContext->restart();
        m_ioContext->run();
    } catch (std::exception const& e) {
        ZELM_DEBUG(logger(), " std::exception:" << e.what());
    }
}

void AsyncDeviceSearchBase::handleTimeout(boost::system::error_code const& error)
{
    if (error)
        return;
    // Not armed again: Finished comes once per Start, replies to both rounds are read until Stop.
    if (m_handler)
        m_handler->Finished(static_cast<GDRV::IDeviceSearch*>(this));
    startRound();
}

void AsyncDeviceSearchBase::Stop()
{
    if (!m_worker.joinable()) {
        ZELM_INFO(logger(), " Stop called while no search in progress.");
        return;
    }
    ZELM_DEBUG(logger(), " Stopping");
    std::uint32_t running = 0;
    m_timerIdle.compare_exchange_strong(running, 1);
    // The timer and the sockets are closed on the loop's own thread, never beside a handler that
    // uses them. A worker that has already run out of work misses the posted step; it then runs
    // here after the join, when no other thread touches the search.
    auto const finished = std::make_shared<bool>(false);
    auto finish = [this, finished] {
        *finished = true;
        try {
            boost::system::error_code ignored;
            m_roundTimer.cancel(ignored);
            prepareFinish();
        } catch (std::exception const& e) {
            ZELM_INFO(logger(), " Failed to stop search: unexpected exception: " << e.what());
            m_ioContext->stop();
        }
    };
    boost::asio::post(*m_ioContext, finish);
    try {
        m_worker.join();
    } catch (std::exception const& e) {
        ZELM_DEBUG(logger(), " std::exception:" << e.what());
        if (m_worker.joinable())
            m_worker.detach();
    }
    if (!*finished) {
        m_ioContext->restart();
        m_ioContext->poll();
    }
    ZELM_DEBUG(logger(), " Stopped");
}

void AsyncDeviceSearchBase::stopWorker()
{
    if (!m_worker.joinable())
        return;
    ZELM_ERROR(logger(), " AsyncDeviceSearchBase: destructor called while search in progress.");
    m_ioContext->stop();
    try {
        m_worker.join();
    } catch (std::exception const& e) {
        ZELM_DEBUG(logger(), " std::exception:" << e.what());
        m_worker.detach();
    }
}

void AsyncDeviceSearchBase::Destroy()
{
    ZELM_DEBUG(logger(), " Destroying");
    stopWorker();
    delete this;
}

namespace details {

namespace {

std::string utilityPrefix(LoggerOwner const* parent, std::string const& address, unsigned short port)
{
    std::ostringstream text;
    text << "SU(" << static_cast<void const*>(parent) << ") " << address << ":" << port;
    return asio::addressStringToDisplay(text.str());
}

bool isQuietError(boost::system::error_code const& error)
{
    return error == boost::system::error_code(EBADF, boost::system::system_category())
        || error == boost::system::error_code(ECANCELED, boost::system::system_category());
}

} // namespace

SearchUtility::SearchUtility(boost::asio::io_context& io, std::string const& address, unsigned short port,
    ReplyHandler handler, LoggerOwner* parent)
    : LoggerOwner(parent, std::string()), m_socket(io), m_buffer(Limits::BROADCAST_REPLY_SIZE, 0),
      m_handler(std::move(handler))
{
    setPrefix(utilityPrefix(parent, address, port));
    boost::system::error_code ec;
    m_socket.open(boost::asio::ip::udp::v4(), ec);
    if (ec)
        throw boost::system::system_error(ec, "open");
    m_socket.set_option(boost::asio::socket_base::reuse_address(true), ec);
    if (ec)
        ZELM_WARNING(logger(), " reuse_address error: " << ec.message());
    boost::asio::ip::udp::endpoint local(boost::asio::ip::address_v4::any(), port);
    if (!address.empty()) {
        boost::asio::ip::address const parsed = boost::asio::ip::make_address(address, ec);
        if (ec)
            ZELM_WARNING(logger(), " from_string error: " << ec.message());
        else
            local.address(parsed);
    }
    m_socket.bind(local, ec);
    if (ec)
        ZELM_WARNING(logger(), " bind to listen address error: " << ec.message());
    m_socket.set_option(boost::asio::socket_base::broadcast(true), ec);
    if (ec)
        ZELM_WARNING(logger(), " set broadcast option error: " << ec.message());
}

SearchUtility::~SearchUtility()
{
    close();
}

boost::asio::ip::udp::endpoint SearchUtility::localEndpoint() const
{
    boost::system::error_code ec;
    return m_socket.local_endpoint(ec);
}

void SearchUtility::send(void const* data, std::size_t size, unsigned short port)
{
    if (!m_receiving)
        receiveBroadcast();
    boost::asio::ip::udp::endpoint const target(boost::asio::ip::address_v4::broadcast(), port);
    m_socket.async_send_to(boost::asio::buffer(data, size), target,
        [this](boost::system::error_code const& ec, std::size_t) { handleSending(ec); });
}

void SearchUtility::receiveBroadcast()
{
    m_receiving = true;
    try {
        m_socket.async_receive_from(boost::asio::buffer(m_buffer), m_sender,
            [this](boost::system::error_code const& ec, std::size_t bytes) { handleReceiving(ec, bytes); });
    } catch (std::exception const& e) {
        ZELM_WARNING(logger(), " receive error: " << e.what());
    }
}

void SearchUtility::handleReceiving(boost::system::error_code const& error, std::size_t bytes)
{
    if (error) {
        if (!isQuietError(error))
            ZELM_WARNING(logger(), " read error: " << error.message());
        return;
    }
    if (m_handler)
        m_handler(m_sender, m_buffer.cbegin(), m_buffer.cbegin() + static_cast<std::ptrdiff_t>(bytes));
    receiveBroadcast();
}

void SearchUtility::handleSending(boost::system::error_code const& error)
{
    if (error && !isQuietError(error))
        ZELM_WARNING(logger(), " write error: " << error.message());
}

void SearchUtility::close()
{
    boost::system::error_code ignored;
    m_socket.close(ignored);
}

AsyncDeviceSearchBroadcastImpl::AsyncDeviceSearchBroadcastImpl(GDRV::IDeviceSearchHandler* handler, ILogger* logger,
    std::string const& name)
    : AsyncDeviceSearchBase(handler, logger, name)
{
}

AsyncDeviceSearchBroadcastImpl::~AsyncDeviceSearchBroadcastImpl()
{
    stopWorker();
}

void AsyncDeviceSearchBroadcastImpl::prepareStart()
{
    m_searchUtilities.clear();
    unsigned short const port = bindPort();
    m_searchUtilities.push_back(boost::shared_ptr<SearchUtility>(new SearchUtility(ioContext(), "0.0.0.0", port,
        [this](boost::asio::ip::udp::endpoint const& sender, std::vector<char>::const_iterator begin,
            std::vector<char>::const_iterator end) { processData(sender, begin, end); },
        this)));
}

void AsyncDeviceSearchBroadcastImpl::prepareFinish()
{
    for (auto const& utility : m_searchUtilities)
        utility->close();
}

void AsyncDeviceSearchBroadcastImpl::startRound()
{
    for (auto const& utility : m_searchUtilities) {
        boost::asio::const_buffer const message = getBroadcastMessage();
        utility->send(message.data(), message.size(), getBroadcastPort());
    }
}

} // namespace details

void AsyncDeviceSearchBroadcast::processData(boost::asio::ip::udp::endpoint const&,
    std::vector<char>::const_iterator begin, std::vector<char>::const_iterator end)
{
    processReply(begin, end);
}

void AsyncDeviceSearchBroadcastEx::processData(boost::asio::ip::udp::endpoint const& sender,
    std::vector<char>::const_iterator begin, std::vector<char>::const_iterator end)
{
    processReply(sender, begin, end);
}

} // namespace Utility
} // namespace Zelm
