// The MPEG-2 transport-stream demultiplexer on hand-made packets (sync, program and stream
// selection, PES reassembly, continuity, times), then ffmpeg's and GStreamer's transport streams
// (H.264 with AAC, MPEG-2, MPEG-4) through the chains the factory builds for a "udp" track and an
// "MP2T" RTP track: frame counts and key flags against ffprobe, the stream against the decoder.
#include <map>

#include <gtest/gtest.h>

#include "MpegTestSupport.h"
#include "Limits.h"
#include "filters/mpeg/MpegTsParser.h"
#include "support/FakeMediaClock.h"

using namespace MpegTest;
using Zelm::Utility::ByteRange;
using Zelm::Utility::MPEG2TSParser;

namespace {

int const PMT_PID = 0x1000;
int const VIDEO_PID = 0x100;
int const AUDIO_PID = 0x101;
int const FFMPEG_VIDEO_PID = 0x100; // where ffmpeg's muxer puts the first stream

Bytes be16(unsigned value)
{
    return {static_cast<unsigned char>(value >> 8), static_cast<unsigned char>(value)};
}

// A section with its 12-bit length filled in and a CRC that nothing checks.
Bytes section(unsigned char tableId, Bytes const& body)
{
    Bytes const crc{0xDE, 0xAD, 0xBE, 0xEF};
    unsigned const length = static_cast<unsigned>(body.size() + crc.size());
    return concat({{tableId, static_cast<unsigned char>(0xB0 | (length >> 8)), static_cast<unsigned char>(length)},
                   body, crc});
}

Bytes pat(std::vector<std::pair<unsigned, int>> const& programs)
{
    Bytes body{0x00, 0x01, 0xC1, 0x00, 0x00};
    for (auto const& p : programs)
        body = concat({body, be16(p.first), be16(0xE000 | unsigned(p.second))});
    return section(0x00, body);
}

struct Entry {
    unsigned type;
    int pid;
    Bytes descriptors;
};

Bytes pmt(std::vector<Entry> const& entries, int pcrPid = VIDEO_PID)
{
    Bytes body = concat({be16(1), {0xC1, 0x00, 0x00}, be16(0xE000 | unsigned(pcrPid)), be16(0xF000)});
    for (Entry const& e : entries)
        body = concat({body, {static_cast<unsigned char>(e.type)}, be16(0xE000 | unsigned(e.pid)),
                       be16(0xF000 | unsigned(e.descriptors.size())), e.descriptors});
    return section(0x02, body);
}

// A PES packet with a PTS (header data length 5); length 0 leaves its end open.
Bytes pes(unsigned char streamId, Bytes const& payload, bool withLength = false)
{
    Bytes const header{0x80, 0x80, 0x05, 0x21, 0x00, 0x01, 0x00, 0x01};
    unsigned const length = withLength ? static_cast<unsigned>(header.size() + payload.size()) : 0;
    return concat({{0, 0, 1, streamId}, be16(length), header, payload});
}

struct Pcr {
    std::uint64_t base;
    bool discontinuity;
};

// Writes transport packets with a continuity counter per PID.
class TsWriter {
public:
    Bytes packet(int pid, bool unitStart, Bytes const& payload, Pcr const* pcr = nullptr)
    {
        std::size_t const n = payload.size();
        bool const adaptation = n < 184 || pcr;
        unsigned const control = adaptation ? (n ? 3 : 2) : 1;
        Bytes p{0x47, static_cast<unsigned char>((unitStart ? 0x40 : 0) | ((pid >> 8) & 0x1F)),
                static_cast<unsigned char>(pid), static_cast<unsigned char>((control << 4) | (m_counters[pid]++ & 15))};
        if (adaptation) {
            std::size_t const length = 183 - n;
            p.push_back(static_cast<unsigned char>(length));
            if (length > 0) {
                p.push_back(static_cast<unsigned char>((pcr && pcr->discontinuity ? 0x80 : 0) | (pcr ? 0x10 : 0)));
                if (pcr) {
                    std::uint64_t const b = pcr->base;
                    p.insert(p.end(), {static_cast<unsigned char>(b >> 25), static_cast<unsigned char>(b >> 17),
                                       static_cast<unsigned char>(b >> 9), static_cast<unsigned char>(b >> 1),
                                       static_cast<unsigned char>(((b & 1) << 7) | 0x7E), 0x00});
                }
                p.resize(4 + 1 + length, 0xFF);
            }
        }
        p.insert(p.end(), payload.begin(), payload.end());
        EXPECT_EQ(188u, p.size());
        return p;
    }
    // A section behind a pointer field of 0, in as many packets as it needs.
    Bytes table(int pid, Bytes const& s, unsigned char pointer = 0)
    {
        return split(pid, concat({{pointer}, Bytes(pointer, 0xAA), s}));
    }
    // A PES packet in as many packets as it needs, the first with a PCR when given.
    Bytes split(int pid, Bytes const& bytes, Pcr const* pcr = nullptr)
    {
        Bytes out;
        std::size_t offset = 0;
        bool first = true;
        while (offset < bytes.size()) {
            std::size_t const room = (first && pcr) ? 176 : 184;
            std::size_t const n = std::min(room, bytes.size() - offset);
            out = concat({out, packet(pid, first, Bytes(bytes.begin() + static_cast<long>(offset),
                                                        bytes.begin() + static_cast<long>(offset + n)),
                                      first ? pcr : nullptr)});
            offset += n;
            first = false;
        }
        return out;
    }
    Bytes programs(std::vector<Entry> const& entries)
    {
        return concat({table(0, pat({{1, PMT_PID}})), table(PMT_PID, pmt(entries))});
    }

private:
    std::map<int, unsigned> m_counters;
};

// The parser alone with a capture behind it.
struct Demultiplexer {
    Demultiplexer() : chain(&logger), parser(chain.append<MPEG2TSParser>()), capture(chain.append<Capture>()) {}

