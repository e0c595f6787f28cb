// The RTSP client's media exchange: interleaved frames by channel, resynchronisation, receiver
// reports and BYE, the back channel, and RTP over UDP port pairs with the sender check.
#include <gtest/gtest.h>

#include <functional>

#include <boost/asio/ip/udp.hpp>

#include "RtspTestSupport.h"
#include "core/Errors.h"
#include "rtp/RTP.h"

using namespace RtspTest;
using Zelm::Utility::RTSPClient;
namespace ip = boost::asio::ip;

namespace {

// A sender report without report blocks: 8 bytes of header and SSRC, then 20 bytes of sender
// information. RTCP counts its length in 32-bit words less one, so 28 bytes give 28 / 4 - 1 = 6.
std::string senderReport(std::uint32_t ssrc)
{
    std::string p(28, '\0');
    p[0] = static_cast<char>(0x80);
    p[1] = static_cast<char>(200);
    p[3] = 6;
    // The SSRC is written high byte first: 0x11 becomes 00 00 00 11.
    for (int i = 0; i < 4; ++i)
        p[4 + i] = static_cast<char>(ssrc >> (24 - 8 * i));
    p[8] = static_cast<char>(0xe0); // NTP seconds: some time in 2019
    p[16] = 1;                      // RTP timestamp
    return p;
}

// The low bits of 0x81 say that one source follows. The length field is 8 / 4 - 1 = 1.
std::string bye(std::uint32_t ssrc)
{
    std::string p(8, '\0');
    p[0] = static_cast<char>(0x81);
    p[1] = static_cast<char>(203);
    p[3] = 1;
    for (int i = 0; i < 4; ++i)
        p[4 + i] = static_cast<char>(ssrc >> (24 - 8 * i));
    return p;
}

// A TCP session with the H.264 and PCMU tracks set up on channels 0 and 2 and playing.
struct PlayingFixture : ClientFixture {
    explicit PlayingFixture(std::string const& sdp = twoTrackSdp(), std::string const& sessionHeader = "s1")
    {
        recordTracks();
        // Most tests feed only a few packets, so the limit is long enough that silence on a track
        // does not end the session.
        client.defaultRtpTimeout = boost::posix_time::seconds(60);
        serveDefaultSteps(sdp, sessionHeader);
        start();
        // PLAY is counted when the client sends it. The empty list of pending requests shows that
        // its answer has been handled too, so media fed afterwards meets a playing session. The
        // outcome is kept in a field because a gtest ASSERT cannot be used in a constructor.
        played = runUntil([this] { return count("PLAY") == 1 && session() && session()->m_pendingRequests.empty(); });
    }
    // The key is the track's control attribute from the SDP, such as "trackID=1". An unknown one
    // throws from at().
    std::vector<std::string>& unitsOf(std::string const& control) { return *units.at(control); }
    bool played = false;
};

TEST(RtspMedia, InterleavedFramesGoToTheirTrackByChannel)
{
    PlayingFixture f;
    ASSERT_TRUE(f.played);
    f.feed(frame(0, rtpPacket(10, 1000, 0x11, true, "video-1")));
    f.feed(frame(2, rtpPacket(20, 8000, 0x22, true, "audio-1", 0)));
    f.feed(frame(5, "stray"));
    f.feed(frame(3, senderReport(0x22)));
    // The report answers the frame fed last, so once it is out the three frames before it have
    // been handled as well.
    ASSERT_TRUE(f.runUntil([&] { return !f.frames.empty(); }));
    EXPECT_EQ((std::vector<std::string>{"video-1"}), f.unitsOf("trackID=1"));
    EXPECT_EQ((std::vector<std::string>{"audio-1"}), f.unitsOf("trackID=2"));
    EXPECT_TRUE(f.logger.contains("Failed to find track for channel 5"));
    // The sender report on channel 3 (RTCP of the track on 2) is answered by a receiver report
    // on the same channel: header, one report block, SDES with the CNAME.
    ASSERT_EQ(1u, f.frames.size());
    std::string const& rr = f.frames[0];
    // 4 bytes of interleaved header, then at least 32 of receiver report: 8 for header and SSRC,
    // 24 for one report block.
    ASSERT_GE(rr.size(), 4u + 32u);
    EXPECT_EQ('$', rr[0]);
    EXPECT_EQ(3, rr[1]);
    // Byte 5 is byte 1 of the RTCP packet behind the 4-byte interleaved header: the packet type,
    // 201 for a receiver report.
    EXPECT_EQ(static_cast<char>(201), rr[5]);
    // The frame's length covers everything after its header, so the report and the SDES travel in
    // one frame.
    EXPECT_EQ(rr.size() - 4,
        static_cast<std::size_t>((static_cast<unsigned char>(rr[2]) << 8) | static_cast<unsigned char>(rr[3])));
    EXPECT_EQ(20u, f.session()->m_tracks[1]->lastRtpSequence);
}

TEST(RtspMedia, ByeAfterASenderReportEndsTheSessionWithoutReport)
{
    PlayingFixture f(h264Sdp());
    ASSERT_TRUE(f.played);
    f.feed(frame(0, rtpPacket(10, 1000, 0x11, true, "video-1")));
    // Both packets share one frame, as a compound RTCP packet does. The sender report alone would
    // draw a receiver report; with the BYE behind it none may be written.
    f.feed(frame(1, senderReport(0x11) + bye(0x11)));
    ASSERT_TRUE(f.ended());
    EXPECT_EQ(Zelm::Utility::makeZelmError(264), *f.result);
    EXPECT_TRUE(f.logger.contains("Received RTCP BYE packet."));
    EXPECT_TRUE(f.frames.empty());
}

TEST(RtspMedia, ByeOfOneTrackLeavesTheOthersPlayingUntilTheLastSaysGoodbye)
{
    // A recording whose audio runs out before its video: the server ends the audio track first.
    PlayingFixture f;
    ASSERT_TRUE(f.played);
    // The BYE comes on channel 3, the RTCP channel of the audio track on channel 2.
    f.feed(frame(2, rtpPacket(10, 1000, 0x22, true, "audio-1")) + frame(3, bye(0x22)));
    f.feed(frame(0, rtpPacket(20, 9000, 0x11, true, "video-1")));
    // The video frame was fed after the BYE, so its arrival proves that the BYE was handled and
    // the session outlived it. Checking the result without this wait could pass too early.
    ASSERT_TRUE(f.runUntil([&] { return f.unitsOf("trackID=1").size() == 1; }));
    EXPECT_FALSE(f.result);
    EXPECT_TRUE(f.logger.contains("Received RTCP BYE packet on track trackID=2: the session goes on with the other tracks."));
    EXPECT_TRUE(f.frames.empty()) << "no receiver report answers a BYE";

    // Video is now the last track still playing, so the same kind of packet ends the session.
    f.feed(frame(1, bye(0x11)));
    ASSERT_TRUE(f.ended());
    EXPECT_EQ(Zelm::Utility::makeZelmError(264), *f.result);
    EXPECT_TRUE(f.logger.contains("Received RTCP BYE packet."));
}

// H.264 on channel 0 and a back channel (send only: audio towards the camera) on channel 2.
std::string videoWithBackChannelSdp()
{
    return h264Sdp() + "m=audio 0 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\na=sendonly\r\na=control:back\r\n";
}

// Mends a back channel put under watch by a packet that came on it (a stray one, or an echo): the
// session ended the time-out after such packets stopped, while the video flowed.
TEST(RtspMedia, APacketOnTheBackChannelDoesNotPutItUnderWatch)
{
    ClientFixture f;
    f.recordTracks();
    f.client.defaultRtpTimeout = boost::posix_time::seconds(60);
    // Only the back channel gets the short limit; the video keeps 60 seconds. If the session ends
    // within this test's wait, the back channel's watch must have ended it.
    f.client.setTrackRtpTimeout("back", boost::posix_time::milliseconds(200));
    f.serveDefaultSteps(videoWithBackChannelSdp());
    f.start();
    ASSERT_TRUE(f.runUntil([&] { return f.count("PLAY") == 1 && f.session() && f.session()->m_pendingRequests.empty(); }));
    // The echo goes first, so the arrival of the video unit shows that the echo has been taken in
    // before the wait starts.
    f.feed(frame(2, rtpPacket(1, 160, 0x22, true, "echo")) + frame(0, rtpPacket(10, 1000, 0x11, true, "video-1")));
    ASSERT_TRUE(f.runUntil([&] { return f.units["trackID=1"]->size() == 1; }));
    // One second is five times the back channel's limit. Running out of time is the expected
    // outcome here, so the return value is not checked.
    f.runUntil([&] { return f.result.has_value(); }, std::chrono::milliseconds(1000));
    EXPECT_FALSE(f.result);
}

// Mends a session with a back channel that a BYE of every track the server sends on left
// running: the back channel, which nothing is sent on by the server, never said goodbye.
TEST(RtspMedia, AByeOfTheVideoEndsASessionWithABackChannel)
{
    PlayingFixture f(videoWithBackChannelSdp());
    ASSERT_TRUE(f.played);
    // No BYE is ever fed for the back channel on channels 2 and 3; the one for the video has to be
    // enough.
    f.feed(frame(0, rtpPacket(10, 1000, 0x11, true, "video-1")) + frame(1, bye(0x11)));
    ASSERT_TRUE(f.ended());
    EXPECT_EQ(Zelm::Utility::makeZelmError(264), *f.result);
    EXPECT_TRUE(f.logger.contains("Received RTCP BYE packet."));
}

TEST(RtspMedia, GarbageMidStreamIsSkippedUpToAFrameThatIsFollowedByAnother)
{
    PlayingFixture f;
    ASSERT_TRUE(f.played);
    std::string stream = frame(0, rtpPacket(10, 1000, 0x11, true, "ten"));
    // A '$' inside the garbage with the channel of no track is no frame start.
    stream += std::string("garbage $\x09\x00\x01 more", 17);
    // Two frames follow the garbage because a frame start is accepted when another frame comes
    // right behind it: "twelve" confirms "eleven". Neither may be lost.
    stream += frame(0, rtpPacket(11, 2000, 0x11, true, "eleven")) + frame(0, rtpPacket(12, 3000, 0x11, true, "twelve"));
    f.feed(stream);
    ASSERT_TRUE(f.runUntil([&] { return f.unitsOf("trackID=1").size() == 3; }));
    EXPECT_EQ((std::vector<std::string>{"ten", "eleven", "twelve"}), f.unitsOf("trackID=1"));
    // The two lines name the last sequence number before the gap and the first one after it, 10
    // and 11 here.
    EXPECT_TRUE(f.logger.contains("Failed to parse response. Last correct RTP sequences is [channel:0 sequence:10]"));
    EXPECT_TRUE(f.logger.contains("RTSP(TCP) stream restored from RTP seq = 11"));

    // Garbage before an answer: the stream is back in step at the status line.
    boost::optional<boost::system::error_code> answered;
    // Without a responder the fixture leaves the request unanswered, so the test can put garbage
    // in front of the answer itself.
    f.respond = nullptr;
    f.client.sendRequest(RTSPClient::Request(
        "GET_PARAMETER",
        [&](boost::system::error_code const& ec, Zelm::http::HeaderMultimap const&,
            boost::iterator_range<char const*>) { answered = ec; },
        f.client));
    // The answer must carry the request's CSeq, which is known only once the request has been
    // recorded.
    ASSERT_TRUE(f.runUntil([&] { return f.count("GET_PARAMETER") == 1; }));
    f.feed("\r\n\r\nxx" + answer(f.requests.back().cseq));
    ASSERT_TRUE(f.runUntil([&] { return answered.has_value(); }));
    EXPECT_FALSE(*answered);
    EXPECT_FALSE(f.result);
}

TEST(RtspMedia, LineEndsBetweenFramesArePassedOverAndRepeatedResyncsAreCollapsed)
{
    PlayingFixture f;
    ASSERT_TRUE(f.played);
    // Cameras put CR LF between interleaved frames: nothing to resynchronise.
    std::string stream;
    // 300 frames, each with a line end behind it. All of them must arrive without a single
    // warning, so the line ends are not treated as lost synchronisation.
    for (int i = 0; i < 300; ++i)
        stream += frame(0, rtpPacket(static_cast<std::uint16_t>(i), 1000, 0x11, true, "v")) + "\r\n";
    f.feed(stream);
    ASSERT_TRUE(f.runUntil([&] { return f.unitsOf("trackID=1").size() == 300; }));
    EXPECT_EQ(0u, f.logger.countContaining("Failed to parse response"));

    // Bytes that really are garbage, once per frame: every resynchronisation is one condition of
    // one frame, and the lines that say so go through the collapser.
    stream.clear();
    // Each pass adds one garbage byte and two frames, so the first frame has another behind it to
    // confirm it. The step of 2 gives 150 resynchronisations and the sequence numbers 300 to 599.
    for (int i = 300; i < 600; i += 2)
        stream += "#" + frame(0, rtpPacket(static_cast<std::uint16_t>(i), 1000, 0x11, true, "v"))
            + frame(0, rtpPacket(static_cast<std::uint16_t>(i + 1), 1000, 0x11, true, "v"));
    f.feed(stream);
    ASSERT_TRUE(f.runUntil([&] { return f.unitsOf("trackID=1").size() == 600; }));
    // 150 resynchronisations must leave at least one warning but no more than four; without the
    // collapser there would be one for each.
    std::size_t const warnings = f.logger.countContaining("Failed to parse response");
    EXPECT_GE(warnings, 1u);
    EXPECT_LE(warnings, 4u);
    EXPECT_LE(f.logger.countContaining("RTSP(TCP) stream restored"), 4u);
    EXPECT_FALSE(f.result);
}

TEST(RtspMedia, InterleavedAnswersInOtherFormsUseTheChannelsAskedFor)
{
    // The three forms are a profile without TCP, an answer without the interleaved parameter, and,
    // for the empty string, no Transport header at all.
    for (char const* transport : {"RTP/AVP;unicast;interleaved=0-1", "RTP/AVP/TCP;unicast;ssrc=1234ABCD", ""}) {
        ClientFixture f;
        f.recordTracks();
        f.client.defaultRtpTimeout = boost::posix_time::seconds(60);
        f.serveDefaultSteps(h264Sdp());
        // The default responder is copied out first and captured by value. Calling f.respond from
        // inside its replacement would call the replacement again without end.
        auto serve = f.respond;
        f.respond = [&, serve](WrittenRequest const& r) {
            if (r.method != "SETUP")
                return serve(r);
            std::string const line = *transport ? std::string("Transport: ") + transport + "\r\n" : std::string();
            f.feed(answer(r.cseq, "200 OK", "Session: s\r\n" + line));
        };
        f.start();
        ASSERT_TRUE(f.runUntil([&] { return f.count("PLAY") == 1; })) << transport;
        // Channel 0 is the one the client asked for; two of the three answers do not confirm it.
        EXPECT_EQ(0, f.session()->m_tracks[0]->channel) << transport;
        // The SSRC is the one the second form announces, so packet and answer agree there as well.
        f.feed(frame(0, rtpPacket(1, 1, 0x1234ABCD, true, "media")));
        ASSERT_TRUE(f.runUntil([&] { return f.units["trackID=1"]->size() == 1; })) << transport;
        EXPECT_FALSE(f.result) << transport;
    }
}

TEST(RtspMedia, UnparsableAnswerEndsTheSessionWhenRestoringIsOff)
{
    ClientFixture f;
    f.client.restoreTcpStream = false;
    f.startWithoutSteps();
    // The bytes are fed only once the connection stands, so that they are read as an answer on a
    // live session.
    ASSERT_TRUE(f.runUntil([&] { return f.session() && f.session()->m_connected; }));
    // The status line has a word where the status number belongs, so it cannot be parsed.
    f.feed("RTSP/1.0 banana\r\n\r\n");
    ASSERT_TRUE(f.ended());
    EXPECT_EQ(Zelm::Utility::makeZelmError(256), *f.result);
    EXPECT_TRUE(f.logger.contains("Restoring rtsp/tcp stream is disabled"));
}

TEST(RtspMedia, ElevenBufferedFramesAreHandledAtOnceTheTwelfthAfterOthers)
{
    PlayingFixture f;
    ASSERT_TRUE(f.played);
    // All twelve frames go into one feed, so they can be waiting in the client's buffer together.
    std::string twelve;
    for (int i = 0; i < 12; ++i)
        twelve += frame(0, rtpPacket(static_cast<std::uint16_t>(100 + i), 1000, 0x11, true, "f" + std::to_string(i)));
    f.feed(twelve);
    // The posted handler notes how many frames were done when other work on the same io_context
    // gets its turn. Eleven means that the client gave way before the twelfth; a loop that emptied
    // the buffer in one go would show 12.
    std::size_t seenByOthers = 0;
    boost::asio::post(f.io, [&] { seenByOthers = f.unitsOf("trackID=1").size(); });
    ASSERT_TRUE(f.runUntil([&] { return f.unitsOf("trackID=1").size() == 12; }));
    EXPECT_EQ(11u, seenByOthers);
}

TEST(RtspMedia, BackChannelPacketsOnAnInterleavedTrack)
{
    PlayingFixture f;
    ASSERT_TRUE(f.played);
    auto track = f.session()->m_tracks[0];
    // The expected numbers are counted from the track's current value. Both sides are cut to 16
    // bits, so a start of 65535 is followed by 0 and the test still holds.
    std::uint16_t const start = track->sendSequence;
    std::vector<boost::system::error_code> results;
    auto handler = [&](boost::system::error_code const& ec) { results.push_back(ec); };
    f.client.sendPacket(track, "abc", 3, 0x01020304, handler);
    f.client.sendPacket(track, "de", 2, 0x01020305, handler);
    // With the 12-byte RTP header this makes 65536 bytes, one more than the 16-bit length of an
    // interleaved frame can state.
    std::vector<char> tooLarge(65524, 'x');
    f.client.sendPacket(track, tooLarge.data(), tooLarge.size(), 0, handler);
    // An empty weak pointer stands for a track that no longer exists. The handler must still be
    // called, with an error.
    f.client.sendPacket(boost::weak_ptr<RTSPClient::MediaTrack>(), "a", 1, 0, handler);
    // All four calls report a result, but only the two valid packets are written.
    ASSERT_TRUE(f.runUntil([&] { return results.size() == 4 && f.frames.size() == 2; }));
    auto const invalid = Zelm::Utility::makeSystemError(EINVAL);
    EXPECT_EQ(2, std::count(results.begin(), results.end(), invalid));
    std::string const& first = f.frames[0];
    ASSERT_EQ(4u + 12u + 3u, first.size());
    EXPECT_EQ('$', first[0]);
    EXPECT_EQ(0, first[1]);
    EXPECT_EQ(15, first[3]); // 12-byte RTP header + 3 bytes
    EXPECT_EQ(static_cast<char>(0x80), first[4]);
    // Payload type 96 of the H.264 track, with the marker bit, the top bit of this byte, left
    // clear.
    EXPECT_EQ(96, first[5]);
    // The sequence number is in bytes 2 and 3 of the RTP header, so 4 bytes further on in the
    // frame.
    auto sequence = [](std::string const& f) {
        return static_cast<std::uint16_t>((static_cast<unsigned char>(f[6]) << 8) | static_cast<unsigned char>(f[7]));
    };
    EXPECT_EQ(static_cast<std::uint16_t>(start + 1), sequence(first));
    EXPECT_EQ(static_cast<std::uint16_t>(start + 2), sequence(f.frames[1]));
    // The payload starts after 4 + 12 = 16 bytes of headers.
    EXPECT_EQ("abc", first.substr(16));
}

TEST(RtspMedia, EmptySsrcOfTheTransportIsLearntFromTheFirstPacket)
{
    ClientFixture f;
    f.recordTracks();
    // With this set, an SSRC of zero in the answer is not taken as the source to expect; the first
    // packet, from 0x55, supplies it.
    f.client.initEmptySsrc = true;
    f.client.defaultRtpTimeout = boost::posix_time::seconds(60);
    f.serveDefaultSteps(h264Sdp());
    auto serve = f.respond;
    f.respond = [&, serve](WrittenRequest const& r) {
        if (r.method == "SETUP")
            f.feed(answer(
                r.cseq, "200 OK", "Session: s\r\nTransport: RTP/AVP/TCP;unicast;interleaved=0-1;ssrc=00000000\r\n"));
        else
            serve(r);
    };
    f.start();
    ASSERT_TRUE(f.runUntil([&] { return f.count("PLAY") == 1; }));
    f.feed(frame(0, rtpPacket(1, 1, 0x55, true, "x")));
    ASSERT_TRUE(f.runUntil([&] { return f.units["trackID=1"]->size() == 1; }));
    auto* rtp = f.session()->m_tracks[0]->filter.find<Zelm::Utility::RTPFilter>();
    // The SSRC is optional, so its presence is asserted before it is read below.
    ASSERT_TRUE(rtp && rtp->ssrc);
    EXPECT_EQ(0x55u, *rtp->ssrc);
}

// The answer announces 0xDEADBEEF but each packet carries 0x55. The client has to give up the
// announced source and take the one that really sends.
TEST(RtspMedia, ASourceTheAnswerNamesButNoPacketCarriesCostsNoMoreThanAFewPackets)
{
    ClientFixture f;
    f.recordTracks();
    f.client.defaultRtpTimeout = boost::posix_time::seconds(60);
    f.serveDefaultSteps(h264Sdp());
    auto serve = f.respond;
    f.respond = [&, serve](WrittenRequest const& r) {
        if (r.method == "SETUP")
            f.feed(answer(
                r.cseq, "200 OK", "Session: s\r\nTransport: RTP/AVP/TCP;unicast;interleaved=0-1;ssrc=DEADBEEF\r\n"));
        else
            serve(r);
    };
    f.start();
    ASSERT_TRUE(f.runUntil([&] { return f.count("PLAY") == 1; }));
    std::string stream;
    for (int i = 0; i < 100; ++i)
        stream += frame(0, rtpPacket(static_cast<std::uint16_t>(i), 1, 0x55, true, "x"));
    f.feed(stream);
    // At least 30 of the 100 packets must come through, so the change of source may cost 70 at
    // most. The exact number is left open.
    ASSERT_TRUE(f.runUntil([&] { return f.units["trackID=1"]->size() >= 30; }));
    EXPECT_EQ(0x55u, *f.session()->m_tracks[0]->filter.find<Zelm::Utility::RTPFilter>()->ssrc);
}

// ------------------------------------------------------------------------------------------------ UDP

// The server's side of the UDP exchange: an RTP socket at an even port and its RTCP socket.
struct UdpServer {
    // Looks for a free pair of neighbouring ports, the even one for RTP. If all 50 attempts fail,
    // port stays 0.
    explicit UdpServer(boost::asio::io_context& io) : rtp(io), rtcp(io)
    {
        for (int attempt = 0; attempt < 50; ++attempt) {
            boost::system::error_code ec;
            ip::udp::socket probe(io, ip::udp::endpoint(ip::make_address("127.0.0.1"), 0));
            // The system picks a free port and clearing the lowest bit makes it even: 50001
            // becomes 50000, and RTCP then gets 50001.
            unsigned short p = probe.local_endpoint().port() & ~1u;
            // The probe may hold the very port wanted for RTP, so it is closed before the bind.
            probe.close();
            rtp.open(ip::udp::v4());
            rtp.bind(ip::udp::endpoint(ip::make_address("127.0.0.1"), p), ec);
            if (ec) {
                rtp.close();
                continue;
            }
            rtcp.open(ip::udp::v4());
            rtcp.bind(ip::udp::endpoint(ip::make_address("127.0.0.1"), static_cast<unsigned short>(p + 1)), ec);
            if (!ec) {
                port = p;
                return;
            }
            // Both sockets are closed before the next attempt, because open() fails on a socket
            // that is already open.
            rtp.close();
            rtcp.close();
        }
    }
    // Does not wait: it returns false when no datagram is there. That lets a test use it as a
    // runUntil condition while the client keeps running on the same thread.
    bool receive(ip::udp::socket& socket, std::string& out)
    {
        socket.non_blocking(true);
        char buffer[65536];
        ip::udp::endpoint from;
        boost::system::error_code ec;
        std::size_t const n = socket.receive_from(boost::asio::buffer(buffer), from, 0, ec);
        if (ec)
            return false;
        out.assign(buffer, n);
        return true;
    }
    ip::udp::socket rtp;
    ip::udp::socket rtcp;
    unsigned short port = 0;
};

// Reads "client_port=40000-40001": 0 gives 40000, any other value gives 40001. The 12 skipped
// characters are the length of "client_port=". The header must contain that parameter; stoi stops
// at whatever follows the second number.
unsigned short clientPortOf(WrittenRequest const& setup, int which)
{
    std::string const t = setup.header("Transport");
    auto at = t.find("client_port=");
    auto dash = t.find('-', at);
    return static_cast<unsigned short>(std::stoi(which == 0 ? t.substr(at + 12, dash - at - 12) : t.substr(dash + 1)));
}

// The header lines of a SETUP answer, from the request and the server's RTP port.
typedef std::function<std::string(WrittenRequest const&, unsigned short)> SetupAnswer;

std::string serverPorts(unsigned short port)
{
    return ";server_port=" + std::to_string(port) + "-" + std::to_string(port + 1);
}

// The flag is captured by value because the returned function is called long after this one has
// ended.
SetupAnswer echoTransport(bool withServerPort)
{
    return [withServerPort](WrittenRequest const& r, unsigned short port) {
        return "Session: u1\r\nTransport: " + r.header("Transport") + (withServerPort ? serverPorts(port) : "")
            + "\r\n";
    };
}

struct UdpFixture : ClientFixture {
    // The io context belongs to the base class, which is constructed first, so the server's
    // sockets can use it here.
    explicit UdpFixture(SetupAnswer setupAnswer = echoTransport(true)) : server(io)
    {
        client.transportProtocol = RTSPClient::UDP;
        client.defaultRtpTimeout = boost::posix_time::seconds(60);
        recordTracks();
        serveDefaultSteps(h264Sdp());
        auto serve = respond;
        respond = [this, serve, setupAnswer](WrittenRequest const& r) {
            if (r.method != "SETUP")
                return serve(r);
            // The SETUP answer is built when the request comes, since it needs the client's ports
            // from that request.
            feed(answer(r.cseq, "200 OK", setupAnswer(r, server.port)));
        };
        start();
        played = runUntil([this] { return count("PLAY") == 1; });
    }
    void sendTo(std::string const& from, unsigned short port, std::string const& bytes)
    {
        ip::udp::socket sender(io, ip::udp::endpoint(ip::make_address(from), 0));
        sender.send_to(boost::asio::buffer(bytes), ip::udp::endpoint(ip::make_address("127.0.0.1"), port));
    }
    UdpServer server;
    bool played = false;
};

TEST(RtspMediaUdp, PortPairRtpFromTheServerOnlyAndReportsBack)
{
    UdpFixture f;
    // Port 0 means that the server found no free pair; nothing below would make sense then.
    ASSERT_NE(0, f.server.port);
    ASSERT_TRUE(f.played);
    WrittenRequest const& setup = f.requests[2];
    unsigned short const rtpPort = clientPortOf(setup, 0);
    unsigned short const rtcpPort = clientPortOf(setup, 1);
    EXPECT_EQ(0, rtpPort % 2);
    EXPECT_EQ(rtpPort + 1, rtcpPort);

    // The receive-only RTP socket opened the way towards the server's RTP port.
    std::string opener;
    ASSERT_TRUE(f.runUntil([&] { return f.server.receive(f.server.rtp, opener); }));
    EXPECT_EQ(std::string("\xCE\xFA\xED\xFE", 4), opener);

    // The forged packet goes first to the same socket, so it is already queued ahead of the
    // genuine one that the test waits for.
    f.sendTo("127.0.0.2", rtpPort, rtpPacket(1, 1, 0x77, true, "forged"));
    f.sendTo("127.0.0.1", rtpPort, rtpPacket(2, 2, 0x33, true, "genuine"));
    ASSERT_TRUE(f.runUntil([&] { return f.units["trackID=1"]->size() == 1; }));
    // The condition is never true: this just runs the client for 30 ms more, so that a unit
    // wrongly let through would show up.
    f.runUntil([] { return false; }, std::chrono::milliseconds(30));
    EXPECT_EQ((std::vector<std::string>{"genuine"}), *f.units["trackID=1"]);
    EXPECT_TRUE(f.logger.contains("datagram from 127.0.0.2"));

    // A sender report from the server's RTCP port is answered on the connected RTCP socket.
    f.server.rtcp.send_to(
        boost::asio::buffer(senderReport(0x33)), ip::udp::endpoint(ip::make_address("127.0.0.1"), rtcpPort));
    std::string report;
    ASSERT_TRUE(f.runUntil([&] { return f.server.receive(f.server.rtcp, report); }));
    // 8 bytes of header and SSRC plus a 24-byte report block. Over UDP there is no interleaved
    // header, so the packet type is in byte 1, not byte 5.
    ASSERT_GE(report.size(), 32u);
    EXPECT_EQ(static_cast<char>(201), report[1]);
    EXPECT_FALSE(f.result);
}

TEST(RtspMediaUdp, WithoutServerPortNothingIsAimedAtPortZeroAndForeignByesAreDropped)
{
    UdpFixture f(echoTransport(false));
    ASSERT_TRUE(f.played);
    EXPECT_TRUE(f.logger.contains("No server port is defined in sdp."));
    unsigned short const rtpPort = clientPortOf(f.requests[2], 0);
    unsigned short const rtcpPort = clientPortOf(f.requests[2], 1);
    // No server port is known here, yet media from the server's address has to be accepted.
    f.sendTo("127.0.0.1", rtpPort, rtpPacket(5, 5, 0x44, true, "media"));
    ASSERT_TRUE(f.runUntil([&] { return f.units["trackID=1"]->size() == 1; }));
    // The same BYE is sent twice and only the sender's address differs. The first must change
    // nothing, even after 50 ms; the second ends the session.
    f.sendTo("127.0.0.2", rtcpPort, bye(0x44));
    f.runUntil([] { return false; }, std::chrono::milliseconds(50));
    EXPECT_FALSE(f.result);
    f.sendTo("127.0.0.1", rtcpPort, bye(0x44));
    ASSERT_TRUE(f.ended());
    EXPECT_EQ(Zelm::Utility::makeZelmError(264), *f.result);
}

TEST(RtspMediaUdp, AnswersLeavingOutWhatWasAskedForStillCarryTheMedia)
{
    // Each case leaves one thing out of the answer. serverPortKnown says whether the client can
    // still learn where to send its opening datagram.
    struct Case {
        char const* what;
        SetupAnswer answer;
        bool serverPortKnown;
    } const cases[] = {
        {"without unicast",
            [](WrittenRequest const& r, unsigned short port) {
                std::string t = r.header("Transport");
                // 8 is the length of ";unicast".
                t.erase(t.find(";unicast"), 8);
                return "Session: u1\r\nTransport: " + t + serverPorts(port) + "\r\n";
            },
            true},
        {"with the server ports alone",
            [](WrittenRequest const&, unsigned short port) {
                return "Session: u1\r\nTransport: RTP/AVP" + serverPorts(port) + "\r\n";
            },
            true},
        {"without a Transport header",
            [](WrittenRequest const&, unsigned short) { return std::string("Session: u1\r\n"); }, false},
        {"without a Session header",
            [](WrittenRequest const& r, unsigned short port) {
                return "Transport: " + r.header("Transport") + serverPorts(port) + "\r\n";
            },
            true},
    };
    for (Case const& c : cases) {
        UdpFixture f(c.answer);
        ASSERT_TRUE(f.played) << c.what;
        unsigned short const rtpPort = clientPortOf(f.requests[2], 0);
        // Without a server port the client has no target for the opening datagram, so waiting for
        // one would only run into the time limit.
        if (c.serverPortKnown) {
            std::string opener;
            EXPECT_TRUE(f.runUntil([&] { return f.server.receive(f.server.rtp, opener); })) << c.what;
        }
        f.sendTo("127.0.0.1", rtpPort, rtpPacket(2, 2, 0x33, true, "media"));
        ASSERT_TRUE(f.runUntil([&] { return f.units["trackID=1"]->size() == 1; })) << c.what;
        EXPECT_FALSE(f.result) << c.what;
    }
}

TEST(RtspMediaUdp, DatagramsUpToTheLargestUdpCarriesArriveWhole)
{
    UdpFixture f;
    ASSERT_TRUE(f.played);
    unsigned short const rtpPort = clientPortOf(f.requests[2], 0);
    // Datagrams past any small receive buffer, up to the largest IPv4 payload.
    std::vector<std::size_t> const sizes{8193, 20000, 65507 - 12};
    // Each datagram is waited for before the next one is sent, so a failure points to one size.
    // The largest payload is 65507 - 12 = 65495 bytes, which with the RTP header fills an IPv4 UDP
    // datagram exactly.
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        std::string payload(sizes[i], 'a');
        // The different last byte makes a lost or misplaced end visible in the comparison.
        payload.back() = 'z';
        f.sendTo("127.0.0.1", rtpPort, rtpPacket(static_cast<std::uint16_t>(10 + i), 10, 0x33, true, payload));
        ASSERT_TRUE(f.runUntil([&] { return f.units["trackID=1"]->size() == i + 1; })) << sizes[i];
        EXPECT_EQ(payload, f.units["trackID=1"]->back()) << sizes[i];
    }
}

