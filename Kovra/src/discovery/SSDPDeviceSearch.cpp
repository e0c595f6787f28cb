// SSDP discovery (UPnP Device Architecture 1.1): M-SEARCH per search target, replies read as HTTP
// heads, the UPnP device description fetched from the replying device and read for five fields.
#include "discovery/SSDPDeviceSearch.h"

#include <cerrno>
#include <sstream>

#include <boost/asio/ip/address.hpp>
#include <boost/lexical_cast.hpp>
#include <boost/make_shared.hpp>
#include <boost/regex.hpp>

#include "Limits.h"
#include "net/Url.h"

namespace Zelm {
namespace Utility {

// Finds devices by multicast and reads a few fields of the description each one points to. An
// SSDPDeviceSearch builds one SSDPSearchUtility per search target in prepareStart, lets each send
// its ready-made request in startRound and closes them in prepareFinish. A utility keeps a receive
// pending; an accepted reply becomes a fetch that starts at once or queues for a place, and its
// completion frees the place, starts queued fetches and hands the result through the hook to
// deviceFound. The sets, queue and map behind this carry no lock, so handlers, rounds and close
// must not overlap.
char const SSDP_MULTICAST_ADDR[] = "239.255.255.250";
char const SSDP_MSEARCH[] = "M-SEARCH * ";
char const SSDP_HEADER_MAN[] = "Man";
// The quotation marks are part of the header value.
char const SSDP_HEADER_MAN_SSDP_DISCOVER[] = "\"ssdp:discover\"";
char const SSDP_HEADER_MX[] = "MX";
// In seconds. A device may delay its reply by a random time up to this value, so the replies to
// one request come in spread over about three seconds.
int const SSDP_HEADER_MX_TIMEOUT = 3;
char const SSDP_HEADER_ST[] = "ST";
char const SSDP_HEADER_AL[] = "AL";
char const SSDP_HEADER_LOCATION[] = "LOCATION";
char const SSDP_SERVICE_DEVICE_BASIC_1[] = "urn:schemas-upnp-org:device:Basic:1";
char const UPNP_DEVICE_MODEL_NAME[] = "modelName";
char const UPNP_DEVICE_MODEL_NUMBER[] = "modelNumber";
char const UPNP_DEVICE_MANUFACTURER[] = "manufacturer";
char const UPNP_DEVICE_MANUFACTURER_URL[] = "manufacturerURL";
char const UPNP_DEVICE_PRESENTATION_URL[] = "presentationURL";

namespace {

unsigned short const SSDP_PORT = 1900;
boost::asio::ip::udp::endpoint const SSDP_ENDPOINT(boost::asio::ip::make_address_v4(SSDP_MULTICAST_ADDR), SSDP_PORT);

// Tells the errors that closing a socket or cancelling an operation brings from real ones. The
// handlers take them as a normal end: nothing is logged, and handleReceiving starts no further
// receive.
bool isQuietError(boost::system::error_code const& error)
{
    return error == boost::system::error_code(EBADF, boost::system::system_category())
        || error == boost::system::error_code(ECANCELED, boost::system::system_category())
        || error == boost::asio::error::operation_aborted;
}

} // namespace

// Opens and binds the socket and starts the first receive, so the utility listens before anything
// is sent. An empty address binds to every interface, and port 0 lets the system choose a free
// port, to which the devices reply. A malformed address, a failed open or a failed bind throws.
// The search target is kept as a pointer: the string must outlive the handlers that compare
// against it.
SSDPSearchUtility::SSDPSearchUtility(boost::asio::io_context& io, ILogger* logger, std::string const& request,
    std::string const* searchTarget, std::string const& address, DeviceFoundHook hook)
    : m_io(io), m_socket(io), m_logger(logger), m_buffer(Limits::SSDP_REPLY_SIZE, 0), m_request(request),
      m_searchTarget(searchTarget), m_hook(std::move(hook)), m_retryTimer(io)
{
    boost::system::error_code ec;
    m_socket.open(boost::asio::ip::udp::v4(), ec);
    if (ec)
        throw boost::system::system_error(ec, "open");
    boost::asio::ip::udp::endpoint local(boost::asio::ip::address_v4::any(), 0);
    if (!address.empty())
        local.address(boost::asio::ip::make_address(address));
    m_socket.bind(local, ec);
    if (ec)
        throw boost::system::system_error(ec, "bind");
    startReceive();
}

SSDPSearchUtility::~SSDPSearchUtility()
{
    close();
}

boost::asio::ip::udp::endpoint SSDPSearchUtility::localEndpoint() const
{
    boost::system::error_code ec;
    return m_socket.local_endpoint(ec);
}

void SSDPSearchUtility::send()
{
    // The buffer only refers to m_request, which therefore has to stay unchanged while a send is
    // under way.
    m_socket.async_send_to(boost::asio::buffer(m_request), SSDP_ENDPOINT,
        [this](boost::system::error_code const& ec, std::size_t) { handleSending(ec); });
}

void SSDPSearchUtility::handleSending(boost::system::error_code const& error)
{
    if (error && !isQuietError(error))
        ZELM_ERROR(m_logger, "SSDPSearchUtility: error occurred while sending message: " << error.message());
}

void SSDPSearchUtility::startReceive()
{
    m_socket.async_receive_from(boost::asio::buffer(m_buffer), m_sender,
        [this](boost::system::error_code const& ec, std::size_t bytes) { handleReceiving(ec, bytes); });
}

// Keeps the receive chain going: each datagram is fully dealt with before the next receive starts,
// because all receives share m_buffer and m_sender. Starting the receive first would let a new
// datagram overwrite the sender that takeReply compares with.
void SSDPSearchUtility::handleReceiving(boost::system::error_code const& error, std::size_t bytes)
{
    if (isQuietError(error))
        return;
    if (error) {
        ZELM_ERROR(m_logger, "SSDPSearchUtility: error occurred while reading from socket: " << error.message());
        // Retried after a pause, since an error that persists would otherwise turn into a busy
        // loop of failing receives.
        scheduleReceive();
        return;
    }
    takeReply(bytes);
    startReceive();
}

// Turns one datagram into at most one fetch. The reply must have a success status, a usable
// location on the sender's own address and the expected search target; after that the round limit,
// the round's duplicates and the fetches still pending from earlier rounds are checked, in this
// order.
void SSDPSearchUtility::takeReply(std::size_t bytes)
{
    http::HttpResponse response;
    {
        std::istringstream in(std::string(m_buffer.data(), bytes));
        in >> response;
    }
    if (!http::isSuccessStatus(response.status))
        return;
    std::string const location = getLocation(response);
    if (location.empty())
        return;
    UrlInfo url;
    if (!parseUrl(location, url))
        return;
    // The description is fetched only from the device that answered: a reply naming another host
    // would make the search fetch from anywhere the sender likes, and a host name would block the
    // worker in a name lookup that the sender controls.
    std::string host = url.host;
    // An IPv6 literal stands in brackets in a URL, and make_address takes it without them:
    // "[fe80::1]" becomes "fe80::1". As the socket is IPv4, such an address still differs from the
    // sender's and is turned down below.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    boost::system::error_code ec;
    boost::asio::ip::address const hostAddress = boost::asio::ip::make_address(host, ec);
    if (ec || hostAddress != m_sender.address()) {
        ZELM_DEBUG(m_logger, "SSDPSearchUtility: location " << location << " is not on the replying device "
                                                            << m_sender.address().to_string());
        return;
    }
    // The reply has to repeat the target exactly, so that the utility of one target does not take
    // devices that answer for another.
    if (response.headers.get(SSDP_HEADER_ST) != *m_searchTarget)
        return;
    Fetch fetch;
    fetch.connection = genConnectionInfo(url);
    if (!fetch.connection)
        return;
    if (fetch.connection->endpoint.port() == 0)
        fetch.connection->endpoint.port(80);
    fetch.path = url.path.empty() ? "/" : url.path;
    fetch.address = fetch.connection->endpoint.address().to_string();
    // Devices repeat their reply; one description per location and round is enough.
    std::ostringstream key;
    key << fetch.connection->endpoint << fetch.path;
    if (m_roundLocations.size() >= Limits::SSDP_DESCRIPTIONS_PER_ROUND) {
        // A repeated reply from a location already taken is no loss, so only a new location sets
        // the flag and the warning.
        if (!m_roundFull && !m_roundLocations.count(key.str())) {
            m_roundFull = true;
            ZELM_WARNING(m_logger, "SSDPSearchUtility: " << Limits::SSDP_DESCRIPTIONS_PER_ROUND
                                                          << " locations taken in this round, further devices are "
                                                             "not fetched until the next one");
        }
        return;
    }
    if (!m_roundLocations.insert(key.str()).second)
        return;
    fetch.location = key.str();
    // The location is new to this round but may still be running or queued from an earlier one. It
    // then stays in the round's set, so further replies in this round do not fetch it either.
    if (!m_pendingLocations.insert(fetch.location).second)
        return;
    if (m_fetches.size() < Limits::SSDP_DESCRIPTION_FETCHES) {
        startFetch(fetch);
        return;
    }
    m_waiting.push_back(fetch);
    // The queue has just grown, so a fetch that was already overdue can now be made to give up its
    // place.
    giveWayToWaiting();
}

// Enters the fetch in m_fetches before the request starts, so that the completion finds the entry
// whenever it runs. Handlers carry the id and look the entry up again instead of holding a
// reference, which would dangle once the fetch has ended.
void SSDPSearchUtility::startFetch(Fetch const& fetch)
{
    std::uint64_t const id = m_nextFetch++;
    m_fetches.emplace(id, FetchInFlight()).first->second.location = fetch.location;
    std::string const address = fetch.address;
    try {
        http::AsyncHandler const handler = [this, address, id](boost::system::error_code const& ec,
                                               std::vector<char> const& body, http::HttpResponse const& response) {
            handleDescription(ec, body, response, address, id);
        };
        // A description is a small document: one device must not make the search hold a large body.
        boost::shared_ptr<http::AsyncGetExOperation> operation =
            boost::make_shared<http::AsyncGetExOperation>(m_io, handler);
        // Has to be set before the request starts, or the first bytes would be read without this
        // limit.
        operation->bodyLimit = Limits::SSDP_DESCRIPTION_SIZE;
        http::CancellationPtr cancellation = http::asyncGetEx(fetch.connection, fetch.path, m_io, handler, &operation);
        auto const found = m_fetches.find(id);
        // The completion has already run and removed the entry: there is nothing left to cancel or
        // to time.
        if (found == m_fetches.end())
            return;
        found->second.cancellation = cancellation;
        found->second.deadline = boost::make_shared<boost::asio::deadline_timer>(m_io);
        found->second.deadline->expires_from_now(boost::posix_time::milliseconds(Limits::SSDP_DESCRIPTION_FETCH_MS));
        found->second.deadline->async_wait([this, id](boost::system::error_code const& ec) {
            // The timer may have expired just before it was cancelled, in which case it reports no
            // error; the missing entry then shows that the fetch is over.
            auto const late = m_fetches.find(id);
            if (ec || late == m_fetches.end())
                return;
            late->second.overdue = true;
            giveWayToWaiting();
        });
    } catch (std::exception const& e) {
        // No completion is counted on after a failure here, so the place and the pending mark are
        // given back now. Otherwise the location would be refused in every later round.
        m_fetches.erase(id);
        m_pendingLocations.erase(fetch.location);
        ZELM_ERROR(m_logger, "SSDPSearchUtility: cannot fetch description: " << e.what());
    }
}

void SSDPSearchUtility::giveWayToWaiting()
{
    // A slow device keeps its place for as long as the request runs while no other device waits:
    // a lone web server that takes seconds for its description is still found. Each waiting fetch
    // takes the place of one fetch past its share, whenever either comes.
    std::size_t givingWay = 0;
    // Fetches already cancelled still occupy their places, so they are set against the queue
    // first. With three waiting and one giving way, at most two more are cancelled.
    for (auto const& fetch : m_fetches)
        givingWay += fetch.second.givingWay ? 1 : 0;
    for (auto& fetch : m_fetches) {
        if (m_waiting.size() <= givingWay)
            return;
        FetchInFlight& slow = fetch.second;
        if (!slow.overdue || slow.givingWay || !slow.cancellation)
            continue;
        slow.givingWay = true;
        ++givingWay;
        ZELM_LOG_COLLAPSED(m_collapser, m_logger, LogLevel::Debug, 100,
            "SSDPSearchUtility: description at " << slow.location << " not fetched within "
                                                 << Limits::SSDP_DESCRIPTION_FETCH_MS
                                                 << " ms, given up for a device that waits");
        // Posted: the completion, which frees the place, runs later.
        slow.cancellation->cancel();
    }
}

// LOCATION comes first, and AL is read just when LOCATION is missing or empty. With neither, the
// result is empty and takeReply drops the reply.
std::string SSDPSearchUtility::getLocation(http::HttpResponse const& response)
{
    std::string const& location = response.headers.get(SSDP_HEADER_LOCATION);
    if (!location.empty())
        return location;
    return response.headers.get(SSDP_HEADER_AL);
}

// Runs for every outcome of a fetch, cancellation included. The bookkeeping comes before the
// result is judged, so that a failed fetch also frees its place and lets a queued one start.
void SSDPSearchUtility::handleDescription(boost::system::error_code const& error, std::vector<char> const& body,
    http::HttpResponse const& response, std::string const& address, std::uint64_t fetch)
{
    auto const ended = m_fetches.find(fetch);
    if (ended != m_fetches.end()) {
        if (ended->second.deadline) {
            boost::system::error_code ignored;
            ended->second.deadline->cancel(ignored);
        }
        m_pendingLocations.erase(ended->second.location);
        m_fetches.erase(ended);
    }
    if (error == http::detail::messageTooLong())
        ZELM_LOG_COLLAPSED(m_collapser, m_logger, LogLevel::Warning, 100,
            "SSDPSearchUtility: description of " << address << " is larger than " << Limits::SSDP_DESCRIPTION_SIZE
                                                 << " bytes, not read");
    // A loop, since startFetch can fail at once and leave the place free for the next in the
    // queue. After close nothing new may start, hence the test of m_closed.
    while (!m_closed && !m_waiting.empty() && m_fetches.size() < Limits::SSDP_DESCRIPTION_FETCHES) {
        // Copied, because pop_front destroys the element that front refers to.
        Fetch const next = m_waiting.front();
        m_waiting.pop_front();
        startFetch(next);
    }
    if (error || body.empty() || !http::isSuccessStatus(response.status))
        return;
    std::string const text(body.begin(), body.end());
    SSDPResult result;
    result.modelName = extractTagValue(text, UPNP_DEVICE_MODEL_NAME);
    result.modelNumber = extractTagValue(text, UPNP_DEVICE_MODEL_NUMBER);
    result.manufacturer = extractTagValue(text, UPNP_DEVICE_MANUFACTURER);
    result.manufacturerURL = extractTagValue(text, UPNP_DEVICE_MANUFACTURER_URL);
    result.presentationURL = extractTagValue(text, UPNP_DEVICE_PRESENTATION_URL);
    result.httpPort = getHttpPort(result.presentationURL, m_logger);
    if (m_hook)
        m_hook(address, result);
}

// A plain text search, not an XML parse: the first "<tag>" without attributes or prefix counts,
// and the value runs to the next "<" or to the end of the text. From "<modelName>X1</modelName>"
// it takes "X1". A missing tag gives an empty string, and entities stay as written.
std::string SSDPSearchUtility::extractTagValue(std::string const& body, std::string const& tag)
{
    std::string const open = "<" + tag + ">";
    std::string::size_type const start = body.find(open);
    if (start == std::string::npos)
        return std::string();
    std::string::size_type const from = start + open.size();
    std::string::size_type const end = body.find('<', from);
    return body.substr(from, end == std::string::npos ? std::string::npos : end - from);
}

std::uint32_t SSDPSearchUtility::getHttpPort(std::string const& url, ILogger* logger)
{
    // The last ":" followed by word characters and "/" after "http://" wins (greedy middle part).
    static boost::regex const pattern("http://.*:(\\w*)/");
    boost::smatch match;
    if (!boost::regex_search(url, match, pattern))
        return 0;
    std::string const text = match[1].str();
    // Digits only: a conversion to an unsigned type would take "-1" as 65535.
    bool digits = !text.empty() && text.size() <= 5;
    for (char c : text)
        digits = digits && c >= '0' && c <= '9';
    // The order matters: stoul throws on text that is not a number, and the digit test keeps such
    // text from it. Five digits at most also rule out an overflow.
    if (!digits || std::stoul(text) > 65535) {
        ZELM_ERROR(logger, " Incorrect port number " << boost::bad_lexical_cast().what());
        return 0;
    }
    return static_cast<std::uint32_t>(std::stoul(text));
}

void SSDPSearchUtility::scheduleReceive()
{
    boost::system::error_code ignored;
    m_retryTimer.cancel(ignored);
    m_retryTimer.expires_from_now(boost::posix_time::milliseconds(500));
    m_retryTimer.async_wait([this](boost::system::error_code const& ec) {
        // An expiry queued just before close arrives without an error, so the flag is tested as
        // well.
        if (!ec && !m_closed)
            startReceive();
    });
}

// Leaves m_pendingLocations and the running fetches alone: they span rounds.
void SSDPSearchUtility::newRound()
{
    m_roundLocations.clear();
    m_roundFull = false;
}

// Can be called repeatedly, as prepareFinish and the destructor both do. m_closed is set first, so
// that completions caused by the cancelling start nothing from the queue.
void SSDPSearchUtility::close()
{
    m_closed = true;
    boost::system::error_code ignored;
    m_retryTimer.cancel(ignored);
    m_socket.close(ignored);
    m_waiting.clear();
    m_pendingLocations.clear();
    // A copy is walked, so that the loop does not depend on m_fetches staying unchanged; the
    // copied pointers keep timers and cancellations alive meanwhile.
    std::map<std::uint64_t, FetchInFlight> const fetches = m_fetches;
    for (auto const& fetch : fetches) {
        if (fetch.second.deadline)
            fetch.second.deadline->cancel(ignored);
        if (fetch.second.cancellation)
            fetch.second.cancellation->cancel();
    }
}

SSDPDeviceSearch::SSDPDeviceSearch(GDRV::IDeviceSearchHandler* handler, ILogger* logger, std::string const& name,
    std::string const& searchTarget)
    : AsyncDeviceSearchBase(handler, logger, name)
{
    m_searchTargets.insert(searchTarget);
}

SSDPDeviceSearch::SSDPDeviceSearch(GDRV::IDeviceSearchHandler* handler, ILogger* logger, std::string const& name,
    std::set<std::string> const& searchTargets)
    : AsyncDeviceSearchBase(handler, logger, name), m_searchTargets(searchTargets)
{
}

SSDPDeviceSearch::~SSDPDeviceSearch()
{
    // The worker runs handlers that use the utilities and this object, so it has to stop before
    // the members are destroyed.
    stopWorker();
}

void SSDPDeviceSearch::prepareStart()
{
    // Utilities closed by an earlier run cannot be used again; each start builds new ones.
    m_searchUtilities.clear();
    createSearchUtility("0.0.0.0");
}

// Makes one utility per target on the given local address. The try block spans the loop: on a
// failure the utilities made so far stay, and the remaining targets get none.
void SSDPDeviceSearch::createSearchUtility(std::string const& address)
{
    try {
        for (std::string const& target : m_searchTargets) {
            http::HttpRequest request("M-SEARCH", "*");
            request.headers.add(SSDP_HEADER_ST, target);
            request.headers.add(SSDP_HEADER_MAN, SSDP_HEADER_MAN_SSDP_DISCOVER);
            request.headers.add(SSDP_HEADER_MX, SSDP_HEADER_MX_TIMEOUT);
            request.headers.add(http::HTTP_HEADER_HOST, std::string(SSDP_MULTICAST_ADDR) + ":1900");
            std::ostringstream text;
            text << request;
            // A target holding CR or LF would write header lines of its own: the writer refuses it.
            if (!text)
                throw std::invalid_argument("search target is not a single line");
            // &target points into m_searchTargets, whose elements keep their address as long as
            // they are not erased. The set must therefore not lose targets while utilities exist.
            m_searchUtilities.push_back(boost::shared_ptr<SSDPSearchUtility>(new SSDPSearchUtility(ioContext(),
                logger(), text.str(), &target, address,
                [this](std::string const& found, SSDPResult const& result) { deviceFound(found, result); })));
        }
    } catch (std::exception const& e) {
        ZELM_ERROR(logger(), "SSDPDeviceSearch: Error occurred while creating SSDPSearchUtility for interface "
                                 << address << " message : " << e.what());
    }
}

// Closes the utilities without destroying them, since cancelled handlers have yet to run and still
// refer to them.
void SSDPDeviceSearch::prepareFinish()
{
    for (auto const& utility : m_searchUtilities)
        utility->close();
}

void SSDPDeviceSearch::startRound()
{
    for (auto const& utility : m_searchUtilities) {
        // Comes before send, so that replies to the new request are checked against an empty set.
        // A late reply to the previous request counts towards the new round.
        utility->newRound();
        utility->send();
    }
}

} // namespace Utility
} // namespace Zelm
