// The RTSP client set up from a channel's parameters: what each parameter sets, what is refused,
// changes while a session runs, and pulling from GStreamer's RTSP server with the settings taken
// from a driver description and the host's values.
#include <gtest/gtest.h>

#include "DeviceInfo/src/RepoLoader.h"
#include "PeerTestSupport.h"
#include "device/ParametersContainer.h"
#include "filters/DynamicStreamFilter.h"
#include "rtp/RTP.h"
#include "rtsp/RTSPClientParams.h"

using namespace RtspTest;
using Zelm::Utility::ParametersContainer;
using Zelm::Utility::RTSPClient;
using Zelm::Utility::initializeRTSPClientFromParams;

namespace {

// The test camera's video source properties: the RTSP settings with their described defaults.
Zelm::GDRV::DriverInfo const& camera()
{
    static Zelm::GDRV::DriverInfo const info = [] {
        Zelm::GDRV::DriverInfo made;
        KovraTest::RecordingLogger logger;
        Zelm::GDRV::RepoLoader loader(&logger);
        loader.setValidateBySchema(Zelm::GDRV::DESCRIPTION_NAMESPACE,
            std::string(KOVRA_SOURCE_DIR) + "/DeviceInfo/schema/DriverDescription.xsd");
        EXPECT_FALSE(loader.load((std::string(KOVRA_SOURCE_DIR) + "/tests/device/data/camera.xml").c_str(), made));
        return made;
    }();
    return info;
}

struct Client {
    Client() : client(io, &logger) {}
    boost::asio::io_context io;
    KovraTest::RecordingLogger logger;
    RTSPClient client;
};

// The host's way: validated, queued, merged.
void hostApplies(ParametersContainer& params, std::map<std::string, boost::any> const& values)
{
    for (auto const& value : values)
        ASSERT_EQ(0, params.setValue(value.first.c_str(), value.second)) << value.first;
    params.pushParameters(nullptr);
    Zelm::Utility::SettingsSet const set = params.popParameters();
    ASSERT_TRUE(set);
    params.updateParams(set->first);
}

} // namespace

TEST(RTSPClientParams, DescribedDefaultsReachTheClient)
{
    ParametersContainer params;
    params.addPropertySet(camera().videoSources.at("camera").properties);
    Client c;
    initializeRTSPClientFromParams(c.client, params);
    EXPECT_EQ(RTSPClient::TCP, c.client.transportProtocol);
    EXPECT_EQ("GET_PARAMETER", c.client.keepAliveCommand);
    // A bool described by the driver description counts with its default.
    EXPECT_TRUE(c.client.initEmptySsrc);
    EXPECT_FALSE(c.client.useRtpReorderer);
    EXPECT_EQ("npt=now-", c.client.playRange);
    EXPECT_TRUE(c.logger.contains(" Initializing RTSPClient transport protocol to tcp"));
    EXPECT_TRUE(c.logger.contains(" Initializing RTSPClient initEmptySsrc=1"));
    EXPECT_TRUE(c.logger.contains(" Initializing RTSPClient keepAliveCommand=GET_PARAMETER"));
    EXPECT_TRUE(c.logger.contains(" Initializing RTSPClient useRtpReorderer=0"));
    EXPECT_TRUE(c.logger.contains(" Initializing RTSPClient rtspRangeLive=npt=now-"));

    hostApplies(params, {{"rtspRangeLive", std::string("custom")}, {"useRtpReorderer", true},
                            {"transportProtocol", std::string("udp")}});
    initializeRTSPClientFromParams(c.client, params);
    EXPECT_EQ("npt=0.000-", c.client.playRange); // the described "rtspRangeValue"
    EXPECT_TRUE(c.client.useRtpReorderer);
    EXPECT_EQ(RTSPClient::UDP, c.client.transportProtocol);
}

TEST(RTSPClientParams, AbsentParametersChangeNothing)
{
    ParametersContainer params;
    Client c;
    c.client.keepAliveCommand = "GET_PARAMETER";
    c.client.initEmptySsrc = true;
    c.client.transportProtocol = RTSPClient::MULTICAST;
    initializeRTSPClientFromParams(c.client, params);
    EXPECT_EQ("GET_PARAMETER", c.client.keepAliveCommand);
    EXPECT_TRUE(c.client.initEmptySsrc);
    EXPECT_EQ(RTSPClient::MULTICAST, c.client.transportProtocol);
    EXPECT_EQ("npt=now-", c.client.playRange);
    EXPECT_EQ(0u, c.logger.count());
    // Empty texts are absent too.
    params.setPersistentParam("transportProtocol", boost::any(std::string()));
    params.setPersistentParam("rtspRangeLive", boost::any(std::string()));
    initializeRTSPClientFromParams(c.client, params);
    EXPECT_EQ(0u, c.logger.count());
}

