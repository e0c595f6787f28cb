// The RTP reorder buffer: release order, bounded waiting, the 16-bit wrap, late packets,
// duplicates and restarts of the device's numbering.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "RtpTestHelpers.h"
#include "rtp/RTP.h"
#include "rtp/RtpReorder.h"
#include "support/RecordingLogger.h"

using Zelm::rtsp::RtpReorderer;
using namespace RtpTest;

namespace {

// Sends one datagram and returns the sequence numbers released by it, in order. The datagram dies
// when this function returns, while waiting packets come out in later calls, so the reorderer has
// to keep bytes of its own.
std::vector<std::uint16_t> feed(RtpReorderer& reorderer, std::uint16_t seq)
{
    Packet p;
    p.seq = seq;
    p.payload = "p" + std::to_string(seq);
    std::vector<char> const datagram = build(p);
    std::vector<std::uint16_t> released;
    for (RtpReorderer::Packet const& packet : reorderer.process(rangeOf(datagram))) {
        ByteRange range(packet->data(), packet->data() + packet->size());
        released.push_back(Zelm::Utility::parseRtpDatagram(range).sequenceNumber);
        // Parsing has moved the range to the payload, which names its own number. A released
        // packet with the wrong or damaged contents is caught here in every test.
        EXPECT_EQ(std::string(range.begin(), range.end()), "p" + std::to_string(released.back()));
    }
    return released;
}

typedef std::vector<std::uint16_t> Seqs;

// Counts on through the wrap: range(65532, 21) is 65532 to 65535 followed by 0 to 16.
Seqs range(std::uint16_t first, int count)
{
    Seqs result;
    for (int i = 0; i < count; ++i)
        result.push_back(static_cast<std::uint16_t>(first + i));
    return result;
}

} // namespace

TEST(RtpReorderer, InOrderDatagramsAreReleasedAtOnceAndAGapWaits)
{
    KovraTest::RecordingLogger logger;
    RtpReorderer reorderer(&logger);
    EXPECT_TRUE(logger.contains("rtpReorder]] Initialization")) << logger.texts().at(0);
    EXPECT_EQ(feed(reorderer, 1000), Seqs{1000});

    RtpReorderer small(nullptr);
    // The first datagram sets the start, whatever its number, and is released at once. 3 and 4
    // then wait until 2 closes the gap and all three leave together.
    EXPECT_EQ(feed(small, 1), Seqs{1});
    EXPECT_EQ(feed(small, 3), Seqs{});
    EXPECT_EQ(feed(small, 4), Seqs{});
    EXPECT_EQ(feed(small, 2), (Seqs{2, 3, 4}));
    EXPECT_EQ(small.waiting(), 0u);
}

TEST(RtpReorderer, MissingPacketIsGivenUpWhenTheBufferIsFullAndALateOneIsDropped)
{
    KovraTest::RecordingLogger logger;
    RtpReorderer reorderer(&logger);
    EXPECT_EQ(feed(reorderer, 1), Seqs{1});
    // 3 to 22 are twenty waiting datagrams, which the buffer holds without giving up on 2.
    for (std::uint16_t s = 3; s < 23; ++s)
        EXPECT_EQ(feed(reorderer, s), Seqs{}) << s;
    EXPECT_EQ(feed(reorderer, 23), range(3, 21)); // the 21st waiting datagram gives 2 up
    EXPECT_TRUE(logger.contains(
        " Expected packet (2) has not been received while biffer is full. Looks like expected packet and sync are "
        "lost. Continue with packet in buffer (3)"));
    // 2 arrives after its place has passed: delivering it now would put the stream out of order.
    EXPECT_EQ(feed(reorderer, 2), Seqs{});
    EXPECT_TRUE(logger.contains(" Late RTP packet 2 dropped"));
    // The late packet has not moved the expected number: 24 still follows 23 without waiting.
    EXPECT_EQ(feed(reorderer, 24), Seqs{24});
}

TEST(RtpReorderer, DuplicatesAreDropped)
{
    KovraTest::RecordingLogger logger;
    RtpReorderer reorderer(&logger);
    feed(reorderer, 10);
    EXPECT_EQ(feed(reorderer, 12), Seqs{});
    EXPECT_EQ(feed(reorderer, 12), Seqs{});
    EXPECT_TRUE(logger.contains(" Packet already in buffer, skipping 12"));
    EXPECT_EQ(feed(reorderer, 11), (Seqs{11, 12}));
    // This copy is no longer in the buffer, so it is recognised by lying behind the expected
    // number 13.
    EXPECT_EQ(feed(reorderer, 12), Seqs{}) << "a copy of a released datagram";
    EXPECT_EQ(feed(reorderer, 13), Seqs{13});
}

