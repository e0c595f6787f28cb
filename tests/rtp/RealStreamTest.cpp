// A real H.264 RTP stream made by GStreamer at test time, driven through the RTP filter, a
// pass-through link and the video sender into the recording frame factory and handler.
#include <gtest/gtest.h>

#include <thread>

#include "filters/BufferSender.h"
#include "filters/DynamicStreamFilter.h"
#include "rtp/RTCP.h"
#include "rtp/RTP.h"
#include "rtp/RtpReorder.h"
#include "support/FrameFactoryDouble.h"
#include "support/MediaHandlersDouble.h"
#include "support/RtpStreamFixture.h"

using namespace Zelm::Utility;

namespace {

// Announces every frame that starts with a parameter set (rtph264pay puts SPS and PPS in front of
// each IDR frame) as a key frame, and hands the bytes on untouched.
struct KeyAnnouncer {
    // Pure virtual, so append<KeyAnnouncer>() has to build a derived class that supplies the body.
    virtual void emitInfo(boost::any const& info) = 0;
    ByteRange process(ByteRange& in)
    {
        // Moving the input to its own end marks all of it as consumed.
        ByteRange const out = in;
        in = ByteRange(in.end(), in.end());
        // The low five bits of the first byte are the H.264 NAL unit type, and 7 is a sequence
        // parameter set: 0x67 & 0x1F gives 7. The flag goes out before the bytes are returned, so
        // the sender knows it when they arrive.
        if (!out.empty())
            emitInfo(boost::any(FilterInfo::SetKeyFrame{(out.front() & 0x1F) == 7}));
        // Only the address is kept, for comparing and not for reading, since the bytes may be gone
        // by then.
        seen.push_back(out.begin());
        return out;
    }
    void consume(ByteRange) {}
    std::vector<char const*> seen;
};

struct Frame {
    std::string bytes;
    bool key;
};

// The frames of the stream as the sender must deliver them: payloads up to each marker packet.
std::vector<Frame> expectedFrames(std::vector<std::vector<char>> const& packets)
{
    std::vector<Frame> frames;
    std::string current;
    for (auto const& p : packets) {
        // Skips the fixed RTP header of 12 bytes, which is right only for packets without
        // contributing sources or header extensions.
        current.append(p.begin() + 12, p.end());
        // The top bit of the second byte is the RTP marker, set on the last packet of a frame.
        // Packets after the last marker would not make a frame.
        if (static_cast<unsigned char>(p[1]) & 0x80) {
            frames.push_back({current, (current[0] & 0x1F) == 7});
            current.clear();
        }
    }
    return frames;
}

struct Pipeline {
    Pipeline() : rtp(chain.append<RTPFilter>()), announcer(chain.append<KeyAnnouncer>()), sender(chain.append<VideoBufferSendingFilter>())
    {
        stats.clockRate = 90000;
        rtp.payloadType = 96;
        // The links keep pointers to members of this object, and the converter captures this, so a
        // Pipeline must stay where it was built.
        rtp.receptionStats = &stats;
        rtp.timestampConverter = [this](std::uint32_t time) { return stats.handleRtpTime(time); };
        VideoSinkParams sink;
        // The address serves only as a value to find again in the delivered frames. Pipeline is no
        // IContract, so nothing may be called through it.
        sink.sender = reinterpret_cast<Zelm::IContract*>(this);
        sink.handler = &handler;
        sink.factory = &factory;
        sink.frameMark = &mark;
        sender.sink = sink;
        sender.codecName = "H264";
    }

    void feed(std::vector<char> const& datagram)
    {
        // The range points into the datagram without copying it, so the datagram must outlive the
        // call.
        ByteRange in(datagram.data(), datagram.data() + datagram.size());
        chain.filter(in);
    }

    // Declared before the references, because members are initialised in this order and the
    // references come from appending to the chain.
    DynamicStreamFilter chain;
    RTPFilter& rtp;
    KeyAnnouncer& announcer;
    VideoBufferSendingFilter& sender;
    RTPReceptionStats stats;
    KovraTest::FrameFactoryDouble factory;
    KovraTest::RecordingVideoHandler handler;
    bool mark = false;
};

std::vector<std::vector<char>> const& stream()
{
    // Made once, on first use, and shared by the tests, so a test that changes packets works on
    // its own copy.
    static std::vector<std::vector<char>> const packets =
        KovraTest::makeH264RtpStream(std::string(KOVRA_BINARY_DIR) + "/rtp_h264_fixture.rtp", 50);
    return packets;
}

} // namespace