    // Feeds the bytes; returns what the parser left of them.
    std::size_t feed(Bytes const& bytes)
    {
        ByteRange in = range(bytes);
        chain.filter(in);
        return in.size();
    }
    std::vector<Bytes> outputs() const
    {
        std::vector<Bytes> out;
        for (Piece const& p : capture.pieces)
            out.push_back(p.bytes);
        return out;
    }

    KovraTest::RecordingLogger logger;
    Zelm::Utility::DynamicStreamFilter chain;
    MPEG2TSParser& parser;
    Capture& capture;
};

Bytes const H264_ES_1{0, 0, 0, 1, 0x65, 0x11, 0x22};
Bytes const H264_ES_2{0, 0, 0, 1, 0x41, 0x33, 0x44};
Bytes const H264_ES_3{0, 0, 0, 1, 0x41, 0x55};

} // namespace

TEST(MpegTsParser, TakesWholePacketsOnlyAndResynchronisesOnTheSyncByte)
{
    TsWriter w;
    Bytes const stream = w.programs({{0x1B, VIDEO_PID, {}}});
    Demultiplexer d;
    EXPECT_EQ(100u, d.feed(Bytes(stream.begin(), stream.begin() + 100))) << "less than a packet is left";
    EXPECT_EQ(-1, d.parser.pmtPid);
    EXPECT_EQ(50u, d.feed(concat({stream, Bytes(50, 0x47)}))) << "a trailing partial packet is left";
    EXPECT_EQ(VIDEO_PID, d.parser.esPid);

    Demultiplexer junk;
    junk.logger.setThreshold(0);
    EXPECT_EQ(0u, junk.feed(concat({{0x00, 0x11, 0x22}, stream})));
    EXPECT_EQ(VIDEO_PID, junk.parser.esPid);
    EXPECT_EQ(1u, junk.logger.countContaining("MPEGTS, out of sync."));
    Demultiplexer noSync;
    EXPECT_EQ(0u, noSync.feed(Bytes(400, 0x00))) << "junk without a sync byte is skipped to its end";
}

