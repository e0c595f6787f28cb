// The scan for interleaved frames and the filters that keep one channel or hand frames to the
// sinks of their channels, with answers, garbage and partial frames on the same connection.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "rtsp/RtspInterleaved.h"

using namespace Zelm::http;

namespace {

typedef boost::iterator_range<char const*> Range;

std::string frame(unsigned char channel, std::string const& payload)
{
    std::string out = "$";
    out += static_cast<char>(channel);
    out += static_cast<char>((payload.size() >> 8) & 0xff);
    out += static_cast<char>(payload.size() & 0xff);
    return out + payload;
}

struct RecordingSink : IRTSPPacketSink {
    void onPacket(char const* b, char const* e) override { packets.emplace_back(b, e); }
    std::vector<std::string> packets;
};

Range whole(std::string const& s)
{
    return Range(s.data(), s.data() + s.size());
}

TEST(FindInterleavedFrame, StopsAtTheFirstFrameOrWaitsForIt)
{
    struct Case {
        std::string input;
        std::size_t begin; // where the range starts afterwards
        bool found;
        int channel;
        int length;
    } const cases[] = {
        {"xy$\x01\x00", 2, false, -1, -1},                          // header incomplete
        {std::string("ab$\x02\x00\x03pq", 7), 2, false, 2, 3},    // payload incomplete
        {std::string("ab$\x02\x00\x02pq", 8), 2, true, 2, 2},     // complete after garbage
        {"no frame here", 13, false, -1, -1},                     // all dropped
        {std::string("$\x05\x01\x00", 4), 0, false, 5, 256},      // big-endian length
        {"", 0, false, -1, -1},
        // answers between frames are skipped with their bodies, also a '$' inside them
        {"RTSP/1.0 200 OK\r\nCSeq: 7\r\n\r\n" + frame(1, "p"), 28, true, 1, 1},
        {"RTSP/1.0 200 OK\r\nContent-Length: 3\r\n\r\n$\x01" + std::string(1, '\0') + frame(4, "pp"), 41, true, 4, 2},
        {"RTSP/1.0 200 OK\r\nCSeq: 7\r\n", 0, false, -1, -1},      // head not complete: wait
        {"RTSP/1.0 200 OK\r\ncontent-length:  5\r\n\r\nab", 0, false, -1, -1}, // body not complete
        {"RTS", 0, false, -1, -1},                                 // maybe an answer: wait
        {"RTX" + frame(0, "z"), 3, true, 0, 1},                     // not an answer
    };
    for (auto const& c : cases) {
        Range r = whole(c.input);
        RTSPInterleavedHeader h;
        bool const found = findInterleavedFrame(r, h);
        EXPECT_EQ(c.found, found) << c.input;
        EXPECT_EQ(c.input.data() + c.begin, r.begin()) << c.input;
        EXPECT_EQ(c.input.data() + c.input.size(), r.end());
        if (c.channel >= 0) {
            EXPECT_EQ('$', h.magic);
            EXPECT_EQ(c.channel, h.channel) << c.input;
            EXPECT_EQ(c.length, h.length) << c.input;
        }
    }
}

TEST(FindInterleavedFrame, BoundsWhatItWaitsForOnAnAnswerWithoutEnd)
{
    // A "head" longer than any answer's is garbage: the scan goes on to the frame after it.
    std::string input = "RTSP/1.0 200 OK\r\nX: " + std::string(70000, 'a') + frame(3, "ok");
    Range r = whole(input);
    RTSPInterleavedHeader h;
    ASSERT_TRUE(findInterleavedFrame(r, h));
    EXPECT_EQ(3, h.channel);
    // A Content-Length above the limit drops the head only.
    input = "RTSP/1.0 200 OK\r\nContent-Length: 99999999\r\n\r\n" + frame(1, "m");
    r = whole(input);
    ASSERT_TRUE(findInterleavedFrame(r, h));
    EXPECT_EQ(1, h.channel);
}

TEST(RTSPInterleavedFilter, KeepsItsChannelAndGoesPastOthersAndEmptyFrames)
{
    std::string const input = frame(0, "zero") + frame(2, "") + frame(2, "two") + "junk" + frame(1, "one")
        + frame(2, "again") + frame(2, "par");
    std::string const partial = input.substr(0, input.size() - 1);
    RTSPInterleavedFilter filter(2);
    Range in = whole(partial);
    std::vector<std::string> out;
    for (Range r = filter.process(in); !r.empty(); r = filter.process(in))
        out.emplace_back(r.begin(), r.end());
    EXPECT_EQ((std::vector<std::string>{"two", "again"}), out);
    // The partial last frame stays for the next read, from its '$'.
    EXPECT_EQ(partial.size() - 6, static_cast<std::size_t>(in.begin() - partial.data()));
}

TEST(RTSPDeInterleavingFilter, HandsFramesToTheSinksOfTheirChannels)
{
    RecordingSink video;
    RecordingSink rtcp;
    RTSPDeInterleavingFilter filter;
    filter.setSink(0, &video);
    filter.setSink(1, &rtcp);
    std::string const input = frame(0, "a") + frame(7, "stray") + frame(0, "") + frame(1, "r")
        + "RTSP/1.0 200 OK\r\nCSeq: 9\r\nContent-Length: 6\r\n\r\n" + frame(0, "xx") + frame(0, "b");
    Range in = whole(input);
    std::vector<std::string> returned;
    for (Range r = filter.process(in); !r.empty(); r = filter.process(in))
        returned.emplace_back(r.begin(), r.end());
    EXPECT_TRUE(in.empty());
    EXPECT_EQ((std::vector<std::string>{"a", "stray", "r", "b"}), returned);
    EXPECT_EQ((std::vector<std::string>{"a", "", "b"}), video.packets);
    EXPECT_EQ((std::vector<std::string>{"r"}), rtcp.packets);

    filter.removeSink(0);
    std::string const more = frame(0, "c");
    in = whole(more);
    EXPECT_FALSE(filter.process(in).empty());
    EXPECT_EQ(3u, video.packets.size());
}

TEST(RTSPDeInterleavingFilter, CompletesAFrameSplitAcrossReads)
{
    RecordingSink sink;
    RTSPDeInterleavingFilter filter;
    filter.setSink(0, &sink);
    std::string const bytes = frame(0, "hello") + frame(0, "world");
    std::string buffer;
    std::size_t fed = 0;
    for (std::size_t cut : {std::size_t(2), std::size_t(7), std::size_t(12), bytes.size()}) {
        buffer += bytes.substr(fed, cut - fed);
        fed = cut;
        Range in = whole(buffer);
        while (!in.empty() && !filter.process(in).empty()) {
        }
        buffer.erase(0, static_cast<std::size_t>(in.begin() - buffer.data()));
    }
    EXPECT_EQ((std::vector<std::string>{"hello", "world"}), sink.packets);
    EXPECT_TRUE(buffer.empty());
}

} // namespace
