#include "device/DeviceControl.h"

#include <stdexcept>
#include <vector>

#include "core/Errors.h"
#include "sdk/Geometry.h"

namespace Zelm {
namespace Utility {

namespace {

template <class Handler>
void unsupported(IContract* source, Handler* handler)
{
    if (handler)
        handler->Failed(source, COMMAND_UNSUPPORTED);
}

void unsupported(IContract* source, IAsyncActionHandler* handler)
{
    if (handler)
        handler->Finished(source, COMMAND_UNSUPPORTED);
}

std::string text(char const* value)
{
    if (!value)
        throw std::logic_error("basic_string::_M_construct null not valid");
    return value;
}

// The first value under a name stays.
long keep(std::map<std::string, boost::any>& values, char const* name, boost::any value)
{
    values.emplace(text(name), std::move(value));
    return 0;
}

} // namespace

void BaseDeviceControl::Reboot(IAsyncActionHandler* handler) { unsupported(this, handler); }
void BaseDeviceControl::SoftwareDefault(IAsyncActionHandler* handler) { unsupported(this, handler); }
void BaseDeviceControl::FactoryDefault(IAsyncActionHandler* handler) { unsupported(this, handler); }
void BaseDeviceControl::FirmwareUpgrade(char const*, IAsyncActionHandler* handler) { unsupported(this, handler); }
void BaseDeviceControl::GetSystemDateTime(GDRV::IGetSystemDateTimeHandler* handler) { unsupported(this, handler); }
void BaseDeviceControl::SetSystemDateTime(GDRV::ISystemDateAndTimeInfo const&, IAsyncActionHandler* handler)
{
    unsupported(this, handler);
}
void BaseDeviceControl::GetNTPServer(GDRV::IGetNTPServerHandler* handler) { unsupported(this, handler); }
void BaseDeviceControl::SetNTPServer(GDRV::INTPServerInfo const&, IAsyncActionHandler* handler)
{
    unsupported(this, handler);
}
void BaseDeviceControl::GetNetworkParams(GDRV::IGetNetworkParamsHandler* handler) { unsupported(this, handler); }
void BaseDeviceControl::SetNetworkParams(GDRV::INetworkParamsInfo const&, IAsyncActionHandler* handler)
{
    unsupported(this, handler);
}

void VideoSourceCollectionBase::setVS(unsigned int channel, unsigned int stream, GDRV::IVideoSource* source)
{
    boost::lock_guard<boost::recursive_mutex> guard(m_mutex);
    m_sources[channel][stream] = source;
}

GDRV::IVideoSource* VideoSourceCollectionBase::getVS(unsigned int channel, unsigned int stream, Lock& lock) const
{
    Lock mine(m_mutex);
    auto const found = m_sources.find(channel);
    if (found == m_sources.end())
        return nullptr;
    auto const entry = found->second.find(stream);
    if (entry == found->second.end())
        return nullptr;
    // Move assignment releases what the caller's lock held before.
    lock = std::move(mine);
    return entry->second;
}

GDRV::IVideoSource* VideoSourceCollectionBase::getAnyVS(unsigned int channel, unsigned int& stream, Lock& lock) const
{
    Lock mine(m_mutex);
    auto const found = m_sources.find(channel);
    if (found == m_sources.end())
        return nullptr;
    for (auto const& entry : found->second) {
        if (!entry.second)
            continue;
        stream = entry.first;
        lock = std::move(mine);
        return entry.second;
    }
    return nullptr;
}

long Consumer::Put(char const* name, bool value) { return keep(m_values, name, value); }
long Consumer::Put(char const* name, int value) { return keep(m_values, name, value); }
long Consumer::Put(char const* name, double value) { return keep(m_values, name, value); }
long Consumer::Put(char const* name, char const* value)
{
    std::string key = text(name);
    return keep(m_values, key.c_str(), text(value));
}
long Consumer::Put(char const* name, double x, double y) { return keep(m_values, name, PointF{x, y}); }
long Consumer::Put(char const* name, double x, double y, double width, double height)
{
    return keep(m_values, name, RectangleF{x, y, width, height});
}

long Consumer::PutParam(char const* name, ParamDataType type, unsigned char const* data, unsigned int size)
{
    switch (type) {
    case PARAM_DATA_BINARY:
    case PARAM_DATA_IMAGE:
        if (!data && size)
            throw std::logic_error("basic_string::_M_construct null not valid");
        return keep(m_values, name, data ? std::vector<unsigned char>(data, data + size) : std::vector<unsigned char>());
    case PARAM_DATA_TEXT:
    case PARAM_DATA_JSON:
        if (!data && size)
            throw std::logic_error("basic_string::_M_construct null not valid");
        return keep(m_values, name, data ? std::string(reinterpret_cast<char const*>(data), size) : std::string());
    default:
        return COMMAND_UNSUPPORTED;
    }
}

} // namespace Utility
} // namespace Zelm
