// Defaults for a driver's device: a device control that answers "unsupported" to every command,
// the collection of the device's video sources handed out under their lock, and a value consumer
// that keeps what the host puts into it.
#pragma once

#include <map>
#include <string>

#include <boost/any.hpp>
#include <boost/thread/locks.hpp>
#include <boost/thread/recursive_mutex.hpp>

#include "sdk/Consumer.h"
#include "sdk/DeviceControl.h"
#include "sdk/DeviceModel.h"

namespace Zelm {
namespace Utility {

// Every operation tells its handler (when there is one) that the command is unsupported; a
// driver overrides what its device does. The interface query is the driver's.
class BaseDeviceControl : public GDRV::IDeviceControl {
public:
    void Reboot(IAsyncActionHandler* handler) override;
    void SoftwareDefault(IAsyncActionHandler* handler) override;
    void FactoryDefault(IAsyncActionHandler* handler) override;
    void FirmwareUpgrade(char const* file, IAsyncActionHandler* handler) override;
    void GetSystemDateTime(GDRV::IGetSystemDateTimeHandler* handler) override;
    void SetSystemDateTime(GDRV::ISystemDateAndTimeInfo const& info, IAsyncActionHandler* handler) override;
    void GetNTPServer(GDRV::IGetNTPServerHandler* handler) override;
    void SetNTPServer(GDRV::INTPServerInfo const& info, IAsyncActionHandler* handler) override;
    void GetNetworkParams(GDRV::IGetNetworkParamsHandler* handler) override;
    void SetNetworkParams(GDRV::INetworkParamsInfo const& info, IAsyncActionHandler* handler) override;
};

// The driver's video sources by channel and stream (not owned). A source handed out stays
// registered and protected while the caller's lock holds the collection's mutex.
class VideoSourceCollectionBase {
public:
    typedef boost::unique_lock<boost::recursive_mutex> Lock;

    // Stores (or replaces) the source at (channel, stream); null may be stored.
    void setVS(unsigned int channel, unsigned int stream, GDRV::IVideoSource* source);
    // The source at (channel, stream), possibly null, with the mutex passed to lock; null with
    // lock untouched when there is no such entry.
    GDRV::IVideoSource* getVS(unsigned int channel, unsigned int stream, Lock& lock) const;
    // The first non-null source of the channel by stream number, the number written to stream;
    // null with lock and stream untouched when there is none.
    GDRV::IVideoSource* getAnyVS(unsigned int channel, unsigned int& stream, Lock& lock) const;

private:
    std::map<unsigned int, std::map<unsigned int, GDRV::IVideoSource*>> m_sources;
    mutable boost::recursive_mutex m_mutex;
};

// Keeps the first value put under each name: bool, int, double, std::string, PointF, RectangleF,
// and for PutParam a std::vector<unsigned char> (binary kinds) or std::string (text kinds).
class Consumer : public IConsumer {
public:
    long Put(char const* name, bool value) override;
    long Put(char const* name, int value) override;
    long Put(char const* name, double value) override;
    long Put(char const* name, char const* text) override;
    long Put(char const* name, double x, double y) override;
    long Put(char const* name, double x, double y, double width, double height) override;
    long PutParam(char const* name, ParamDataType type, unsigned char const* data, unsigned int size) override;

protected:
    std::map<std::string, boost::any> m_values;
};

} // namespace Utility
} // namespace Zelm
