// Program streams made by real multiplexers (GStreamer's mpegpsmux, ffmpeg's DVD multiplexer):
// read by the demultiplexer and by the parser filter with the chains its stream map selects, as
// a byte stream, behind RFC 4571 framing and RTP, through the chain factory, and pulled end to end
// from an RTSP server on 127.0.0.1 over UDP and TCP. Frame counts, key flags and bytes against
// ffprobe and ffmpeg. A missing tool or server fails these tests.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <boost/asio/streambuf.hpp>
#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "PsTestSupport.h"
#include "filters/MediaClock.h"
#include "filters/StreamParsersDynamic.h"
#include "filters/h26x/H264Filter.h"
#include "filters/mpeg/MpegVideoFraming.h"
#include "filters/ps/MPEGPSFilter.h"
#include "filters/ps/PSParserFilter.h"
#include "filters/ps/PSStreamChain.h"
#include "rtp/RTP.h"
#include "rtsp/RTSPStream.h"
#include "support/Eventually.h"
#include "support/FrameFactoryDouble.h"
#include "support/MediaHandlersDouble.h"
#include "support/PeerProcess.h"
#include "support/RecordingLogger.h"

using namespace Zelm::Utility;
using KovraTest::Bytes;
using KovraTest::FrameRecord;

namespace {

// Reads in binary mode, so media bytes come back unchanged. An unreadable file throws, which
// mediaDirectory() relies on to notice a missing stamp.
std::string readText(std::string const& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The streams of tests/peers/make-ps-media.sh, made once per build tree; test processes running
// in parallel wait for the first.
std::string mediaDirectory()
{
    // The static runs this block on the first call and hands the same path to later ones. If the
    // block throws, the static stays unset, so the next test that asks for media tries again.
    static std::string const directory = [] {
        std::string const dir = std::string(KOVRA_BINARY_DIR) + "/ps-media";
        std::string const script = std::string(KOVRA_SOURCE_DIR) + "/tests/peers/make-ps-media.sh";
        ::mkdir(dir.c_str(), 0755);
        int const lock = ::open((dir + "/.lock").c_str(), O_CREAT | O_RDWR, 0644);
        // The exclusive lock is held from here until the descriptor is closed, covering the stamp
        // check, the script run and the stamp write. A second process therefore sees either no
        // valid stamp or finished media.
        if (lock < 0 || ::flock(lock, LOCK_EX) != 0)
            throw std::runtime_error("cannot lock " + dir);
        std::string const wanted = readText(script);
        bool current = false;
        try {
            // The stamp holds the full text of the script that made the media. Editing the script
            // makes the texts differ and the media is made again; a missing stamp throws and
            // leaves current false.
            current = readText(dir + "/.stamp") == wanted;
        } catch (std::exception const&) {
        }
        if (!current) {
            std::string const command = "bash '" + script + "' '" + dir + "' > '" + dir + "/make.log' 2>&1";
            if (std::system(command.c_str()) != 0) {
                ::close(lock);
                throw std::runtime_error("making the program streams failed: " + readText(dir + "/make.log"));
            }
            // Written only after the script succeeded, so a failed run is repeated next time. The
            // temporary stream is flushed and closed at the end of this statement, before the lock
            // is released.
            std::ofstream(dir + "/.stamp", std::ios::binary | std::ios::trunc) << wanted;
        }
        ::close(lock);
        return dir;
    }();
    return directory;
}

std::string media(std::string const& name)
{
    return mediaDirectory() + "/" + name;
}

Bytes readBytes(std::string const& path)
{
    std::string const text = readText(path);
    return Bytes(text.begin(), text.end());
}

// One flag per line of the .packets list, true where the line starts with K. Blank lines still
// count as a non-key frame, which keeps index i in step with frame i.
std::vector<bool> keyFlags(std::string const& name)
{
    std::vector<bool> flags;
    std::ifstream in(media(name + ".packets"));
    std::string line;
    while (std::getline(in, line))
        flags.push_back(!line.empty() && line[0] == 'K');
    return flags;
}

// Gives 0 when the count cannot be read.
std::size_t frameCount(std::string const& name)
{
    std::size_t frames = 0;
    std::ifstream(media(name + ".frames")) >> frames;
    return frames;
}

// The sink holds raw pointers to this object's own members, so a Host must stay in place and
// outlive every chain that was given its sink.
struct Host {
    VideoSinkParams sink()
    {
        VideoSinkParams params;
        params.factory = &factory;
        params.handler = &handler;
        return params;
    }
    KovraTest::FrameFactoryDouble factory;
    KovraTest::RecordingVideoHandler handler;
};

// The frames of a file's video as the host got them: all but the last (a frame is whole when
// the next begins), with ffprobe's key flags, and a stream that ffmpeg decodes without an error
// into as many frames (format null: not decoded).
void expectFramesOf(std::string const& name, std::vector<FrameRecord> const& frames, char const* format)
{
    // With 50 frames in the file, 49 are expected. The ASSERT macros here and below only leave
    // this helper, not the calling test, so callers that go on to index the frames need their own
    // check.
    std::size_t const expected = frameCount(name) - 1;
    ASSERT_GT(expected, 10u);
    ASSERT_EQ(expected, frames.size());
    std::vector<bool> const keys = keyFlags(name);
    Bytes joined;
    for (std::size_t i = 0; i < frames.size(); ++i) {
        // at() throws if the packet list has fewer lines than there are frames, rather than
        // reading past it.
        EXPECT_EQ(bool(keys.at(i)), frames[i].key) << "frame " << i;
        joined.insert(joined.end(), frames[i].bytes.begin(), frames[i].bytes.end());
    }
    if (!format)
        return;
    // Process id and counter together keep the names of parallel test processes, and of repeated
    // calls in one process, apart.
    static std::atomic<int> files{0};
    std::string const path = std::string(KOVRA_BINARY_DIR) + "/ps-media/out-" + std::to_string(::getpid()) + "-"
        + std::to_string(files++) + "." + format;
    KovraTest::writeFile(path, joined);
    EXPECT_EQ("", KovraTest::decodeErrors(path, format));
    int status = 0;
    // Decoding without an error is not enough, since lost frames could go unnoticed. ffprobe
    // therefore counts the decoded frames too, and only the first line of its output is compared.
    std::string const counted = KovraTest::commandOutput("ffprobe -v error -f " + std::string(format)
            + " -count_frames -select_streams v:0 -show_entries stream=nb_read_frames -of default=nw=1:nk=1 '" + path
            + "'", status);
    EXPECT_EQ(std::to_string(frames.size()), counted.substr(0, counted.find_first_of("\r\n")));
    ::unlink(path.c_str());
}

// A parser filter with the chain its stream map selects, as a driver builds it.
struct ParserChain {
    // Filters run in the order they are appended: the RFC 4571 length framing comes off first,
    // then the RTP header, then the parser sees program stream bytes. The callbacks capture this,
    // so the object must not be copied or moved.
    explicit ParserChain(bool behindRtp)
        : chain(&logger)
    {
        if (behindRtp) {
            chain.append<RFC4571Filter>();
            chain.append<RTPFilter>();
        }
        PSParserFilter& parser = chain.append<PSParserFilter>(PSParserFilter::DEFAULT_AUDIO_STREAM_ID, BASE);
        // Called from within the parser while chain.filter() is running, as soon as the stream map
        // names the video type. The sender is therefore null until the first map has been read.
        parser.setOnVideoStreamCodecFound([this](char type) {
            videoTypes.push_back(static_cast<unsigned char>(type));
            sender = updateVideoFilterForPSStrem(chain, type, SenderSink(host.sink()), &logger);
        });
        parser.setOnAudioStreamCodecFound([this](char type) { audioTypes.push_back(static_cast<unsigned char>(type)); });
        parser.setOnAudioFrame([this](char const*, unsigned long size, unsigned long time) {
            audioBytes += size;
            audioTimes.push_back(time);
        });
    }
    // Appends each read behind whatever the chain left unconsumed, as a socket reader would. A
    // 3000 byte file in reads of 1316 arrives as 1316, 1316 and 368 bytes. The read size must not
    // be 0, or the loop would not advance.
    void feedStream(Bytes const& bytes, std::size_t read)
    {
        boost::asio::streambuf pending;
        for (std::size_t i = 0; i < bytes.size(); i += read) {
            std::size_t const n = std::min(read, bytes.size() - i);
            std::ostream(&pending).write(reinterpret_cast<char const*>(bytes.data() + i), std::streamsize(n));
            chain.filter(pending);
        }
    }

    // Milliseconds; the first timestamp of the stream is mapped to this value.
    static constexpr std::uint64_t BASE = 1700000000000ull;
    // Logger and host are declared before the chain because the chain's constructor takes the
    // logger, and because members are destroyed in reverse order, so both outlive the filters that
    // point to them.
    KovraTest::RecordingLogger logger{1};
    Host host;
    DynamicStreamFilter chain;
    VideoBufferSendingFilter* sender = nullptr;
    std::vector<unsigned> videoTypes, audioTypes;
    std::size_t audioBytes = 0;
    std::vector<unsigned long> audioTimes;
};

void expectParsedStream(ParserChain const& parser)
{
    // Comparing whole vectors also checks that each type is reported exactly once, however often
    // the map is read.
    EXPECT_EQ(std::vector<unsigned>{0x1B}, parser.videoTypes);
    EXPECT_EQ(std::vector<unsigned>{0x0F}, parser.audioTypes); // AAC: no sender for it here
    EXPECT_NE(nullptr, parser.sender);
    std::vector<FrameRecord> const frames = parser.host.handler.frames();
    expectFramesOf("gst-h264-aac.ps", frames, "h264");
    // 25 frames a second from the base on.
    for (std::size_t i = 0; i < frames.size(); ++i)
        EXPECT_EQ(ParserChain::BASE + 40 * i, frames[i].timestamp) << "frame " << i;
    EXPECT_GT(parser.audioBytes, 10000u);
    // front() and back() below need at least one element.
    ASSERT_FALSE(parser.audioTimes.empty());
    EXPECT_EQ(ParserChain::BASE, parser.audioTimes.front());
    // Audio times must move on with the stream: the last is more than one second after the base.
    EXPECT_GT(parser.audioTimes.back(), ParserChain::BASE + 1000);
    // Covers both of the parser's complaints that begin with this word, a block out of place and a
    // PTS going backwards.
    EXPECT_FALSE(parser.logger.contains("Unexpected"));
}

} // namespace

TEST(LiveProgramStream, TheDemultiplexerGivesBoundChainsTheVideoOfADvdStream)
{
    struct Case {
        char const* name;
        // Counted from stream id 0xE0, so 0 is id 0xE0 and 2 is id 0xE2.
        unsigned number;
        bool h264;
    };
    for (Case const c : {Case{"ffmpeg-mpeg2.vob", 0, false}, Case{"ffmpeg-h264.mpg", 2, true}}) {
        SCOPED_TRACE(c.name);
        Host host;
        DynamicStreamFilter video;
        VideoBufferSendingFilter* sender = nullptr;
        if (c.h264) {
            // H264Filter finds the frames and sends them itself, so it is the whole chain. The
            // MPEG-2 branch needs two filters, a framer and a sender behind it.
            sender = &video.append<H264Filter>();
        } else {
            // DVD packs cut the video anywhere: the framer keeps a unit until its end comes.
            video.append<MPEG4PacketizingFilterBasic<true, Mpeg2FramePolicy>>();
            sender = &video.append<VideoBufferSendingFilter>();
        }
        // Must be set before the first pack is processed, since frames leave through this sink
        // during process().
        sender->sink = SenderSink(host.sink());
        sender->codecName = c.h264 ? "H264" : "MPEG2";
        KovraTest::RecordingLogger logger;
        MPEGPSFilter demux(&logger);
        // The demultiplexer is bound to a chain owned by the test; the chain is declared first and
        // so outlives it.
        demux.setVideoStreamNum(c.number, video);
        Bytes const file = readBytes(media(c.name));
        // A whole number of packs is a precondition of the loop, which cuts 2048 bytes at every
        // step: 20480 bytes give offsets 0 to 18432.
        ASSERT_EQ(0u, file.size() % 2048);
        // Each call holds whole packs, as the demultiplexer needs: one DVD pack at a time.
        for (std::size_t i = 0; i < file.size(); i += 2048) {
            Bytes const pack(file.begin() + long(i), file.begin() + long(i) + 2048);
            boost::iterator_range<char const*> in(reinterpret_cast<char const*>(pack.data()),
                reinterpret_cast<char const*>(pack.data() + pack.size()));
            EXPECT_TRUE(demux.process(in)) << "pack at " << i;
        }
        // Packs end anywhere, also right after a start code whose id byte is in the next pack.
        expectFramesOf(c.name, host.handler.frames(), c.h264 ? "h264" : "mpegvideo");
        EXPECT_EQ(0u, logger.count());
    }
}

TEST(LiveProgramStream, TheParserFilterReadsAMultiplexersStreamInAnyReadSize)
{
    Bytes const file = readBytes(media("gst-h264-aac.ps"));
    // Small reads cut packets and headers in many places, while the last size hands over the whole
    // file in one call. Each size must give identical results from a fresh chain.
    for (std::size_t read : {std::size_t(1316), std::size_t(65536), file.size()}) {
        SCOPED_TRACE(read);
        ParserChain parser(false);
        parser.feedStream(file, read);
        expectParsedStream(parser);
    }
}

TEST(LiveProgramStream, TheParserFilterReadsTheStreamOverRtpBehindRfc4571Framing)
{
    Bytes const file = readBytes(media("gst-h264-aac.rtp"));
    // These reads do not follow the packet borders, so the framing filter must keep partial
    // packets between calls.
    for (std::size_t read : {std::size_t(1000), std::size_t(4096)}) {
        SCOPED_TRACE(read);
        ParserChain parser(true);
        parser.feedStream(file, read);
        expectParsedStream(parser);
    }
}

namespace {

// Splits the file by its two-byte big-endian length prefixes: bytes 0x05 0x14 announce 1300 bytes
// of packet. A length of 0 gives an empty packet and still advances by 2.
std::vector<Bytes> rtpPackets(std::string const& name)
{
    Bytes const file = readBytes(media(name));
    std::vector<Bytes> packets;
    for (std::size_t at = 0; at + 2 <= file.size();) {
        std::size_t const n = (std::size_t(file[at]) << 8) | file[at + 1];
        packets.emplace_back(file.begin() + long(at) + 2, file.begin() + long(at + 2 + n));
        at += 2 + n;
    }
    return packets;
}

// Describes the track as a server's SDP would. Payload type 96 is dynamic, so the encoding name
// carries the format. The 90000 Hz clock makes 40 ms equal to 3600 ticks.
SDP::MediaTrack programStreamTrack()
{
    SDP::MediaTrack track;
    track.media = "video";
    track.protocol = "RTP/AVP";
    track.format.encodingName = "MP2P";
    track.format.payloadType = 96;
    track.format.clockRate = 90000;
    return track;
}

} // namespace

TEST(LiveProgramStream, TheFactoryBuildsAProgramStreamChainForAnMp2pTrack)
{
    Host host;
    KovraTest::RecordingLogger logger(0);
    DynamicStreamFilter chain(&logger);
    // Taken before the chain exists, as the lower bound for the first frame's timestamp.
    std::uint64_t const before = MediaClock::now();
    ASSERT_TRUE(initializeVideoFilter(programStreamTrack(), chain, VideoSink(host.sink()), {}, &logger));
    for (Bytes const& packet : rtpPackets("gst-h264-aac.rtp")) {
        // One packet per call, like a datagram. The range is a separate variable because the chain
        // moves its start forward as it consumes.
        ByteRange in = KovraTest::range(packet);
        chain.filter(in);
    }
    std::vector<FrameRecord> const frames = host.handler.frames();
    expectFramesOf("gst-h264-aac.ps", frames, "h264");
    // A failed assertion in expectFramesOf does not end this test, and front() and back() need a
    // frame.
    ASSERT_FALSE(frames.empty());
    // Wall-clock times from when the stream named its video on.
    EXPECT_GE(frames.front().timestamp, before);
    EXPECT_LT(frames.front().timestamp, MediaClock::now() + 1000);
    // Wall-clock time sets only the start; the spacing comes from the PTS. With 50 frames the last
    // is 49 * 40 = 1960 ms after the first.
    EXPECT_EQ(frames.front().timestamp + 40 * (frames.size() - 1), frames.back().timestamp);
    EXPECT_TRUE(logger.contains(" Starting receive MPEG-PS"));
    EXPECT_TRUE(logger.contains(" Receiving H264 video stream"));
}

namespace {

// Connects an RTSPStream to the scripted server and routes its video track to the host. The
// transport is fixed per object, so one class serves both UDP and TCP runs.
class Receiver : public RTSPReceiver {
public:
    Receiver(int port, RTSPClient::TransportProtocol transport) : m_port(port), m_transport(transport) {}

