// Discovery of devices that speak SADP over UDP multicast: the driver's probe text goes to
// 239.255.255.250:37020 from port 37020, and three elements of every reply reach the driver.
#pragma once

#include <string>
#include <vector>

#include <boost/asio/ip/udp.hpp>
#include <boost/shared_ptr.hpp>

#include "discovery/SSDPDeviceSearch.h"

namespace Zelm {
namespace Utility {

// The socket of a SADP search. Handlers refer to it by plain pointer; the search keeps it alive
// until its worker has been joined.
class SADPMPSearchUtility {
public:
    SADPMPSearchUtility(boost::asio::io_context& io, ILogger* logger, std::string const& probe,
        std::string const& address, DeviceFoundHook hook);
    ~SADPMPSearchUtility();
    SADPMPSearchUtility(SADPMPSearchUtility const&) = delete;
    SADPMPSearchUtility& operator=(SADPMPSearchUtility const&) = delete;

    void send();
    void handleSending(boost::system::error_code const& error);
    void startReceive();
    void handleReceiving(boost::system::error_code const& error, std::size_t bytes);
    void stop();

    // What one reply datagram gives: false when it names no device address.
    static bool readReply(char const* data, std::size_t size, std::string& address, SSDPResult& result,
        ILogger* logger);
    // Whether an address a reply names can be a device's: never the unspecified, broadcast or a
    // multicast address, and loopback only in a reply from loopback.
    static bool isDeviceAddress(boost::asio::ip::address_v4 const& address, boost::asio::ip::address const& sender);

    std::size_t bufferSize() const { return m_buffer.size(); }
    boost::asio::ip::udp::endpoint localEndpoint() const;

private:
    boost::asio::ip::udp::socket m_socket;
    ILogger* m_logger;
    std::vector<char> m_buffer;
    boost::asio::ip::udp::endpoint m_sender;
    std::string m_probe;
    DeviceFoundHook m_hook;
    LoggerDetail::LogCollapserMaker m_collapser;
};

class SADPMPDeviceSearch : public SSDPDeviceSearch {
public:
    SADPMPDeviceSearch(GDRV::IDeviceSearchHandler* handler, ILogger* logger, std::string const& name,
        std::string const& searchTarget);
    ~SADPMPDeviceSearch() override;

    void createSearchUtility(std::string const& address);

protected:
    void prepareStart() override;
    void prepareFinish() override;
    void startRound() override;
    virtual std::string getProbeMessage() = 0;

    std::vector<boost::shared_ptr<SADPMPSearchUtility>> m_sadpUtilities;
};

} // namespace Utility
} // namespace Zelm