TEST(MpegTsParser, TakesTheFirstProgramAndTheFirstStreamTheSelectorAccepts)
{
    TsWriter w;
    {
        Demultiplexer d;
        d.logger.setThreshold(0);
        d.feed(w.table(0, pat({{0, 0x10}, {1, PMT_PID}, {2, 0x1100}})));
        EXPECT_EQ(PMT_PID, d.parser.pmtPid) << "program 0 is the network, not a program";
        EXPECT_TRUE(d.logger.contains(
            "MPEGTS, more than one PMT table in stream. Current PMT pid = 4096, while in the stream found pid = 4352"));
    }
    Bytes const audioFirst = w.programs({{0x0F, AUDIO_PID, {0x0A, 0x04, 'e', 'n', 'g', 0}}, {0x1B, VIDEO_PID, {}}});
    {
        // Only what the library frames is offered: the AAC stream is passed by.
        Demultiplexer d;
        std::vector<std::string> offered;
        d.parser.onStreamFound = [&](std::string const& media, std::string const& encoding) {
            offered.push_back(media + "/" + encoding);
            return true;
        };
        d.feed(audioFirst);
        EXPECT_EQ(std::vector<std::string>{"video/H264"}, offered);
        EXPECT_EQ(VIDEO_PID, d.parser.esPid);
    }
    {
        Demultiplexer d;
        d.feed(audioFirst);
        EXPECT_EQ(AUDIO_PID, d.parser.esPid) << "without a selector the first stream is taken";
    }
    {
        Demultiplexer d;
        d.parser.onStreamFound = [](std::string const&, std::string const&) { return true; };
        Bytes const h265 = w.programs({{0x24, VIDEO_PID, {}}});
        d.feed(concat({h265, w.table(PMT_PID, pmt({{0x24, VIDEO_PID, {}}}))}));
        EXPECT_EQ(-1, d.parser.esPid);
        EXPECT_EQ(2u, d.logger.countContaining("MPEGTS, no PES stream selected from PMT.")) << "once per PMT copy";
    }
    {
        // A section behind a non-zero pointer field is read from where the pointer leads.
        Demultiplexer d;
        d.feed(concat({w.table(0, pat({{1, PMT_PID}}), 3), w.table(PMT_PID, pmt({{0x02, VIDEO_PID, {}}}))}));
        EXPECT_EQ(VIDEO_PID, d.parser.esPid);
        EXPECT_TRUE(d.logger.contains(
            "MPEGTS, encountered section with non-zero pointer field. This is not supported yet."));
    }
}

TEST(MpegTsParser, HandsOnEachPesPayloadWithoutItsHeaderWhenItEnds)
{
    TsWriter w;
    Bytes const programs = w.programs({{0x1B, VIDEO_PID, {}}});
    Bytes big(1000, 0x77);
    big[0] = 0;
    big[1] = 0;
    big[2] = 1;
    {
        // Without a length a packet ends when the next begins; the last one never does.
        Demultiplexer d;
        d.feed(concat({programs, w.split(VIDEO_PID, pes(0xE0, H264_ES_1)), w.split(VIDEO_PID, pes(0xE0, big))}));
        d.feed(w.split(VIDEO_PID, pes(0xE0, H264_ES_2)));
        EXPECT_EQ((std::vector<Bytes>{H264_ES_1, big}), d.outputs());
    }
    {
        // With a length it goes out as soon as it is complete.
        Demultiplexer d;
        d.feed(concat({programs, w.split(VIDEO_PID, pes(0xE0, big, true))}));
        EXPECT_EQ(std::vector<Bytes>{big}, d.outputs());
    }
    {
        // One packet ends an open PES packet and holds the whole of a next one: two outputs,
        // neither broken, and the INFO line that tells of the case.
        Demultiplexer d;
        d.feed(concat({programs, w.split(VIDEO_PID, pes(0xE0, H264_ES_1)), w.split(VIDEO_PID, pes(0xE0, H264_ES_2, true)),
                       w.split(VIDEO_PID, pes(0xE0, H264_ES_3))}));
        EXPECT_EQ((std::vector<Bytes>{H264_ES_1, H264_ES_2}), d.outputs());
        EXPECT_TRUE(d.logger.contains("MPEGTS, two consequential PES packets in single TS packet. The returned packet "
                                      "may be broken."));
    }
    {
        // A stream id whose header is not stripped keeps it; a payload that begins no PES packet
        // is dropped, and so are the packets of the stream before its first unit start.
        Demultiplexer d;
        d.feed(concat({programs, w.packet(VIDEO_PID, false, Bytes(184, 0x42)), w.split(VIDEO_PID, pes(0xBF, H264_ES_1)),
                       w.packet(VIDEO_PID, true, Bytes(184, 0x43)), w.split(VIDEO_PID, pes(0xE0, H264_ES_2)),
                       w.split(VIDEO_PID, pes(0xE0, H264_ES_3))}));
        EXPECT_EQ((std::vector<Bytes>{pes(0xBF, H264_ES_1), H264_ES_2}), d.outputs());
    }
}