    boost::shared_ptr<Zelm::asio::ConnectionInfo> connectionInfo(unsigned, unsigned) override
    {
        auto info = boost::make_shared<Zelm::asio::ConnectionInfo>();
        info->endpoint = boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"),
                                                        static_cast<unsigned short>(m_port));
        info->authKind = 2;
        return info;
    }
    std::string streamUrl(unsigned, unsigned) override { return "/live"; }
    void initializeClient(RTSPClient& client) override { client.transportProtocol = m_transport; }
    bool initializeTrack(SDP::MediaTrack const& track, DynamicStreamFilter& chain) override
    {
        return initializeVideoFilter(track, chain, VideoSink(host.sink()), {}, nullptr);
    }
    bool onSignalLost(long) override
    {
        ++losses;
        return false;
    }

    Host host;
    // Atomic because the stream may report a loss while the test thread is running.
    std::atomic<int> losses{0};

private:
    int const m_port;
    RTSPClient::TransportProtocol const m_transport;
};

} // namespace

TEST(LiveProgramStream, AnRtspTrackOfAProgramStreamReachesTheHost)
{
    for (RTSPClient::TransportProtocol transport : {RTSPClient::UDP, RTSPClient::TCP}) {
        SCOPED_TRACE(transport == RTSPClient::UDP ? "UDP" : "TCP");
        std::string const name = media("gst-h264-aac");
        KovraTest::PeerProcess server({"/usr/bin/python3",
                                          KovraTest::peerScript(KOVRA_SOURCE_DIR, "scripted-rtsp-server.py"), "plain",
                                          "--media", name, "--codec", "mp2p"},
            "READY");
        ASSERT_TRUE(server.ready()) << server.output();
        KovraTest::RecordingLogger logger(1);
        RTSPStream stream(0, 0, &logger);
        Receiver receiver(server.port(), transport);
        stream.regReceiver(&receiver);
        // Two waits: first for the server to have sent everything, then, below, for the last
        // frames to pass through the client.
        ASSERT_TRUE(server.waitForLines("MEDIA DONE", 1, std::chrono::seconds(60))) << server.output();
        std::size_t const expected = frameCount("gst-h264-aac.ps") - 1;
        EXPECT_TRUE(receiver.host.handler.waitFor(expected, std::chrono::seconds(10)))
            << receiver.host.handler.count() << " of " << expected << "\n" << server.output();
        // Shared with the callback, so the counter still exists if the assertion below fails and
        // the callback arrives after this scope has ended.
        auto calls = std::make_shared<std::atomic<int>>(0);
        stream.unregReceiver(&receiver, [calls] { ++*calls; });
        // The stream may use the receiver until this callback has run. The receiver is destroyed
        // before the stream, so the test waits here before reading the frames and leaving the
        // scope.
        ASSERT_TRUE(KovraTest::waitFor([&] { return *calls == 1; }));
        expectFramesOf("gst-h264-aac.ps", receiver.host.handler.frames(), "h264");
        EXPECT_EQ(0, receiver.losses.load());
    }
}