// A camera sends a picture's datagrams back to back: a burst is taken many at a time, in order,
// a large datagram inside it whole, the sender check still applied to each.
TEST(RtspMediaUdp, ABurstArrivesInOrderWithForeignDatagramsInsideItDropped)
{
    UdpFixture f;
    ASSERT_TRUE(f.played);
    unsigned short const rtpPort = clientPortOf(f.requests[2], 0);
    // One socket sends the whole burst, so all genuine datagrams come from one address and port.
    ip::udp::socket server(f.io, ip::udp::endpoint(ip::make_address("127.0.0.1"), 0));
    ip::udp::socket stranger(f.io, ip::udp::endpoint(ip::make_address("127.0.0.2"), 0));
    ip::udp::endpoint const client(ip::make_address("127.0.0.1"), rtpPort);
    std::vector<std::string> expected;
    // The client runs only inside runUntil, so the datagrams pile up in its socket while this loop
    // sends, and are then read as a burst.
    for (int i = 0; i < 100; ++i) {
        std::string payload = "p" + std::to_string(i);
        // Number 40 is more than 60000 bytes long, between datagrams of a few bytes, and must
        // neither be cut nor lose its place.
        if (i == 40)
            payload.append(60000, 'x');
        expected.push_back(payload);
        server.send_to(
            boost::asio::buffer(rtpPacket(static_cast<std::uint16_t>(100 + i), 10, 0x33, true, payload)), client);
        // Ten forged datagrams, after numbers 5, 15 and so on up to 95. Each repeats the sequence
        // number of the genuine one before it, so only the sender tells them apart.
        if (i % 10 == 5)
            stranger.send_to(
                boost::asio::buffer(rtpPacket(static_cast<std::uint16_t>(100 + i), 10, 0x33, true, "forged")), client);
    }
    ASSERT_TRUE(f.runUntil([&] { return f.units["trackID=1"]->size() >= expected.size(); }));
    // Gives a forged unit time to appear; the comparison below would fail on a single extra one.
    f.runUntil([] { return false; }, std::chrono::milliseconds(30));
    EXPECT_EQ(expected, *f.units["trackID=1"]);
    EXPECT_FALSE(f.result);
}

