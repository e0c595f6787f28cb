// SADP discovery: the driver's probe multicast to 239.255.255.250:37020, and the address,
// description and web port read from the XML-like text of every reply.
#include "discovery/SADPMPDeviceSearch.h"

#include <algorithm>
#include <cerrno>

#include <sys/socket.h>

#include <boost/asio/ip/address.hpp>
#include <boost/lexical_cast.hpp>

#include "Limits.h"

namespace Zelm {
namespace Utility {

namespace {

unsigned short const SADP_PORT = 37020;
boost::asio::ip::udp::endpoint const SADP_ENDPOINT(boost::asio::ip::make_address_v4("239.255.255.250"), SADP_PORT);
char const SADP_ADDRESS[] = "IPv4Address";
char const SADP_DESCRIPTION[] = "DeviceDescription";
char const SADP_HTTP_PORT[] = "HttpPort";

// The text after the first "<name>" up to the next "<" or the end; absent gives false.
bool elementValue(char const* data, std::size_t size, std::string const& name, std::string& value)
{
    std::string const open = "<" + name + ">";
    char const* const end = data + size;
    char const* const found = std::search(data, end, open.begin(), open.end());
    if (found == end)
        return false;
    char const* const from = found + open.size();
    value.assign(from, std::find(from, end, '<'));
    return true;
}

} // namespace

SADPMPSearchUtility::SADPMPSearchUtility(boost::asio::io_context& io, ILogger* logger, std::string const& probe,
    std::string const& address, DeviceFoundHook hook)
    : m_socket(io), m_logger(logger), m_buffer(Limits::SADP_REPLY_SIZE, 0), m_probe(probe), m_hook(std::move(hook))
{
    boost::system::error_code ec;
    m_socket.open(boost::asio::ip::udp::v4(), ec);
    m_socket.set_option(boost::asio::socket_base::reuse_address(true), ec);
    if (ec)
        throw boost::system::system_error(ec, "set_option");
    boost::asio::ip::udp::endpoint local(boost::asio::ip::address_v4::any(), SADP_PORT);
    if (!address.empty())
        local.address(boost::asio::ip::make_address(address));
    m_socket.bind(local, ec);
    if (ec)
        ZELM_ERROR(m_logger, "Error occurred for interface " << address << " message : " << ec.message());
    startReceive();
}

SADPMPSearchUtility::~SADPMPSearchUtility()
{
    boost::system::error_code ignored;
    m_socket.close(ignored);
}

boost::asio::ip::udp::endpoint SADPMPSearchUtility::localEndpoint() const
{
    boost::system::error_code ec;
    return m_socket.local_endpoint(ec);
}

void SADPMPSearchUtility::send()
{
    m_socket.async_send_to(boost::asio::buffer(m_probe), SADP_ENDPOINT,
        [this](boost::system::error_code const& ec, std::size_t) { handleSending(ec); });
}

void SADPMPSearchUtility::handleSending(boost::system::error_code const& error)
{
    if (error)
        ZELM_ERROR(m_logger, "Error occurred while sending message: " << error.message());
}

void SADPMPSearchUtility::startReceive()
{
    // MSG_TRUNC makes the system give a datagram's real length, so that one larger than the
    // buffer is seen as such instead of arriving cut to the buffer's size.
    m_socket.async_receive_from(boost::asio::buffer(m_buffer), m_sender, MSG_TRUNC,
        [this](boost::system::error_code const& ec, std::size_t bytes) { handleReceiving(ec, bytes); });
}

void SADPMPSearchUtility::handleReceiving(boost::system::error_code const& error, std::size_t bytes)
{
    bool const tooBig = error == boost::system::error_code(EMSGSIZE, boost::system::system_category())
        || (!error && bytes > m_buffer.size());
    if (tooBig) {
        if (m_buffer.size() <= Limits::SADP_REPLY_GROWTH_LIMIT) {
            m_buffer.resize(m_buffer.size() * 2, 0);
            ZELM_INFO(m_logger, "Device report too big, increasing buffer to " << m_buffer.size());
        } else {
            ZELM_ERROR(m_logger, "Device report too big, can not increase buffer more then "
                                     << Limits::SADP_REPLY_GROWTH_LIMIT);
        }
        // The cut datagram is dropped; one oversized datagram does not end the search's listening.
        startReceive();
        return;
    }
    if (error) {
        ZELM_ERROR(m_logger, "Error occurred: " << error.value() << "." << error.message());
        return;
    }
    std::string address;
    SSDPResult result;
    if (readReply(m_buffer.data(), bytes, address, result, m_logger) && m_hook) {
        // Anyone on the network can answer a probe: an address that no device can have, or one
        // on this very host, would send the driver somewhere the reply chose.
        boost::asio::ip::address_v4 const named = boost::asio::ip::make_address_v4(address);
        boost::asio::ip::address const sender = m_sender.address();
        if (!isDeviceAddress(named, sender)) {
            ZELM_LOG_COLLAPSED(m_collapser, m_logger, LogLevel::Warning, 100,
                "Device report from " << sender.to_string() << " names no device address: " << address);
        } else {
            if (sender != boost::asio::ip::address(named))
                ZELM_LOG_COLLAPSED(m_collapser, m_logger, LogLevel::Warning, 100,
                    "Device report from " << sender.to_string() << " names another address: " << address);
            m_hook(address, result);
        }
    }
    startReceive();
}

bool SADPMPSearchUtility::isDeviceAddress(boost::asio::ip::address_v4 const& address,
    boost::asio::ip::address const& sender)
{
    if (address.is_unspecified() || address == boost::asio::ip::address_v4::broadcast() || address.is_multicast())
        return false;
    return !address.is_loopback() || sender.is_loopback();
}

bool SADPMPSearchUtility::readReply(char const* data, std::size_t size, std::string& address, SSDPResult& result,
    ILogger* logger)
{
    std::string port;
    elementValue(data, size, SADP_ADDRESS, address);
    elementValue(data, size, SADP_DESCRIPTION, result.modelNumber);
    if (elementValue(data, size, SADP_HTTP_PORT, port)) {
        // A port is digits only: a conversion to an unsigned type would take "-1" as 4294967295.
        bool digits = !port.empty() && port.size() <= 5;
        for (char c : port)
            digits = digits && c >= '0' && c <= '9';
        if (digits && std::stoul(port) <= 65535)
            result.httpPort = static_cast<std::uint32_t>(std::stoul(port));
        else
            ZELM_ERROR(logger, "Boost::bad_lexical_cast: " << boost::bad_lexical_cast().what());
    }
    // A reply that names no device address tells the driver nothing it can reach.
    boost::system::error_code ec;
    boost::asio::ip::make_address_v4(address, ec);
    return !ec;
}

void SADPMPSearchUtility::stop()
{
    boost::system::error_code ec;
    m_socket.close(ec);
    if (ec)
        ZELM_ERROR(m_logger, "Error occurred while closing m_socket: " << ec.message());
}

SADPMPDeviceSearch::SADPMPDeviceSearch(GDRV::IDeviceSearchHandler* handler, ILogger* logger, std::string const& name,
    std::string const& searchTarget)
    : SSDPDeviceSearch(handler, logger, name, searchTarget)
{
}

SADPMPDeviceSearch::~SADPMPDeviceSearch()
{
    stopWorker();
}

void SADPMPDeviceSearch::prepareStart()
{
    m_sadpUtilities.clear();
    createSearchUtility("0.0.0.0");
}

void SADPMPDeviceSearch::createSearchUtility(std::string const& address)
{
    try {
        std::string const probe = getProbeMessage();
        m_sadpUtilities.push_back(boost::shared_ptr<SADPMPSearchUtility>(new SADPMPSearchUtility(ioContext(),
            logger(), probe, address,
            [this](std::string const& found, SSDPResult const& result) { deviceFound(found, result); })));
    } catch (std::exception const& e) {
        ZELM_ERROR(logger(), "Error occurred while creating SADPMPSearchUtility for interface "
                                 << address << " message : " << e.what());
    }
}

void SADPMPDeviceSearch::prepareFinish()
{
    for (auto const& utility : m_sadpUtilities)
        utility->stop();
}

void SADPMPDeviceSearch::startRound()
{
    for (auto const& utility : m_sadpUtilities)
        utility->send();
}

} // namespace Utility
} // namespace Zelm
