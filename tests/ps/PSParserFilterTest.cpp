// The program-stream parser filter: block grammar, stream map, payloads and timestamps.
#include <gtest/gtest.h>

#include <boost/asio/streambuf.hpp>

#include "PsTestSupport.h"
#include "filters/DynamicStreamFilter.h"
#include "filters/ps/PSParserFilter.h"
#include "support/RecordingLogger.h"

using namespace Zelm::Utility;
using namespace PsTest;
using KovraTest::concat;
using KovraTest::range;

namespace {

struct AudioFrame {
    Bytes bytes;
    unsigned long time;
};

struct Parser {
    explicit Parser(unsigned char audioId = 0xC0, std::uint64_t base = 0, bool backwards = false)
        : chain(&logger), filter(chain.append<PSParserFilter>(audioId, base, backwards)),
          recorder(chain.append<Recorder>())
    {
        filter.setOnVideoStreamCodecFound([this](char type) { videoTypes.push_back(static_cast<unsigned char>(type)); });
        filter.setOnAudioStreamCodecFound([this](char type) { audioTypes.push_back(static_cast<unsigned char>(type)); });
        filter.setOnStreamCodecChanged([this] { ++changes; });
        filter.setOnAudioFrame([this](char const* data, unsigned long size, unsigned long time) {
            audio.push_back(AudioFrame{Bytes(data, data + size), time});
        });
    }

    // As a byte stream: what the chain leaves stays in front of the next bytes.
    void feed(Bytes const& bytes, std::size_t chunk = 0)
    {
        if (chunk == 0)
            chunk = bytes.size();
        for (std::size_t i = 0; i < bytes.size(); i += chunk) {
            std::size_t const n = std::min(chunk, bytes.size() - i);
            std::ostream(&pending).write(reinterpret_cast<char const*>(bytes.data() + i), std::streamsize(n));
            chain.filter(pending);
        }
    }
    // One datagram: what the chain leaves is gone.
    std::size_t feedUnit(Bytes const& bytes)
    {
        ByteRange in = range(bytes);
        chain.filter(in);
        return std::size_t(in.size());
    }

    KovraTest::RecordingLogger logger;
    DynamicStreamFilter chain;
    PSParserFilter& filter;
    Recorder& recorder;
    boost::asio::streambuf pending;
    std::vector<unsigned> videoTypes, audioTypes;
    int changes = 0;
    std::vector<AudioFrame> audio;
};

Bytes const V1 = filled(300, 0x01);
Bytes const V2 = filled(200, 0x40);
Bytes const A1 = filled(160, 0x90);
std::vector<MapEntry> const MAP = {{0x1B, 0xE0, {0x0A, 0x04, 'e', 'n', 'g', 0x00}}, {0x90, 0xC0, {}},
                                   {0x0F, 0xC1, {}}};

// Two packs: the first with system header, map and a video and audio packet, the second with
// the next video packet 40 ms later.
Bytes twoPacks(unsigned char audioId = 0xC0)
{
    return concat({packHeader(3), systemHeader(), streamMap(MAP), pes(0xE0, V1, 900000), pes(audioId, A1, 900000),
                   packHeader(), pes(0xE0, V2, 903600), pes(0xBD, A1, 903600), packHeader()});
}

} // namespace

TEST(PSParserFilter, ReportsTheMappedTypesAndHandsOnVideoAfterItsTimestamp)
{
    Parser parser;
    parser.feed(twoPacks());
    EXPECT_EQ((std::vector<Bytes>{V1, V2}), parser.recorder.pieces());
    // The first timestamp is the base, 0: no record goes before the first payload.
    EXPECT_EQ((std::vector<std::uint64_t>{0, 40}), parser.recorder.pieceTimes());
    EXPECT_EQ(std::vector<unsigned>{0x1B}, parser.videoTypes);
    EXPECT_EQ(std::vector<unsigned>{0x90}, parser.audioTypes);
    ASSERT_EQ(1u, parser.audio.size());
    EXPECT_EQ(A1, parser.audio[0].bytes);
    EXPECT_EQ(0u, parser.audio[0].time);
    EXPECT_EQ(3u, parser.filter.streamTypes.size());
    EXPECT_TRUE(parser.logger.contains(" Found new video PS stream 0xE0 type 0x1B"));
    EXPECT_TRUE(parser.logger.contains(" Found new audio PS stream 0xC0 type 0x90"));
    EXPECT_TRUE(parser.logger.contains(" Found new unexpected PS stream 0xC1 type 0x0F"));
    EXPECT_TRUE(parser.logger.contains("   attrubute 0x0A len: 4: 65.6E.67.00."));
    // The trailing pack header waits for what follows it.
    EXPECT_EQ(14u, parser.pending.size());

    // The same map again changes nothing.
    std::size_t const logged = parser.logger.count();
    parser.feed(concat({systemHeader(), streamMap(MAP), pes(0xE0, V1, 907200)}));
    EXPECT_EQ(std::vector<unsigned>{0x1B}, parser.videoTypes);
    EXPECT_EQ(0, parser.changes);
    EXPECT_EQ(logged, parser.logger.count());
    EXPECT_EQ(80u, parser.recorder.pieceTimes().back());
}