TEST(RtspMediaUdp, MediaFromTheSourceTheAnswerNames)
{
    // The source parameter names another address than the one the RTSP connection goes to.
    UdpFixture f([](WrittenRequest const& r, unsigned short port) {
        return "Session: u1\r\nTransport: " + r.header("Transport") + serverPorts(port) + ";source=127.0.0.2\r\n";
    });
    ASSERT_TRUE(f.played);
    unsigned short const rtpPort = clientPortOf(f.requests[2], 0);
    f.sendTo("127.0.0.1", rtpPort, rtpPacket(1, 1, 0x33, true, "rtsp-server"));
    f.sendTo("127.0.0.2", rtpPort, rtpPacket(2, 2, 0x33, true, "source"));
    ASSERT_TRUE(f.runUntil([&] { return f.units["trackID=1"]->size() == 1; }));
    f.runUntil([] { return false; }, std::chrono::milliseconds(30));
    EXPECT_EQ((std::vector<std::string>{"source"}), *f.units["trackID=1"]);
}

TEST(RtspMediaUdp, ServerChoosingUdpForATcpRequestMovesTheSession)
{
    ClientFixture f;
    // Declared after the fixture, so its sockets are destroyed before the io context they use.
    UdpServer server(f.io);
    f.recordTracks();
    f.client.defaultRtpTimeout = boost::posix_time::seconds(60);
    f.serveDefaultSteps(twoTrackSdp());
    auto serve = f.respond;
    f.respond = [&, serve](WrittenRequest const& r) {
        if (r.method != "SETUP")
            return serve(r);
        std::string transport = r.header("Transport");
        // A SETUP that asks for interleaved channels is answered with UDP and client ports that
        // the client never offered. A SETUP that already asks for UDP gets its own transport back
        // with the server's ports added.
        if (transport.find("interleaved") != std::string::npos)
            transport = "RTP/AVP;unicast;client_port=40000-40001";
        transport += ";server_port=" + std::to_string(server.port) + "-" + std::to_string(server.port + 1);
        f.feed(answer(r.cseq, "200 OK", "Session: m1\r\nTransport: " + transport + "\r\n"));
    };
    f.start();
    ASSERT_TRUE(f.runUntil([&] { return f.count("PLAY") == 1; }));
    // The first SETUP still asked for TCP; the request right after it must already ask for UDP. A
    // find result of 0 means that the header starts with that text.
    EXPECT_EQ("RTP/AVP/TCP;unicast;interleaved=0-1", f.requests[2].header("Transport"));
    EXPECT_EQ(0u, f.requests[3].header("Transport").find("RTP/AVP;unicast;client_port="));
    EXPECT_EQ(RTSPClient::UDP, f.session()->m_transport);
    // The first track, which was asked for over TCP, must have ended up with a UDP socket of its
    // own.
    EXPECT_TRUE(f.session()->m_tracks[0]->rtpSocket);
}

} // namespace
