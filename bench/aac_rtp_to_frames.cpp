// AAC-hbr RTP packets (RFC 3640) to host frames, on a stream made by GStreamer's AAC encoder and
// rtpmp4gpay: the RTP filter, the AAC depacketiser and the AAC sender into a host factory that
// reuses its buffer, as the chain factory builds them. Side by side in the same run and on the
// same packets: GStreamer's rtpmp4gdepay fed them from a file, and a plain memcpy of each payload
// (the floor). CPU time per packet (the thread's clock; getrusage of GStreamer's process), three
// runs each, minimum and median; heap allocations per packet in the steady state, which must be 0.
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "AllocationCounter.h"
#include "filters/DynamicStreamFilter.h"
#include "filters/StreamParsersDynamic.h"
#include "rtp/RTP.h"
#include "support/FrameFactoryDouble.h"
#include "support/MediaHandlersDouble.h"
#include "support/RtpStreamFixture.h"

namespace {

using namespace Zelm;
using namespace Zelm::Utility;
typedef std::vector<std::vector<char>> Packets;

std::string const MEDIA = std::string(KOVRA_BINARY_DIR) + "/bench-media";
std::string const STREAM = MEDIA + "/bench-aac-hbr.rtp";
std::string const CAPS = MEDIA + "/bench-aac-hbr.caps";

// 2000 access units of 48 kHz stereo AAC (about 42 s), one per packet as rtpmp4gpay sends them.
Packets const& packets()
{
    static Packets const stream = [] {
        std::ifstream existing(STREAM);
        if (!existing) {
            std::string const command = "mkdir -p '" + MEDIA + "' && gst-launch-1.0 -v audiotestsrc num-buffers=2000 "
                                        "samplesperbuffer=1024 ! audio/x-raw,rate=48000,channels=2 ! avenc_aac ! "
                                        "aacparse ! rtpmp4gpay pt=97 ! rtpstreampay ! filesink location='" + STREAM
                                        + "' | grep -o 'config=(string)[0-9a-f]*' | head -1 > '" + CAPS + "'";
            if (std::system(command.c_str()) != 0)
                throw std::runtime_error("making the AAC stream failed: " + command);
        }
        return KovraTest::readRfc4571File(STREAM);
    }();
    return stream;
}

std::string config()
{
    std::ifstream in(CAPS);
    std::string line;
    std::getline(in, line);
    std::string const key = "config=(string)";
    std::size_t const at = line.find(key);
    if (at == std::string::npos || line.size() == at + key.size())
        throw std::runtime_error("no AAC config in " + CAPS);
    return line.substr(at + key.size());
}

void put16(char* p, std::uint32_t v)
{
    p[0] = static_cast<char>(v >> 8);
    p[1] = static_cast<char>(v);
}

std::uint32_t get32(char const* p)
{
    auto b = [&](int i) { return std::uint32_t(static_cast<unsigned char>(p[i])); };
    return (b(0) << 24) | (b(1) << 16) | (b(2) << 8) | b(3);
}

// The stream round after round as one endless stream: sequence numbers and RTP times go on.
class Replay {
public:
    Replay() : m_packets(packets())
    {
        for (auto const& p : m_packets) {
            m_sequence.push_back(static_cast<std::uint16_t>(
                (static_cast<unsigned char>(p[2]) << 8) | static_cast<unsigned char>(p[3])));
            m_time.push_back(get32(p.data() + 4));
        }
        m_span = m_time.back() - m_time.front() + 1024;
    }
    std::vector<char> const& next()
    {
        std::vector<char>& p = m_packets[m_index];
        put16(&p[2], static_cast<std::uint16_t>(m_sequence[m_index] + m_round * m_packets.size()));
        std::uint32_t const time = m_time[m_index] + static_cast<std::uint32_t>(m_round) * m_span;
        put16(&p[4], time >> 16);
        put16(&p[6], time & 0xFFFF);
        if (++m_index == m_packets.size()) {
            m_index = 0;
            ++m_round;
        }
        return p;
    }
    std::size_t size() const { return m_packets.size(); }

private:
    Packets m_packets;
    std::vector<std::uint16_t> m_sequence;
    std::vector<std::uint32_t> m_time;
    std::uint32_t m_span = 0;
    std::size_t m_index = 0;
    std::uint64_t m_round = 0;
};

// CPU time of the calling thread (nanosecond resolution), or of the waited-for children.
double threadSeconds()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return now.tv_sec + now.tv_nsec / 1e9;
}

double childrenSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_CHILDREN, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

boost::optional<std::uint64_t> milliseconds(std::uint32_t ticks)
{
    return std::uint64_t(ticks) / 48;
}

std::size_t const MEASURED = 400000; // packets per run: 200 rounds of the stream

struct Run {
    double nanosecondsPerPacket;
    double allocationsPerPacket;
    std::uint64_t frames;
};

