// Outgoing audio against real receivers on 127.0.0.1: GStreamer's RTP depayloader takes the
// library's PCMU packets, places them by their RTP times and decodes the tone they carry; and
// GStreamer's RTSP server takes them on its ONVIF back channel. A missing GStreamer fails these.
#include <cstdio>

#include <boost/asio/ip/udp.hpp>
#include <boost/mpl/vector.hpp>
#include <gtest/gtest.h>

#include "AudioPeerSupport.h"
#include "AudioTestSupport.h"
#include "filters/StreamFilter.h"
#include "filters/audio/OutgoingRtp.h"

using namespace AudioTest;
using namespace Zelm::Utility;
namespace ip = boost::asio::ip;

namespace {

// 20 ms of G.711 at 8000 Hz.
struct Packetizer160 : PcmPacketizingFilter {
    // The chain default-constructs its filters, so the packet size has to be fixed in a
    // constructor without arguments.
    Packetizer160() : PcmPacketizingFilter(160) {}
};
typedef StreamFilter<boost::mpl::vector<Packetizer160, RTPSendingFilter>> PcmuSender;

// Blocks until the command ends and holds only for exit status zero. The text goes through the
// shell, hence the quotes the callers put round the output path.
bool run(std::string const& command)
{
    return std::system(command.c_str()) == 0;
}

// The presentation times a GStreamer identity element printed, in seconds.
std::vector<double> presentationTimes(KovraTest::PeerProcess const& peer)
{
    // A line counts only if it reports a buffer ("chain") and all three time fields parse, so a
    // buffer without a time ("pts: none") adds nothing. "pts: 0:01:02.5" gives 0 + 60 + 2.5 =
    // 62.5.
    std::vector<double> times;
    for (auto const& line : peer.lines()) {
        std::size_t const at = line.find("pts: ");
        unsigned int hours = 0, minutes = 0;
        double seconds = 0;
        if (line.find("chain") != std::string::npos && at != std::string::npos
            && std::sscanf(line.c_str() + at, "pts: %u:%u:%lf", &hours, &minutes, &seconds) == 3)
            times.push_back(hours * 3600.0 + minutes * 60.0 + seconds);
    }
    return times;
}

TEST(OutgoingRtpPeer, GStreamerPlacesAndDecodesThePackets)
{
    RtspTest::TempDir dir;
    // 1.2 s at 8000 one-byte samples a second makes 9600 bytes, or 60 packets of 160. That is more
    // than the 51 buffers after which the receiver ends its stream; exactly 50 would leave it
    // waiting.
    ASSERT_TRUE(run("ffmpeg -nostdin -hide_banner -v error -y -f lavfi -i sine=frequency=440:sample_rate=8000 -t 1.2 "
                    "-f mulaw '" + dir.path + "/tone.ul'"));
    std::string const tone = readFile(dir.path + "/tone.ul");
    ASSERT_EQ(9600u, tone.size());

    boost::asio::io_context io;
    ip::udp::socket socket(io, ip::udp::endpoint(ip::make_address("127.0.0.1"), 0));
    unsigned short port = 0;
    {
        // Binding to port 0 lets the system choose a free port. The probe has to close at the end
        // of this block, or the receiver could not bind the same port.
        ip::udp::socket probe(io, ip::udp::endpoint(ip::make_address("127.0.0.1"), 0));
        port = probe.local_endpoint().port();
    }
    // Fifty packets pass (the 51st is an end of stream in their place), with presentation times
    // from the RTP timestamps alone (no arrival times): only the sender's times place them.
    KovraTest::PeerProcess receiver(
        {"gst-launch-1.0", "-v", "udpsrc", "address=127.0.0.1", "port=" + std::to_string(port),
            "caps=application/x-rtp,media=audio,clock-rate=8000,encoding-name=PCMU,payload=0", "!", "rtpjitterbuffer",
            "mode=none", "latency=100", "!", "rtppcmudepay", "!", "identity", "silent=false", "eos-after=51", "!",
            "mulawdec", "!", "wavenc", "!", "filesink", "location=" + dir.path + "/received.wav"},
        "Setting pipeline to PLAYING");
    // UDP has no handshake: packets sent before the receiver listens would simply be lost, so
    // nothing goes out until it reports that it is starting.
    ASSERT_TRUE(receiver.ready()) << receiver.output();

    PcmuSender sender;
    RTPSendingFilter& rtp = sender.get<1>();
    rtp.setPayload(0);
    rtp.setSSRC(0x4b4f5652);
    // The start lies 4096 ticks before the 32-bit wrap. At 160 ticks a packet, the 26th starts at
    // 0xFFFFFFA0 and the 27th at 0x40, well within the fifty packets that are checked.
    rtp.setTimestamp(0xFFFFF000u); // the RTP clock wraps inside the second
    ip::udp::endpoint const target(ip::make_address("127.0.0.1"), port);
    // Runs inside filter(), once per finished packet, and has to be set before the first data: a
    // sender without a handler throws.
    rtp.setPackHandler([&](std::vector<unsigned char> packet, boost::posix_time::time_duration const&) {
        socket.send_to(boost::asio::buffer(packet), target);
    });
    ByteRange in(tone.data(), tone.data() + tone.size());
    // All 60 packets leave in one burst without pacing, so a 20 ms spacing at the receiver can
    // come only from their RTP timestamps. The sequence number starts at 0 and afterwards stands
    // at 60, the number of the next packet.
    sender.filter(in);
    EXPECT_EQ(60u, rtp.sequenceNumber());

    // The times and the WAV file are read only after the pipeline has stopped; before that either
    // could be incomplete.
    ASSERT_TRUE(receiver.waitForLines("Execution ended", 1, std::chrono::seconds(20))) << receiver.output();
    auto const times = presentationTimes(receiver);
    ASSERT_EQ(50u, times.size()) << receiver.output();
    // The tolerance of 0.5 ms is four samples at 8000 Hz. A mishandled timestamp wrap would show
    // here as one huge step between two neighbours.
    for (std::size_t i = 1; i < times.size(); ++i)
        EXPECT_NEAR(0.02, times[i] - times[i - 1], 0.0005) << "packet " << i;
    std::string errors;
    auto const samples = decode("", dir.path + "/received.wav", 8000, errors);
    EXPECT_TRUE(errors.empty()) << errors;
    // Fifty packets of 160 samples are 8000. The count alone would also accept noise or silence of
    // the right length, so the 440 Hz tone is checked as well.
    EXPECT_EQ(8000u, samples.size());
    EXPECT_GT(tonePurity(samples, 440, 8000), 0.9);
}

TEST(OutgoingRtpPeer, RtspServerTakesTheBackChannel)
{
    RtspTest::TempDir dir;
    ASSERT_TRUE(run("ffmpeg -nostdin -hide_banner -v error -y -f lavfi -i sine=frequency=440:sample_rate=8000 -t 1 "
                    "-f mulaw '" + dir.path + "/tone.ul'"));
    std::string const tone = readFile(dir.path + "/tone.ul");
    // The back channel gets no data until the client sends some. With async=false its sink does
    // not hold up the pipeline's start by waiting for a first buffer.
    KovraTest::PeerProcess server(
        RtspTest::gstServer({"/av=( " + LIVE_VIDEO + " )"},
            {"--onvif", "--backchannel",
                "( capsfilter caps=\"application/x-rtp,media=audio,payload=0,clock-rate=8000,encoding-name=PCMU\" "
                "name=depay_backchannel ! rtpjitterbuffer mode=none latency=100 ! rtppcmudepay ! "
                "fakesink name=backchannel_sink async=false )"}),
        "READY");
    ASSERT_TRUE(server.ready()) << server.output();
    KovraTest::RecordingAudioHandler audio;
    RtspTest::PeerClient c;
    c.useLibraryChains();
    Zelm::Utility::AudioSinkParams sink;
    sink.factory = &c.factory;
    sink.handler = &audio;
    c.client.audioSink = sink;
    c.client.transportProtocol = Zelm::Utility::RTSPClient::TCP;
    // An ONVIF server offers the back channel in its SDP only to a client that asks for it with
    // this header, so it has to be set before start().
    c.client.extraHeaders.emplace("Require", "www.onvif.org/ver20/backchannel");
    c.start(c.info(server.port()), "/av");
    // Ten video frames show that the session is really playing before any audio is sent the other
    // way.
    ASSERT_TRUE(c.runUntil([&] { return c.videoHandler.count() >= 10; }, std::chrono::seconds(20))) << server.output();
    // The track with direction 1 is taken as the back channel. The pointer stays expired if the
    // loop finds none, which the assertion below turns into a clear failure.
    boost::weak_ptr<Zelm::Utility::RTSPClient::MediaTrack> back;
    for (auto const& track : c.client.session.lock()->m_tracks)
        if (track->direction == 1)
            back = track;
    ASSERT_FALSE(back.expired()) << "the server's SDP offers no back channel";

    // The back channel writes its own header: the payload goes out with the RTP time the library
    // keeps for it.
    PcmuSender sender;
    RTPSendingFilter& rtp = sender.get<1>();
    rtp.skipRTPHeader(true);
    rtp.setTimestamp(90000);
    std::vector<boost::system::error_code> results;
    // The timestamp is read inside the handler because it moves on by 160 with each packet; read
    // after filter() it would be the same for all. Completions arrive later, while runUntil()
    // runs, so results must outlive those calls.
    rtp.setPackHandler([&](std::vector<unsigned char> packet, boost::posix_time::time_duration const&) {
        c.client.sendPacket(back, reinterpret_cast<char const*>(packet.data()), packet.size(), rtp.timestamp(),
            [&](boost::system::error_code const& ec) { results.push_back(ec); });
    });
    ByteRange in(tone.data(), tone.data() + tone.size());
    sender.filter(in);
    // One second of tone is 8000 bytes, hence 50 packets and 50 completions. A completed send does
    // not yet mean that the server has handled the packet, so its own output is awaited next.
    ASSERT_TRUE(c.runUntil([&] { return results.size() == 50; }, std::chrono::seconds(10)));
    for (auto const& ec : results)
        EXPECT_FALSE(ec) << ec.message();
    ASSERT_TRUE(c.runUntil([&] { return server.countLines("BACKCHANNEL") >= 45; }, std::chrono::seconds(10)))
        << server.output();
    // The last word of a server line that begins with BACKCHANNEL is a time in nanoseconds:
    // 20000000 becomes 0.02 s.
    std::vector<double> times;
    for (auto const& line : server.lines())
        if (line.rfind("BACKCHANNEL ", 0) == 0)
            times.push_back(std::stod(line.substr(line.rfind(' ') + 1)) / 1e9);
    for (std::size_t i = 1; i < times.size(); ++i)
        EXPECT_NEAR(0.02, times[i] - times[i - 1], 0.0005) << "packet " << i;
    EXPECT_FALSE(c.result);
}

} // namespace