TEST(PSParserFilter, TheAudioStreamTheBaseAndTheBackwardsFlagAreSetWhenTheFilterIsMade)
{
    Parser parser(0xC1, 1000000);
    parser.feed(twoPacks(0xC1));
    EXPECT_EQ((std::vector<std::uint64_t>{1000000, 1000040}), parser.recorder.pieceTimes());
    EXPECT_EQ(std::vector<unsigned>{0x0F}, parser.audioTypes);
    ASSERT_EQ(1u, parser.audio.size());
    EXPECT_EQ(1000000u, parser.audio[0].time);
    EXPECT_TRUE(parser.logger.contains(" Found new unexpected PS stream 0xC0 type 0x90"));

    Parser backwards(0xC0, 10000, true);
    backwards.feed(concat({packHeader(), pes(0xE0, V1, 90000), pes(0xE0, V2, 45000), pes(0xE0, V1, 135000)}));
    EXPECT_EQ((std::vector<std::uint64_t>{10000, 9500, 10500}), backwards.recorder.pieceTimes());
    EXPECT_EQ(0u, backwards.logger.count());
    // Before the first PTS with a base of 0: the timestamp stays at 0 rather than wrapping to
    // the end of the 64-bit range.
    Parser early(0xC0, 0, true);
    early.feed(concat({packHeader(), pes(0xE0, V1, 90000), pes(0xE0, V2, 45000), pes(0xE0, V1, 135000)}));
    EXPECT_EQ((std::vector<std::uint64_t>{0, 0, 500}), early.recorder.pieceTimes());
    EXPECT_EQ(0u, early.filter.videoClock.previousTimestamp);
}

TEST(PSParserFilter, AStreamCutAnywhereGivesWhatTheWholeStreamGives)
{
    // Partial headers (pack stuffing, the map) and payloads wait for the rest of their bytes.
    Bytes const stream = twoPacks();
    for (std::size_t chunk : {1, 2, 5, 13, 100, 333}) {
        SCOPED_TRACE(chunk);
        Parser parser;
        parser.feed(stream, chunk);
        EXPECT_EQ((std::vector<Bytes>{V1, V2}), parser.recorder.pieces());
        EXPECT_EQ((std::vector<std::uint64_t>{0, 40}), parser.recorder.pieceTimes());
        EXPECT_EQ(1u, parser.audio.size());
        EXPECT_EQ(std::vector<unsigned>{0x1B}, parser.videoTypes);
    }
}

TEST(PSParserFilter, AUnitOfSeveralPacketsIsReadWholeInOneCall)
{
    // A datagram chain drops what a filter leaves: audio, skipped packets and a resynchronisation
    // inside the unit must not end the call.
    Parser parser;
    Bytes const unit = concat({packHeader(), systemHeader(), streamMap(MAP), pes(0xC0, A1, 900000),
                               pes(0xBD, A1), pes(0xE0, V1, 900000), plainPes(0xBF, A1), plainPes(0xBE, Bytes(20, 0xFF)),
                               packHeader(), plainPes(0xBE, Bytes(3, 0xFF)), pes(0xC0, A1, 903600),
                               pes(0xE0, V2, 903600)});
    EXPECT_EQ(0u, parser.feedUnit(unit));
    EXPECT_EQ((std::vector<Bytes>{V1, V2}), parser.recorder.pieces());
    EXPECT_EQ(2u, parser.audio.size());
    // Padding and private stream 2 stand between the packets of recorder output: skipped by
    // their length, not by dropping the rest of the pack.
    EXPECT_EQ(0u, parser.logger.countContaining("Unexpected"));
}

TEST(PSParserFilter, ABlockOutOfPlaceIsLoggedAndSkippedToTheNextPack)
{
    struct Case {
        char const* name;
        Bytes input;
        char const* logged;
        std::vector<Bytes> payloads;
    };
    Case const cases[] = {
        {"private stream 1 right after a pack", concat({packHeader(), pes(0xBD, A1), pes(0xE0, V1), packHeader(),
            pes(0xE0, V2)}), " Unexpected block type 0xBD", {V2}},
        {"a pack right after a map", concat({packHeader(), streamMap(MAP), packHeader(), pes(0xE0, V2)}),
            " Unexpected block type 0xBA", {V2}},
        {"a system header without a map", concat({packHeader(), systemHeader(), pes(0xE0, V1), packHeader(),
            pes(0xE0, V2)}), " Unexpected block type 0xE0", {V2}},
        {"a stream that is not followed", concat({packHeader(), pes(0xE1, V1), packHeader(), pes(0xE0, V2)}),
            " Unexpected block type 0xE1", {V2}},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        Parser parser;
        parser.feed(c.input);
        EXPECT_EQ(c.payloads, parser.recorder.pieces());
        EXPECT_EQ(1u, parser.logger.countContaining(" Unexpected block type"));
        EXPECT_TRUE(parser.logger.contains(c.logged));
    }
}