TEST(RTSPClientParams, EachParameterAndWhatIsRefused)
{
    struct Case {
        char const* what;
        std::map<std::string, boost::any> stored;
        char const* log; // a line that must be there
        RTSPClient::TransportProtocol transport;
        char const* keepAlive;
        char const* range;
        bool initEmptySsrc;
        bool reorderer;
    } const cases[] = {
        {"tcp", {{"transportProtocol", std::string("tcp")}}, " Initializing RTSPClient transport protocol to tcp",
            RTSPClient::TCP, "OPTIONS", "npt=now-", false, false},
        {"names are exact", {{"transportProtocol", std::string("TCP")}}, " Uknown RTSPClient transport protocol: TCP",
            RTSPClient::UDP, "OPTIONS", "npt=now-", false, false},
        {"tunnel over TLS", {{"transportProtocol", std::string("rtspoverhttps")}}, "protocol to rtspoverhttps",
            RTSPClient::RTSP_OVER_HTTPS, "OPTIONS", "npt=now-", false, false},
        {"custom range without value", {{"rtspRangeLive", std::string("custom")}}, "rtspRangeLive=npt=now-",
            RTSPClient::UDP, "OPTIONS", "npt=now-", false, false},
        {"custom range", {{"rtspRangeLive", std::string("custom")}, {"rtspRangeValue", std::string("clock=20240101T000000Z-")}},
            "rtspRangeLive=clock=20240101T000000Z-", RTSPClient::UDP, "OPTIONS", "clock=20240101T000000Z-", false, false},
        {"range as given", {{"rtspRangeLive", std::string("npt=5-")}}, "rtspRangeLive=npt=5-", RTSPClient::UDP,
            "OPTIONS", "npt=5-", false, false},
        {"range with a line break", {{"rtspRangeLive", std::string("npt=0-\r\nX-Injected: 1")}},
            " Refusing RTSPClient rtspRangeLive", RTSPClient::UDP, "OPTIONS", "npt=now-", false, false},
        {"keep-alive method", {{"keepAliveCommand", std::string("GET_PARAMETER")}}, "keepAliveCommand=GET_PARAMETER",
            RTSPClient::UDP, "GET_PARAMETER", "npt=now-", false, false},
        {"keep-alive that is no method", {{"keepAliveCommand", std::string("OPTIONS * RTSP/1.0\r\nX: y")}},
            " Refusing RTSPClient keepAliveCommand", RTSPClient::UDP, "OPTIONS", "npt=now-", false, false},
        {"keep-alive with a blank", {{"keepAliveCommand", std::string("GET PARAMETER")}},
            " Refusing RTSPClient keepAliveCommand", RTSPClient::UDP, "OPTIONS", "npt=now-", false, false},
        {"flags", {{"initEmptySsrc", true}, {"useRtpReorderer", true}}, "useRtpReorderer=1", RTSPClient::UDP,
            "OPTIONS", "npt=now-", true, true},
        // Mistyped values are skipped with a line, the others still apply.
        {"mistyped flag", {{"initEmptySsrc", 1}, {"useRtpReorderer", true}},
            " Ignoring RTSPClient parameter initEmptySsrc: its value is not a bool", RTSPClient::UDP, "OPTIONS",
            "npt=now-", false, true},
        {"mistyped reorderer", {{"useRtpReorderer", std::string("1")}}, "parameter useRtpReorderer: its value is not a bool",
            RTSPClient::UDP, "OPTIONS", "npt=now-", false, false},
        {"mistyped text", {{"transportProtocol", 1}, {"keepAliveCommand", std::string("GET_PARAMETER")}},
            " Ignoring RTSPClient parameter transportProtocol: its value is not a text", RTSPClient::UDP,
            "GET_PARAMETER", "npt=now-", false, false},
        {"mistyped range value", {{"rtspRangeLive", std::string("custom")}, {"rtspRangeValue", 5}},
            "parameter rtspRangeValue: its value is not a text", RTSPClient::UDP, "OPTIONS", "npt=now-", false, false},
    };
    for (Case const& k : cases) {
        ParametersContainer params;
        for (auto const& value : k.stored)
            params.setPersistentParam(value.first.c_str(), value.second);
        Client c;
        ASSERT_NO_THROW(initializeRTSPClientFromParams(c.client, params)) << k.what;
        EXPECT_TRUE(c.logger.contains(k.log)) << k.what;
        EXPECT_EQ(k.transport, c.client.transportProtocol) << k.what;
        EXPECT_EQ(k.keepAlive, c.client.keepAliveCommand) << k.what;
        EXPECT_EQ(k.range, c.client.playRange) << k.what;
        EXPECT_EQ(k.initEmptySsrc, c.client.initEmptySsrc) << k.what;
        EXPECT_EQ(k.reorderer, c.client.useRtpReorderer) << k.what;
        for (std::string const& text : c.logger.texts())
            EXPECT_EQ(std::string::npos, text.find('\n')) << k.what << ": " << text;
    }
    // The line for an unknown name follows the one announcing it.
    ParametersContainer params;
    params.setPersistentParam("transportProtocol", boost::any(std::string("TCP")));
    Client c;
    initializeRTSPClientFromParams(c.client, params);
    auto const records = c.logger.records();
    ASSERT_EQ(2u, records.size());
    EXPECT_NE(std::string::npos, records[0].text.find(" Initializing RTSPClient transport protocol to TCP"));
    EXPECT_EQ(Zelm::LogLevel::Info, records[0].level);
    EXPECT_EQ(Zelm::LogLevel::Error, records[1].level);
}