TEST(MpegTsParser, AContinuityGapDropsTheDamagedPesPacketNotTheStream)
{
    TsWriter w;
    Bytes const programs = w.programs({{0x1B, VIDEO_PID, {}}});
    Bytes big(600, 0x66);
    big[2] = 1;
    Bytes const first = w.split(VIDEO_PID, pes(0xE0, H264_ES_1));
    Bytes const damaged = w.split(VIDEO_PID, pes(0xE0, big));
    Bytes const next = w.split(VIDEO_PID, pes(0xE0, H264_ES_2));
    Bytes const last = w.split(VIDEO_PID, pes(0xE0, H264_ES_3));
    Demultiplexer d;
    // The second packet of the damaged PES packet is lost; the packet after it is sent twice.
    d.feed(concat({programs, first, Bytes(damaged.begin(), damaged.begin() + 188),
                   Bytes(damaged.begin() + 376, damaged.end()), next, next, last}));
    EXPECT_EQ((std::vector<Bytes>{H264_ES_1, H264_ES_2}), d.outputs()) << "a packet sent twice is taken once";
    EXPECT_EQ(1, d.capture.outOfSync);
    EXPECT_EQ(1u, d.parser.continuityErrors());

    // A loss the transport reports drops what was gathered too; program and stream stay.
    Demultiplexer lost;
    TsWriter u;
    Bytes const open = u.split(VIDEO_PID, pes(0xE0, big));
    lost.feed(concat({u.programs({{0x1B, VIDEO_PID, {}}}), Bytes(open.begin(), open.begin() + 188)}));
    lost.chain.processInfo(boost::any(Zelm::Utility::FilterInfo::StreamOutOfSync()));
    lost.feed(concat({Bytes(open.begin() + 188, open.end()), u.split(VIDEO_PID, pes(0xE0, H264_ES_2)),
                      u.split(VIDEO_PID, pes(0xE0, H264_ES_3))}));
    EXPECT_EQ(std::vector<Bytes>{H264_ES_2}, lost.outputs());
    EXPECT_EQ(VIDEO_PID, lost.parser.esPid);
}

