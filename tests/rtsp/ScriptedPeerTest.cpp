// The RTSP client against a scripted server over real TCP, for what real servers do not do on
// demand: answers out of CSeq order or without CSeq, answers sharing segments with '$' frames,
// garbage in the middle of the media, a server that forces TCP, a server that says nothing, and a
// back channel that the server sends nothing on.
#include <gtest/gtest.h>

#include "PeerTestSupport.h"
#include "core/Errors.h"

using namespace RtspTest;
using Zelm::Utility::RTSPClient;

namespace {

KovraTest::PeerProcess scripted(char const* scenario, std::vector<std::string> const& extra = {})
{
    std::vector<std::string> argv{
        "/usr/bin/python3", KovraTest::peerScript(KOVRA_SOURCE_DIR, "scripted-rtsp-server.py"), scenario};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return KovraTest::PeerProcess(argv, "READY");
}

struct Answer {
    boost::optional<boost::system::error_code> error;
    std::string order;
};

RTSPClient::Request getParameter(PeerClient& c, std::shared_ptr<Answer> out)
{
    return RTSPClient::Request("GET_PARAMETER",
        [out](boost::system::error_code const& ec, Zelm::http::HeaderMultimap const& headers,
            boost::iterator_range<char const*>) {
            out->error = ec;
            auto found = headers.find("X-Order");
            if (found != headers.end())
                out->order = found->second;
        },
        c.client);
}

TEST(ScriptedPeer, AnswersInReverseOrderFindTheirRequests)
{
    auto server = scripted("out-of-order");
    ASSERT_TRUE(server.ready()) << server.output();
    PeerClient c;
    c.client.transportProtocol = RTSPClient::TCP;
    c.start(c.info(server.port()), "/live");
    ASSERT_TRUE(c.runUntil([&] { return c.frames() >= 5; }, std::chrono::seconds(10))) << server.output();
    auto first = std::make_shared<Answer>();
    auto second = std::make_shared<Answer>();
    boost::asio::post(c.io, [&] {
        c.client.sendRequest(getParameter(c, first));
        c.client.sendRequest(getParameter(c, second));
    });
    ASSERT_TRUE(c.runUntil([&] { return first->error && second->error; }, std::chrono::seconds(5)));
    EXPECT_EQ("first", first->order);
    EXPECT_EQ("second", second->order);
    EXPECT_FALSE(c.result);
}

TEST(ScriptedPeer, AnswersWithoutCSeqCarryTheDefaultSteps)
{
    auto server = scripted("no-cseq");
    ASSERT_TRUE(server.ready()) << server.output();
    PeerClient c;
    c.client.transportProtocol = RTSPClient::TCP;
    c.start(c.info(server.port()), "/live");
    ASSERT_TRUE(c.runUntil([&] { return c.frames() >= 10; }, std::chrono::seconds(10))) << server.output();
    EXPECT_FALSE(c.result);
}

TEST(ScriptedPeer, AnswersBetweenFramesInOneSegment)
{
    auto server = scripted("mixed");
    ASSERT_TRUE(server.ready()) << server.output();
    PeerClient c;
    c.client.transportProtocol = RTSPClient::TCP;
    c.start(c.info(server.port()), "/live");
    ASSERT_TRUE(c.runUntil([&] { return c.frames() >= 5; }, std::chrono::seconds(10))) << server.output();
    std::vector<std::shared_ptr<Answer>> answers;
    for (int i = 0; i < 5; ++i) {
        answers.push_back(std::make_shared<Answer>());
        boost::asio::post(c.io, [&, i] { c.client.sendRequest(getParameter(c, answers[i])); });
        ASSERT_TRUE(c.runUntil([&] { return answers[i]->error.has_value(); }, std::chrono::seconds(5)));
        EXPECT_FALSE(*answers[i]->error);
    }
    std::size_t const frames = c.frames();
    ASSERT_TRUE(c.runUntil([&] { return c.frames() >= frames + 10; }, std::chrono::seconds(5)));
    EXPECT_FALSE(c.logger.contains("Failed to parse response"));
    // Every frame arrived whole and in order.
    auto const& units = *c.units.at("trackID=1");
    for (std::size_t i = 1; i < units.size(); ++i)
        EXPECT_LT(units[i - 1], units[i]);
}

TEST(ScriptedPeer, GarbageInTheMiddleOfTheMediaIsResynchronised)
{
    auto server = scripted("garbage");
    ASSERT_TRUE(server.ready()) << server.output();
    PeerClient c;
    c.client.transportProtocol = RTSPClient::TCP;
    c.start(c.info(server.port()), "/live");
    ASSERT_TRUE(c.runUntil([&] { return c.frames() >= 40; }, std::chrono::seconds(10))) << server.output();
    EXPECT_TRUE(c.logger.contains("Failed to parse response. Last correct RTP sequences is [channel:0 sequence:"));
    EXPECT_TRUE(c.logger.contains("RTSP(TCP) stream restored from RTP seq = "));
    EXPECT_FALSE(c.result);
}

TEST(ScriptedPeer, ServerForcingTcpMovesAUdpSession)
{
    auto server = scripted("switch-to-tcp");
    ASSERT_TRUE(server.ready()) << server.output();
    PeerClient c;
    c.client.transportProtocol = RTSPClient::UDP;
    c.start(c.info(server.port()), "/live");
    ASSERT_TRUE(c.runUntil([&] { return c.frames() >= 10; }, std::chrono::seconds(10))) << server.output();
    auto session = c.client.session.lock();
    ASSERT_TRUE(session);
    EXPECT_EQ(RTSPClient::TCP, session->m_transport);
    EXPECT_EQ(0, session->m_tracks[0]->channel);
    EXPECT_FALSE(session->m_tracks[0]->rtpSocket);
}

// Mends a session that set up a back channel beside its video: the back channel's first RTP
// time-out, where the server sends nothing, ended it with 110 while the video flowed.
TEST(ScriptedPeer, AVideoSessionOutlivesTheBackChannelsRtpTimeout)
{
    auto server = scripted("plain", {"--audio", "backchannel"});
    ASSERT_TRUE(server.ready()) << server.output();
    PeerClient c;
    c.client.transportProtocol = RTSPClient::TCP;
    c.client.setTrackRtpTimeout("trackID=2", boost::posix_time::seconds(1));
    c.start(c.info(server.port()), "/live");
    ASSERT_TRUE(c.runUntil([&] { return c.frames() >= 5; }, std::chrono::seconds(10))) << server.output();
    {
        auto const session = c.client.session.lock();
        ASSERT_TRUE(session);
        ASSERT_EQ(2u, session->m_tracks.size());
        EXPECT_EQ(1u, session->m_tracks[1]->direction);
        EXPECT_EQ(2, session->m_tracks[1]->channel);
    }
    std::size_t const before = c.frames();
    c.runUntil([&] { return c.result.has_value(); }, std::chrono::seconds(3));
    EXPECT_FALSE(c.result) << c.result->message();
    EXPECT_GT(c.frames(), before + 25);
}

TEST(ScriptedPeer, SilentServerTimesTheStepOutAndEndsTheSession)
{
    auto server = scripted("silence");
    ASSERT_TRUE(server.ready()) << server.output();
    PeerClient c;
    c.client.requestTimeout = boost::posix_time::milliseconds(500);
    c.start(c.info(server.port()), "/live");
    ASSERT_TRUE(c.runUntil([&] { return c.result.has_value(); }, std::chrono::seconds(10)));
    EXPECT_EQ(boost::system::error_code(ETIMEDOUT, boost::system::generic_category()), *c.result);
    EXPECT_TRUE(c.logger.contains(" Timeout of request OPTIONS"));
}

} // namespace
