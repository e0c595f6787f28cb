// MPEG audio over RTP (RFC 2250): the frame header tables of MPEG-1 and of the lower sampling
// frequencies, several frames a packet, frames fragmented over packets, broken payloads; then
// the packets of GStreamer's and ffmpeg's payloaders against the files they were made from.
#include <algorithm>

#include <gtest/gtest.h>

#include "MpegTestSupport.h"
#include "filters/StreamParsersDynamic.h"
#include "filters/audio/AudioSenders.h"
#include "filters/mpeg/MpegAudioOverRtp.h"
#include "rtp/RTP.h"

using namespace MpegTest;
using Zelm::Utility::MP2OverRTPFilter;

namespace {

enum Version { MPEG25 = 0, MPEG2 = 2, MPEG1 = 3 };
enum LayerField { LAYER3 = 1, LAYER2 = 2, LAYER1 = 3 };

// A frame of the given length: header (no CRC), then filler that holds no sync word.
Bytes frame(unsigned version, unsigned layer, unsigned bitrateIndex, unsigned rateIndex, unsigned padding,
            unsigned mode, std::size_t length, unsigned char fill = 0x55)
{
    Bytes out{0xFF, static_cast<unsigned char>(0xE0 | (version << 3) | (layer << 1) | 1),
              static_cast<unsigned char>((bitrateIndex << 4) | (rateIndex << 2) | (padding << 1)),
              static_cast<unsigned char>(mode << 6)};
    out.resize(length, fill);
    return out;
}

Bytes payload(std::vector<Bytes> const& frames, unsigned offset = 0)
{
    return concat({{0, 0, static_cast<unsigned char>(offset >> 8), static_cast<unsigned char>(offset)}, concat(frames)});
}

typedef Harness<MP2OverRTPFilter> Depacketiser;

} // namespace

TEST(MpegAudioOverRtp, AnnouncesTheFormatAndHandsOnTheFrameByTheTablesOfItsVersion)
{
    struct Case {
        char const* what;
        unsigned version, layer, bitrateIndex, rateIndex, padding, mode;
        std::uint32_t bitrate, sampleRate, channels;
        std::size_t length;
    } const cases[] = {
        {"MPEG-2 Layer II, 16 kHz", MPEG2, LAYER2, 8, 2, 0, 3, 64000, 16000, 1, 576},
        {"MPEG-2 Layer II, padded", MPEG2, LAYER2, 8, 2, 1, 3, 64000, 16000, 1, 577},
        {"MPEG-2 Layer I, 24 kHz", MPEG2, LAYER1, 14, 1, 1, 0, 256000, 24000, 2, 516},
        // MPEG-1 is read with its own tables: at the LSF rates it would be 22.05 kHz and 112 kbit/s.
        {"MPEG-1 Layer II, 44.1 kHz", MPEG1, LAYER2, 11, 0, 0, 1, 224000, 44100, 2, 731},
        {"MPEG-1 Layer II, 48 kHz", MPEG1, LAYER2, 4, 1, 0, 0, 64000, 48000, 2, 192},
        {"MPEG-1 Layer I, 32 kHz", MPEG1, LAYER1, 14, 2, 1, 3, 448000, 32000, 1, 676},
        {"MPEG-2.5 Layer II, 8 kHz", MPEG25, LAYER2, 14, 2, 1, 2, 160000, 8000, 2, 2881},
    };
    for (Case const& c : cases) {
        Depacketiser d;
        Bytes const f = frame(c.version, c.layer, c.bitrateIndex, c.rateIndex, c.padding, c.mode, c.length);
        EXPECT_EQ(f, d.feed(payload({f}))) << c.what;
        EXPECT_EQ(std::vector<std::uint32_t>{c.bitrate}, d.capture.bitrates) << c.what;
        EXPECT_EQ(std::vector<std::uint32_t>{c.sampleRate}, d.capture.sampleRates) << c.what;
        EXPECT_EQ(std::vector<std::uint32_t>{c.channels}, d.capture.channels) << c.what;
        EXPECT_EQ(0, d.capture.outOfSync) << c.what;
    }
}