TEST(MpegTsParser, StampsEachPayloadWithTheTimeItsFirstPacketCame)
{
    TsWriter w;
    Bytes const programs = w.programs({{0x1B, VIDEO_PID, {}}});
    {
        // Behind an RTP filter: the wall-clock time of the RTP layer.
        Demultiplexer d;
        d.feed(programs);
        d.chain.processInfo(boost::any(Zelm::Utility::FilterInfo::SetTimeStamp{5000}));
        d.feed(w.split(VIDEO_PID, pes(0xE0, H264_ES_1)));
        d.chain.processInfo(boost::any(Zelm::Utility::FilterInfo::SetTimeStamp{5040}));
        d.feed(w.split(VIDEO_PID, pes(0xE0, H264_ES_2)));
        d.chain.processInfo(boost::any(Zelm::Utility::FilterInfo::SetTimeStamp{5080}));
        d.feed(w.split(VIDEO_PID, pes(0xE0, H264_ES_3)));
        ASSERT_EQ(2u, d.capture.pieces.size());
        EXPECT_EQ(5000u, d.capture.pieces[0].time);
        EXPECT_EQ(5040u, d.capture.pieces[1].time);
    }
    {
        // Without one: the programme clock, anchored to the wall clock at its first reading, across
        // the wrap of its 33-bit base; a discontinuity anchors it again.
        KovraTest::FakeMediaClock clock(1700000000000ull);
        Demultiplexer d;
        d.feed(programs);
        std::uint64_t const wrap = std::uint64_t(1) << 33;
        Pcr const readings[] = {{90000, false}, {90000 + 3600, false}, {wrap - 1800, false}, {1800, false},
                                {500000000, true}, {500000000 + 90, false}};
        Pcr const start{wrap - 1800 - 7200, false};
        d.feed(w.split(VIDEO_PID, pes(0xE0, H264_ES_1), &readings[0]));
        clock.advance(10000); // the wall clock plays no part once the clock is anchored
        d.feed(w.split(VIDEO_PID, pes(0xE0, H264_ES_2), &readings[1]));
        d.feed(w.split(VIDEO_PID, pes(0xE0, H264_ES_1), &start));
        d.feed(w.split(VIDEO_PID, pes(0xE0, H264_ES_2), &readings[2]));
        d.feed(w.split(VIDEO_PID, pes(0xE0, H264_ES_1), &readings[3]));
        d.feed(w.split(VIDEO_PID, pes(0xE0, H264_ES_2), &readings[4]));
        d.feed(w.split(VIDEO_PID, pes(0xE0, H264_ES_1), &readings[5]));
        d.feed(w.split(VIDEO_PID, pes(0xE0, H264_ES_3)));
        std::vector<std::uint64_t> times;
        for (Piece const& p : d.capture.pieces)
            times.push_back(p.time);
        std::uint64_t const t0 = 1700000000000ull;
        // 90 kHz ticks as milliseconds: +40 ms; a jump back is a restart; +80 ms and +40 ms over the wrap.
        std::uint64_t const t1 = t0 + 10000;
        EXPECT_EQ((std::vector<std::uint64_t>{t0, t0 + 40, t1, t1 + 80, t1 + 120, t1, t1 + 1}), times);
    }
}

TEST(MpegTsParser, BoundsAdaptationFieldsPesPacketsAndSectionsByTheirLimits)
{
    TsWriter w;
    Demultiplexer d;
    d.feed(w.programs({{0x1B, VIDEO_PID, {}}}));
    // An adaptation field that claims more than the packet holds.
    Bytes lying = w.packet(VIDEO_PID, true, pes(0xE0, H264_ES_1));
    lying[4] = 0xF0;
    d.feed(lying);
    // A PES packet that never ends and never stops: dropped once it passes the limit.
    Bytes payload(184, 0x11);
    d.feed(w.packet(VIDEO_PID, true, concat({pes(0xE0, {}), Bytes(170, 0x11)})));
    Bytes run;
    for (std::size_t i = 0; i * 184 < Zelm::Limits::MPEG_TS_PES_SIZE + 184; ++i) {
        Bytes const packet = w.packet(VIDEO_PID, false, payload);
        run.insert(run.end(), packet.begin(), packet.end());
    }
    d.feed(run);
    EXPECT_EQ(1, d.capture.outOfSync);
    d.feed(concat({w.split(VIDEO_PID, pes(0xE0, H264_ES_2)), w.split(VIDEO_PID, pes(0xE0, H264_ES_3))}));
    EXPECT_EQ(std::vector<Bytes>{H264_ES_2}, d.outputs());

    // A section that claims to be longer than a PAT may be is dropped; the next one is read.
    Demultiplexer tables;
    Bytes huge = pat({{1, PMT_PID}});
    huge[1] = 0xBF;
    huge[2] = 0xA0;
    tables.feed(w.table(0, huge));
    EXPECT_EQ(-1, tables.parser.pmtPid);
    tables.feed(w.table(0, pat({{1, PMT_PID}})));
    EXPECT_EQ(PMT_PID, tables.parser.pmtPid);
}

