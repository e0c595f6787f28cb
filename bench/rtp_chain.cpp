// The live video path per RTP packet: RTP filter, a pass-through link and the video sender into a
// host frame factory that reuses its buffer, on a real H.264 stream made by GStreamer. Prints the
// time and the heap allocations per packet; the steady state should allocate nothing.
#include <string>
#include <vector>

#include <unistd.h>

#include <benchmark/benchmark.h>

#include "AllocationCounter.h"
#include "filters/BufferSender.h"
#include "filters/DynamicStreamFilter.h"
#include "rtp/RTCP.h"
#include "rtp/RTP.h"
#include "support/FrameFactoryDouble.h"
#include "support/MediaHandlersDouble.h"
#include "support/RtpStreamFixture.h"

namespace {

using namespace Zelm;
using namespace Zelm::Utility;

// A link that hands on all its input without copying: the returned range points at the same bytes.
struct PassThrough {
    ByteRange process(ByteRange& in)
    {
        // The range is saved before the input is moved to its own end; an empty remainder tells
        // the caller that everything was taken.
        ByteRange const out = in;
        in = ByteRange(in.end(), in.end());
        return out;
    }
    void consume(ByteRange) {}
};

// Made once per process and shared by both benchmarks. The process id in the file name keeps
// simultaneous runs apart.
std::vector<std::vector<char>> const& stream()
{
    static std::vector<std::vector<char>> const packets =
        KovraTest::makeH264RtpStream("/tmp/kovra_bench_h264_" + std::to_string(::getpid()) + ".rtp", 250, 1280, 720);
    return packets;
}

// Writes in network byte order: 0x1234 becomes 0x12, 0x34.
void put16(char* p, std::uint32_t v)
{
    p[0] = static_cast<char>((v >> 8) & 0xFF);
    p[1] = static_cast<char>(v & 0xFF);
}

void put32(char* p, std::uint32_t v)
{
    put16(p, v >> 16);
    put16(p + 2, v & 0xFFFF);
}

// Replays the stream for ever: every round continues its sequence numbers and RTP times, so the
// chain sees one endless stream without gaps.
class Replay {
public:
    // Copies the packets, because next() rewrites their headers and the shared stream must stay as
    // it was. The stream must not be empty and each packet needs at least 8 bytes: the RTP
    // sequence number is at bytes 2 and 3, the timestamp at 4 to 7.
    explicit Replay(std::vector<std::vector<char>> const& packets) : m_packets(packets)
    {
        auto read32 = [](std::vector<char> const& p, std::size_t at) {
            // Without the unsigned cast a byte such as 0x80 could be sign-extended and spoil the
            // higher bytes.
            auto b = [&](std::size_t i) { return std::uint32_t(static_cast<unsigned char>(p[at + i])); };
            return (b(0) << 24) | (b(1) << 16) | (b(2) << 8) | b(3);
        };
        for (auto const& p : m_packets) {
            m_sequence.push_back(static_cast<std::uint16_t>(static_cast<unsigned char>(p[2]) << 8 | static_cast<unsigned char>(p[3])));
            m_time.push_back(read32(p, 4));
        }
        // The extra 3600 ticks, 40 ms at 90 kHz, keep the first packet of a round from sharing the
        // time of the last one before it. With times from 1000 to 897400 the span is 900000, so
        // round 1 starts at 901000.
        m_timeSpan = m_time.back() - m_time.front() + 3600;
    }

    std::vector<char> const& next()
    {
        std::vector<char>& p = m_packets[m_index];
        // Computed from the saved original, not from the header already shifted, so rounds do not
        // add up twice. The cast wraps at 65536 as RTP does: 65000 plus one round of 1000 packets
        // gives 464.
        put16(&p[2], static_cast<std::uint16_t>(m_sequence[m_index] + m_round * m_packets.size()));
        put32(&p[4], m_time[m_index] + static_cast<std::uint32_t>(m_round) * m_timeSpan);
        if (++m_index == m_packets.size()) {
            m_index = 0;
            ++m_round;
        }
        return p;
    }
    std::size_t size() const { return m_packets.size(); }

private:
    std::vector<std::vector<char>> m_packets;
    std::vector<std::uint16_t> m_sequence;
    std::vector<std::uint32_t> m_time;
    std::uint32_t m_timeSpan = 0;
    std::size_t m_index = 0;
    std::uint64_t m_round = 0;
};

// Both benchmarks run this same set-up and differ only in collectFrames.
void runChain(benchmark::State& state, bool collectFrames)
{
    DynamicStreamFilter chain;
    RTPFilter& rtp = chain.append<RTPFilter>();
    chain.append<PassThrough>();
    VideoBufferSendingFilter& sender = chain.append<VideoBufferSendingFilter>();
    RTPReceptionStats stats;
    stats.clockRate = 90000;
    rtp.payloadType = 96;
    rtp.collectFrames = collectFrames;
    // The filter and the timestamp converter work on the same statistics object, which also
    // supplies the lost counter at the end.
    rtp.receptionStats = &stats;
    rtp.timestampConverter = [&stats](std::uint32_t time) { return stats.handleRtpTime(time); };
    KovraTest::ReusingFrameFactory factory;
    KovraTest::CountingVideoHandler handler;
    VideoSinkParams sink;
    sink.handler = &handler;
    sink.factory = &factory;
    sender.sink = sink;
    sender.codecName = "H264";
    chain.processInfo(boost::any(FilterInfo::SetKeyFrame{true}));

    Replay replay(stream());
    auto feed = [&] {
        std::vector<char> const& datagram = replay.next();
        ByteRange in(datagram.data(), datagram.data() + datagram.size());
        chain.filter(in);
    };
    // One round first, so that every buffer has reached its size.
    for (std::size_t i = 0; i < replay.size(); ++i)
        feed();

    // Taken after the warm-up round, so buffers growing to their size are not counted.
    std::uint64_t const allocationsBefore = KovraBench::allocations();
    std::uint64_t packets = 0;
    for (auto _ : state) {
        feed();
        ++packets;
    }
    // Read before the counters are filled in, because adding entries to them allocates.
    std::uint64_t const allocations = KovraBench::allocations() - allocationsBefore;
    state.counters["allocs_per_packet"] =
        benchmark::Counter(packets ? double(allocations) / double(packets) : 0.0);
    // Frames and lost packets include the warm-up round, as neither count is reset after it.
    state.counters["frames"] = benchmark::Counter(double(handler.frames));
    state.counters["lost"] = benchmark::Counter(double(stats.lost));
    state.SetItemsProcessed(static_cast<std::int64_t>(packets));
}

void BM_RtpFilterPassThroughVideoSender_Packets(benchmark::State& state)
{
    runChain(state, false);
}

void BM_RtpFilterPassThroughVideoSender_Frames(benchmark::State& state)
{
    runChain(state, true);
}

} // namespace

BENCHMARK(BM_RtpFilterPassThroughVideoSender_Packets);
BENCHMARK(BM_RtpFilterPassThroughVideoSender_Frames);
