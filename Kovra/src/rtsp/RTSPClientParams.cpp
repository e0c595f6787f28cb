#include "rtsp/RTSPClientParams.h"

#include <boost/asio/post.hpp>
#include <boost/optional.hpp>

#include "device/ParameterInitializers.h"
#include "http/HttpHeaders.h"
#include "rtsp/RtspConstants.h"

namespace Zelm {
namespace Utility {

namespace {

struct ClientSettings {
    boost::optional<RTSPClient::TransportProtocol> transportProtocol;
    boost::optional<bool> initEmptySsrc;
    boost::optional<std::string> keepAliveCommand;
    boost::optional<bool> useRtpReorderer;
    boost::optional<std::string> playRange;

    void applyTo(RTSPClient& client) const
    {
        if (transportProtocol)
            client.transportProtocol = *transportProtocol;
        if (initEmptySsrc)
            client.initEmptySsrc = *initEmptySsrc;
        if (keepAliveCommand)
            client.keepAliveCommand = *keepAliveCommand;
        if (useRtpReorderer)
            client.useRtpReorderer = *useRtpReorderer;
        if (playRange)
            client.playRange = *playRange;
    }
};

// The stored or described text; none (logged) when the stored value is not text.
boost::optional<std::string> textParameter(ParametersContainer const& params, char const* name, std::string const& fallback,
    ILogger* logger)
{
    try {
        return getPersistentParamOrDefaultValue(params, name, fallback);
    } catch (boost::bad_any_cast const&) {
        ZELM_WARNING(logger, " Ignoring RTSPClient parameter " << name << ": its value is not a text");
        return boost::none;
    }
}

// The stored value, else the described default; none when neither is there, and none (logged)
// when the value is not a bool.
boost::optional<bool> flagParameter(ParametersContainer const& params, char const* name, ILogger* logger)
{
    boost::any value = params.getPersistentParam(name);
    if (value.empty()) {
        value = params.getConstantParam(name);
        // The description holds a property, whose default is the value meant.
        if (auto const* property = boost::any_cast<GDRV::PropertyBool>(&value))
            return property->value;
    }
    if (value.empty())
        return boost::none;
    if (bool const* flag = boost::any_cast<bool>(&value))
        return *flag;
    ZELM_WARNING(logger, " Ignoring RTSPClient parameter " << name << ": its value is not a bool");
    return boost::none;
}

} // namespace

void initializeRTSPClientFromParams(RTSPClient& client, ParametersContainer const& params)
{
    ILogger* const logger = client.logger.get();
    ClientSettings settings;

    boost::optional<std::string> const transport = textParameter(params, "transportProtocol", "", logger);
    if (transport && !transport->empty()) {
        ZELM_INFO(logger, " Initializing RTSPClient transport protocol to " << *transport);
        RTSPClient::TransportProtocol const protocol = RTSPClient::getTransportProtocol(transport->c_str());
        if (protocol == RTSPClient::NO_PROTOCOL)
            ZELM_ERROR(logger, " Uknown RTSPClient transport protocol: " << *transport);
        else
            settings.transportProtocol = protocol;
    }

    settings.initEmptySsrc = flagParameter(params, "initEmptySsrc", logger);
    if (settings.initEmptySsrc)
        ZELM_DEBUG(logger, " Initializing RTSPClient initEmptySsrc=" << (*settings.initEmptySsrc ? 1 : 0));

    boost::optional<std::string> const keepAlive = textParameter(params, "keepAliveCommand", "", logger);
    if (keepAlive && !keepAlive->empty()) {
        // The command becomes a request line: only a method name may go there.
        if (!http::isRtspToken(*keepAlive)) {
            ZELM_ERROR(logger, " Refusing RTSPClient keepAliveCommand: it is not an RTSP method name");
        } else {
            settings.keepAliveCommand = *keepAlive;
            ZELM_DEBUG(logger, " Initializing RTSPClient keepAliveCommand=" << *keepAlive);
        }
    }

    settings.useRtpReorderer = flagParameter(params, "useRtpReorderer", logger);
    if (settings.useRtpReorderer)
        ZELM_DEBUG(logger, " Initializing RTSPClient useRtpReorderer=" << (*settings.useRtpReorderer ? 1 : 0));

    boost::optional<std::string> range = textParameter(params, "rtspRangeLive", "", logger);
    if (range && !range->empty()) {
        if (*range == "custom")
            range = textParameter(params, "rtspRangeValue", "npt=now-", logger);
        // The range becomes the value of PLAY's Range header.
        if (range && !http::isSingleLine(*range)) {
            ZELM_ERROR(logger, " Refusing RTSPClient rtspRangeLive: a Range value holds no line break");
        } else if (range) {
            settings.playRange = *range;
            ZELM_DEBUG(logger, " Initializing RTSPClient rtspRangeLive=" << *range);
        }
    }

    // A live session reads these fields on the client's io_context: a change made from another
    // thread goes there. The job holds the session, and the client outlives its sessions.
    boost::shared_ptr<RTSPClient::Session> const live = client.session.lock();
    if (!live || client.ioContext.get_executor().running_in_this_thread()) {
        settings.applyTo(client);
        return;
    }
    RTSPClient* const target = &client;
    boost::asio::post(client.ioContext, [target, live, settings] { settings.applyTo(*target); });
}

bool parametersRequireRTSPClientReconnect(std::map<std::string, boost::any> const& changed)
{
    return changed.count("transportProtocol") != 0 || changed.count("useRtpReorderer") != 0;
}

} // namespace Utility
} // namespace Zelm