Run kovraRun()
{
    KovraTest::ReusingFrameFactory factory(1 << 16);
    KovraTest::CountingAudioHandler handler;
    SDP::MediaTrack track;
    track.media = "audio";
    track.protocol = "RTP/AVP";
    track.format.encodingName = "MPEG4-GENERIC";
    track.format.clockRate = 48000;
    track.format.channels = 2;
    track.format.payloadType = 97;
    track.format.sizeLength = 13;
    track.format.indexLength = 3;
    track.format.indexDeltaLength = 3;
    std::string const hex = config();
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        track.format.config.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    AudioSinkParams sink;
    sink.handler = &handler;
    sink.factory = &factory;
    DynamicStreamFilter chain(nullptr);
    if (!initializeAudioFilter(track, chain, AudioSink(sink)))
        throw std::runtime_error("no AAC chain");
    chain.find<RTPFilter>()->timestampConverter = &milliseconds;

    Replay replay;
    auto feed = [&](std::vector<char> const& p) {
        ByteRange in(p.data(), p.data() + p.size());
        chain.filter(in);
    };
    // A round first, so that every buffer has grown to what the stream needs.
    for (std::size_t i = 0; i < replay.size(); ++i)
        feed(replay.next());
    std::uint64_t const framesBefore = handler.frames;
    std::uint64_t const allocationsBefore = KovraBench::allocations();
    double const start = threadSeconds();
    for (std::size_t i = 0; i < MEASURED; ++i)
        feed(replay.next());
    double const seconds = threadSeconds() - start;
    return {seconds * 1e9 / MEASURED,
        static_cast<double>(KovraBench::allocations() - allocationsBefore) / MEASURED, handler.frames - framesBefore};
}

Run memcpyRun()
{
    std::vector<char> frame(1 << 16);
    Replay replay;
    std::uint64_t sum = 0;
    double const start = threadSeconds();
    for (std::size_t i = 0; i < MEASURED; ++i) {
        std::vector<char> const& p = replay.next();
        std::size_t const payload = p.size() - 16; // RTP header and the AU-header section
        std::memcpy(frame.data(), p.data() + 16, payload);
        benchmark::DoNotOptimize(frame.data());
        sum += payload;
    }
    double const seconds = threadSeconds() - start;
    benchmark::DoNotOptimize(sum);
    return {seconds * 1e9 / MEASURED, 0, 0};
}

// GStreamer's depayloader over the same packets from a file; its start-up is taken away with a
// run over a few packets. CPU time of the child process.
Run gstreamerRun(std::string const& big, std::string const& small, std::size_t count)
{
    std::string const caps = "application/x-rtp-stream,media=audio,clock-rate=48000,encoding-name=MPEG4-GENERIC,"
                              "payload=97,mode=AAC-hbr,streamtype=5,sizelength=13,indexlength=3,indexdeltalength=3,"
                              "config=" + config();
    auto cpu = [&](std::string const& file) {
        std::string const command = "gst-launch-1.0 -q filesrc location='" + file + "' blocksize=65536 ! " + caps
                                    + " ! rtpstreamdepay ! rtpmp4gdepay ! fakesink sync=false";
        double const before = childrenSeconds();
        if (std::system(command.c_str()) != 0)
            throw std::runtime_error("GStreamer failed: " + command);
        return childrenSeconds() - before;
    };
    double const seconds = cpu(big) - cpu(small);
    return {seconds * 1e9 / count, 0, 0};
}

void writeStream(std::string const& path, std::size_t count)
{
    Replay replay;
    std::ofstream out(path, std::ios::binary);
    for (std::size_t i = 0; i < count; ++i) {
        std::vector<char> const& p = replay.next();
        char length[2];
        put16(length, static_cast<std::uint32_t>(p.size()));
        out.write(length, 2).write(p.data(), static_cast<std::streamsize>(p.size()));
    }
}

struct Figures {
    double minimum;
    double median;
};

Figures summarise(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return {values.front(), values[values.size() / 2]};
}

} // namespace

int main()
{
    std::size_t const streamPackets = packets().size(); // made first: the config comes with it
    std::printf("stream: %zu AAC-hbr packets of GStreamer's rtpmp4gpay (48 kHz stereo, config %s)\n", streamPackets,
        config().c_str());
    std::string const big = MEDIA + "/gst-aac-" + std::to_string(::getpid()) + ".rtp";
    std::string const small = MEDIA + "/gst-aac-small-" + std::to_string(::getpid()) + ".rtp";
    std::size_t const small_count = 100;
    writeStream(big, MEASURED + small_count);
    writeStream(small, small_count);

    std::vector<double> kovra, floor, gstreamer;
    double allocations = 0;
    std::uint64_t frames = 0;
    for (int round = 0; round < 3; ++round) {
        Run const k = kovraRun();
        kovra.push_back(k.nanosecondsPerPacket);
        allocations = std::max(allocations, k.allocationsPerPacket);
        frames = k.frames;
        floor.push_back(memcpyRun().nanosecondsPerPacket);
        gstreamer.push_back(gstreamerRun(big, small, MEASURED).nanosecondsPerPacket);
    }
    std::remove(big.c_str());
    std::remove(small.c_str());

    Figures const k = summarise(kovra), f = summarise(floor), g = summarise(gstreamer);
    std::printf("\nns per packet (CPU time, %zu packets per run, 3 runs)    min      median\n", MEASURED);
    std::printf("Kovra RTP filter + AACFilter + AAC sender           %8.1f %8.1f\n", k.minimum, k.median);
    std::printf("GStreamer rtpstreamdepay ! rtpmp4gdepay             %8.1f %8.1f\n", g.minimum, g.median);
    std::printf("memcpy of the access units (floor)                  %8.1f %8.1f\n", f.minimum, f.median);
    std::printf("Kovra is %.1fx (min) / %.1fx (median) faster than GStreamer\n", g.minimum / k.minimum,
        g.median / k.median);
    std::printf("Kovra: %.3f heap allocations per packet in the steady state, %llu frames per run\n", allocations,
        static_cast<unsigned long long>(frames));
    return allocations == 0 ? 0 : 1;
}
