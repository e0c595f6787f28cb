// A driver's device for the tests of the device model: the device operations that only a driver
// gives meaning to answer nothing.
#pragma once

#include "sdk/DeviceModel.h"

namespace KovraTest {

// The twelve device operations are the driver's; the tests need none of them.
template <class Base>
class TestDevice : public Base {
public:
    using Base::Base;
    void Connect(char const*) override {}
    void Disconnect() override {}
    Zelm::GDRV::IVideoSource* CreateVideoSource(Zelm::GDRV::IVideoSourceHandler*, unsigned, unsigned) override
    {
        return nullptr;
    }
    Zelm::GDRV::IAudioSource* CreateAudioSource(Zelm::GDRV::IAudioSourceHandler*, unsigned) override { return nullptr; }
    Zelm::GDRV::IAudioDestination* CreateAudioDestination(Zelm::GDRV::IAsyncDeviceChannelHandler*, unsigned) override
    {
        return nullptr;
    }
    Zelm::GDRV::IIODevice* CreateIODevice(Zelm::GDRV::IIODeviceHandler*, unsigned) override { return nullptr; }
    Zelm::GDRV::ITelemetry* CreateTelemetry(Zelm::GDRV::IAsyncDeviceChannelHandler*, unsigned) override
    {
        return nullptr;
    }
    Zelm::GDRV::IDeviceControl* CreateDeviceControl(Zelm::GDRV::IAsyncDeviceChannelHandler*) override
    {
        return nullptr;
    }
    Zelm::GDRV::IUnit* CreateUnit(Zelm::GDRV::IAsyncDeviceChannelHandler*, char const*, char const*) override
    {
        return nullptr;
    }
    Zelm::GDRV::IVideoAnalytics* CreateVideoAnalytics(Zelm::GDRV::IVideoAnalyticsHandler*, unsigned) override
    {
        return nullptr;
    }
    Zelm::GDRV::IEmbeddedStorage* CreateEmbeddedStorage(Zelm::GDRV::IAsyncDeviceChannelHandler*) override
    {
        return nullptr;
    }
    Zelm::GDRV::ITextEventSource* CreateTextEventSource(Zelm::GDRV::IAsyncDeviceChannelHandler*, unsigned) override
    {
        return nullptr;
    }
};

} // namespace KovraTest
