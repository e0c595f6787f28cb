// The chain builders of program-stream elementary streams and the framing filters.
#include <gtest/gtest.h>

#include <boost/asio/streambuf.hpp>

#include "PsTestSupport.h"
#include "filters/DynamicStreamFilter.h"
#include "filters/audio/AudioSenders.h"
#include "filters/h26x/H264Filter.h"
#include "filters/h26x/H265Filter.h"
#include "filters/mpeg/MpegVideoFraming.h"
#include "filters/ps/PSStreamChain.h"
#include "Limits.h"
#include "support/FrameFactoryDouble.h"
#include "support/RecordingLogger.h"

using namespace Zelm::Utility;
using namespace PsTest;
using KovraTest::concat;
using KovraTest::range;

namespace {

// Lists the links front to back, so a comparison checks the order of the filters as well as their
// kinds. The strings are typeid names, which differ between compilers: compare them with
// typeName<F>(), not with written-out text.
std::vector<std::string> linkTypes(DynamicStreamFilter& chain)
{
    std::vector<std::string> names;
    for (DynamicStreamFilter::ChainLinkBase& link : chain.links)
        names.push_back(link.getFilterTypeId().name());
    return names;
}

template <class F>
std::string typeName()
{
    return typeid(F).name();
}

} // namespace

TEST(PSStreamChain, TheVideoBuilderAppendsTheFramingOfEachStreamType)
{
    struct Case {
        unsigned char type;
        std::vector<std::string> links;
        char const* codec;
        char const* logged;
    };
    // The 0x1B row has a single link, so the H264 filter must itself be the sender that the
    // builder returns; 0x24 and 0x10 end in a separate one. 0xE0 becomes a negative char where
    // char is signed, and its text shows that the type must be logged without sign extension. 0x02
    // checks the padding to two digits.
    Case const cases[] = {
        {0x1B, {typeName<H264Filter>()}, "H264", " Receiving H264 video stream"},
        {0x24, {typeName<StreamOverPS>(), typeName<H265Filter>(), typeName<VideoBufferSendingFilter>()}, "H265",
            " Receiving H265 video stream"},
        {0x10, {typeName<StreamOverPS>(), typeName<MPEG4PacketizingFilterBasic<false, FramePolicyDefault>>(),
            typeName<VideoBufferSendingFilter>()}, "MPEG4", " Receiving MPEG4 video stream"},
        {0x02, {}, nullptr, " Unsupported stream ID = 0x02"},
        {0xE0, {}, nullptr, " Unsupported stream ID = 0xE0"},
    };
    KovraTest::FrameFactoryDouble factory;
    VideoSinkParams sink;
    sink.factory = &factory;
    for (Case const& c : cases) {
        SCOPED_TRACE(int(c.type));
        KovraTest::RecordingLogger logger;
        DynamicStreamFilter chain;
        VideoBufferSendingFilter* sender =
            updateVideoFilterForPSStrem(chain, static_cast<char>(c.type), SenderSink(sink), &logger);
        EXPECT_EQ(c.links, linkTypes(chain));
        EXPECT_EQ(std::vector<std::string>{c.logged}, logger.texts());
        // An unsupported type gives a null sender, so the loop leaves before the lines that read
        // through it.
        if (!c.codec) {
            EXPECT_EQ(nullptr, sender);
            continue;
        }
        ASSERT_NE(nullptr, sender);
        EXPECT_STREQ(c.codec, sender->codecName);
        EXPECT_EQ(&factory, sinkFactory(sender->sink));
        // The sender is the last link.
        EXPECT_EQ(static_cast<void*>(sender), chain.links.back().getFilter());
        // Without a logger nothing is logged, and the same links are appended.
        DynamicStreamFilter quiet;
        EXPECT_NE(nullptr, updateVideoFilterForPSStrem(quiet, static_cast<char>(c.type), SenderSink(sink), nullptr));
        EXPECT_EQ(c.links, linkTypes(quiet));
    }
}

