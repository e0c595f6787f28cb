// The audio chain factory and its codec tables: which links a track gets and how they are set up,
// and RTP packets of each family through the built chain into host frames.
#include <gtest/gtest.h>

#include "AudioTestSupport.h"
#include "filters/StreamParsersDynamic.h"
#include "filters/audio/Aac.h"
#include "filters/audio/AudioCodecTables.h"
#include "filters/audio/AudioSenders.h"
#include "rtp/RTP.h"
#include "rtp/RtpTestHelpers.h"

using namespace Zelm::Utility;
using namespace AudioTest;

namespace {

// Payload type 97 is what the tests later expect in the RTP filter, and packets fed to a built
// chain must carry it too. The AAC fields (config and the three lengths) stay at their defaults,
// so an AAC test has to fill them in itself.
SDP::MediaTrack audioTrack(std::string const& encoding, std::uint32_t clockRate = 8000, std::uint32_t channels = 1)
{
    SDP::MediaTrack track;
    track.media = "audio";
    track.protocol = "RTP/AVP";
    track.format.encodingName = encoding;
    track.format.clockRate = clockRate;
    track.format.channels = channels;
    track.format.payloadType = 97;
    return track;
}

// The names come from the compiler's type information and differ between toolchains, so compare
// the result with typeid(...).name() from the same build, not with literal strings. Order counts:
// the list runs from the first link of the chain to the last.
std::vector<std::string> linkTypes(DynamicStreamFilter& chain)
{
    std::vector<std::string> types;
    for (auto& link : chain.links)
        types.push_back(link.getFilterTypeId().name());
    return types;
}

TEST(AudioCodecTables, LookupsAreExactAndInTableOrder)
{
    ASSERT_EQ(10u, g7xxCodecTable().size());
    ASSERT_EQ(2u, pcmCodecTable().size());
    EXPECT_EQ(nullptr, findG7xxCodec("pcmu"));
    G7xxCodecRow const* aal2 = findG7xxCodec("AAL2-G726-24");
    ASSERT_NE(nullptr, aal2);
    // The lookup returns a pointer into the table itself, so subtracting begin() gives the row
    // number. Inserting or reordering rows breaks this check even when each lookup still finds its
    // codec.
    EXPECT_EQ(7, aal2 - g7xxCodecTable().begin());
    EXPECT_EQ(24000u, aal2->info.bitrate);
    EXPECT_EQ(0, aal2->info.encoding);
    G7xxCodecRow const* rtp = findG7xxCodec("G726-24");
    EXPECT_EQ(3, rtp - g7xxCodecTable().begin());
    // G726-24 and AAL2-G726-24 share codec and bitrate; the encoding value, 1 against 0, tells the
    // two code word orders apart.
    EXPECT_EQ(1, rtp->info.encoding);
    EXPECT_STREQ("G.711", findG7xxCodec("PCMA")->info.codecName);
    EXPECT_EQ(16u, findPcmCodec("L16")->bitsPerSample);
    EXPECT_EQ(8u, findPcmCodec("L8")->bitsPerSample);
    EXPECT_EQ(nullptr, findPcmCodec("L24"));
}

TEST(InitializeAudioFilter, G7xxTracksGetTheSenderOfTheirRow)
{
    struct Case {
        char const* encoding;
        std::uint32_t clockRate;
        char const* frameName;
        // For G.711 the bitrate follows the clock at 8 bits a sample: 16000 Hz gives 128000, and a
        // clock rate of 0 gives the 8000 Hz figure, 64000. G.726 keeps the rate of its row, so
        // G726-32 at 16000 Hz is still 32000.
        std::uint32_t bitrate;
        // The expected values equal the smallest run of whole bytes that holds whole code words.
        // At 24000 bit/s and 8000 Hz a code word has 3 bits, so eight of them fill 3 bytes; 5-bit
        // words need 5 bytes, while two 4-bit words fit in 1.
        int multiplicity;
        // The meaning depends on the codec: for G.711 it separates PCMU (1) from PCMA (0), for
        // G.726 the plain names (1) from the AAL2 ones (0).
        int encodingValue;
        bool convert;
    } const cases[] = {
        {"PCMU", 8000, "G.711", 64000, 1, 1, false},
        {"PCMU", 16000, "G.711", 128000, 1, 1, false},
        {"PCMA", 0, "G.711", 64000, 1, 0, false},
        {"G726-24", 8000, "G.726", 24000, 3, 1, true},
        {"AAL2-G726-24", 8000, "G.726", 24000, 3, 0, false},
        {"G726-40", 8000, "G.726", 40000, 5, 1, true},
        {"G726-32", 16000, "G.726", 32000, 1, 1, true},
    };
    for (auto const& c : cases) {
        // Declared before the chain so that it is destroyed after it: the sink handed to the chain
        // holds raw pointers to this host's factory and handler.
        Host host;
        DynamicStreamFilter chain(nullptr);
        ASSERT_TRUE(initializeAudioFilter(audioTrack(c.encoding, c.clockRate), chain, AudioSink(host.sink())))
            << c.encoding;
        EXPECT_EQ((std::vector<std::string>{typeid(RTPFilter).name(), typeid(AudioBufferG7xxSendingFilter).name()}),
            linkTypes(chain));
        RTPFilter* rtp = chain.find<RTPFilter>();
        // G.711 and G.726 packets stand alone, so each payload goes on at once without waiting for
        // a marker bit.
        EXPECT_FALSE(rtp->collectFrames) << c.encoding;
        EXPECT_EQ(97, *rtp->payloadType);
        auto* sender = chain.find<AudioBufferG7xxSendingFilter>();
        EXPECT_STREQ(c.frameName, sender->codecName) << c.encoding;
        EXPECT_EQ(c.bitrate, sender->bitrate) << c.encoding;
        EXPECT_EQ(c.multiplicity, sender->multiplicity) << c.encoding;
        EXPECT_EQ(c.encodingValue, sender->encoding) << c.encoding;
        EXPECT_EQ(c.convert, sender->convertLEToBE) << c.encoding;
        // boost::get throws if the sink holds another alternative, so this checks the kind of sink
        // as well as its factory.
        EXPECT_EQ(&host.factory, boost::get<AudioSinkParams>(sender->sink).factory);
    }
}

TEST(InitializeAudioFilter, PcmTracksGetTheirFormat)
{
    Host host;
    DynamicStreamFilter chain(nullptr);
    ASSERT_TRUE(initializeAudioFilter(audioTrack("L16", 44100, 2), chain, AudioSink(host.sink())));
    EXPECT_FALSE(chain.find<RTPFilter>()->collectFrames);
    auto* sender = chain.find<AudioBufferPcmSendingFilter>();
    ASSERT_NE(nullptr, sender);
    EXPECT_STREQ("PCM", sender->codecName);
    EXPECT_EQ(44100u, sender->sampleRate);
    EXPECT_EQ(16u, sender->bitPerSample);
    EXPECT_EQ(2u, sender->channels);
    // L16 travels in network byte order and is swapped for the host; the L8 samples below are
    // single bytes and have nothing to swap.
    EXPECT_TRUE(sender->convertBEToLE);

    DynamicStreamFilter l8(nullptr);
    KovraTest::RecordingStorageHandler storage;
    StorageSinkParams recording;
    recording.handler = &storage;
    recording.track = "audio";
    recording.factory = &host.factory;
    ASSERT_TRUE(initializeAudioFilter(audioTrack("L8", 8000), l8, AudioSink(recording)));
    auto* l8Sender = l8.find<AudioBufferPcmSendingFilter>();
    EXPECT_EQ(8u, l8Sender->bitPerSample);
    EXPECT_FALSE(l8Sender->convertBEToLE);
    EXPECT_EQ("audio", boost::get<StorageSinkParams>(l8Sender->sink).track);
}

TEST(InitializeAudioFilter, AacTracksNeedConfigAndSizes)
{
    KovraTest::RecordingLogger logger;
    Host host;
    SDP::MediaTrack track = audioTrack("MPEG4-GENERIC", 48000, 2);
    // Read as five bits of object type, four of rate index and four of channels, 11 90 gives 2, 3
    // and 2: AAC LC, 48000 Hz, stereo, in line with the track's clock rate and channels.
    track.format.config = hex("11 90");
    track.format.sizeLength = 13;
    track.format.indexLength = 3;
    track.format.indexDeltaLength = 3;
    DynamicStreamFilter chain(&logger);
    ASSERT_TRUE(initializeAudioFilter(track, chain, AudioSink(host.sink())));
    EXPECT_EQ((std::vector<std::string>{typeid(RTPFilter).name(), typeid(AACFilter).name(),
                  typeid(AudioBufferAACSendingFilter).name()}),
        linkTypes(chain));
    // RFC 3640 marks the last packet of an access unit: payloads are collected up to it.
    EXPECT_TRUE(chain.find<RTPFilter>()->collectFrames);
    EXPECT_EQ(13u, chain.find<AACFilter>()->sizeLength());
    EXPECT_EQ(3u, chain.find<AACFilter>()->indexDeltaLength());
    auto* sender = chain.find<AudioBufferAACSendingFilter>();
    EXPECT_EQ(hex("11 90"), sender->config);
    EXPECT_STREQ("AAC", sender->codecName);
    EXPECT_TRUE(logger.records().empty());

    // Each round spoils one field of a fresh copy, so the refusal can only come from that field.
    for (auto broken : {std::string("config"), std::string("sizeLength")}) {
        SDP::MediaTrack bad = track;
        if (broken == "config")
            bad.format.config.clear();
        else
            bad.format.sizeLength = 0;
        DynamicStreamFilter refused(nullptr);
        EXPECT_FALSE(initializeAudioFilter(bad, refused, AudioSink(host.sink()))) << broken;
        // A refusal does not undo links already added, so a non-empty chain is no sign of success;
        // only the return value is.
        EXPECT_EQ(1u, refused.links.size()) << "the RTP filter stays";
    }
}

TEST(InitializeAudioFilter, RefusalsAreSilent)
{
    Host host;
    struct Case {
        SDP::MediaTrack track;
        // The count shows how far the set-up got: 0 when media or protocol is turned down before
        // any link is added, 1 when the RTP filter is in place and the encoding name then fails.
        std::size_t links;
    };
    SDP::MediaTrack video = audioTrack("PCMU");
    video.media = "video";
    SDP::MediaTrack savp = audioTrack("PCMU");
    savp.protocol = "RTP/SAVP";
    std::vector<Case> const cases = {
        {video, 0},
        {savp, 0},
        {audioTrack("pcmu"), 1}, // names are compared exactly
        {audioTrack("mpeg4-generic"), 1},
        {audioTrack("MP4A-LATM"), 1},
        {audioTrack("OPUS"), 1},
    };
    for (auto const& c : cases) {
        DynamicStreamFilter chain(&host.logger);
        EXPECT_FALSE(initializeAudioFilter(c.track, chain, AudioSink(host.sink()))) << c.track.format.encodingName;
        EXPECT_EQ(c.links, chain.links.size()) << c.track.format.encodingName;
    }
    EXPECT_TRUE(host.logger.records().empty());
}

// RTP times at the track's clock rate as milliseconds, as the RTSP session converts them.
boost::optional<std::uint64_t> at8k(std::uint32_t ticks)
{
    // At 8000 Hz a millisecond is 8 ticks, so 8160 becomes 1020. The division drops any remainder,
    // and the function is wrong for a track with another clock rate.
    return std::uint64_t(ticks) / 8;
}

TEST(AudioChains, RtpPacketsBecomeHostFramesWithTheirTimes)
{
    Host host;
    DynamicStreamFilter chain(nullptr);
    ASSERT_TRUE(initializeAudioFilter(audioTrack("PCMA"), chain, AudioSink(host.sink())));
    // This has to follow initializeAudioFilter, which creates the RTP filter.
    chain.find<RTPFilter>()->timestampConverter = &at8k;
    for (std::uint16_t i = 0; i < 3; ++i) {
        RtpTest::Packet p;
        p.seq = static_cast<std::uint16_t>(100 + i);
        // 160 ticks are 20 ms, and PCMA has one byte per sample, hence the 160-byte payloads. The
        // stamps 8000, 8160 and 8320 come out as 1000, 1020 and 1040 ms.
        p.timestamp = 8000 + 160u * i;
        p.payloadType = 97;
        p.payload = std::string(160, static_cast<char>('a' + i));
        auto const datagram = RtpTest::build(p);
        // The range only points into datagram, which must stay alive until filter() returns.
        ByteRange in(datagram.data(), datagram.data() + datagram.size());
        chain.filter(in);
    }
    auto const frames = host.frames();
    ASSERT_EQ(3u, frames.size());
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(160u, frames[i].bytes.size());
        EXPECT_EQ(1000u + 20 * i, frames[i].timestamp);
        EXPECT_EQ("G.711", frames[i].name);
    }
    EXPECT_EQ(Zelm::MFF::AE_ALAW, host.factory.allocations().at(0).encoding);
    EXPECT_NE(std::string::npos, chain.getFramesStatistics().find("Reported 3 audioG7x frames."));