TEST(RtpReorderer, OrderIsRightAcrossTheSixteenBitWrap)
{
    RtpReorderer inOrder(nullptr);
    for (std::uint16_t s : {65534, 65535, 0, 1})
        EXPECT_EQ(feed(inOrder, s), Seqs{s});
    EXPECT_EQ(inOrder.expected(), 2);

    RtpReorderer swapped(nullptr);
    // 0 has to wait for 65535 although it is the smaller number: order is judged by distance from
    // the expected number, not by value.
    EXPECT_EQ(feed(swapped, 65534), Seqs{65534});
    EXPECT_EQ(feed(swapped, 0), Seqs{});
    EXPECT_EQ(feed(swapped, 65535), (Seqs{65535, 0}));
    EXPECT_EQ(feed(swapped, 1), Seqs{1});

    // A gap given up just before the wrap: the waiting run is released in stream order.
    RtpReorderer lossy(nullptr);
    feed(lossy, 65530);
    Seqs released;
    // 65531 never arrives, and the 21st datagram, number 16, gives it up. By plain number the run
    // would start with 0 and end with 65535; the stream needs 65532 to 65535 first.
    for (std::uint16_t s : range(65532, 21)) {
        Seqs const out = feed(lossy, s);
        released.insert(released.end(), out.begin(), out.end());
    }
    EXPECT_EQ(released, range(65532, 21));
}

TEST(RtpReorderer, NumberingThatJumpsFarBackStartsOverFromTheNewNumber)
{
    KovraTest::RecordingLogger logger;
    RtpReorderer reorderer(&logger);
    feed(reorderer, 5000);
    feed(reorderer, 5001);
    EXPECT_EQ(feed(reorderer, 5003), Seqs{});
    // The device restarted its numbering: what waits goes first, then the stream goes on from 100.
    EXPECT_EQ(feed(reorderer, 100), (Seqs{5003, 100}));
    EXPECT_TRUE(logger.contains(" Next packet in buffer 100 less then expected packet(5002). Looks like sync is lost."));
    EXPECT_EQ(feed(reorderer, 101), Seqs{101});
}

TEST(RtpReorderer, ShuffledStreamComesOutCompleteAndInOrder)
{
    std::mt19937 random(7);
    Seqs sent = range(65000, 2000); // crosses the wrap
    // Shuffling inside blocks of eight keeps the number of waiting datagrams below eight, far from
    // the limit of twenty, so nothing is given up. The seed is fixed, but the expectation holds
    // for any permutation.
    for (std::size_t i = 0; i + 8 <= sent.size(); i += 8)
        std::shuffle(sent.begin() + i, sent.begin() + i + 8, random);
    RtpReorderer reorderer(nullptr);
    Seqs released;
    // The first one sets the start, so send the stream's first number first.
    std::iter_swap(sent.begin(), std::find(sent.begin(), sent.end(), 65000));
    for (std::uint16_t s : sent) {
        Seqs const out = feed(reorderer, s);
        released.insert(released.end(), out.begin(), out.end());
    }
    EXPECT_EQ(released, range(65000, 2000));
}

TEST(RtpReorderer, DatagramWithoutAHeaderIsDroppedWithAWarning)
{
    KovraTest::RecordingLogger logger;
    RtpReorderer reorderer(&logger);
    // One byte short of the fixed header, so there is no complete header to order by. The failure
    // is logged and does not reach the caller as an exception.
    std::vector<char> const shortDatagram(11, 'x');
    EXPECT_TRUE(reorderer.process(rangeOf(shortDatagram)).empty());
    EXPECT_TRUE(logger.contains(" Dropped RTP packet with result: Invalid buffer"));
    EXPECT_EQ(reorderer.waiting(), 0u);
}

TEST(RtpReorderer, SequenceNumbersAreListedInKeyOrder)
{
    RtpReorderer::PacketMap packets;
    EXPECT_EQ(RtpReorderer::printSequenceNumbers(packets), "");
    // Indexing creates entries with empty packets, which is enough because the listing prints just
    // the keys. The order is numeric, so 65535 comes last even where it would precede 3 in the
    // stream.
    packets[7];
    packets[3];
    packets[65535];
    EXPECT_EQ(RtpReorderer::printSequenceNumbers(packets), "3 7 65535 ");
}