TEST(PSParserFilter, ResynchronisationDiscardsInputWithoutAPackStartCode)
{
    Parser parser;
    parser.feed(concat({packHeader(), pes(0xBD, A1)}));
    EXPECT_EQ(PSParserFilter::Resync, parser.filter.state);
    parser.feed(concat({pes(0xE0, V1), {0x00, 0x00, 0x01}}));
    EXPECT_EQ(0u, parser.pending.size());
    EXPECT_EQ(PSParserFilter::Resync, parser.filter.state);
    parser.feed(concat({packHeader(), pes(0xE0, V2)}));
    EXPECT_EQ(std::vector<Bytes>{V2}, parser.recorder.pieces());
}

TEST(PSParserFilter, ATypeChangeInTheMapIsReportedAsAChange)
{
    Parser parser;
    parser.feed(concat({packHeader(), systemHeader(), streamMap(MAP), pes(0xE0, V1)}));
    parser.feed(concat({packHeader(), systemHeader(), streamMap({{0x24, 0xE0, {}}, {0x90, 0xC0, {}}}), pes(0xE0, V2)}));
    EXPECT_TRUE(parser.logger.contains(" Type of PS stream 0xE0 changed from 0x1B to 0x24"));
    EXPECT_EQ(1, parser.changes);
    EXPECT_EQ(std::vector<unsigned>{0x1B}, parser.videoTypes);
    EXPECT_EQ(0x24, parser.filter.streamTypes.at(static_cast<char>(0xE0)));
    EXPECT_EQ(0x1B, parser.filter.videoStreamType);
    // An id not followed changes type without a change report.
    parser.feed(concat({packHeader(), systemHeader(), streamMap({{0x03, 0xC1, {}}}), pes(0xE0, V2)}));
    EXPECT_EQ(1, parser.changes);
    EXPECT_TRUE(parser.logger.contains(" Type of PS stream 0xC1 changed from 0x0F to 0x03"));
}

TEST(PSParserFilter, APtsGoingBackwardsKeepsTheLastTimestamp)
{
    Parser parser;
    parser.feed(concat({packHeader(), pes(0xE0, V1, 180000), pes(0xC0, A1, 180000), pes(0xE0, V2, 270000),
                        pes(0xC0, A1, 270000), pes(0xE0, V1, 225000), pes(0xC0, A1, 225000), pes(0xE0, V2)}));
    // The late packet and the one without a PTS go out with the last good timestamp.
    EXPECT_EQ((std::vector<std::uint64_t>{0, 1000, 1000, 1000}), parser.recorder.pieceTimes());
    ASSERT_EQ(3u, parser.audio.size());
    EXPECT_EQ(1000u, parser.audio[2].time);
    EXPECT_EQ(1u, parser.logger.count());
    EXPECT_TRUE(parser.logger.contains(" Unexpected video pts was received: 225000=("));
    EXPECT_TRUE(parser.logger.contains("), when prev pts=270000=("));
}

TEST(PSParserFilter, TimestampsCountOnAcrossTheWrapOfThe33BitPts)
{
    std::int64_t const wrap = std::int64_t(1) << 33;
    Parser parser;
    parser.feed(concat({packHeader(), pes(0xE0, V1, wrap - 9000), pes(0xE0, V2, 1800), pes(0xE0, V1, wrap - 5400),
                        pes(0xE0, V2, 5400), pes(0xC0, A1, wrap - 900), pes(0xC0, A1, 900)}));
    // A late packet from before the wrap is a PTS going backwards, not one 26 hours ahead.
    EXPECT_EQ((std::vector<std::uint64_t>{0, 120, 120, 160}), parser.recorder.pieceTimes());
    EXPECT_EQ(1u, parser.logger.countContaining(" Unexpected video pts"));
    ASSERT_EQ(2u, parser.audio.size());
    EXPECT_EQ(20u, parser.audio[1].time);
}

