// The host's handlers of device channels: the reports every channel gives (failed, started,
// stopped, signal lost), the live media handlers of video and audio sources that receive frames,
// and the channel statistic through which the host receives stream statistics.
#pragma once

#include <cstddef>

#include "sdk/Contract.h"
#include "sdk/ErrorCode.h"
#include "sdk/Frames.h"

namespace Zelm {
namespace GDRV {

// Every call passes the reporting object as its source; codes are host result codes (0 success).
class IAsyncDeviceChannelHandler : public IContract {
public:
    virtual void Failed(IContract* source, TErrorCode code) = 0;
    virtual void Started(IContract* source) = 0;
    virtual void Stopped(IContract* source) = 0;
    virtual void SignalLost(IContract* source, TErrorCode code) = 0;
};

// Live video: the handler takes over every buffer handed to it.
class IVideoSourceHandler : public IAsyncDeviceChannelHandler {
public:
    virtual void MultimediaFrameReceived(IContract* sender, MFF::IMultimediaBuffer* buffer) = 0;
};

// Live audio: the handler takes over every buffer handed to it.
class IAudioSourceHandler : public IAsyncDeviceChannelHandler {
public:
    virtual void MultimediaFrameReceived(IContract* sender, MFF::IMultimediaBuffer* buffer) = 0;
};

// An I/O-device channel: every alarm input whose state changed (index counts from 0).
class IIODeviceHandler : public IAsyncDeviceChannelHandler {
public:
    virtual void InputChanged(IContract* source, unsigned int index, bool on) = 0;
};

// Implemented by a channel handler that wants the periodic statistic report; reached through
// QueryInterface. The text is valid only during the call.
class IChannelStatistic : public IContract {
public:
    virtual TErrorCode ReportStatistic(IContract* source, char const* text, std::size_t length) = 0;
};

// The handler of an analytics channel. Its event factory (Analytics::IEventFactory) is reached
// through QueryInterface.
class IVideoAnalyticsHandler : public IAsyncDeviceChannelHandler {
};

} // namespace GDRV
} // namespace Zelm
