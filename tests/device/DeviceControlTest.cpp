// The "unsupported" device control, the video sources handed out under the collection's lock, and
// the consumer's first-value-stays map.
#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "device/DeviceControl.h"
#include "sdk/Geometry.h"
#include "support/ActionHandlerDoubles.h"

using namespace Zelm;
using namespace Zelm::Utility;

namespace {

class Control : public BaseDeviceControl {
public:
    void* QueryInterface(char const*) override { return nullptr; }
};

template <class Interface, class Info>
struct GetHandler : Interface {
    void* QueryInterface(char const*) override { return nullptr; }
    void Failed(IContract* source, TErrorCode code) override { reports.push_back({source, code}); }
    void Finished(IContract*, Info const&) override { ++finished; }
    std::vector<std::pair<IContract*, TErrorCode>> reports;
    int finished = 0;
};

struct DateTime : GDRV::ISystemDateAndTimeInfo {
    void* QueryInterface(char const*) override { return nullptr; }
};
struct Ntp : GDRV::INTPServerInfo {
    void* QueryInterface(char const*) override { return nullptr; }
};
struct Network : GDRV::INetworkParamsInfo {
    void* QueryInterface(char const*) override { return nullptr; }
};

TEST(BaseDeviceControlTest, EveryCommandIsUnsupported)
{
    Control control;
    DateTime dateTime;
    Ntp ntp;
    Network network;
    KovraTest::RecordingAsyncActionHandler actions;
    control.Reboot(&actions);
    control.SoftwareDefault(&actions);
    control.FactoryDefault(&actions);
    control.FirmwareUpgrade(nullptr, &actions);
    control.SetSystemDateTime(dateTime, &actions);
    control.SetNTPServer(ntp, &actions);
    control.SetNetworkParams(network, &actions);
    auto const reports = actions.reports();
    ASSERT_EQ(7u, reports.size());
    for (auto const& report : reports) {
        EXPECT_EQ(KovraTest::HandlerReport::Finished, report.kind);
        EXPECT_EQ(&control, report.source);
        EXPECT_EQ(8, report.code);
    }

    GetHandler<GDRV::IGetSystemDateTimeHandler, GDRV::ISystemDateAndTimeInfo> dateHandler;
    GetHandler<GDRV::IGetNTPServerHandler, GDRV::INTPServerInfo> ntpHandler;
    GetHandler<GDRV::IGetNetworkParamsHandler, GDRV::INetworkParamsInfo> networkHandler;
    control.GetSystemDateTime(&dateHandler);
    control.GetNTPServer(&ntpHandler);
    control.GetNetworkParams(&networkHandler);
    for (auto const* got : {&dateHandler.reports, &ntpHandler.reports, &networkHandler.reports}) {
        ASSERT_EQ(1u, got->size());
        EXPECT_EQ(&control, got->front().first);
        EXPECT_EQ(8, got->front().second);
    }

    // Without handlers nothing happens and nothing fails.
    control.Reboot(nullptr);
    control.SoftwareDefault(nullptr);
    control.FactoryDefault(nullptr);
    control.FirmwareUpgrade("fw.bin", nullptr);
    control.GetSystemDateTime(nullptr);
    control.SetSystemDateTime(dateTime, nullptr);
    control.GetNTPServer(nullptr);
    control.SetNTPServer(ntp, nullptr);
    control.GetNetworkParams(nullptr);
    control.SetNetworkParams(network, nullptr);
}

GDRV::IVideoSource* fakeSource(int n)
{
    return reinterpret_cast<GDRV::IVideoSource*>(static_cast<std::uintptr_t>(0x1000 * n));
}

TEST(VideoSourceCollectionTest, LookupsAndTheLockHandedOver)
{
    VideoSourceCollectionBase sources;
    sources.setVS(2, 0, nullptr);
    sources.setVS(2, 1, fakeSource(1));
    sources.setVS(2, 3, fakeSource(3));
    sources.setVS(4, 0, nullptr);
    sources.setVS(5, 0, fakeSource(7));
    sources.setVS(5, 0, fakeSource(8)); // replaces

    struct Case {
        unsigned channel, stream;
        bool entry;
        GDRV::IVideoSource* expected;
    };
    for (auto const& c : {Case{2, 0, true, nullptr}, Case{2, 1, true, fakeSource(1)}, Case{2, 2, false, nullptr},
             Case{5, 0, true, fakeSource(8)}, Case{9, 0, false, nullptr}}) {
        SCOPED_TRACE(testing::Message() << c.channel << "/" << c.stream);
        VideoSourceCollectionBase::Lock lock;
        EXPECT_EQ(c.expected, sources.getVS(c.channel, c.stream, lock));
        EXPECT_EQ(c.entry, lock.owns_lock());
    }

    unsigned stream = 77;
    VideoSourceCollectionBase::Lock lock;
    EXPECT_EQ(fakeSource(1), sources.getAnyVS(2, stream, lock));
    EXPECT_EQ(1u, stream);
    EXPECT_TRUE(lock.owns_lock());
    lock.unlock();
    for (unsigned channel : {4u, 9u}) {
        stream = 77;
        EXPECT_EQ(nullptr, sources.getAnyVS(channel, stream, lock));
        EXPECT_EQ(77u, stream);
        EXPECT_FALSE(lock.owns_lock());
    }

    // A lock that already held the mutex gives it up for the new hold: one unlock frees it.
    EXPECT_EQ(fakeSource(8), sources.getVS(5, 0, lock));
    EXPECT_EQ(fakeSource(1), sources.getVS(2, 1, lock));
    lock.unlock();
    std::thread([&] {
        VideoSourceCollectionBase::Lock other;
        EXPECT_EQ(fakeSource(8), sources.getVS(5, 0, other));
    }).join();
}

TEST(VideoSourceCollectionTest, SetWaitsWhileASourceIsHeld)
{
    VideoSourceCollectionBase sources;
    sources.setVS(0, 0, fakeSource(1));
    VideoSourceCollectionBase::Lock lock;
    ASSERT_EQ(fakeSource(1), sources.getVS(0, 0, lock));
    std::atomic<bool> replaced{false};
    std::thread writer([&] {
        sources.setVS(0, 0, fakeSource(2));
        replaced = true;
    });
    // The writer cannot get past the held mutex; what it waits for is our unlock.
    for (int i = 0; i < 50; ++i)
        std::this_thread::yield();
    EXPECT_FALSE(replaced.load());
    lock.unlock();
    writer.join();
    EXPECT_TRUE(replaced.load());
    EXPECT_EQ(fakeSource(2), sources.getVS(0, 0, lock));
}

class TestConsumer : public Consumer {
public:
    void* QueryInterface(char const*) override { return nullptr; }
    void Complete() override {}
    template <class T>
    T const* value(std::string const& name) const
    {
        auto const found = m_values.find(name);
        return found == m_values.end() ? nullptr : boost::any_cast<T>(&found->second);
    }
    std::size_t size() const { return m_values.size(); }
};

TEST(ConsumerTest, TypedValuesAndTheFirstOneStays)
{
    TestConsumer consumer;
    IConsumer& host = consumer;
    EXPECT_EQ(0, host.Put("on", true));
    EXPECT_EQ(0, host.Put("on", false));
    EXPECT_EQ(0, host.Put("count", 5));
    EXPECT_EQ(0, host.Put("ratio", 0.5));
    EXPECT_EQ(0, host.Put("label", "gate"));
    EXPECT_EQ(0, host.Put("point", 1.5, 2.5));
    EXPECT_EQ(0, host.Put("area", 1.0, 2.0, 3.0, 4.0));
    unsigned char const bytes[] = {0, 1, 0xFF};
    EXPECT_EQ(0, host.PutParam("raw", PARAM_DATA_BINARY, bytes, 3));
    EXPECT_EQ(0, host.PutParam("picture", PARAM_DATA_IMAGE, nullptr, 0));
    EXPECT_EQ(0, host.PutParam("json", PARAM_DATA_JSON, reinterpret_cast<unsigned char const*>("{\"a\"\0}"), 6));
    EXPECT_EQ(0, host.PutParam("empty", PARAM_DATA_TEXT, nullptr, 0));
    EXPECT_EQ(8, host.PutParam("other", static_cast<ParamDataType>(4), bytes, 3));

    ASSERT_NE(nullptr, consumer.value<bool>("on"));
    EXPECT_TRUE(*consumer.value<bool>("on"));
    EXPECT_EQ(5, *consumer.value<int>("count"));
    EXPECT_EQ(0.5, *consumer.value<double>("ratio"));
    EXPECT_EQ("gate", *consumer.value<std::string>("label"));
    EXPECT_EQ(1.5, consumer.value<PointF>("point")->x);
    EXPECT_EQ(2.5, consumer.value<PointF>("point")->y);
    EXPECT_EQ(4.0, consumer.value<RectangleF>("area")->height);
    EXPECT_EQ(std::vector<unsigned char>({0, 1, 0xFF}), *consumer.value<std::vector<unsigned char>>("raw"));
    EXPECT_TRUE(consumer.value<std::vector<unsigned char>>("picture")->empty());
    EXPECT_EQ(std::string("{\"a\"\0}", 6), *consumer.value<std::string>("json"));
    EXPECT_EQ("", *consumer.value<std::string>("empty"));
    EXPECT_EQ(nullptr, consumer.value<std::vector<unsigned char>>("other"));
    EXPECT_EQ(10u, consumer.size());
}

TEST(ConsumerTest, NullTextsAreRefused)
{
    TestConsumer consumer;
    unsigned char const byte = 1;
    EXPECT_THROW(consumer.Put(nullptr, 1), std::logic_error);
    EXPECT_THROW(consumer.Put("text", static_cast<char const*>(nullptr)), std::logic_error);
    EXPECT_THROW(consumer.PutParam(nullptr, PARAM_DATA_BINARY, &byte, 1), std::logic_error);
    EXPECT_THROW(consumer.PutParam("text", PARAM_DATA_TEXT, nullptr, 4), std::logic_error);
    EXPECT_THROW(consumer.PutParam("raw", PARAM_DATA_BINARY, nullptr, 4), std::logic_error);
    EXPECT_EQ(0u, consumer.size());
}

} // namespace
