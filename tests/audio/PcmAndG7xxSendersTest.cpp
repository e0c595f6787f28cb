// The G.711/G.726, linear PCM and MPEG audio senders, and the G.726 repacking between the RFC 3551
// and AAL2 orders of code words.
#include <gtest/gtest.h>

#include "AudioTestSupport.h"
#include "filters/audio/AudioSenders.h"

using namespace Zelm::Utility;
using namespace AudioTest;
using KovraTest::AllocationKind;

namespace {

std::string convert(std::string const& in, unsigned int bitRate, CoversionDirection direction)
{
    // The output is filled with 0x5a beforehand, so bytes the conversion does not write can be
    // recognised. It is as long as the input, since repacking keeps the size.
    std::string out(in.size(), '\x5a');
    convertG7xxBitOrder(ByteRange(in.data(), in.data() + in.size()), reinterpret_cast<unsigned char*>(&out[0]),
        bitRate, direction);
    return out;
}

TEST(G726BitOrder, CodeWordsChangePlaces)
{
    // RFC 3551 puts the first code word in the low bits, AAL2 in the high bits. At 16000 the byte
    // 1b holds the 2-bit words 00 01 10 11, which reversed are 11 10 01 00, or e4. Words of 3 and
    // 5 bits cross byte borders, so eight of them form a group of 3 or 5 bytes.
    struct Case {
        unsigned int bitRate;
        char const* rtp;
        char const* aal2;
    } const cases[] = {
        {16000, "1b", "e4"},
        {32000, "12", "21"},
        {24000, "01 00 00", "20 00 00"},
        {40000, "01 00 00 00 00", "08 00 00 00 00"},
        // The last of eight 3-bit words sits in the top bits of an RFC 3551 group, the bottom of AAL2.
        {24000, "00 00 e0", "00 00 07"},
    };
    for (auto const& c : cases) {
        EXPECT_EQ(hex(c.aal2), convert(hex(c.rtp), c.bitRate, CONVERT_RTP_TO_AAL2)) << c.bitRate << " " << c.rtp;
        EXPECT_EQ(hex(c.rtp), convert(hex(c.aal2), c.bitRate, CONVERT_AAL2_TO_RTP)) << c.bitRate << " " << c.aal2;
    }
}

TEST(G726BitOrder, RoundTripRestoresEveryRate)
{
    std::string in;
    // 120 bytes divide evenly into groups of 1, 3 and 5, so no rate leaves a cut group that would
    // be copied unchanged.
    for (int i = 0; i < 120; ++i)
        in.push_back(static_cast<char>(i * 37 + 11));
    for (unsigned int rate : {16000u, 24000u, 32000u, 40000u}) {
        std::string const there = convert(in, rate, CONVERT_RTP_TO_AAL2);
        // Without this check a conversion that only copied its input would pass the round trip.
        EXPECT_NE(in, there) << rate;
        EXPECT_EQ(in, convert(there, rate, CONVERT_AAL2_TO_RTP)) << rate;
    }
}

TEST(G726BitOrder, OtherRatesWriteNothingAndCutGroupsAreCopied)
{
    // 64000 is not a G.726 rate, so the output keeps its fill bytes.
    EXPECT_EQ(std::string(4, '\x5a'), convert("abcd", 64000, CONVERT_RTP_TO_AAL2));
    // Four bytes at 24000: one group repacked, the byte after it passed on as it came.
    EXPECT_EQ(hex("20 00 00 77"), convert(hex("01 00 00 77"), 24000, CONVERT_RTP_TO_AAL2));
    convertG7xxBitOrder(ByteRange(), nullptr, 24000, CONVERT_RTP_TO_AAL2); // nothing to do, no crash
}

// A sender in a chain with a test host behind it. The order of the members matters: the chain
// takes the host's logger and the sender is a reference into the chain, so host has to be built
// first and destroyed last.
struct G7xxChain {
    G7xxChain(std::uint32_t bitrate, bool convert)
        : chain(&host.logger), sender(chain.append<AudioBufferG7xxSendingFilter>())
    {
        sender.sink = host.sink();
        sender.codecName = "G.726";
        sender.bitrate = bitrate;
        // The multiplicity is the number of bytes in a group that may not be split: 3 at 24000, 5
        // at 40000.
        sender.multiplicity = AudioBufferG7xxSendingFilter::getMultiplicityForBitrate(bitrate);
        sender.encoding = Zelm::MFF::AE_ULAW;
        sender.convertLEToBE = convert;
    }
    Host host;
    DynamicStreamFilter chain;
    AudioBufferG7xxSendingFilter& sender;
};

TEST(G7xxSender, FramesAreCutToWholeGroupsAndRepacked)
{
    G7xxChain c(24000, true);
    // The time is announced ahead of the data, and the frame made from the next input carries it.
    announce(c.chain, FilterInfo::SetTimeStamp{1234});
    std::string payload(160, '\0');
    payload[0] = 1;
    ByteRange in(payload.data(), payload.data() + payload.size());
    // 160 bytes hold 53 whole groups of 3, so 159 are sent and one stays with the caller. The
    // first group, 01 00 00, becomes 20 00 00 in AAL2 order, which is why the frame starts with
    // 0x20.
    c.sender.process(in);
    EXPECT_EQ(1u, in.size()) << "the byte after the last whole group stays";
    auto const frames = c.host.frames();
    ASSERT_EQ(1u, frames.size());
    EXPECT_EQ(159u, frames[0].bytes.size());
    EXPECT_EQ(0x20, frames[0].bytes[0]);
    EXPECT_EQ(1234u, frames[0].timestamp);
    EXPECT_EQ("G.726", frames[0].name);
    auto const a = c.host.factory.allocations().at(0);
    EXPECT_EQ(AllocationKind::G7xxAudio, a.kind);
    EXPECT_EQ(24000u, a.bitrate);
    EXPECT_EQ(Zelm::MFF::AE_ULAW, a.encoding);
    EXPECT_EQ(1u, c.sender.frameCounter());
    EXPECT_TRUE(c.host.frameMark);
}

TEST(G7xxSender, G711GoesOutWholeAndShortInputsMakeNoEmptyFrame)
{
    G7xxChain g711(64000, false);
    EXPECT_EQ(0u, feed(g711.chain, "0123456789"));
    ASSERT_EQ(1u, g711.host.frames().size());
    EXPECT_EQ("0123456789", text(g711.host.frames()[0].bytes));

    // Fewer bytes than one group: no buffer is asked for, nothing is counted.
    G7xxChain g726(40000, true);
    std::string const four = "abcd";
    ByteRange in(four.data(), four.data() + four.size());
    // The group at 40000 is 5 bytes, so these four stay in the input until the caller offers them
    // again with more data.
    g726.sender.process(in);
    EXPECT_EQ(4u, in.size());
    EXPECT_TRUE(g726.host.factory.allocations().empty());
    EXPECT_EQ(0u, g726.sender.frameCounter());
}

TEST(G7xxSender, FormatRecordsSetBitrateAndGroupSize)
{
    G7xxChain c(64000, false);
    // A new bitrate has to bring its group size with it: a stale one would cut the input in the
    // middle of a group. 48000 has no group of its own and falls back to 1.
    announce(c.chain, FilterInfo::SetBitrate{40000});
    EXPECT_EQ(40000u, c.sender.bitrate);
    EXPECT_EQ(5, c.sender.multiplicity);
    announce(c.chain, FilterInfo::SetBitrate{48000});
    EXPECT_EQ(1, c.sender.multiplicity);
    // A driver's format record: name, rate and encoding, and a group size that fits the new rate.
    announce(c.chain, G7xxInfoPlain{"G.726", 24000, Zelm::MFF::AE_ALAW});
    EXPECT_STREQ("G.726", c.sender.codecName);
    EXPECT_EQ(24000u, c.sender.bitrate);
    EXPECT_EQ(Zelm::MFF::AE_ALAW, c.sender.encoding);
    EXPECT_EQ(3, c.sender.multiplicity);
    // A record that says nothing about the format leaves the group size alone.
    announce(c.chain, FilterInfo::StreamOutOfSync());
    EXPECT_EQ(3, c.sender.multiplicity);
}

TEST(G7xxSender, StatisticsText)
{
    G7xxChain c(24000, true);
    EXPECT_EQ("G7xx stream parameters. bit_rate: 24000, multiplicity: 3, encoding: AUDIO_G7XX_ENCODING_ULAW, "
              "convertLEToBE: true",
        c.sender.getAdditionalInfo());
    // The fields are set directly, past the records, to reach the fallback texts: zero prints as
    // undefined, and an encoding without a name prints with its number.
    c.sender.bitrate = 0;
    c.sender.multiplicity = 0;
    c.sender.encoding = static_cast<Zelm::MFF::AudioEncoding>(7);
    c.sender.convertLEToBE = false;
    EXPECT_EQ("G7xx stream parameters. bit_rate: undefined, multiplicity: undefined, encoding: Unknown audio "
              "encoding value:7!, convertLEToBE: false",
        c.sender.getAdditionalInfo());
    EXPECT_EQ(1, AudioBufferG7xxSendingFilter::getMultiplicityForBitrate(48000));
    EXPECT_EQ("AUDIO_G7XX_ENCODING_LINEAR", AudioBufferG7xxSendingFilter::getAudioEncodingStr(Zelm::MFF::AE_LINEAR));
}

TEST(AudioSenders, RefusedBuffersCostTheFrameOnly)
{
    G7xxChain g7xx(64000, false);
    // When the factory refuses a buffer, the input is still consumed, so the stream moves on. One
    // allocation is tried, no frame is counted and the handler hears nothing.
    g7xx.host.factory.failAllocations(true);
    EXPECT_EQ(0u, feed(g7xx.chain, "abc"));
    EXPECT_EQ(1u, g7xx.host.factory.allocations().size());
    EXPECT_EQ(0u, g7xx.sender.frameCounter());
    EXPECT_EQ(0u, g7xx.host.handler.count());

    // A sink without a handler releases the buffer at once; the frame still counts.
    Host host;
    DynamicStreamFilter chain(nullptr);
    auto& pcm = chain.append<AudioBufferPcmSendingFilter>();
    AudioSinkParams sink = host.sink();
    // With no handler there is nobody to take over the buffer, so the sender itself has to destroy
    // it or it would leak.
    sink.handler = nullptr;
    pcm.sink = sink;
    // A width is needed here: a PCM sender with zero bits per sample takes no input, and no buffer
    // would be requested.
    pcm.bitPerSample = 8;
    EXPECT_EQ(0u, feed(chain, "xyz"));
    ASSERT_EQ(1u, host.factory.audioBuffers().size());
    EXPECT_TRUE(host.factory.audioBuffers()[0]->destroyed);
    EXPECT_EQ(1u, pcm.frameCounter());
}

// The PCM counterpart of the chain above, with the same dependence on member order but no logger.
// The swap flag reverses the bytes of each 16-bit sample.
struct PcmChain {
    PcmChain(std::uint32_t bits, std::uint32_t channels, bool swap)
        : chain(nullptr), sender(chain.append<AudioBufferPcmSendingFilter>())
    {
        sender.sink = host.sink();
        sender.codecName = "PCM";
        sender.sampleRate = 44100;
        sender.bitPerSample = bits;
        sender.channels = channels;
        sender.convertBEToLE = swap;
    }
    // Calls the sender directly and returns how many bytes it left in the input, so tests can see
    // where a frame was cut.
    std::size_t send(std::string const& bytes)
    {
        ByteRange in(bytes.data(), bytes.data() + bytes.size());
        sender.process(in);
        return in.size();
    }
    Host host;
    DynamicStreamFilter chain;
    AudioBufferPcmSendingFilter& sender;
};

TEST(PcmSender, L16IsSwappedToHostOrderAndCutToWholeSampleFrames)
{
    PcmChain mono(16, 1, true);
    // Seven bytes are three 16-bit samples and one byte over. Each pair is swapped, 00 01 to 01
    // 00, and the odd byte stays with the caller.
    EXPECT_EQ(1u, mono.send(hex("00 01 02 03 04 05 06")));
    ASSERT_EQ(1u, mono.host.frames().size());
    EXPECT_EQ("01 00 03 02 05 04", hexOf(mono.host.frames()[0].bytes));
    auto const a = mono.host.factory.allocations().at(0);
    EXPECT_EQ(AllocationKind::PcmAudio, a.kind);
    EXPECT_EQ(44100u, a.sampleRate);
    EXPECT_EQ(16u, a.bitsPerSample);
    EXPECT_EQ(1u, a.channels);

    // Stereo: a frame ends after the right channel's sample, never between the two.
    PcmChain stereo(16, 2, true);
    // A stereo sample frame has 2 * 2 = 4 bytes, so of six bytes four are sent. Sending the fifth
    // and sixth would start the next frame on the wrong channel.
    EXPECT_EQ(2u, stereo.send(hex("00 01 02 03 04 05")));
    EXPECT_EQ("01 00 03 02", hexOf(stereo.host.frames().at(0).bytes));
}

TEST(PcmSender, L8GoesOutUnchangedAndNoWidthSendsNothing)
{
    PcmChain l8(8, 1, false);
    EXPECT_EQ(0u, l8.send("\x80\x7f\x01"));
    EXPECT_EQ("\x80\x7f\x01", text(l8.host.frames().at(0).bytes));

    // Without a width the size of a sample frame is unknown: the three bytes stay in the input and
    // no buffer is asked for.
    PcmChain unset(0, 1, false);
    EXPECT_EQ(3u, unset.send("abc"));
    EXPECT_TRUE(unset.host.factory.allocations().empty());
    // The width and the rest of the format may come as records.
    announce(unset.chain, FilterInfo::SetBitPerSample{16});
    announce(unset.chain, FilterInfo::SetSampleRate{8000});
    announce(unset.chain, FilterInfo::SetChannels{2});
    announce(unset.chain, FilterInfo::SetTimeStamp{77});
    // 16 bits on 2 channels make a frame of 4 bytes, so "abcd" goes out whole. The refused "abc"
    // was not kept inside the sender, or it would show up here.
    EXPECT_EQ(0u, unset.send("abcd"));
    auto const a = unset.host.factory.allocations().at(0);
    EXPECT_EQ(8000u, a.sampleRate);
    EXPECT_EQ(2u, a.channels);
    EXPECT_EQ(77u, a.timestamp);
    EXPECT_EQ("PCM stream parameters. sample_rate: 8000, channels: 2, bit_per_sample: 16, convertBEToLE: false",
        unset.sender.getAdditionalInfo());
}

TEST(CompressedAudioSender, EachInputIsOneFrameAndFormatRecordsFeedTheText)
{
    Host host;
    DynamicStreamFilter chain(nullptr);
    auto& sender = chain.append<AudioCompressedBufferSendingFilter>();
    sender.sink = host.sink();
    sender.codecName = "MP2";
    // A format field that no record has set yet prints as undefined rather than as zero.
    EXPECT_EQ("Audio stream parameters. bit_rate: undefined, sample_rate: undefined, bit_per_sample: undefined, "
              "channels: undefined, average_bytes_per_second: undefined, block_align: undefined",
        sender.getAdditionalInfo());
    // Empty input must not turn into an empty frame, so no buffer is requested for it.
    ByteRange empty;
    sender.process(empty);
    EXPECT_TRUE(host.factory.allocations().empty());

    announce(chain, FilterInfo::SetTimeStamp{5});
    announce(chain, FilterInfo::SetBitrate{128000});
    announce(chain, FilterInfo::SetSampleRate{44100});
    announce(chain, FilterInfo::SetBitPerSample{16});
    announce(chain, FilterInfo::SetChannels{2});
    announce(chain, FilterInfo::SetAvgBytesPerSecond{16000});
    announce(chain, FilterInfo::SetBlockAlign{1});
    // Compressed data is not cut to sample frames. 16 bits on 2 channels would mean units of 4
    // bytes, yet all five go out in one frame; the format records only feed the text.
    EXPECT_EQ(0u, feed(chain, "frame"));
    auto const frames = host.frames();
    ASSERT_EQ(1u, frames.size());
    EXPECT_EQ("MP2", frames[0].name);
    EXPECT_EQ(5u, frames[0].timestamp);
    EXPECT_EQ(AllocationKind::Audio, host.factory.allocations().at(0).kind);
    EXPECT_EQ("Audio stream parameters. bit_rate: 128000, sample_rate: 44100, bit_per_sample: 16, channels: 2, "
              "average_bytes_per_second: 16000, block_align: 1",
        sender.getAdditionalInfo());
    // The chain's report is the sender's, with its format.
    std::string const report = chain.getFramesStatistics();
    EXPECT_NE(std::string::npos, report.find("Reported 1 audio frames.")) << report;
    EXPECT_NE(std::string::npos, report.find("bit_rate: 128000")) << report;
}

} // namespace
