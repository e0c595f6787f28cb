// The alarm-input poller: one HTTP request per poll period, changes and signal loss reported.
#include "device/RaysPoller.h"

#include "AsyncHttp.h"
#include "core/Errors.h"
#include "http/HttpConstants.h"
#include "net/ConnectionInfo.h"

namespace Zelm {
namespace Utility {

namespace {

boost::posix_time::time_duration const POLL_TIMEOUT = boost::posix_time::milliseconds(500);

int const NO_RAYS_URL = 2048;

unsigned int lookUpRayCount(GDRV::DriverInfo const& driverInfo, GDRV::DeviceInfo const& deviceInfo,
                            unsigned int index)
{
    if (driverInfo.ioDevices.empty() || index >= deviceInfo.ioDeviceRefs.size())
        return 0;
    auto definition = driverInfo.ioDevices.find(deviceInfo.ioDeviceRefs[index]);
    if (definition == driverInfo.ioDevices.end())
        return 0;
    auto property = definition->second.properties.find("rayCount");
    if (property == definition->second.properties.end())
        return 0;
    GDRV::PropertyInt const* count = boost::any_cast<GDRV::PropertyInt>(&property->second);
    // A negative count in a description means no inputs, not four thousand million.
    return count && count->value > 0 ? static_cast<unsigned int>(count->value) : 0;
}

bool isSuccess(int status) { return (status >= 200 && status <= 299) || status == 302; }

} // namespace

RaysPoller::RaysPoller(GDRV::IIODeviceHandler* handler, unsigned int index, AsyncConnectionPolicyBase* device,
                       GDRV::DriverInfo const& driverInfo, GDRV::DeviceInfo const& deviceInfo, ILogger* logger)
    : RaysPollerBase(handler, index, device, logger),
      m_rayCount(lookUpRayCount(driverInfo, deviceInfo, index)),
      m_pollTimer(ioContext())
{
}

RaysPoller::~RaysPoller()
{
    // The poll's completions refer to this part of the object: they end before it goes.
    shutdown();
}

boost::posix_time::time_duration RaysPoller::getPollTimeout() const { return POLL_TIMEOUT; }

std::string RaysPoller::getRaysUrl() const
{
    throw boost::system::system_error(makeZelmError(NO_RAYS_URL));
}

http::HttpRequest RaysPoller::getRaysRequest() const
{
    return http::HttpRequest(http::HTTP_METHOD_GET, getRaysUrl());
}

void RaysPoller::prepareStart()
{
    m_replyDone = true;
    m_timerDone = true;
    boost::asio::post(ioContext(), [this]() { pollRays(); });
}

void RaysPoller::prepareStop()
{
    boost::system::error_code ignored;
    m_pollTimer.cancel(ignored);
    // A device that does not answer would hold Stop for every step's timeout; the reply handler
    // still runs, with the cancellation's error, before the worker ends.
    if (m_request)
        m_request->cancel();
    m_request.reset();
}

void RaysPoller::pollRays()
{
    if (!running() || !m_replyDone || !m_timerDone)
        return;
    m_replyDone = false;
    m_timerDone = false;
    boost::system::error_code ignored;
    m_pollTimer.expires_from_now(getPollTimeout(), ignored);
    m_pollTimer.async_wait([this](boost::system::error_code const& ec) {
        if (ec == boost::asio::error::operation_aborted)
            return;
        m_timerDone = true;
        pollRays();
    });
    try {
        // Copied under the device's lock, parsed outside it: parsing may resolve a name, and the
        // device's connect must not wait for that.
        std::string address;
        if (m_device) {
            boost::mutex::scoped_lock lock(m_device->addressMutex());
            address = m_device->addressUnlocked();
        }
        auto connection = asio::parseConnectionInfo(address.c_str());
        if (!connection)
            throw boost::system::system_error(makeZelmError(256));
        http::HttpRequest request = getRaysRequest();
        m_request = http::asyncGetEx(connection, request, ioContext(),
                                     [this](boost::system::error_code const& error, std::vector<char> const& body,
                                            http::HttpResponse const& response) {
                                         replyHandler(error, body, response);
                                     });
    } catch (boost::system::system_error const& e) {
        ZELM_DEBUG(m_logger, " Error during performing request for rays polling: " << e.what());
        signalLost(e.code());
        m_replyDone = true;
    }
}

void RaysPoller::replyHandler(boost::system::error_code const& error, std::vector<char> const& body,
                              http::HttpResponse const& response)
{
    m_request.reset();
    if (error && !running()) {
        // Cut short by Stop: not a loss of the device's signal.
    } else if (error) {
        signalLost(error);
    } else if (!isSuccess(response.status)) {
        signalLost(http::makeHttpError(response.status));
    } else if (body.empty()) {
        signalLost(makeZelmError(NO_RAYS_URL));
    } else {
        handleRays(body);
    }
    m_replyDone = true;
    pollRays();
}

void RaysPoller::signalLost(boost::system::error_code const& error)
{
    if (m_signalLostReported)
        return;
    m_signalLostReported = true;
    m_rayStates.clear();
    if (m_handler)
        m_handler->SignalLost(source(), translateSystemError(error));
}

void RaysPoller::handleRays(std::vector<char> const& body)
{
    std::vector<unsigned int> states(m_rayCount, RAY_UNDETERMINED);
    parseRays(body, states);
    std::size_t const previousSize = m_rayStates.size();
    m_rayStates.resize(m_rayCount);
    // A parser that shrank or grew the vector reports only the inputs that exist.
    std::size_t const count = std::min<std::size_t>(m_rayCount, states.size());
    for (std::size_t i = 0; i < count; ++i) {
        unsigned int const state = states[i];
        if (state == RAY_UNDETERMINED)
            continue;
        bool const report = previousSize == 0 || (state == RAY_OFF && m_rayStates.test(i))
                            || (state == RAY_ON && !m_rayStates.test(i));
        if (!report)
            continue;
        if (m_handler)
            m_handler->InputChanged(source(), static_cast<unsigned int>(i), state == RAY_ON);
        m_rayStates.set(i, state == RAY_ON);
    }
    m_signalLostReported = false;
}

} // namespace Utility
} // namespace Zelm
