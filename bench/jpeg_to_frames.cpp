// The JPEG family on a 1080p motion JPEG stream (GStreamer's jpegenc and rtpjpegpay, 1400-byte
// packets; ffmpeg's multipart muxer over the same images), side by side in the same run:
//   RTP: packets -> host frames through the chain the factory builds for a "JPEG" track (RTP filter,
//        depacketiser, header-extension merge, sender into a host factory that reuses its buffer),
//        against GStreamer's rtpjpegdepay fed the same packets from a file (its feeding pipeline,
//        filesrc ! rtpstreamdepay, measured alone and taken away), and a plain memcpy of the
//        payloads into a frame buffer;
//   multipart: the body bytes in 64 KiB reads -> host frames through the multipart filter, the
//        splitter and the sender, against ffmpeg -f mpjpeg -i FILE -c copy -f null - on the same
//        file, and the bare loop that moves the bytes through the reads.
// CPU time of the thread (ours) or of the child process (theirs: the least of three runs of each
// pipeline, start-up taken away by a run on a small input), three runs each, minimum and median;
// allocations per packet in the steady state.
#include <sys/resource.h>
#include <sys/wait.h>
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

#include <boost/asio/streambuf.hpp>

#include "AllocationCounter.h"
#include "filters/StreamParsersDynamic.h"
#include "filters/jpeg/JPEGStreamParser.h"
#include "filters/jpeg/MultipartFilter.h"
#include "rtp/RTP.h"
#include "support/FrameFactoryDouble.h"
#include "support/MediaHandlersDouble.h"
#include "support/RtpStreamFixture.h"

