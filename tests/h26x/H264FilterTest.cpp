// The H.264 filter: the splitter's frames through the video sender into the host.
#include <gtest/gtest.h>

#include "ChainHarness.h"
#include "support/RecordingLogger.h"

using namespace H26xTest;
using Zelm::Utility::ByteRange;
using Zelm::Utility::FilterInfo::SetTimeStamp;
using Zelm::Utility::FilterInfo::StreamOutOfSync;

namespace {

// Feeds Annex B bytes straight into a chain that holds just the H.264 filter, so these tests need
// no RTP packets. Stream bytes enter through annexB, while times, losses and the end of the stream
// enter as info records. Both are handled in call order, so a time has to be set before the units
// it belongs to. Frames come back through the sink, and a picture shows up there after the next
// one begins or the stream ends.
struct FilterChain : ChainBase {
    FilterChain() : ChainBase(&logger), filter(chain.append<Zelm::Utility::H264Filter>())
    {
        filter.sink = sink();
        filter.codecName = "H264";
    }
    void annexB(std::vector<Bytes> const& units)
    {
        // All units are joined into one buffer, so one call to the chain carries several pictures.
        // The buffer has to outlive the range that points into it.
        Bytes const bytes = [&] {
            Bytes all;
            for (Bytes const& unit : units) {
                Bytes const coded = H26xTest::annexB(unit);
                all.insert(all.end(), coded.begin(), coded.end());
            }
            return all;
        }();
        ByteRange in = range(bytes);
        chain.filter(in);
        // The filter must take all its input even when it sends no frame; otherwise the rest would
        // be left with the caller.
        EXPECT_TRUE(in.empty());
    }
    void time(std::uint64_t timestamp) { chain.processInfo(boost::any(SetTimeStamp{timestamp})); }

    KovraTest::RecordingLogger logger;
    Zelm::Utility::H264Filter& filter;
};

Bytes const SPS = h264Sps(0);
Bytes const PPS = h264Pps(0, 0);
Bytes const IDR = h264Slice(5, 0, 7, 0);
// P1 and P2 differ only in the last argument, and fed one after the other they count as two
// pictures.
Bytes const P1 = h264Slice(1, 0, 5, 0, 24);
Bytes const P2 = h264Slice(1, 0, 5, 0, 28);

// Builds a SEI unit with one message: sei(5, {'a', 'b', 'c', 'd'}) gives 06 05 04 61 62 63 64 80.
// Type and size take one byte each, so both must stay below 255, and no emulation-prevention bytes
// are added.
Bytes sei(unsigned int type, Bytes const& payload)
{
    Bytes rbsp{static_cast<unsigned char>(type), static_cast<unsigned char>(payload.size())};
    rbsp.insert(rbsp.end(), payload.begin(), payload.end());
    rbsp.push_back(0x80);
    return concat({{0x06}, rbsp});
}

} // namespace

TEST(H264Filter, TakesAllItsInputAndSendsFramesFromTheFirstKeyFrameOn)
{
    FilterChain c;
    // Parameter sets alone are not enough to start: both P pictures precede any key frame and are
    // dropped.
    c.annexB({SPS, PPS, P1, P2});
    // P1 completes the key frame and P2 completes P1. P2 itself stays under assembly, which leaves
    // two frames.
    c.annexB({IDR, P1, P2});
    std::vector<KovraTest::FrameRecord> const frames = c.frames();
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_TRUE(frames[0].key);
    EXPECT_EQ(frames[0].name, "H264");
    EXPECT_FALSE(frames[1].key);
    EXPECT_EQ(c.filter.frameCounter(), 2u);
}

TEST(H264Filter, WithKeyFramesOnlyDropsTheOthersButStillTakesTheirFlag)
{
    FilterChain c;
    c.filter.keyFramesOnly = true;
    // Four pictures are completed here, two of them key frames; the last P1 just closes the second
    // IDR.
    c.annexB({SPS, PPS, IDR, P1, P2, IDR, P1});
    std::vector<KovraTest::FrameRecord> const frames = c.frames();
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_TRUE(frames[0].key && frames[1].key);
}

