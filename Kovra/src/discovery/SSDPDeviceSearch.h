// Discovery of UPnP devices by SSDP (UPnP Device Architecture 1.1, section 1.3): an M-SEARCH to
// 239.255.255.250:1900 per search target, the device description that a reply points to fetched
// over HTTP, and five of its fields handed to the driver.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/deadline_timer.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>

#include "AsyncHttp.h"
#include "discovery/AsyncDeviceSearch.h"
#include "http/HttpMessage.h"
#include "net/ConnectionInfo.h"

namespace Zelm {
namespace Utility {

extern char const SSDP_MULTICAST_ADDR[];
extern char const SSDP_MSEARCH[];
extern char const SSDP_HEADER_MAN[];
extern char const SSDP_HEADER_MAN_SSDP_DISCOVER[];
extern char const SSDP_HEADER_MX[];
extern int const SSDP_HEADER_MX_TIMEOUT;
extern char const SSDP_HEADER_ST[];
extern char const SSDP_HEADER_AL[];
extern char const SSDP_HEADER_LOCATION[];
extern char const SSDP_SERVICE_DEVICE_BASIC_1[];
extern char const UPNP_DEVICE_MODEL_NAME[];
extern char const UPNP_DEVICE_MODEL_NUMBER[];
extern char const UPNP_DEVICE_MANUFACTURER[];
extern char const UPNP_DEVICE_MANUFACTURER_URL[];
extern char const UPNP_DEVICE_PRESENTATION_URL[];

// One found device as the SSDP and SADP searches hand it to the drivers.
struct SSDPResult {
    std::string modelName;
    std::string modelNumber;
    std::string manufacturer;
    std::string manufacturerURL;
    std::string presentationURL;
    // The web port, 0 when none was found.
    std::uint32_t httpPort = 0;
};

typedef boost::function<void(std::string const& address, SSDPResult const& result)> DeviceFoundHook;

// The socket of one search target: sends its M-SEARCH, reads the replies and fetches the
// descriptions they point to. Handlers refer to it by plain pointer; the search keeps it alive
// until its worker has been joined.
class SSDPSearchUtility {
public:
    SSDPSearchUtility(boost::asio::io_context& io, ILogger* logger, std::string const& request,
        std::string const* searchTarget, std::string const& address, DeviceFoundHook hook);
    ~SSDPSearchUtility();
    SSDPSearchUtility(SSDPSearchUtility const&) = delete;
    SSDPSearchUtility& operator=(SSDPSearchUtility const&) = delete;

    void send();
    void handleSending(boost::system::error_code const& error);
    void startReceive();
    void handleReceiving(boost::system::error_code const& error, std::size_t bytes);
    void scheduleReceive();
    static std::string getLocation(http::HttpResponse const& response);
    void handleDescription(boost::system::error_code const& error, std::vector<char> const& body,
        http::HttpResponse const& response, std::string const& address, std::uint64_t fetch);
    static std::string extractTagValue(std::string const& body, std::string const& tag);
    static std::uint32_t getHttpPort(std::string const& url, ILogger* logger);
    // Closes the socket, stops the retry timer and cancels every description fetch.
    void close();
    // A new round: locations of the last one may be fetched again.
    void newRound();

    boost::asio::ip::udp::endpoint localEndpoint() const;

private:
    struct Fetch {
        boost::shared_ptr<asio::ConnectionInfo> connection;
        std::string path;
        std::string address;
        // Endpoint and path: what tells one description from another.
        std::string location;
    };
    void takeReply(std::size_t bytes);
    void startFetch(Fetch const& fetch);
    void giveWayToWaiting();

    boost::asio::io_context& m_io;
    boost::asio::ip::udp::socket m_socket;
    ILogger* m_logger;
    std::vector<char> m_buffer;
    boost::asio::ip::udp::endpoint m_sender;
    std::string m_request;
    std::string const* m_searchTarget;
    DeviceFoundHook m_hook;
    boost::asio::deadline_timer m_retryTimer;
    bool m_closed = false;
    std::set<std::string> m_roundLocations;
    std::deque<Fetch> m_waiting;
    struct FetchInFlight {
        http::CancellationPtr cancellation;
        // The end of the fetch's share of its place: past it, the fetch gives its place to a
        // fetch that waits for one, and runs on (within the request's own time-out) while none does.
        boost::shared_ptr<boost::asio::deadline_timer> deadline;
        bool overdue = false;
        // Cancelled to make room; its place is free once its completion has run.
        bool givingWay = false;
        std::string location;
    };
    // By start order, so that the fetch that has had its place longest gives way first.
    std::map<std::uint64_t, FetchInFlight> m_fetches;
    // Locations being fetched or waiting: a fetch that runs on across rounds is not started again.
    std::set<std::string> m_pendingLocations;
    std::uint64_t m_nextFetch = 0;
    // This round's bound on locations was met (it is logged once per round).
    bool m_roundFull = false;
    LoggerDetail::LogCollapserMaker m_collapser;
};

class SSDPDeviceSearch : public AsyncDeviceSearchBase {
public:
    SSDPDeviceSearch(GDRV::IDeviceSearchHandler* handler, ILogger* logger, std::string const& name,
        std::string const& searchTarget);
    SSDPDeviceSearch(GDRV::IDeviceSearchHandler* handler, ILogger* logger, std::string const& name,
        std::set<std::string> const& searchTargets);
    ~SSDPDeviceSearch() override;

    void createSearchUtility(std::string const& address);

protected:
    void prepareStart() override;
    void prepareFinish() override;
    void startRound() override;
    // One device description read; on the search's worker thread.
    virtual void deviceFound(std::string const& address, SSDPResult const& result) = 0;

    std::vector<boost::shared_ptr<SSDPSearchUtility>> m_searchUtilities;
    std::set<std::string> m_searchTargets;
};

} // namespace Utility
} // namespace Zelm