namespace {

using namespace Zelm::Utility;
typedef std::vector<std::vector<char>> Packets;

std::string const MEDIA = std::string(KOVRA_BINARY_DIR) + "/bench-media/jpeg";

void makeMedia()
{
    std::ifstream existing(MEDIA + "/bench-1080p.mpjpeg");
    if (existing)
        return;
    std::string const command = "bash '" + std::string(KOVRA_SOURCE_DIR) + "/tests/peers/make-jpeg-media.sh' --bench '"
                                + MEDIA + "' >/dev/null";
    if (std::system(command.c_str()) != 0)
        throw std::runtime_error("making the 1080p media failed: " + command);
}

double threadSeconds()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// User and system CPU time of a shell command run as a child process.
double childSeconds(std::string const& command)
{
    pid_t const pid = fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0) {
        execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error("failed: " + command);
    auto seconds = [](timeval const& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

double leastOfThree(std::string const& command)
{
    double least = childSeconds(command);
    for (int i = 0; i < 2; ++i)
        least = std::min(least, childSeconds(command));
    return least;
}

struct Figure {
    double minimum;
    double median;
};

Figure of(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return {values.front(), values[values.size() / 2]};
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

// Plays the stream round after round as one endless stream: sequence numbers and RTP times go on.
class Replay {
public:
    explicit Replay(Packets const& packets) : m_packets(packets)
    {
        for (auto const& p : m_packets) {
            m_sequence.push_back(static_cast<std::uint16_t>((static_cast<unsigned char>(p[2]) << 8)
                                                            | static_cast<unsigned char>(p[3])));
            m_time.push_back(get32(p.data() + 4));
        }
        m_span = m_time.back() - m_time.front() + 3600;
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

boost::optional<std::uint64_t> milliseconds(std::uint32_t ticks)
{
    return std::uint64_t(ticks) / 90;
}

int const RUNS = 3;

void rtp(Packets const& packets)
{
    std::size_t const frames = [&] {
        std::size_t n = 0;
        for (auto const& p : packets)
            n += (static_cast<unsigned char>(p[1]) & 0x80) ? 1 : 0;
        return n;
    }();
    std::uint64_t bytes = 0;
    for (auto const& p : packets)
        bytes += p.size();
    std::printf("RTP: %zu packets, %zu images, %.1f MB a round\n", packets.size(), frames, static_cast<double>(bytes) / 1e6);

    int const rounds = 20;
    std::size_t const count = packets.size() * rounds;

    // Ours: the production chain of a "JPEG" track.
    KovraTest::ReusingFrameFactory factory;
    KovraTest::CountingVideoHandler handler;
    DynamicStreamFilter chain(nullptr);
    SDP::MediaTrack track;
    track.media = "video";
    track.protocol = "RTP/AVP";
    track.format.encodingName = "JPEG";
    track.format.clockRate = 90000;
    track.format.payloadType = 26;
    VideoSinkParams sink;
    sink.handler = &handler;
    sink.factory = &factory;
    if (!initializeVideoFilter(track, chain, VideoSink(sink), StatisticHandler(), nullptr))
        throw std::runtime_error("no JPEG chain");
    chain.find<RTPFilter>()->timestampConverter = &milliseconds;
    Replay replay(packets);
    auto feed = [&](std::vector<char> const& p) {
        ByteRange in(p.data(), p.data() + p.size());
        chain.filter(in);
    };
    for (std::size_t i = 0; i < 2 * replay.size(); ++i) // every buffer grows to what the stream needs
        feed(replay.next());
    std::vector<double> ours;
    std::uint64_t allocations = 0;
    std::uint64_t const framesBefore = handler.frames;
    for (int run = 0; run < RUNS; ++run) {
        std::uint64_t const before = KovraBench::allocations();
        double const start = threadSeconds();
        for (std::size_t i = 0; i < count; ++i)
            feed(replay.next());
        ours.push_back((threadSeconds() - start) * 1e9 / static_cast<double>(count));
        allocations += KovraBench::allocations() - before;
    }
    std::uint64_t const delivered = handler.frames - framesBefore;

    // The floor: each payload copied once into a frame buffer.
    std::vector<double> floor;
    {
        std::vector<char> frame(32 << 20);
        std::size_t offset = 0;
        for (int run = 0; run < RUNS; ++run) {
            double const start = threadSeconds();
            for (std::size_t i = 0; i < count; ++i) {
                std::vector<char> const& p = packets[i % packets.size()];
                std::size_t const payload = p.size() - 12;
                if (offset + payload > frame.size())
                    offset = 0;
                std::memcpy(frame.data() + offset, p.data() + 12, payload);
                asm volatile("" : : "r"(frame.data()) : "memory");
                offset = (static_cast<unsigned char>(p[1]) & 0x80) ? 0 : offset + payload;
            }
            floor.push_back((threadSeconds() - start) * 1e9 / static_cast<double>(count));
        }
    }

    // GStreamer: the same packets from a file, read round after round (a jump back of the sequence
    // numbers at each round costs it one image), and its feeding part alone; a run of one round
    // takes start-up and tear-down away.
    int const gstRounds = 40;
    std::string const file = MEDIA + "/bench-1080p.rtp";
    std::string const caps = " ! application/x-rtp-stream,media=video,clock-rate=90000,encoding-name=JPEG,payload=26"
                             " ! rtpstreamdepay";
    // Each figure is the least of three runs of the pipeline: its start-up and the machine's other
    // load make single child runs noisy, and the depayloader's share is a difference of two of them.
    auto gst = [&](int loops, bool withDepayloader) {
        return leastOfThree("gst-launch-1.0 -q multifilesrc location='" + file + "' index=0 stop-index=0 loop=true"
                            + " num-buffers=" + std::to_string(loops) + caps
                            + (withDepayloader ? " ! rtpjpegdepay" : "") + " ! fakesink sync=false");
    };
    std::size_t const gstCount = packets.size() * (gstRounds - 1);
    std::vector<double> gstreamer;
    std::vector<double> gstreamerFeeding;
    for (int run = 0; run < RUNS; ++run) {
        double const whole = gst(gstRounds, true) - gst(1, true);
        double const feeding = gst(gstRounds, false) - gst(1, false);
        gstreamer.push_back((whole - feeding) * 1e9 / static_cast<double>(gstCount));
        gstreamerFeeding.push_back(feeding * 1e9 / static_cast<double>(gstCount));
    }

    Figure const k = of(ours), g = of(gstreamer), f = of(floor), gf = of(gstreamerFeeding);
    std::printf("  Kovra chain (RTP filter ... sender)   %7.1f ns/packet min, %7.1f median; %.3f allocations/packet;"
                " %llu images delivered of %zu\n",
                k.minimum, k.median, static_cast<double>(allocations) / static_cast<double>(count * RUNS),
                static_cast<unsigned long long>(delivered), frames * rounds * RUNS);
    std::printf("  GStreamer rtpjpegdepay                %7.1f ns/packet min, %7.1f median (its feeding, taken away: %.1f)"
                " -> Kovra %.1fx faster (medians)\n",
                g.minimum, g.median, gf.median, g.median / k.median);
    std::printf("  memcpy of the payloads                %7.1f ns/packet min, %7.1f median -> Kovra takes %.1fx its time\n",
                f.minimum, f.median, k.median / f.median);
}

void multipart(std::vector<char> const& round)
{
    // One file for both: several rounds of the images, one multipart body (each round's closing
    // delimiter line is the next round's opening one).
    std::string const delimiter = "--ffmpeg\r\n";
    int const fileRounds = 40;
    std::vector<char> body;
    for (int r = 0; r < fileRounds; ++r)
        body.insert(body.end(), round.begin(), round.end() - static_cast<long>(delimiter.size()));
    body.insert(body.end(), delimiter.begin(), delimiter.end());
    std::string const file = MEDIA + "/both-" + std::to_string(::getpid()) + ".mpjpeg";
    {
        std::ofstream out(file, std::ios::binary);
        out.write(body.data(), static_cast<std::streamsize>(body.size()));
    }
    std::printf("multipart: %.1f MB file of %d rounds of the images\n", static_cast<double>(body.size()) / 1e6, fileRounds);
    int const rounds = 1;
    std::size_t const readSize = 65536;
    double const megabytes = static_cast<double>(body.size()) * rounds / 1e6;

    KovraTest::ReusingFrameFactory factory;
    KovraTest::CountingVideoHandler handler;
    DynamicStreamFilter chain(nullptr);
    chain.append<MultipartFilterBase<FrameMultiplexerDefault>>().boundary("ffmpeg");
    chain.append<MJPEGFilter>();
    VideoBufferSendingFilter& sender = chain.append<VideoBufferSendingFilter>();
    VideoSinkParams sink;
    sink.handler = &handler;
    sink.factory = &factory;
    sender.sink = sink;
    sender.codecName = "MJPEG";
    boost::asio::streambuf buffer;
    auto pass = [&](bool filter) {
        for (std::size_t at = 0; at < body.size(); at += readSize) {
            std::size_t const n = std::min(readSize, body.size() - at);
            std::memcpy(buffer.prepare(n).data(), body.data() + at, n);
            buffer.commit(n);
            if (filter)
                chain.filter(buffer);
            else
                buffer.consume(buffer.size());
        }
    };
    pass(true);
    std::vector<double> ours;
    std::uint64_t allocations = 0;
    std::uint64_t const framesBefore = handler.frames;
    for (int run = 0; run < RUNS; ++run) {
        std::uint64_t const before = KovraBench::allocations();
        double const start = threadSeconds();
        for (int r = 0; r < rounds; ++r)
            pass(true);
        ours.push_back(megabytes / (threadSeconds() - start));
        allocations += KovraBench::allocations() - before;
    }
    std::uint64_t const delivered = handler.frames - framesBefore;
    std::vector<double> floor;
    for (int run = 0; run < RUNS; ++run) {
        double const start = threadSeconds();
        for (int r = 0; r < rounds; ++r)
            pass(false);
        floor.push_back(megabytes / (threadSeconds() - start));
    }

    std::string const small = MEDIA + "/small-" + std::to_string(::getpid()) + ".mpjpeg";
    {
        // One part: ffmpeg's start-up and tear-down.
        std::string const text(body.begin(), body.end());
        std::size_t const second = text.find(delimiter, delimiter.size());
        std::ofstream out(small, std::ios::binary);
        out.write(body.data(), static_cast<std::streamsize>(second + delimiter.size()));
    }
    auto run = [](std::string const& path) {
        return leastOfThree("ffmpeg -nostdin -v error -f mpjpeg -i '" + path + "' -c copy -f null - >/dev/null 2>&1");
    };
    std::vector<double> ffmpeg;
    for (int r = 0; r < RUNS; ++r)
        ffmpeg.push_back(static_cast<double>(body.size()) / 1e6 / (run(file) - run(small)));
    std::remove(file.c_str());
    std::remove(small.c_str());

    Figure const k = of(ours), f = of(ffmpeg), b = of(floor);
    std::printf("  Kovra multipart ... sender            %7.0f MB/s min, %7.0f median; %.2f allocations/image; %llu images\n",
                k.minimum, k.median,
                delivered ? static_cast<double>(allocations) / static_cast<double>(delivered) : 0.0,
                static_cast<unsigned long long>(delivered));
    std::printf("  ffmpeg -f mpjpeg -c copy -f null      %7.0f MB/s min, %7.0f median -> Kovra %.1fx faster (medians)\n",
                f.minimum, f.median, k.median / f.median);
    std::printf("  the reads alone (copy into the buffer) %6.0f MB/s min, %7.0f median -> Kovra takes %.1fx their time\n",
                b.minimum, b.median, b.median / k.median);
}

} // namespace

int main()
{
    makeMedia();
    std::vector<std::vector<char>> const packets = KovraTest::readRfc4571File(MEDIA + "/bench-1080p.rtp");
    std::ifstream in(MEDIA + "/bench-1080p.mpjpeg", std::ios::binary);
    std::vector<char> const body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (packets.empty() || body.empty())
        throw std::runtime_error("no media in " + MEDIA);
    rtp(packets);
    multipart(body);
    return 0;
}