TEST(H264Filter, PassesTheSeiMessagesOfTheTypesAskedForAsUserDataOfTheirFrame)
{
    FilterChain c;
    std::vector<std::pair<std::string, std::uint64_t>> received;
    c.filter.userDataHandler = [&](Zelm::Utility::VideoBufferSendingFilter::UserDataPackets& packets,
                                   std::uint64_t time) {
        for (auto const& packet : packets)
            received.emplace_back(std::string(packet.begin(), packet.end()), time);
    };
    c.filter.enableSeiTypeParsing(5);
    // Asking for the same type twice must not deliver its messages twice.
    c.filter.enableSeiTypeParsing(5);
    c.time(1000);
    // Type 6 was not asked for, so "xyzw" must not reach the handler.
    c.annexB({SPS, PPS, sei(5, {'a', 'b', 'c', 'd'}), sei(6, {'x', 'y', 'z', 'w'}), IDR});
    c.time(1040);
    c.annexB({sei(5, {'e', 'f', 'g', 'h'}), P1});
    c.time(1080);
    // P2 begins a new picture and so sends P1 out, together with the message that came before it.
    c.annexB({P2});
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(received[0], std::make_pair(std::string("abcd"), std::uint64_t(1000)));
    EXPECT_EQ(received[1], std::make_pair(std::string("efgh"), std::uint64_t(1040)));

    // Without a user-data handler the messages are dropped without a word.
    FilterChain quiet;
    quiet.filter.enableSeiTypeParsing(5);
    quiet.annexB({SPS, PPS, sei(5, {'a', 'b', 'c', 'd'}), IDR, P1});
    EXPECT_EQ(quiet.frames().size(), 1u);
    // The counter stays at zero too: without a handler the messages are not collected.
    EXPECT_EQ(quiet.filter.userDataPackets(), 0u);
}

TEST(H264Filter, ALossBetweenTwoPartsOfAFrameDropsTheFirstPart)
{
    FilterChain c;
    c.annexB({SPS, PPS, IDR, P1});
    // This slice opens a new picture, which completes P1 and is itself still open when the loss is
    // reported.
    c.annexB({h264Slice(1, 0, 5, 0, 40)});
    c.chain.processInfo(boost::any(StreamOutOfSync()));
    // The slice at macroblock 40 belongs to the lost picture and must not become a frame of its
    // own.
    c.annexB({h264Slice(1, 40, 5, 0), IDR, P1});
    // The key frame and P1 went out before the loss; the picture cut by it never does.
    std::vector<KovraTest::FrameRecord> const frames = c.frames();
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_TRUE(frames[2].key);
    // The second IDR came without parameter sets; the ones seen before the loss are put in front
    // of it.
    EXPECT_EQ(frames[2].bytes, concat({annexB(SPS), annexB(PPS), annexB(IDR)}));
}

TEST(H264Filter, StampsEachFrameWithTheTimeThatCameWithItsFirstSlice)
{
    // A frame is known to be whole when the next one begins; it keeps its own time, not the next one's.
    FilterChain c;
    c.time(5000);
    c.annexB({SPS, PPS, IDR});
    c.time(5040);
    c.annexB({P1});
    c.time(5080);
    c.annexB({P2});
    std::vector<KovraTest::FrameRecord> const frames = c.frames();
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].timestamp, 5000u);
    EXPECT_EQ(frames[1].timestamp, 5040u);
}

TEST(H264Filter, TheEndOfTheStreamDeliversTheLastFrameWhole)
{
    // No next frame will tell that the last one is complete: the sender's goodbye does.
    FilterChain c;
    c.time(5000);
    c.annexB({SPS, PPS, IDR});
    c.time(5040);
    // Two slices of one picture, at macroblocks 0 and 40: the end of the stream has to deliver
    // both.
    c.annexB({P1, h264Slice(1, 40, 5, 0)});
    c.chain.processInfo(boost::any(Zelm::Utility::FilterInfo::EndOfStream()));
    std::vector<KovraTest::FrameRecord> frames = c.frames();
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[1].timestamp, 5040u);
    EXPECT_EQ(frames[1].bytes, concat({annexB(P1), annexB(h264Slice(1, 40, 5, 0))}));

    // Said twice or with nothing under assembly, it adds nothing; a stream that starts again
    // (a new source) is split as from the start.
    c.chain.processInfo(boost::any(Zelm::Utility::FilterInfo::EndOfStream()));
    c.time(9000);
    c.annexB({SPS, PPS, IDR, P1});
    frames = c.frames();
    // The restarted stream adds just its key frame, as the P1 behind it is still open.
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_TRUE(frames[2].key);
    EXPECT_EQ(frames[2].timestamp, 9000u);
}

TEST(H264Filter, ReportsAStreamThatOutgrowsTheSplittersBuffer)
{
    FilterChain c;
    Bytes const junk(1 << 20, 0xFF);
    c.annexB({SPS, PPS, IDR, P1});
    for (int i = 0; i < 17; ++i) {
        // The junk goes in raw, since the annexB helper would put a start code before each piece
        // and the buffer could then be split.
        ByteRange in = range(junk);
        c.chain.filter(in);
    }
    EXPECT_TRUE(c.logger.contains("resumes at the next key frame"));
}