    // An AAC-hbr packet with two access units: two frames, both with the packet's time.
    Host aacHost;
    SDP::MediaTrack aac = audioTrack("MPEG4-GENERIC", 8000);
    aac.format.config = hex("15 88");
    aac.format.sizeLength = 13;
    aac.format.indexLength = 3;
    aac.format.indexDeltaLength = 3;
    DynamicStreamFilter aacChain(nullptr);
    ASSERT_TRUE(initializeAudioFilter(aac, aacChain, AudioSink(aacHost.sink())));
    aacChain.find<RTPFilter>()->timestampConverter = &at8k;
    RtpTest::Packet p;
    p.seq = 7;
    p.timestamp = 16000;
    p.payloadType = 97;
    // The AAC chain collects payloads up to the marker, so without it the units would not be
    // released by this packet.
    p.marker = true;
    // The first two bytes give the length of the headers in bits: 0x20 is 32, two headers of 13 +
    // 3 bits. Shifting out the 3 index bits, 0x18 leaves a size of 3 and 0x10 a size of 2, which
    // cuts "abcde" into "abc" and "de".
    p.payload = hex("00 20 00 18 00 10") + "abcde";
    auto const datagram = RtpTest::build(p);
    ByteRange in(datagram.data(), datagram.data() + datagram.size());
    aacChain.filter(in);
    auto const units = aacHost.frames();
    ASSERT_EQ(2u, units.size());
    EXPECT_EQ("abc", text(units[0].bytes));
    EXPECT_EQ("de", text(units[1].bytes));
    // 16000 / 8 = 2000. Checking the second unit shows that no frame duration is added to it.
    EXPECT_EQ(2000u, units[1].timestamp);
}

} // namespace