namespace {

struct TsStream {
    char const* what;
    char const* file;  // a transport stream, or RTP packets of one
    char const* name;  // what ffprobe read
    char const* format;
    std::size_t behind; // frames that stay behind at the end of the stream
};

void PrintTo(TsStream const& s, std::ostream* out)
{
    *out << s.what;
}

class TsRealStream : public ::testing::TestWithParam<TsStream> {
};

} // namespace

TEST_P(TsRealStream, DeliversTheVideoOfTheStreamFrameForFrame)
{
    TsStream const s = GetParam();
    std::vector<bool> const keys = readKeyFlags(s.name);
    ASSERT_EQ(keys.size(), readFrameCount(s.name));
    std::string const file = s.file;
    bool const rtp = file.size() > 4 && file.compare(file.size() - 4, 4, ".rtp") == 0;
    VideoChain chain(rtp ? videoTrack("MP2T", "RTP/AVP", 33) : videoTrack("MP2T", "udp"));
    ASSERT_TRUE(chain.built);
    if (rtp)
        chain.feed(readRtpDump(file));
    else
        chain.feedStream(readFile(mediaPath(file)), 7 * 188); // seven packets a datagram, as senders do

    std::vector<KovraTest::FrameRecord> const frames = chain.frames();
    ASSERT_EQ(keys.size() - s.behind, frames.size());
    for (std::size_t i = 0; i < frames.size(); ++i) {
        EXPECT_EQ(keys[i], frames[i].key) << "frame " << i;
        if (i > 0) {
            EXPECT_GE(frames[i].timestamp, frames[i - 1].timestamp) << "frame " << i;
        }
    }
    if (rtp) {
        // Each frame has the time of the RTP packet its PES packet began in.
        std::vector<std::uint64_t> starts;
        for (Bytes const& packet : readRtpDump(file))
            for (std::size_t at = 12; at + 188 <= packet.size(); at += 188)
                if ((packet[at + 1] & 0x40) && (((packet[at + 1] & 0x1F) << 8) | packet[at + 2]) == FFMPEG_VIDEO_PID)
                    starts.push_back(
                        ((std::uint64_t(packet[4]) << 24) | (packet[5] << 16) | (packet[6] << 8) | packet[7]) / 90);
        ASSERT_GE(starts.size(), frames.size());
        for (std::size_t i = 0; i < frames.size(); ++i)
            EXPECT_EQ(starts[i], frames[i].timestamp) << "frame " << i;
    } else {
        // The programme clock runs at the frame rate.
        std::uint64_t const span = frames.back().timestamp - frames.front().timestamp;
        EXPECT_NEAR(double((frames.size() - 1) * 40), double(span), 200.0);
    }
    EXPECT_FALSE(chain.logger.contains("Dropped")) << "bytes were left to the RTP filter";
    std::string const out = temporaryPath(std::string(s.what) + "." + s.format);
    writeFile(out, chain.stream());
    EXPECT_EQ("", decodeErrors(out, s.format));
    EXPECT_EQ(frames.size(), decodedFrames(out, s.format));
}

// The last PES packet is complete only when the next would begin; a framer that waits for the
// next picture holds one more.
INSTANTIATE_TEST_SUITE_P(Muxers, TsRealStream,
    ::testing::Values(TsStream{"H264AacUdp", "h264_aac.ts", "h264_aac", "h264", 2},
        TsStream{"H264AacRtp", "h264_aac-gst.rtp", "h264_aac", "h264", 2},
        TsStream{"Mpeg2Udp", "mpeg2.ts", "mpeg2", "mpegvideo", 2},
        TsStream{"Mpeg4Udp", "mpeg4.ts", "mpeg4", "m4v", 1}),
    [](::testing::TestParamInfo<TsStream> const& info) { return std::string(info.param.what); });