TEST(PSStreamChain, TheAudioBuilderConfiguresTheG7xxSender)
{
    struct Case {
        unsigned char type;
        char const* codec;
        std::uint32_t bitrate;
        Zelm::MFF::AudioEncoding encoding;
        char const* logged;
    };
    // In the 0x0F row the bitrate and the encoding are fillers: the loop moves on before comparing
    // them.
    Case const cases[] = {
        {0x90, "G.711", 64000, Zelm::MFF::AE_ALAW, " Receiving audio in G711a"},
        {0x91, "G.711", 64000, Zelm::MFF::AE_ULAW, " Receiving audio in G711u"},
        {0x96, "G.726", 16000, Zelm::MFF::AE_ALAW, " Receiving audio in G726a"},
        {0x0F, nullptr, 0, Zelm::MFF::AE_ALAW, " Unsupported audio stream codec type 0x0F"},
    };
    AudioSinkParams sink;
    for (Case const& c : cases) {
        SCOPED_TRACE(int(c.type));
        KovraTest::RecordingLogger logger;
        DynamicStreamFilter chain;
        updateAudioFilterForPSStrem(chain, static_cast<char>(c.type), SenderSink(sink), &logger);
        EXPECT_EQ(std::vector<std::string>{c.logged}, logger.texts());
        AudioBufferG7xxSendingFilter* sender = chain.find<AudioBufferG7xxSendingFilter>();
        if (!c.codec) {
            EXPECT_TRUE(chain.links.empty());
            continue;
        }
        ASSERT_EQ(1u, chain.links.size());
        ASSERT_NE(nullptr, sender);
        EXPECT_STREQ(c.codec, sender->codecName);
        EXPECT_EQ(c.bitrate, sender->bitrate);
        EXPECT_EQ(c.encoding, sender->encoding);
        EXPECT_EQ(1, sender->multiplicity);
        EXPECT_FALSE(sender->convertLEToBE);
    }
}

namespace {

// Members are initialised in the order declared, so the logger exists before the chain takes its
// address, and the chain before the two links are appended. StreamOverPS goes first, so the
// recorder sees what it passes on.
struct Gatherer {
    Gatherer() : chain(&logger), filter(chain.append<StreamOverPS>()), recorder(chain.append<Recorder>()) {}
    // The range is a view made anew for each call, so bytes a filter leaves unread are not offered
    // again.
    void feed(Bytes const& piece)
    {
        ByteRange in = range(piece);
        chain.filter(in);
    }
    KovraTest::RecordingLogger logger;
    DynamicStreamFilter chain;
    StreamOverPS& filter;
    Recorder& recorder;
};

// Six bytes that open a frame with a four-byte start code, then five without one, which count as
// the rest of the frame before them.
Bytes const FRAME_START = {0x00, 0x00, 0x00, 0x01, 0x65, 0x88};
Bytes const CONTINUATION = {0x47, 0x11, 0x22, 0x33, 0x44};

} // namespace

// A frame is passed on when the next start code arrives, so nothing is recorded before mpeg4Start.
// Its three-byte start code closes a first frame of 6 + 5 + 4 = 15 bytes. The last FRAME_START
// closes the 5-byte MPEG-4 piece and stays gathered itself.
TEST(StreamOverPS, PiecesAreJoinedUpToTheNextStartCode)
{
    Gatherer gatherer;
    // A continuation that begins with a zero byte but no start code stays in its frame.
    Bytes const zeroContinuation = {0x00, 0x12, 0x34, 0x56};
    Bytes const mpeg4Start = {0x00, 0x00, 0x01, 0xB6, 0x10};
    gatherer.feed(FRAME_START);
    gatherer.feed(CONTINUATION);
    gatherer.feed(zeroContinuation);
    gatherer.feed({0x01, 0x02, 0x03}); // too short: neither gathered nor passed on
    EXPECT_TRUE(gatherer.recorder.pieces().empty());
    gatherer.feed(mpeg4Start);
    gatherer.feed(FRAME_START);
    EXPECT_EQ((std::vector<Bytes>{concat({FRAME_START, CONTINUATION, zeroContinuation}), mpeg4Start}),
              gatherer.recorder.pieces());
    EXPECT_EQ(FRAME_START.size(), gatherer.filter.gathered());
}

