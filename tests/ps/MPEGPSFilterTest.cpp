// The program-stream demultiplexer that binds whole chains to stream numbers.
#include <gtest/gtest.h>

#include "PsTestSupport.h"
#include "filters/DynamicStreamFilter.h"
#include "filters/ps/MPEGPSFilter.h"
#include "support/RecordingLogger.h"

using namespace Zelm::Utility;
using namespace PsTest;
using KovraTest::concat;
using KovraTest::range;

namespace {

// The chain must be declared before the recorder, because the recorder reference is obtained by
// appending to an already constructed chain. Whatever the demultiplexer hands to the chain ends up
// in the recorder as separate pieces.
struct Bound {
    Bound() : chain(nullptr), recorder(chain.append<Recorder>()) {}
    DynamicStreamFilter chain;
    Recorder& recorder;
};

struct Demux {
    Demux() : filter(&logger) {}
    // Checks after every call, successful or not, that no input, state or remaining payload length
    // is carried over. The demultiplexer does not wait for more bytes, so each call must bring
    // complete packets.
    bool feed(Bytes const& bytes)
    {
        ByteRange in = range(bytes);
        bool const result = filter.process(in);
        EXPECT_TRUE(in.empty()) << "the input is always taken whole";
        EXPECT_EQ(MPEGPSFilter::Start, filter.state);
        EXPECT_EQ(0, filter.payloadLength);
        return result;
    }
    KovraTest::RecordingLogger logger;
    MPEGPSFilter filter;
};

// Different lengths and start values make a payload that reached the wrong chain show up in the
// comparison.
Bytes const VIDEO = filled(100, 0x10);
Bytes const AUDIO = filled(40, 0x80);

} // namespace

TEST(MPEGPSFilter, AWholePackGivesEachBoundChainItsPayloadsAndSkipsTheRest)
{
    Demux demux;
    Bound video0, video3, audio3;
    demux.filter.setVideoStreamNum(0, video0.chain);
    demux.filter.setVideoStreamNum(3, video3.chain);
    demux.filter.setAudioStreamNum(3, audio3.chain);
    // Streams 0xE0 and 0xC3 are bound, 0xC1 is not. 0xF3 shares its low four bits with video
    // stream 3, so it would reach that chain if only those bits were looked at. The 3 extra header
    // bytes on 0xC3 must not appear in its payload.
    Bytes const input = concat({packHeader(2), systemHeader(),
        streamMap({{0x1B, 0xE0, {}}, {0x0F, 0xC3, {}}}), pes(0xE0, VIDEO, 9000), pes(0xC1, AUDIO, 9000),
        pes(0xF3, AUDIO), pes(0xC3, AUDIO, 9000, 3), pes(0xE0, Bytes(VIDEO.begin(), VIDEO.begin() + 10))});
    EXPECT_TRUE(demux.feed(input));
    EXPECT_EQ((std::vector<Bytes>{VIDEO, Bytes(VIDEO.begin(), VIDEO.begin() + 10)}), video0.recorder.pieces());
    // Id 0xF3 is no video stream: stream 3 never sees it.
    EXPECT_TRUE(video3.recorder.pieces().empty());
    EXPECT_EQ(std::vector<Bytes>{AUDIO}, audio3.recorder.pieces());
    // Packets of unbound streams are skipped silently.
    EXPECT_EQ(0u, demux.logger.count());
    // The last start code classified was the last video packet's.
    EXPECT_EQ(0u, demux.filter.streamNumber);
    EXPECT_EQ(MPEGPSFilter::VIDEO, demux.filter.streamType);
}

TEST(MPEGPSFilter, PaddingAndPrivatePacketsAreSkippedWithoutLosingTheRestOfThePack)
{
    // DVD and recorder output puts these between the packets of a pack.
    Demux demux;
    Bound video;
    demux.filter.setVideoStreamNum(0, video.chain);
    // 0xBE and 0xBF packets have their data directly after the length field, without the PES
    // header extension that 0xBD and 0xE0 carry. The video packet at the end shows that both forms
    // were skipped by the right length.
    EXPECT_TRUE(demux.feed(concat({packHeader(), pes(0xBD, AUDIO, 1000), pes(0xE0, VIDEO),
        plainPes(0xBE, Bytes(30, 0xFF)), plainPes(0xBF, AUDIO), pes(0xE0, VIDEO)})));
    EXPECT_EQ((std::vector<Bytes>{VIDEO, VIDEO}), video.recorder.pieces());
}

