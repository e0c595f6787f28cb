// PCM packetising, RTP headers of outgoing audio with the media time of their samples, and the
// running media time.
#include <gtest/gtest.h>

#include <boost/function.hpp>
#include <boost/mpl/vector.hpp>

#include "AudioTestSupport.h"
#include "filters/StreamFilter.h"
#include "filters/audio/OutgoingRtp.h"

using namespace Zelm::Utility;
using namespace AudioTest;

namespace {

typedef std::vector<unsigned char> Packet;

// The handler keeps a pointer to this object, so a Sent has to stay in place and outlive the
// sender's last packet.
struct Sent {
    std::vector<Packet> packets;
    RTPSendingFilter::PackHandler handler()
    {
        return [this](Packet packet, boost::posix_time::time_duration const&) { packets.push_back(std::move(packet)); };
    }
};

// Reads the big-endian timestamp in bytes 4 to 7 of the RTP header; the packet must have at least
// 8 bytes. Each byte is widened before the shift, since a promoted int would overflow at 24 bits
// for values from 0x80 up. "00 00 00 a0" gives 160.
std::uint32_t rtpTimestamp(Packet const& p)
{
    return (std::uint32_t(p[4]) << 24) | (std::uint32_t(p[5]) << 16) | (std::uint32_t(p[6]) << 8) | p[7];
}

TEST(PcmPacketizer, CutsFixedPacketsAndKeepsTheRest)
{
    PcmPacketizingFilter packetizer(320);
    std::string const first(100, 'a');
    ByteRange in(first.data(), first.data() + first.size());
    // 100 bytes do not fill a packet of 320: they are taken into the filter's own buffer and the
    // result is empty.
    EXPECT_TRUE(packetizer.process(in).empty());
    EXPECT_TRUE(in.empty());
    std::string const second(300, 'b');
    in = ByteRange(second.data(), second.data() + second.size());
    // The 100 buffered bytes need 220 more. Those are taken from the 300 and the other 80 stay in
    // the input.
    ByteRange const packet = packetizer.process(in);
    ASSERT_EQ(320u, packet.size());
    EXPECT_EQ(80u, in.size());
    EXPECT_EQ(std::string(100, 'a') + std::string(220, 'b'), std::string(packet.begin(), packet.end()));
    // An empty range at the packet's end reports that nothing of it was left over. The next
    // process() can then start a new packet with the 80 waiting bytes.
    packetizer.consume(ByteRange(packet.end(), packet.end()));
    EXPECT_TRUE(packetizer.process(in).empty());
    EXPECT_EQ(80u, packetizer.buffered());
    EXPECT_THROW(PcmPacketizingFilter(0), std::invalid_argument);
}

TEST(RtpSender, HeadersNumberThePacketsAndCarryTheSamplesTime)
{
    RTPSendingFilter sender;
    Sent sent;
    sender.setPackHandler(sent.handler());
    sender.setSSRC(0x11223344);
    sender.setPayload(8);
    for (int i = 0; i < 3; ++i) {
        std::string const samples(160, 'x');
        ByteRange in(samples.data(), samples.data() + samples.size());
        // The result is empty because the sender ends the chain: the packet leaves through the
        // handler and nothing is passed on.
        EXPECT_TRUE(sender.process(in).empty());
        EXPECT_TRUE(in.empty());
    }
    ASSERT_EQ(3u, sent.packets.size());
    // 0x80 is RTP version 2 without padding, extension or CSRCs, and 08 the payload type with the
    // marker clear. Then come sequence number 0, time 0 and the SSRC, 12 bytes in all, so 160
    // samples make a packet of 172.
    EXPECT_EQ("80 08 00 00 00 00 00 00 11 22 33 44",
        hexOf(Packet(sent.packets[0].begin(), sent.packets[0].begin() + 12)));
    EXPECT_EQ(172u, sent.packets[0].size());
    EXPECT_EQ("80 08 00 01 00 00 00 a0", hexOf(Packet(sent.packets[1].begin(), sent.packets[1].begin() + 8)));
    EXPECT_EQ(320u, rtpTimestamp(sent.packets[2]));

    // 40 bytes of G.726-32 are 80 samples; a packet of an odd number of 3-bit words carries its
    // remainder to the next one.
    RTPSendingFilter g726;
    Sent out;
    g726.setPackHandler(out.handler());
    g726.setTimestamp(1000);
    g726.setBitsPerSample(4);
    std::string const forty(40, 'y');
    ByteRange in(forty.data(), forty.data() + forty.size());
    g726.process(in);
    EXPECT_EQ(1080u, g726.timestamp());
    g726.setBitsPerSample(3);
    std::string const one(1, 'z');
    // At 3 bits a sample the first byte holds 2 samples and leaves 2 bits, the second makes 10
    // bits, so 3 samples and 1 bit over, and the third makes 9, exactly 3. The clock runs 1080,
    // 1082, 1085, 1088.
    for (int i = 0; i < 3; ++i) {
        in = ByteRange(one.data(), one.data() + 1);
        g726.process(in);
    }
    EXPECT_EQ(1088u, g726.timestamp());
    EXPECT_EQ(1082u, rtpTimestamp(out.packets[2]));
}

TEST(RtpSender, SequenceWrapsAndHeaderCanBeLeftOut)
{
    RTPSendingFilter sender;
    Sent sent;
    sender.setPackHandler(sent.handler());
    std::string const byte(1, 'p');
    // Sequence numbers have 16 bits and start at 0, so packet 65535 carries FF FF and one more is
    // needed to see the return to 00 00.
    for (int i = 0; i < 65537; ++i) {
        ByteRange in(byte.data(), byte.data() + 1);
        sender.process(in);
    }
    EXPECT_EQ(0xFF, sent.packets[65535][2]);
    EXPECT_EQ(0xFF, sent.packets[65535][3]);
    EXPECT_EQ(0, sent.packets[65536][2]);
    EXPECT_EQ(0, sent.packets[65536][3]);

    RTPSendingFilter bare;
    Sent raw;
    bare.setPackHandler(raw.handler());
    bare.skipRTPHeader(true);
    std::string const payload = "payload";
    ByteRange in(payload.data(), payload.data() + payload.size());
    bare.process(in);
    EXPECT_EQ(payload, std::string(raw.packets.at(0).begin(), raw.packets.at(0).end()));

    RTPSendingFilter unset;
    in = ByteRange(payload.data(), payload.data() + payload.size());
    // Calling an empty boost::function throws. The input must still be whole afterwards, so the
    // bytes are not counted as sent.
    EXPECT_THROW(unset.process(in), boost::bad_function_call);
    EXPECT_EQ(payload.size(), in.size());
}

TEST(RtpSender, PacketizerAndSenderInOneChain)
{
    // A chain builds its filters by default: the packetiser's size comes from a small wrapper.
    struct Packetizer320 : PcmPacketizingFilter {
        Packetizer320() : PcmPacketizingFilter(320) {}
    };
    StreamFilter<boost::mpl::vector<Packetizer320, RTPSendingFilter>> chain;
    Sent sent;
    chain.get<1>().setPackHandler(sent.handler());
    std::string const second(1000, 's');
    ByteRange in(second.data(), second.data() + second.size());
    // 1000 bytes make three packets of 320, starting at times 0, 320 and 640. filter() runs until
    // the input is empty, which leaves the last 40 bytes in the packetiser.
    chain.filter(in);
    EXPECT_TRUE(in.empty());
    ASSERT_EQ(3u, sent.packets.size());
    EXPECT_EQ(640u, rtpTimestamp(sent.packets[2]));
    EXPECT_EQ(40u, chain.get<0>().buffered());
}

TEST(PcmTimeStampGenerator, AdvancesBySamplesWithoutDrift)
{
    // 160 samples at 8000 Hz are 20000 µs. inc() returns the time after the step and postInc() the
    // time before it, which is why both give 20000 here.
    PCMTimeStampGenerator g(0, 8000, 8000);
    EXPECT_EQ(20000u, g.inc(160).time);
    EXPECT_EQ(160u, g.get().toFrequency());
    EXPECT_EQ(20000u, g.postInc(160).time);
    EXPECT_EQ(40000u, g.get().time);

    // The time follows the sample rate alone: 4800 / 48000 is 0.1 s. The 90000 matters only for
    // toFrequency().
    PCMTimeStampGenerator wide(0, 48000, 90000);
    EXPECT_EQ(100000u, wide.inc(4800).time);

    // 1024 samples at 44100 Hz are 23219.95 µs: an hour of them must not lose a tenth of a second.
    PCMTimeStampGenerator aac(0, 44100, 44100);
    std::uint64_t samples = 0;
    // Dropping the fraction at each step would lose about 0.95 µs 155000 times, some 0.148 s. The
    // result has to equal the total sample count converted once.
    for (int i = 0; i < 155000; ++i) {
        aac.inc(1024);
        samples += 1024;
    }
    EXPECT_EQ(samples * 1000000 / 44100, aac.get().time);
    // The time is cut to whole microseconds, so converting it back may land just below the true
    // tick and round down by one.
    std::uint64_t const ticks = aac.get().toFrequency();
    EXPECT_TRUE(ticks == samples || ticks + 1 == samples) << ticks;

    // With a sample rate of zero there is nothing to divide by, and the time stays where it
    // started.
    PCMTimeStampGenerator still(500, 0, 8000);
    EXPECT_EQ(500u, still.inc(160).time);
    // Microseconds since 1970 at a 90 kHz clock: the product would not fit 64 bits.
    PCMTimeStampGenerator::TimeStamp const now{1700000000123456ull, 90000};
    // Whole seconds and the remainder are scaled separately: 1700000000 * 90000 plus 11111 is
    // 153000000011111.
    EXPECT_EQ(1700000000123456ull / 1000000 * 90000 + 123456ull * 90000 / 1000000, now.toFrequency());
    EXPECT_EQ(boost::posix_time::microseconds(1700000000123456ll), now.toRegular());
}

} // namespace