// The one piece expected at the end is the 11 bytes fed after the loss. Had the 11 bytes before it
// been kept, the next FRAME_START would have pushed them out as a piece of their own.
TEST(StreamOverPS, ALossOfSyncDropsTheDamagedFrame)
{
    Gatherer gatherer;
    gatherer.feed(FRAME_START);
    gatherer.feed(CONTINUATION);
    gatherer.chain.processInfo(boost::any(FilterInfo::StreamOutOfSync()));
    EXPECT_EQ(0u, gatherer.filter.gathered());
    // The rest of the damaged frame goes too, up to the next start code.
    gatherer.feed(CONTINUATION);
    EXPECT_EQ(0u, gatherer.filter.gathered());
    gatherer.feed(FRAME_START);
    gatherer.feed(CONTINUATION);
    gatherer.feed(FRAME_START);
    EXPECT_EQ(std::vector<Bytes>{concat({FRAME_START, CONTINUATION})}, gatherer.recorder.pieces());
}

TEST(StreamOverPS, AFrameAboveTheLimitIsDroppedUpToTheNextStartCode)
{
    Gatherer gatherer;
    Bytes const big(1048576, 0x55);
    gatherer.feed(FRAME_START);
    // The condition tests the bytes sent before the next piece, so the total ends above the limit:
    // a limit of exactly N pieces gets N + 1. The 0x55 bytes hold no start code and so continue
    // the same frame.
    for (std::size_t sent = 0; sent <= Zelm::Limits::PS_VIDEO_FRAME_SIZE; sent += big.size())
        gatherer.feed(big);
    EXPECT_LE(gatherer.filter.gathered(), Zelm::Limits::PS_VIDEO_FRAME_SIZE);
    // Exactly one line: pieces that arrive after the overflow must not log again.
    EXPECT_EQ(1u, gatherer.logger.countContaining("video frame above"));
    gatherer.feed(FRAME_START);
    gatherer.feed(CONTINUATION);
    gatherer.feed(FRAME_START);
    EXPECT_EQ(std::vector<Bytes>{concat({FRAME_START, CONTINUATION})}, gatherer.recorder.pieces());
}

TEST(RFC4571Filter, CutsOnePacketPerCallAndWaitsForAWholeOne)
{
    KovraTest::RecordingLogger logger;
    DynamicStreamFilter chain(&logger);
    chain.append<RFC4571Filter>();
    Recorder& recorder = chain.append<Recorder>();
    boost::asio::streambuf stream;
    // The streambuf keeps the bytes the filter has not taken, so a later call continues where the
    // last one stopped. The chain runs once per feed, which shows what a single call takes.
    auto feed = [&](Bytes const& bytes) {
        std::ostream(&stream).write(reinterpret_cast<char const*>(bytes.data()), std::streamsize(bytes.size()));
        chain.filter(stream);
    };
    // A two-byte big-endian length precedes each packet. 00 03 takes 41 42 43; the next length
    // asks for 5 bytes but one is there, so 00 05 41 stays, 3 bytes.
    feed({0x00, 0x03, 0x41, 0x42, 0x43, 0x00, 0x05, 0x41});
    EXPECT_EQ(std::vector<Bytes>{Bytes({0x41, 0x42, 0x43})}, recorder.pieces());
    EXPECT_EQ(3u, stream.size());
    // Completes the 5 bytes; the final 00 is half of a length and has to wait.
    feed({0x42, 0x43, 0x44, 0x45, 0x00});
    EXPECT_EQ((std::vector<Bytes>{{0x41, 0x42, 0x43}, {0x41, 0x42, 0x43, 0x44, 0x45}}), recorder.pieces());
    EXPECT_EQ(1u, stream.size());
    // A length of 0: the two bytes are taken and nothing is produced, which ends the call.
    feed({0x00, 0x00, 0x01, 0x7F});
    EXPECT_EQ(2u, recorder.pieces().size());
    EXPECT_EQ(3u, stream.size());
    // Adds no bytes but runs the chain again on the waiting 00 01 7F, a packet of one byte.
    feed({});
    EXPECT_EQ(Bytes({0x7F}), recorder.pieces().back());
    EXPECT_EQ(0u, stream.size());
}