TEST(MpegAudioOverRtp, DropsWhatIsNotALayerIOrIIFrameAsALossOfSync)
{
    Bytes const good = frame(MPEG2, LAYER2, 8, 2, 0, 3, 576);
    struct Case {
        char const* what;
        Bytes payload;
    } const cases[] = {
        {"Layer III", payload({frame(MPEG1, LAYER3, 9, 0, 0, 0, 417)})},
        {"free format (bit-rate index 0)", payload({frame(MPEG2, LAYER2, 0, 2, 0, 3, 576)})},
        {"bit-rate index 15", payload({frame(MPEG2, LAYER2, 15, 2, 0, 3, 576)})},
        {"sampling index 3", payload({frame(MPEG2, LAYER2, 8, 3, 0, 3, 576)})},
        {"reserved version", payload({frame(1, LAYER2, 8, 2, 0, 3, 576)})},
        {"no sync word", payload({Bytes(576, 0x11)})},
        {"must-be-zero bytes set", concat({{0x80, 0, 0, 0}, good})},
        {"one byte", Bytes{0}},
        {"header only", Bytes{0, 0, 0, 0}},
    };
    for (Case const& c : cases) {
        Depacketiser d;
        EXPECT_EQ(Bytes(), d.feed(c.payload)) << c.what;
        EXPECT_EQ(1, d.capture.outOfSync) << c.what;
        EXPECT_TRUE(d.capture.bitrates.empty()) << c.what;
        // The next good payload is not harmed.
        EXPECT_EQ(good, d.feed(payload({good}))) << c.what;
    }
}

TEST(MpegAudioOverRtp, HandsOnEveryFrameOfAPacketEachWithItsOwnTime)
{
    Depacketiser d;
    Bytes const a = frame(MPEG1, LAYER2, 4, 1, 0, 0, 192, 0x11);
    Bytes const b = frame(MPEG1, LAYER2, 4, 1, 0, 0, 192, 0x22);
    Bytes const c = frame(MPEG1, LAYER2, 4, 1, 0, 0, 192, 0x33);
    d.time(1000);
    std::vector<Piece> const pieces = d.pieces(payload({a, b, c}));
    ASSERT_EQ(3u, pieces.size());
    EXPECT_EQ(a, pieces[0].bytes);
    EXPECT_EQ(b, pieces[1].bytes);
    EXPECT_EQ(c, pieces[2].bytes);
    // 1152 samples at 48 kHz are 24 ms.
    EXPECT_EQ(1000u, pieces[0].time);
    EXPECT_EQ(1024u, pieces[1].time);
    EXPECT_EQ(1048u, pieces[2].time);
    // The format is told once, not with every frame.
    EXPECT_EQ(1u, d.capture.bitrates.size());

    // Stuffing behind the last frame is dropped without a loss of sync.
    EXPECT_EQ(a, d.feed(concat({payload({a}), {0, 0, 0}})));
    EXPECT_EQ(0, d.capture.outOfSync);
}

TEST(MpegAudioOverRtp, PutsAFrameFragmentedOverPacketsTogether)
{
    Bytes const whole = frame(MPEG1, LAYER2, 14, 0, 1, 0, 1254, 0x42);
    Bytes const first(whole.begin(), whole.begin() + 500);
    Bytes const second(whole.begin() + 500, whole.begin() + 1000);
    Bytes const third(whole.begin() + 1000, whole.end());
    {
        Depacketiser d;
        EXPECT_EQ(Bytes(), d.feed(payload({first})));
        EXPECT_EQ(Bytes(), d.feed(payload({second}, 500)));
        EXPECT_EQ(whole, d.feed(payload({third}, 1000)));
        EXPECT_EQ(0, d.capture.outOfSync);
    }
    {
        // The middle is lost: the RTP filter reports it, and the tail has nothing to join.
        Depacketiser d;
        d.feed(payload({first}));
        d.loseSync();
        EXPECT_EQ(Bytes(), d.feed(payload({third}, 1000)));
        // A tail that does not continue what was gathered, and one joined in the middle.
        d.feed(payload({first}));
        EXPECT_EQ(Bytes(), d.feed(payload({third}, 1000)));
        EXPECT_EQ(Bytes(), d.feed(payload({second}, 500)));
        EXPECT_EQ(1, d.capture.outOfSync);
        // A frame cut short whose rest never comes is not handed on: the next frame begins anew.
        d.feed(payload({first}));
        Bytes const next = frame(MPEG1, LAYER2, 4, 1, 0, 0, 192);
        EXPECT_EQ(next, d.feed(payload({next})));
    }
}

TEST(MpegAudioOverRtp, TheChainFactoryHandsEachPayloadOnAsItComes)
{
    Zelm::Utility::SDP::MediaTrack track;
    track.media = "audio";
    track.protocol = "RTP/AVP";
    track.format.encodingName = "MPA";
    track.format.payloadType = 14;
    Zelm::Utility::AudioSinkParams sink;
    Zelm::Utility::DynamicStreamFilter chain(nullptr);
    ASSERT_TRUE(Zelm::Utility::initializeAudioFilter(track, chain, Zelm::Utility::AudioSink(sink)));
    std::vector<std::string> types;
    for (auto& link : chain.links)
        types.push_back(link.getFilterTypeId().name());
    EXPECT_EQ((std::vector<std::string>{typeid(Zelm::Utility::RTPFilter).name(), typeid(MP2OverRTPFilter).name(),
                  typeid(Zelm::Utility::AudioCompressedBufferSendingFilter).name()}),
        types);
    // The marker bit of MPEG audio marks no frame's end.
    EXPECT_FALSE(chain.find<Zelm::Utility::RTPFilter>()->collectFrames);
    EXPECT_STREQ("MP2", chain.find<Zelm::Utility::AudioCompressedBufferSendingFilter>()->codecName);
}