TEST(RealRtpStream, EveryFrameReachesTheHandlerWithItsTimestampAndKeyFlag)
{
    std::vector<std::vector<char>> const& packets = stream();
    std::vector<Frame> const expected = expectedFrames(packets);
    ASSERT_EQ(expected.size(), 50u);
    ASSERT_TRUE(expected[0].key);

    Pipeline p;
    for (auto const& datagram : packets)
        p.feed(datagram);

    std::vector<KovraTest::FrameRecord> const frames = p.handler.frames();
    ASSERT_EQ(frames.size(), expected.size());
    // Before any report the expected timestamps carry bit 56 above a time that starts at 0. At
    // 90000 ticks a second, 25 frames a second are 3600 ticks or 40 ms apart, so frame 3 is due at
    // 2^56 + 120.
    std::uint64_t const relative = std::uint64_t(1) << 56;
    int keys = 0;
    for (std::size_t i = 0; i < frames.size(); ++i) {
        EXPECT_EQ(std::string(frames[i].bytes.begin(), frames[i].bytes.end()), expected[i].bytes) << i;
        EXPECT_EQ(frames[i].key, expected[i].key) << i;
        EXPECT_EQ(frames[i].timestamp, relative + 40 * i) << i; // 25 frames per second, before any report
        EXPECT_EQ(frames[i].name, "H264");
        EXPECT_EQ(frames[i].sender, reinterpret_cast<Zelm::IContract*>(&p));
        // Delivery happens on the feeding thread, inside feed, which is why the frames can be read
        // without waiting.
        EXPECT_EQ(frames[i].thread, std::this_thread::get_id());
        keys += frames[i].key;
    }
    EXPECT_EQ(keys, 2); // a key frame every 25 frames
    EXPECT_TRUE(p.mark);
    EXPECT_EQ(p.sender.frameCounter(), 50u);
    EXPECT_EQ(p.sender.outOfSyncCounter(), 0u);
    EXPECT_EQ(p.stats.lost, 0u);
    EXPECT_EQ(p.stats.received, packets.size());
    for (auto const& buffer : p.factory.compressedBuffers())
        EXPECT_TRUE(buffer->destroyed) << "the handler took every buffer over";
}

TEST(RealRtpStream, ShuffledStreamThroughTheReorderBufferGivesTheSameFrames)
{
    std::vector<std::vector<char>> shuffled = stream();
    // Swaps packets 1 and 2, 6 and 7 and so on, so each is at most one place out of order.
    for (std::size_t i = 1; i + 1 < shuffled.size(); i += 5)
        std::swap(shuffled[i], shuffled[i + 1]);

    Pipeline reference;
    for (auto const& datagram : stream())
        reference.feed(datagram);
    Pipeline p;
    Zelm::rtsp::RtpReorderer reorderer(nullptr);
    // One datagram can release none, one or several packets. Nothing flushes the reorderer
    // afterwards, so the equal frame counts below also show that it holds nothing back once a gap
    // has closed.
    for (auto const& datagram : shuffled)
        for (auto const& ready : reorderer.process(ByteRange(datagram.data(), datagram.data() + datagram.size())))
            p.feed(*ready);

    std::vector<KovraTest::FrameRecord> const a = reference.handler.frames();
    std::vector<KovraTest::FrameRecord> const b = p.handler.frames();
    ASSERT_EQ(a.size(), b.size());
    for (std::size_t i = 0; i < a.size(); ++i) {
        EXPECT_EQ(a[i].bytes, b[i].bytes) << i;
        EXPECT_EQ(a[i].timestamp, b[i].timestamp) << i;
    }
    EXPECT_EQ(p.sender.outOfSyncCounter(), 0u);
}

TEST(RealRtpStream, LostPacketDropsItsFrameAndDeliveryResumesAtTheNextKeyFrame)
{
    std::vector<std::vector<char>> lossy = stream();
    std::vector<Frame> const expected = expectedFrames(lossy);
    // Lose a packet of the third frame.
    std::size_t frame = 0, index = 0;
    // Stops just after the second marker, so index is the first packet of the third frame.
    for (; index < lossy.size() && frame < 2; ++index)
        frame += (static_cast<unsigned char>(lossy[index][1]) & 0x80) != 0;
    lossy.erase(lossy.begin() + static_cast<std::ptrdiff_t>(index));

    Pipeline p;
    for (auto const& datagram : lossy)
        p.feed(datagram);
    std::vector<KovraTest::FrameRecord> const frames = p.handler.frames();
    // Frames 0 and 1, then nothing until the key frame 25, then everything.
    ASSERT_EQ(frames.size(), 2u + 25u);
    EXPECT_EQ(std::string(frames[2].bytes.begin(), frames[2].bytes.end()), expected[25].bytes);
    EXPECT_TRUE(frames[2].key);
    // Frames 2 to 24 are all withheld, yet the single loss counts as one break.
    EXPECT_EQ(p.sender.outOfSyncCounter(), 1u);
    EXPECT_EQ(p.stats.lost, 1u);
}

TEST(RealRtpStream, PayloadsReachTheNextLinkInsideTheirDatagram)
{
    Pipeline p;
    // Without collecting, each payload is passed on by itself, so its address can be compared with
    // the datagram it came in.
    p.rtp.collectFrames = false;
    std::vector<std::vector<char>> const& packets = stream();
    for (std::size_t i = 0; i < 20; ++i)
        p.feed(packets[i]);
    ASSERT_EQ(p.announcer.seen.size(), 20u);
    for (std::size_t i = 0; i < 20; ++i)
        EXPECT_EQ(p.announcer.seen[i], packets[i].data() + 12) << i;
}
