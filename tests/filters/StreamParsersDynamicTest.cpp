// The chain factories: which links a track's media type, transport and encoding give, and how
// they are set up; encodings without a depacketiser get no chain. The audio branches are tested
// with the audio senders (tests/audio).
#include <gtest/gtest.h>

#include "filters/h26x/H264Filter.h"
#include "filters/h26x/H264OverRtp.h"
#include "filters/h26x/H265Filter.h"
#include "filters/h26x/H265OverRtp.h"
#include "filters/StreamParsersDynamic.h"
#include "filters/mpeg/MpegTsParser.h"
#include "filters/mpeg/MpegVideoFraming.h"
#include "filters/mpeg/MpegVideoOverRtp.h"
#include "rtp/RTP.h"
#include "support/FrameFactoryDouble.h"
#include "support/MediaHandlersDouble.h"
#include "support/RecordingLogger.h"

using namespace Zelm::Utility;

namespace {

// Gives a track that the factory accepts as it stands for the encodings it knows, so a test
// changes just the field it is about. Payload type 96 is set by default and comes back as the RTP
// filter's expected type.
SDP::MediaTrack videoTrack(std::string const& encoding, std::string const& protocol = "RTP/AVP")
{
    SDP::MediaTrack track;
    track.media = "video";
    track.protocol = protocol;
    track.format.encodingName = encoding;
    track.format.clockRate = 90000;
    track.format.payloadType = 96;
    return track;
}

// Returns the type names in chain order, so one comparison checks the kind, the number and the
// order of the links. The names are meant for comparison with typeid(...).name() from the same
// build; their spelling differs between compilers.
std::vector<std::string> linkTypes(DynamicStreamFilter& chain)
{
    std::vector<std::string> types;
    for (auto& link : chain.links)
        types.push_back(link.getFilterTypeId().name());
    return types;
}

// Owns the factory and the handler that the parameters point to. video() hands out raw pointers to
// the members, so a Sinks object must outlive the chain built with it; the tests declare it before
// the chain for that reason.
struct Sinks {
    VideoSink video()
    {
        VideoSinkParams params;
        params.factory = &factory;
        params.handler = &handler;
        return params;
    }
    KovraTest::FrameFactoryDouble factory;
    KovraTest::RecordingVideoHandler handler;
};

TEST(InitializeVideoFilter, H264ChainEndsWithTheH264Filter)
{
    KovraTest::RecordingLogger logger;
    Sinks sinks;
    DynamicStreamFilter chain(&logger);
    SDP::MediaTrack track = videoTrack("H264");
    track.format.spropParameterSets = "Z0IACpZTBYmI,aMljiA==";
    int statistics = 0;
    ASSERT_TRUE(initializeVideoFilter(track, chain, sinks.video(),
        [&](std::string const&, std::string const&) { ++statistics; }, &logger));
    // H264 needs three links, because H264Filter is also the sender: the codec name, the sink and
    // the statistics handler are checked on it, and no VideoBufferSendingFilter follows.
    EXPECT_EQ((std::vector<std::string>{typeid(RTPFilter).name(), typeid(H264OverRTPFilter).name(),
                  typeid(H264Filter).name()}),
        linkTypes(chain));
    RTPFilter* rtp = chain.find<RTPFilter>();
    EXPECT_FALSE(rtp->collectFrames);
    // payloadType is an optional. The assertion stops the test before an empty one is dereferenced
    // in the next check.
    ASSERT_TRUE(rtp->payloadType);
    EXPECT_EQ(96, *rtp->payloadType);
    EXPECT_TRUE(rtp->statisticHandler);
    H264Filter* sender = chain.find<H264Filter>();
    EXPECT_STREQ("H264", sender->codecName);
    EXPECT_TRUE(sender->statisticHandler);
    // Comparing addresses shows that the sender got the caller's own factory. boost::get on a
    // reference throws if the sink holds another alternative, which fails the test too.
    EXPECT_EQ(&sinks.factory, boost::get<VideoSinkParams>(sender->sink).factory);
    EXPECT_TRUE(logger.contains(" Starting receive H264"));
}

TEST(InitializeVideoFilter, H265ChainHasItsOwnSender)
{
    KovraTest::RecordingLogger logger;
    Sinks sinks;
    DynamicStreamFilter chain(&logger);
    SDP::MediaTrack track = videoTrack("H265");
    // NO_PAYLOAD_TYPE must leave the RTP filter's optional empty, rather than become a number that
    // packets are compared with.
    track.format.payloadType = SDP::NO_PAYLOAD_TYPE;
    ASSERT_TRUE(initializeVideoFilter(track, chain, sinks.video(), StatisticHandler(), &logger));
    // Unlike H264, the sender is a separate link behind H265Filter, so the codec name is looked up
    // on VideoBufferSendingFilter.
    EXPECT_EQ((std::vector<std::string>{typeid(RTPFilter).name(), typeid(H265OverRTPFilter).name(),
                  typeid(H265Filter).name(), typeid(VideoBufferSendingFilter).name()}),
        linkTypes(chain));
    EXPECT_FALSE(chain.find<RTPFilter>()->collectFrames);
    EXPECT_FALSE(chain.find<RTPFilter>()->payloadType);
    EXPECT_STREQ("H265", chain.find<VideoBufferSendingFilter>()->codecName);
    EXPECT_TRUE(logger.contains(" Starting receive H265"));
}

TEST(InitializeVideoFilter, H265DecodingOrderDifferenceFromTheSdp)
{
    Sinks sinks;
    struct Case {
        char const* value;
        // Expected result of reading the SDP text. Blanks around a number are ignored (" 3 " gives
        // 3), and a missing or non-numeric value counts as 0 instead of refusing the track.
        std::int32_t donDiff;
    } const cases[] = {{"", 0}, {"2", 2}, {" 3 ", 3}, {"0", 0}, {"abc", 0}};
    for (auto const& c : cases) {
        DynamicStreamFilter chain;
        SDP::MediaTrack track = videoTrack("H265");
        track.format.spropMaxDonDiff = c.value;
        ASSERT_TRUE(initializeVideoFilter(track, chain, sinks.video(), StatisticHandler(), nullptr));
        EXPECT_EQ(c.donDiff, chain.find<H265OverRTPFilter>()->donDiff()) << c.value;
    }
}

// The combined attribute wins: with "AAA,BBB" set, the separate "V" is ignored. Once it is empty,
// the separate sets are joined with ":" in the order VPS, SPS, PPS. An empty set leaves no
// separator behind, so without the VPS the result is "S:P" and not ":S:P".
TEST(InitializeVideoFilter, H265ParameterSetsFromTheSdp)
{
    SDP::MediaFormat format;
    format.spropParameterSets = "AAA,BBB";
    format.spropVps = "V";
    EXPECT_EQ("AAA,BBB", detail::h265ParameterSets(format));
    format.spropParameterSets.clear();
    format.spropSps = "S";
    format.spropPps = "P";
    EXPECT_EQ("V:S:P", detail::h265ParameterSets(format));
    format.spropVps.clear();
    EXPECT_EQ("S:P", detail::h265ParameterSets(format));
    EXPECT_EQ("", detail::h265ParameterSets(SDP::MediaFormat()));
}

TEST(InitializeVideoFilter, RefusalsAndUnknownCodecs)
{
    KovraTest::RecordingLogger logger;
    Sinks sinks;
    struct Case {
        SDP::MediaTrack track;
        // Number of links left in the chain after the refusal. A false result does not mean an
        // untouched chain: media type and transport are refused before anything is appended, an
        // unknown codec after the RTP filter is in place.
        std::size_t links;
        bool logged;
    };
    // The encoding is one the factory knows, so the media type alone can cause the refusal.
    SDP::MediaTrack audio = videoTrack("H264");
    audio.media = "audio";
    std::vector<Case> const cases = {
        {audio, 0, false},
        {videoTrack("H264", "RTP/SAVP"), 0, false},
        {videoTrack("VP8"), 1, true},    // no depacketiser in the library: the RTP filter stays
        {videoTrack("h264"), 1, true},   // names are compared exactly
    };
    for (auto const& c : cases) {
        logger.clear();
        DynamicStreamFilter chain(&logger);
        EXPECT_FALSE(initializeVideoFilter(c.track, chain, sinks.video(), StatisticHandler(), &logger))
            << c.track.format.encodingName;
        EXPECT_EQ(c.links, chain.links.size()) << c.track.format.encodingName;
        EXPECT_EQ(c.logged, logger.contains(" Failed to find codec")) << c.track.format.encodingName;
    }
    // The unknown codec is the refusal that logs, so it is repeated without a logger to show that
    // the message is skipped and the result stays false.
    DynamicStreamFilter chain(nullptr);
    EXPECT_FALSE(initializeVideoFilter(videoTrack("VP8"), chain, sinks.video(), StatisticHandler(), nullptr));
}

TEST(InitializeVideoFilter, MpegVideoChains)
{
    KovraTest::RecordingLogger logger;
    Sinks sinks;
    {
        DynamicStreamFilter chain(&logger);
        ASSERT_TRUE(initializeVideoFilter(videoTrack("MPV"), chain, sinks.video(), StatisticHandler(), &logger));
        // MPV has a depacketiser link of its own, so the RTP filter does not collect frames. The
        // sender reports "MPEG2", which is not the SDP encoding name.
        EXPECT_EQ((std::vector<std::string>{typeid(RTPFilter).name(), typeid(MPEGVideoOverRTPFilter).name(),
                      typeid(MPEG4PacketizingFilterBasic<false, Mpeg2FramePolicy>).name(),
                      typeid(VideoBufferSendingFilter).name()}),
            linkTypes(chain));
        EXPECT_FALSE(chain.find<RTPFilter>()->collectFrames);
        EXPECT_STREQ("MPEG2", chain.find<VideoBufferSendingFilter>()->codecName);
        EXPECT_TRUE(logger.contains(" Starting receive MPEG2"));
    }
    {
        // The VOP is collected up to its marker.
        DynamicStreamFilter chain(&logger);
        SDP::MediaTrack track = videoTrack("MP4V-ES");
        // The length is passed because the bytes begin with zeros; built from the bare literal,
        // the string would end at the first one and be empty.
        track.format.config = std::string("\0\0\1\xB0\x01", 5);
        ASSERT_TRUE(initializeVideoFilter(track, chain, sinks.video(), StatisticHandler(), &logger));
        EXPECT_EQ((std::vector<std::string>{typeid(RTPFilter).name(),
                      typeid(MPEG4PacketizingFilterBasic<true, FramePolicyDefault>).name(),
                      typeid(VideoBufferSendingFilter).name()}),
            linkTypes(chain));
        // No depacketiser stands between the RTP filter and the framing link here, so the RTP
        // filter itself has to put the packets of a frame together.
        EXPECT_TRUE(chain.find<RTPFilter>()->collectFrames);
        EXPECT_STREQ("MPEG4", chain.find<VideoBufferSendingFilter>()->codecName);
    }
}

// For a transport stream the codec is unknown at set-up, so the chain first ends with the parser,
// and its onStreamFound callback appends the framing and sending links later. The test calls that
// callback directly and feeds no data.
TEST(InitializeVideoFilter, TransportStreamChainsGrowOnceWhenTheProgramMapNamesTheirVideo)
{
    KovraTest::RecordingLogger logger;
    Sinks sinks;
    struct Case {
        SDP::MediaTrack track;
        std::vector<std::string> links;
        char const* message;
    } const cases[] = {
        {videoTrack("MP2T"), {typeid(RTPFilter).name(), typeid(MPEG2TSParser).name()}, " Starting receive Mpeg2TS"},
        // The datagrams carry the stream itself, whatever the encoding says.
        {videoTrack("H264", "udp"), {typeid(MPEG2TSParser).name()}, " Starting receive Mpeg2TS for UDP"},
    };
    for (Case const& c : cases) {
        logger.clear();
        DynamicStreamFilter chain(&logger);
        int statistics = 0;
        ASSERT_TRUE(initializeVideoFilter(c.track, chain, sinks.video(),
            [&](std::string const&, std::string const&) { ++statistics; }, &logger));
        EXPECT_EQ(c.links, linkTypes(chain));
        EXPECT_TRUE(logger.contains(c.message));
        // The UDP chain has no RTP filter, so find() gives null there and the check is skipped.
        if (RTPFilter* rtp = chain.find<RTPFilter>()) {
            EXPECT_FALSE(rtp->collectFrames);
        }
        // This pointer is used again after the callback has appended links, so the test relies on
        // a link keeping its address while the chain grows.
        MPEG2TSParser* parser = chain.find<MPEG2TSParser>();
        ASSERT_TRUE(parser && parser->onStreamFound);
        // A refused stream must neither add links nor use up the single chance: after these two
        // refusals the MPV stream is still accepted.
        EXPECT_FALSE(parser->onStreamFound("audio", "H264"));
        EXPECT_FALSE(parser->onStreamFound("video", "H265"));
        EXPECT_EQ(c.links.size(), chain.links.size());
        // The first stream the library frames gets the chain; the maker refuses every later one.
        EXPECT_TRUE(parser->onStreamFound("video", "MPV"));
        // H264 is acceptable on a fresh chain, as the second loop shows, so this refusal comes
        // from the video stream already taken.
        EXPECT_FALSE(parser->onStreamFound("video", "H264"));
        std::vector<std::string> grown = c.links;
        grown.push_back(typeid(MPEG4PacketizingFilterBasic<false, Mpeg2FramePolicy>).name());
        grown.push_back(typeid(VideoBufferSendingFilter).name());
        EXPECT_EQ(grown, linkTypes(chain));
        VideoBufferSendingFilter* sender = chain.find<VideoBufferSendingFilter>();
        EXPECT_STREQ("MPEG2", sender->codecName);
        // The parameters were passed as a temporary that is gone by the time the callback runs, so
        // the callback has to keep its own copy to give the late sender the right sink.
        EXPECT_EQ(&sinks.factory, boost::get<VideoSinkParams>(sender->sink).factory);
        EXPECT_TRUE(sender->statisticHandler);
    }
    struct Framing {
        char const* encoding;
        std::string last;
        char const* frameName;
    } const framings[] = {
        {"MP4V-ES", typeid(VideoBufferSendingFilter).name(), "MPEG4"},
        {"H264", typeid(H264Filter).name(), "H264"},
    };
    // Each encoding needs a new chain, since a chain accepts one video stream and would refuse the
    // second.
    for (Framing const& f : framings) {
        DynamicStreamFilter chain(&logger);
        ASSERT_TRUE(initializeVideoFilter(videoTrack("MP2T"), chain, sinks.video(), StatisticHandler(), &logger));
        EXPECT_TRUE(chain.find<MPEG2TSParser>()->onStreamFound("video", f.encoding));
        EXPECT_EQ(f.last, linkTypes(chain).back()) << f.encoding;
        // H264Filter converts to a VideoBufferSendingFilter pointer, so one variable serves both
        // kinds of sender; it is looked up by its own type when the first search finds nothing.
        VideoBufferSendingFilter* sender = chain.find<VideoBufferSendingFilter>();
        if (!sender)
            sender = chain.find<H264Filter>();
        ASSERT_TRUE(sender);
        EXPECT_STREQ(f.frameName, sender->codecName) << f.encoding;
    }
}

} // namespace