namespace {

struct MpaStream {
    char const* name;
    char const* dump;
    std::uint32_t sampleRate;
    std::uint32_t channels;
    // Frames the payloader never sends: ffmpeg's muxer drops those it still holds for an unfilled
    // packet when the input ends.
    std::size_t unsent;
};

void PrintTo(MpaStream const& stream, std::ostream* out)
{
    *out << stream.dump;
}

class MpegAudioRealStream : public ::testing::TestWithParam<MpaStream> {
};

} // namespace

boost::optional<std::uint64_t> at90k(std::uint32_t ticks)
{
    return std::uint64_t(ticks) / 90;
}

// Through the chain the factory builds for an "MPA" track into the host: the frames put back one
// after the other are the file the payloader was given, frame for frame, each with its own time.
TEST_P(MpegAudioRealStream, GivesBackEveryFrameOfTheFile)
{
    MpaStream const s = GetParam();
    KovraTest::FrameFactoryDouble factory;
    KovraTest::RecordingAudioHandler handler;
    Zelm::Utility::AudioSinkParams sink;
    sink.factory = &factory;
    sink.handler = &handler;
    Zelm::Utility::SDP::MediaTrack track;
    track.media = "audio";
    track.protocol = "RTP/AVP";
    track.format.encodingName = "MPA";
    track.format.clockRate = 90000;
    track.format.payloadType = 14;
    KovraTest::RecordingLogger logger;
    Zelm::Utility::DynamicStreamFilter chain(&logger);
    ASSERT_TRUE(Zelm::Utility::initializeAudioFilter(track, chain, Zelm::Utility::AudioSink(sink)));
    chain.find<Zelm::Utility::RTPFilter>()->timestampConverter = &at90k;
    for (Bytes const& packet : readRtpDump(s.dump)) {
        Zelm::Utility::ByteRange in = range(packet);
        chain.filter(in);
    }
    Bytes const file = readFile(mediaPath(std::string(s.name) + ".mp2"));
    std::vector<KovraTest::FrameRecord> const frames = handler.frames();
    Bytes delivered;
    for (KovraTest::FrameRecord const& f : frames)
        delivered.insert(delivered.end(), f.bytes.begin(), f.bytes.end());
    EXPECT_EQ(readFrameCount(s.name) - s.unsent, frames.size());
    EXPECT_TRUE(delivered.size() <= file.size() && std::equal(delivered.begin(), delivered.end(), file.begin()))
        << delivered.size() << " bytes of " << file.size();
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ("MP2", frames[0].name);
    // One frame lasts 1152 samples: the frames of a packet are spaced by that, as the packets are.
    double const frameMilliseconds = 1152.0 * 1000 / s.sampleRate;
    for (std::size_t i = 1; i < frames.size(); ++i) {
        double const step = double(frames[i].timestamp) - double(frames[i - 1].timestamp);
        EXPECT_NEAR(frameMilliseconds, step, 1.5) << "frame " << i;
    }
    for (KovraTest::AllocationRecord const& a : factory.allocations())
        EXPECT_EQ(KovraTest::AllocationKind::Audio, a.kind);
    EXPECT_FALSE(logger.contains("Dropped")) << "bytes were left to the RTP filter";
    EXPECT_EQ(s.sampleRate, chain.find<Zelm::Utility::AudioCompressedBufferSendingFilter>()->sampleRate);
    EXPECT_EQ(s.channels, chain.find<Zelm::Utility::AudioCompressedBufferSendingFilter>()->channels);
}

INSTANTIATE_TEST_SUITE_P(Payloaders, MpegAudioRealStream,
    ::testing::Values(MpaStream{"mp2-44k", "mp2-44k-gst.rtp", 44100, 2, 0},
        MpaStream{"mp2-48k", "mp2-48k-ffmpeg.rtp", 48000, 2, 6}, MpaStream{"mp2-frag", "mp2-frag-ffmpeg.rtp", 44100, 2, 0},
        MpaStream{"mp2-16k", "mp2-16k-ffmpeg.rtp", 16000, 1, 2}),
    [](::testing::TestParamInfo<MpaStream> const& info) {
        std::string name = info.param.dump;
        for (char& c : name)
            if (c == '-' || c == '.')
                c = '_';
        return name;
    });