TEST(RTSPClientParams, ReconnectOnlyForWhatASessionTakesWhenMade)
{
    using Zelm::Utility::parametersRequireRTSPClientReconnect;
    std::map<std::string, boost::any> changed{{"keepAliveCommand", std::string("OPTIONS")}, {"rtspRangeLive", 1},
        {"rtspRangeValue", 1}, {"initEmptySsrc", true}};
    EXPECT_FALSE(parametersRequireRTSPClientReconnect(changed));
    EXPECT_FALSE(parametersRequireRTSPClientReconnect({}));
    changed["useRtpReorderer"] = boost::any();
    EXPECT_TRUE(parametersRequireRTSPClientReconnect(changed));
    EXPECT_TRUE(parametersRequireRTSPClientReconnect({{"transportProtocol", std::string("udp")}}));
}

namespace {

struct PeerVariant {
    char const* name;
    char const* transport;
    char const* setupFragment; // of the client's logged SETUP request
};

class GstParameters : public ::testing::TestWithParam<PeerVariant> {
};

} // namespace

// The host's values and the description's defaults set the client up; the server sees them on
// the wire; a keep-alive change made while the session runs is picked up without a reconnect.
TEST_P(GstParameters, PullsWithTheChannelsSettings)
{
    PeerVariant const v = GetParam();
    KovraTest::PeerProcess server(gstServer({H264_MOUNT}, {"--session-timeout", "2", "--log-requests"}), "READY");
    ASSERT_TRUE(server.ready()) << server.output();

    ParametersContainer params;
    params.addPropertySet(camera().videoSources.at("camera").properties);
    hostApplies(params, {{"transportProtocol", std::string(v.transport)}, {"useRtpReorderer", true},
                            {"rtspRangeLive", std::string("custom")}, {"rtspRangeValue", std::string("npt=0.000-")}});

    PeerClient c;
    std::vector<Zelm::Utility::RTPFilter*> rtpFilters;
    auto const collect = c.client.trackInitializer;
    c.client.trackInitializer = [&](Zelm::Utility::SDP::MediaTrack const& track, Zelm::Utility::DynamicStreamFilter& chain) {
        bool const taken = collect(track, chain);
        rtpFilters.push_back(chain.find<Zelm::Utility::RTPFilter>());
        return taken;
    };
    initializeRTSPClientFromParams(c.client, params);
    ASSERT_TRUE(c.client.useRtpReorderer);
    c.start(c.info(server.port()), "/h264");
    ASSERT_TRUE(c.runUntil([&] { return c.frames() >= 25; }, std::chrono::seconds(20)))
        << "frames: " << c.frames() << "\n" << server.output();
    EXPECT_FALSE(c.result);
    EXPECT_TRUE(c.logger.contains(v.setupFragment));
    ASSERT_EQ(1u, rtpFilters.size());
    ASSERT_TRUE(rtpFilters[0]);
    EXPECT_TRUE(rtpFilters[0]->initEmptySsrc); // from the description's default
    EXPECT_EQ(1u, server.countLines("PLAY-RANGE npt=0.000-")) << server.output();
    // The server's time-out of 2 s gets GET_PARAMETER, the described keep-alive.
    EXPECT_TRUE(c.runUntil([&] { return server.countLines("REQUEST GET_PARAMETER") >= 2; }, std::chrono::seconds(10)))
        << server.output();

    // Changed while the session runs: the client takes it on its io_context, the session goes on.
    std::map<std::string, boost::any> change{{"keepAliveCommand", std::string("OPTIONS")}};
    EXPECT_FALSE(Zelm::Utility::parametersRequireRTSPClientReconnect(change));
    hostApplies(params, change);
    initializeRTSPClientFromParams(c.client, params);
    EXPECT_EQ("GET_PARAMETER", c.client.keepAliveCommand); // not yet: this thread is not the io_context's
    c.runUntil([&] { return c.client.keepAliveCommand == "OPTIONS"; }, std::chrono::seconds(5));
    EXPECT_EQ("OPTIONS", c.client.keepAliveCommand);
    std::size_t const options = server.countLines("REQUEST OPTIONS");
    std::size_t const frames = c.frames();
    EXPECT_TRUE(c.runUntil([&] { return server.countLines("REQUEST OPTIONS") >= options + 2; }, std::chrono::seconds(10)))
        << server.output();
    EXPECT_GT(c.frames(), frames);
    EXPECT_FALSE(c.result);
    EXPECT_EQ(1u, server.countLines("REQUEST PLAY"));
}

INSTANTIATE_TEST_SUITE_P(Gst, GstParameters,
    ::testing::Values(PeerVariant{"Udp", "udp", "RTP/AVP;unicast;client_port="},
        PeerVariant{"Tcp", "tcp", "RTP/AVP/TCP;unicast;interleaved="}),
    [](::testing::TestParamInfo<PeerVariant> const& info) { return std::string(info.param.name); });