TEST(MPEGPSFilter, UnusableInputDropsTheRestAndTheNextCallStartsAfresh)
{
    struct Case {
        char const* name;
        Bytes input;
        bool result;
        // Payloads delivered before the bad part. Packets ahead of it in the same call have
        // already been handed on and are not taken back.
        std::size_t payloads;
        char const* logged;
    };
    Bytes const videoPacket = pes(0xE0, VIDEO);
    // One byte short of what its length field announces.
    Bytes truncated(videoPacket.begin(), videoPacket.end() - 1);
    Bytes shortHeader = pes(0xE0, {}, -1, 2);
    // The header has 2 bytes of header data, so the length must be at least 3 + 2 = 5. With 4 the
    // payload size would come out as -1.
    shortHeader[5] = 4; // PES_packet_length below 3 + PES_header_data_length
    Case const cases[] = {
        {"shorter than a unit", {0x00, 0x00, 0x01, 0xBA, 0x44, 0x00}, false, 0, nullptr},
        {"packet longer than the input", concat({packHeader(), videoPacket, truncated}), false, 1, nullptr},
        {"packet header shorter than its header data", concat({packHeader(), shortHeader, videoPacket}), false, 0,
            nullptr},
        {"MPEG-1 pack header", concat({mpeg1PackHeader(), videoPacket}), false, 0,
            "MPEGPSFilter: MPEGPS Pack Header (0x01BA) corrupted."},
        {"no pack start code to resynchronise to", concat({{0x47, 0x11, 0x22}, videoPacket}), false, 0, nullptr},
        {"garbage before a pack", concat({{0x47, 0x11, 0x22}, packHeader(), videoPacket}), true, 1, nullptr},
        // Too short to hold the header data length: nothing is read past the input.
        {"packet of 7 bytes at the end", concat({packHeader(), videoPacket, {0x00, 0x00, 0x01, 0xE0, 0x00, 0x10,
            0x80}}), false, 1, nullptr},
        {"packet of 8 bytes at the end", concat({packHeader(), videoPacket, {0x00, 0x00, 0x01, 0xE0, 0x00, 0x10,
            0x80, 0x80}}), false, 1, nullptr},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        Demux demux;
        Bound video;
        demux.filter.setVideoStreamNum(0, video.chain);
        // Exact-size copies, so that a read past the end is caught.
        EXPECT_EQ(c.result, demux.feed(c.input));
        EXPECT_EQ(c.payloads, video.recorder.pieces().size());
        // A null entry demands that nothing is logged; among these cases only the MPEG-1 pack
        // header leaves a message.
        if (c.logged)
            EXPECT_TRUE(demux.logger.contains(c.logged));
        else
            EXPECT_EQ(0u, demux.logger.count());
        // A good pack through the same filter must deliver exactly one more payload, which shows
        // that the failed call left nothing behind.
        EXPECT_TRUE(demux.feed(concat({packHeader(), videoPacket})));
        EXPECT_EQ(c.payloads + 1, video.recorder.pieces().size());
    }
}

TEST(MPEGPSFilter, AnEmptyPayloadIsNotHandedOn)
{
    Demux demux;
    Bound video;
    demux.filter.setVideoStreamNum(0, video.chain);
    // The packet is well formed, so the call succeeds; the empty payload is only logged, and the
    // chain is not called.
    EXPECT_TRUE(demux.feed(concat({packHeader(), pes(0xE0, {}, 9000)})));
    EXPECT_TRUE(video.recorder.pieces().empty());
    EXPECT_TRUE(demux.logger.contains("MPEGPSFilter: empty result proceeded."));
}

TEST(MPEGPSFilter, BindingANumberAgainWarnsAndReplacesTheChain)
{
    Demux demux;
    Bound first, second, audioFirst, audioSecond, high;
    demux.filter.setVideoStreamNum(2, first.chain);
    demux.filter.setVideoStreamNum(2, second.chain);
    demux.filter.setAudioStreamNum(1, audioFirst.chain);
    demux.filter.setAudioStreamNum(1, audioSecond.chain);
    // Numbers no stream id reaches can be bound, but never receive data.
    demux.filter.setVideoStreamNum(18, high.chain);
    EXPECT_TRUE(demux.logger.contains("MPEGPSFilter: Video Stream-Filter pair already exists, overwriting."));
    EXPECT_TRUE(demux.logger.contains("MPEGPSFilter: Audio Stream-Filter pair already exists, overwriting."));
    // 0xE2 + 16 is 0xF2, which is 18 above 0xE0 and would match the number bound to the last
    // chain. It lies beyond the video ids, which end at 0xEF, so the packet is skipped.
    EXPECT_TRUE(demux.feed(concat({packHeader(), pes(0xE2, VIDEO), pes(0xC1, AUDIO), pes(0xE2 + 16, VIDEO)})));
    EXPECT_TRUE(first.recorder.pieces().empty());
    EXPECT_EQ(std::vector<Bytes>{VIDEO}, second.recorder.pieces());
    EXPECT_TRUE(audioFirst.recorder.pieces().empty());
    EXPECT_EQ(std::vector<Bytes>{AUDIO}, audioSecond.recorder.pieces());
    EXPECT_TRUE(high.recorder.pieces().empty());
}

TEST(MPEGPSFilter, ClassifiesStartCodes)
{
    Demux demux;
    Bound chain;
    // The only binding in this test, and so the only code that can give true: 0xDF - 0xC0 = 31.
    // 0xE5 is recognised as video 5 but gives false, as no chain is bound to it.
    demux.filter.setAudioStreamNum(31, chain.chain);
    struct Case {
        std::uint32_t code;
        bool result;
        unsigned number;
        MPEGPSFilter::StreamType type;
    };
    Case const cases[] = {
        {0x000001DF, true, 31, MPEGPSFilter::AUDIO}, {0x000001E5, false, 5, MPEGPSFilter::VIDEO},
        {0x000001BD, false, 99, MPEGPSFilter::AUDIO}, {0x010001E0, false, 99, MPEGPSFilter::AUDIO},
        {0x000001F0, false, 99, MPEGPSFilter::AUDIO},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.code);
        // Holds the code in big-endian byte order, as it stands in the stream.
        boost::endian::big_uint32_buf_t code(c.code);
        // 99 and AUDIO are markers: codes that are neither audio nor video must leave both outputs
        // untouched. That includes 0x010001E0, whose low byte is a video id but whose prefix is
        // wrong, and 0xF0, one past the last video id.
        unsigned number = 99;
        MPEGPSFilter::StreamType type = MPEGPSFilter::AUDIO;
        EXPECT_EQ(c.result, demux.filter.setStreamNumber(code, number, type));
        EXPECT_EQ(c.number, number);
        EXPECT_EQ(c.type, type);
    }
}