TEST(PSParserFilter, AMalformedMapNeitherHangsNorReadsPastItself)
{
    // An entry of 4 + 65532 bytes is 0 modulo 65536: the walk must still advance.
    Bytes zeroSize = streamMap({{0x1B, 0xE0, {}}, {0x90, 0xC0, {}}});
    zeroSize[12 + 2] = 0xFF;
    zeroSize[12 + 3] = 0xFC;
    // Program descriptors that claim more than the map holds.
    Bytes longInfo = streamMap({{0x1B, 0xE0, {}}});
    longInfo[8] = 0x7F;
    // Entries that claim more than the map holds.
    Bytes longEntries = streamMap({{0x1B, 0xE0, {}}});
    longEntries[10] = 0x40;
    // A descriptor longer than its entry.
    Bytes longDescriptor = streamMap({{0x1B, 0xE0, {0x05, 0xF0, 0x01}}, {0x90, 0xC0, {}}});
    // Descriptors of an entry that claim more than the map holds, the map last in its input
    // but for one byte: they are looked at (debug logging is on) only within the map.
    {
        Bytes overrun = streamMap({{0x1B, 0xE0, {0x05, 0x01, 0x00}}});
        overrun[10] = 0x40;
        overrun[14] = 0x01;
        Parser parser;
        EXPECT_EQ(1u, parser.feedUnit(concat({packHeader(), systemHeader(), overrun, {0x00}})));
        EXPECT_EQ(std::vector<unsigned>{0x1B}, parser.videoTypes);
    }
    for (Bytes const& map : {zeroSize, longInfo, longEntries, longDescriptor}) {
        Parser parser;
        parser.feed(concat({packHeader(), systemHeader(), map, pes(0xE0, V1, 9000), packHeader()}));
        EXPECT_EQ(std::vector<Bytes>{V1}, parser.recorder.pieces());
        EXPECT_LE(parser.videoTypes.size(), 1u);
    }
}

TEST(PSParserFilter, APacketShorterThanItsHeaderIsSkippedToTheNextPack)
{
    Parser parser;
    Bytes broken = pes(0xE0, {}, 9000, 4);
    broken[5] = 2; // PES_packet_length 2, header data 9 bytes
    parser.feed(concat({packHeader(), broken, V1, packHeader(), pes(0xE0, V2, 9000)}));
    EXPECT_EQ(std::vector<Bytes>{V2}, parser.recorder.pieces());
    EXPECT_EQ(0u, parser.pending.size());
}

TEST(PSParserFilter, ALossOfSyncReturnsToABlockStartAndKeepsTypesAndClocks)
{
    Parser parser;
    Bytes const packet = pes(0xE0, V1, 90000);
    Bytes const first = concat({packHeader(), systemHeader(), streamMap(MAP), Bytes(packet.begin(), packet.end() - 100)});
    parser.feed(first);
    EXPECT_EQ(PSParserFilter::VideoPayload, parser.filter.state);
    parser.chain.processInfo(boost::any(FilterInfo::StreamOutOfSync()));
    EXPECT_EQ(PSParserFilter::BlockStart, parser.filter.state);
    EXPECT_EQ(0u, parser.filter.payloadLength);
    parser.pending.consume(parser.pending.size());
    // The rest of the payload is read as a block start, and skipped to the next pack.
    parser.feed(concat({Bytes(packet.end() - 100, packet.end()), packHeader(), pes(0xE0, V2, 99000)}));
    EXPECT_EQ(std::vector<Bytes>{V2}, parser.recorder.pieces());
    EXPECT_EQ(100u, parser.recorder.pieceTimes().back());
    EXPECT_EQ(std::vector<unsigned>{0x1B}, parser.videoTypes);
    EXPECT_EQ(1u, parser.logger.countContaining(" Unexpected block type"));
}

TEST(PSParserFilter, AStreamWhosePtsStartsAtZeroIsTimedFromItsFirstPacket)
{
    // Multiplexers start at 0; a later 0 is an empty PTS field of a device and is ignored.
    Parser parser(0xC0, 5000);
    parser.feed(concat({packHeader(), pes(0xE0, V1, 0), pes(0xE0, V2, 3600), pes(0xE0, V1, 0), pes(0xE0, V2, 7200)}));
    EXPECT_EQ((std::vector<std::uint64_t>{5000, 5040, 5040, 5080}), parser.recorder.pieceTimes());
    EXPECT_EQ(0u, parser.logger.count());
}

TEST(PSParserFilter, APaddingPacketCutAfterItsIdWaitsForItsLength)
{
    // Five bytes show the id but not the length: nothing is read past them.
    Parser parser;
    Bytes const padding = plainPes(0xBE, Bytes(10, 0xFF));
    EXPECT_EQ(5u, parser.feedUnit(concat({packHeader(), Bytes(padding.begin(), padding.begin() + 5)})));
    parser.feed(concat({packHeader(), Bytes(padding.begin(), padding.begin() + 5)}));
    parser.feed(concat({Bytes(padding.begin() + 5, padding.end()), pes(0xE0, V1)}));
    EXPECT_EQ(std::vector<Bytes>{V1}, parser.recorder.pieces());
}
