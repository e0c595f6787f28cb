// H.264 and H.265 from real encoders (x264, x265) through GStreamer's payloaders, made at test time
// by tests/peers/make-h26x-rtp.sh, into the RTP filter, the depacketiser, the stream filter and the
// sender: frame counts and key flags against ffprobe, the delivered stream against ffmpeg's
// decoder, then the same streams damaged as networks and cameras damage them.
#include <algorithm>
#include <cstring>

#include <gtest/gtest.h>

#include "ChainHarness.h"
#include "core/Base64.h"
#include "rtp/RtpReorder.h"

using namespace H26xTest;

namespace {

// Types 1 to 5 carry slice data in H.264; parameter sets, SEI and delimiters have higher numbers.
bool isVcl264(unsigned int type)
{
    return type >= 1 && type <= 5;
}

// H.265 keeps the lower half of its 64 unit types, 0 to 31, for slice data.
bool isVcl265(unsigned int type)
{
    return type <= 31;
}

// Keeps the slice units in stream order. The other units cannot be compared with the encoder's
// file one by one, because the chain leaves some out and puts parameter sets before key frames.
std::vector<Bytes> slices(Bytes const& stream, bool h265)
{
    std::vector<Bytes> out;
    for (Bytes const& unit : splitAnnexB(stream)) {
        if (h265 ? isVcl265(h265Type(unit)) : isVcl264(h264Type(unit)))
            out.push_back(unit);
    }
    return out;
}

// Bytes 4 to 7 of the RTP header, most significant first.
std::uint32_t rtpTimestamp(Bytes const& packet)
{
    return (std::uint32_t(packet[4]) << 24) | (std::uint32_t(packet[5]) << 16) | (std::uint32_t(packet[6]) << 8)
           | packet[7];
}

// Numbers the packets again from the first one's number on, as a sender without them would have.
std::vector<Bytes> renumbered(std::vector<Bytes> packets)
{
    // Bytes 2 and 3 hold the sequence number. It is 16 bits wide, so counting on from 65535 wraps
    // to 0 as RTP expects. An empty list makes at() throw.
    std::uint16_t sequence = static_cast<std::uint16_t>((packets.at(0)[2] << 8) | packets.at(0)[3]);
    for (Bytes& packet : packets) {
        packet[2] = static_cast<unsigned char>(sequence >> 8);
        packet[3] = static_cast<unsigned char>(sequence);
        ++sequence;
    }
    return packets;
}

// The payload is taken to start at byte 12, so the packets must have no CSRC entries and no header
// extension. Results of 1 to 23 are a unit of its own, 24 is an aggregate and 28 a fragment.
unsigned int payloadType264(Bytes const& packet)
{
    return packet[12] & 0x1F;
}

// The H.265 type is the six bits below the top bit of the first header byte: 0x26 gives 19. Here
// 48 means an aggregate and 49 a fragment.
unsigned int payloadType265(Bytes const& packet)
{
    return (packet[12] >> 1) & 0x3F;
}

// The RTP timestamp of every access unit, in packet order.
std::vector<std::uint32_t> unitTimestamps(std::vector<Bytes> const& packets)
{
    std::vector<std::uint32_t> times;
    for (Bytes const& packet : packets) {
        // Compared with the previous packet alone, not sorted: with B-frames the times run back
        // and forth in packet order, and this order is what the frames are matched against.
        if (times.empty() || times.back() != rtpTimestamp(packet))
            times.push_back(rtpTimestamp(packet));
    }
    return times;
}

// Writes what the chain has delivered to a temporary file and runs the decoder over it. The tests
// take an empty result as a stream decoded without complaint, so each caller needs a file name of
// its own.
std::string decode(ChainBase const& chain, std::string const& name)
{
    std::string const path = temporaryPath(name);
    writeFile(path, chain.stream());
    return decodeErrors(path);
}

// Index of the first packet of the access unit with the given RTP timestamp index.
std::size_t firstPacketOfUnit(std::vector<Bytes> const& packets, std::size_t unit)
{
    std::vector<std::uint32_t> const times = unitTimestamps(packets);
    for (std::size_t i = 0; i < packets.size(); ++i) {
        if (rtpTimestamp(packets[i]) == times.at(unit))
            return i;
    }
    return packets.size();
}

// Gives the unit with its header but without the start code, the form in which SDP carries
// parameter sets. The result is empty if the stream has no unit of this type.
Bytes firstUnitOfType(Bytes const& stream, unsigned int type, bool h265)
{
    for (Bytes const& unit : splitAnnexB(stream)) {
        if ((h265 ? h265Type(unit) : h264Type(unit)) == type)
            return unit;
    }
    return {};
}

std::string base64(Bytes const& bytes)
{
    return Zelm::Base64::base64Encode(std::string(bytes.begin(), bytes.end()));
}

// What cameras do to fragmentation units: units small enough for one packet sent as one fragment
// with both the start and the end bit, and the later fragments' headers carrying another unit
// type than the start fragment's.
std::vector<Bytes> cameraFragments264(std::vector<Bytes> const& packets)
{
    std::vector<Bytes> out;
    for (Bytes packet : packets) {
        unsigned int const type = payloadType264(packet);
        // Aggregates fall through both branches and are passed on unchanged.
        if (type >= 1 && type <= 23) {
            unsigned char const nal = packet[12];
            Bytes fragment(packet.begin(), packet.begin() + 12);
            // The indicator keeps the top three bits of the unit header and takes fragment type
            // 28; the next byte has start and end bits set and the real type. A header of 0x65
            // becomes 0x7C 0xC5.
            fragment.push_back(static_cast<unsigned char>((nal & 0xE0) | 28));
            fragment.push_back(static_cast<unsigned char>(0xC0 | (nal & 0x1F)));
            // The old header byte is skipped, since the receiver rebuilds it from the two new
            // ones. Leaving it in would put it twice into the unit.
            fragment.insert(fragment.end(), packet.begin() + 13, packet.end());
            packet = fragment;
        } else if (type == 28 && (packet[13] & 0x80) == 0) {
            // Fragments without the start bit get a type that surely differs from their own: 1
            // becomes 5, the rest become 1. The three flag bits stay, so the end of the unit is
            // still marked.
            packet[13] = static_cast<unsigned char>((packet[13] & 0xE0) | ((packet[13] & 0x1F) == 1 ? 5 : 1));
        }
        out.push_back(packet);
    }
    return out;
}

std::vector<Bytes> cameraFragments265(std::vector<Bytes> const& packets)
{
    std::vector<Bytes> out;
    for (Bytes packet : packets) {
        unsigned int const type = payloadType265(packet);
        if (type < 48) {
            Bytes fragment(packet.begin(), packet.begin() + 12);
            // The mask keeps the forbidden bit and the top bit of the layer id, and 49 goes
            // between them. The second header byte holds the rest of the layer id and the temporal
            // id and is copied as it is.
            fragment.push_back(static_cast<unsigned char>((packet[12] & 0x81) | (49 << 1)));
            fragment.push_back(packet[13]);
            // The real type moves into a third byte behind the start and end bits. An IDR unit
            // starting 0x26 0x01 becomes 0x62 0x01 0xD3, and its data follows from byte 14 on.
            fragment.push_back(static_cast<unsigned char>(0xC0 | type));
            fragment.insert(fragment.end(), packet.begin() + 14, packet.end());
            packet = fragment;
        } else if (type == 49 && (packet[14] & 0x80) == 0) {
            // As for H.264, with a six-bit type: 1 becomes 19, the rest become 1, and the start
            // and end bits are kept.
            packet[14] = static_cast<unsigned char>((packet[14] & 0xC0) | ((packet[14] & 0x3F) == 1 ? 19 : 1));
        }
        out.push_back(packet);
    }
    return out;
}

} // namespace

// The parameter is the base name of a stream, from which the dump, the key flags, the frame count
// and the .es file are found.
class H264RealStream : public ::testing::TestWithParam<std::string> {
};

TEST_P(H264RealStream, DeliversEveryAccessUnitWithTheKeyFlagsAndTimesOfTheEncoder)
{
    std::string const name = GetParam();
    std::vector<Bytes> const packets = readRtpDump(name);
    std::vector<bool> const keys = readKeyFlags(name);
    // Checks the two reference files against each other first, so that a broken recording is not
    // taken for a fault of the chain.
    ASSERT_EQ(keys.size(), readFrameCount(name));

    H264Chain chain;
    chain.feed(packets);
    std::vector<KovraTest::FrameRecord> const frames = chain.frames();
    // A frame is known to be complete when the next one begins: the last one stays behind.
    ASSERT_EQ(frames.size(), keys.size() - 1);
    std::vector<std::uint32_t> const times = unitTimestamps(packets);
    for (std::size_t i = 0; i < frames.size(); ++i) {
        EXPECT_EQ(frames[i].key, keys[i]) << "frame " << i;
        EXPECT_EQ(frames[i].name, "H264");
        // RTP video time runs at 90 kHz and frames carry milliseconds: a step of 3600 becomes 40.
        EXPECT_EQ(frames[i].timestamp, times[i] / 90) << "frame " << i;
        std::vector<Bytes> const units = splitAnnexB(frames[i].bytes);
        ASSERT_FALSE(units.empty());
        // A key frame has to be decodable by itself: SPS (7) and PPS (8) come first, then at least
        // one slice.
        if (frames[i].key) {
            ASSERT_GE(units.size(), 3u);
            EXPECT_EQ(h264Type(units[0]), 7u) << "frame " << i;
            EXPECT_EQ(h264Type(units[1]), 8u) << "frame " << i;
        }
        // Delimiters (9), filler data (12) and SEI (6) must have been taken out on the way.
        for (Bytes const& unit : units) {
            unsigned int const type = h264Type(unit);
            EXPECT_TRUE(type != 9 && type != 12 && type != 6) << "frame " << i << " holds a unit of type " << type;
        }
    }
    // The slices arrive whole and in order.
    std::vector<Bytes> const delivered = slices(chain.stream(), false);
    std::vector<Bytes> const encoded = slices(readFile(mediaDirectory() + "/" + name + ".es"), false);
    // The last picture stays in the chain, so up to four slices may be missing at the end. The
    // upper bound has to be asserted before std::equal, which would otherwise read past the
    // encoded list.
    ASSERT_LE(delivered.size(), encoded.size());
    ASSERT_GE(delivered.size() + 4, encoded.size());
    EXPECT_TRUE(std::equal(delivered.begin(), delivered.end(), encoded.begin()));
    EXPECT_EQ(decode(chain, name + ".h264"), "");
}

INSTANTIATE_TEST_SUITE_P(RealEncoders, H264RealStream,
                         ::testing::Values("h264-fua", "h264-stap", "h264-bframes", "h264-mbaff"),
                         [](::testing::TestParamInfo<std::string> const& info) {
                             std::string name = info.param;
                             // GoogleTest allows only letters, digits and underscores in the name
                             // of a parameterised test.
                             std::replace(name.begin(), name.end(), '-', '_');
                             return name;
                         });

// Parameterised by stream name in the same way as the H.264 suite.
class H265RealStream : public ::testing::TestWithParam<std::string> {
};

TEST_P(H265RealStream, DeliversEveryAccessUnitWithTheKeyFlagsAndTimesOfTheEncoder)
{
    std::string const name = GetParam();
    std::vector<Bytes> const packets = readRtpDump(name);
    std::vector<bool> const keys = readKeyFlags(name);
    ASSERT_EQ(keys.size(), readFrameCount(name));

    H265Chain chain;
    chain.feed(packets);
    std::vector<KovraTest::FrameRecord> const frames = chain.frames();
    ASSERT_EQ(frames.size(), keys.size() - 1);
    std::vector<std::uint32_t> const times = unitTimestamps(packets);
    for (std::size_t i = 0; i < frames.size(); ++i) {
        EXPECT_EQ(frames[i].key, keys[i]) << "frame " << i;
        EXPECT_EQ(frames[i].timestamp, times[i] / 90) << "frame " << i;
        std::vector<Bytes> const units = splitAnnexB(frames[i].bytes);
        ASSERT_FALSE(units.empty());
        // H.265 needs three parameter sets in front of a key frame, VPS (32), SPS (33) and PPS
        // (34), so with a slice there are at least four units.
        if (frames[i].key) {
            ASSERT_GE(units.size(), 4u);
            EXPECT_EQ(h265Type(units[0]), 32u) << "frame " << i;
            EXPECT_EQ(h265Type(units[1]), 33u) << "frame " << i;
            EXPECT_EQ(h265Type(units[2]), 34u) << "frame " << i;
        }
        for (Bytes const& unit : units) {
            unsigned int const type = h265Type(unit);
            // 35 is the access unit delimiter and 39 the prefix SEI, the H.265 counterparts of
            // what the H.264 test excludes.
            EXPECT_TRUE(type != 35 && type != 39) << "frame " << i << " holds a unit of type " << type;
        }
    }
    std::vector<Bytes> const delivered = slices(chain.stream(), true);
    std::vector<Bytes> const encoded = slices(readFile(mediaDirectory() + "/" + name + ".es"), true);
    // The same allowance as for H.264: the slices of the picture held back, at most four, may be
    // missing at the end.
    ASSERT_LE(delivered.size(), encoded.size());
    ASSERT_GE(delivered.size() + 4, encoded.size());
    EXPECT_TRUE(std::equal(delivered.begin(), delivered.end(), encoded.begin()));
    EXPECT_EQ(decode(chain, name + ".h265"), "");
}

INSTANTIATE_TEST_SUITE_P(RealEncoders, H265RealStream, ::testing::Values("h265-fu", "h265-ap", "h265-slices", "h265-opengop"),
                         [](::testing::TestParamInfo<std::string> const& info) {
                             std::string name = info.param;
                             std::replace(name.begin(), name.end(), '-', '_');
                             return name;
                         });

TEST(H264DamagedStream, WholeUnitsInOneFragmentAndMistypedFragmentsLoseNoFrame)
{
    std::vector<Bytes> const packets = readRtpDump("h264-fua");
    std::vector<Bytes> const quirky = cameraFragments264(packets);
    // Guards against a recording in which the rewriting finds nothing to change; the comparison
    // below would then prove nothing.
    ASSERT_NE(quirky, packets);
    H264Chain clean;
    clean.feed(packets);
    H264Chain chain;
    chain.feed(quirky);
    ASSERT_EQ(chain.frames().size(), readFrameCount("h264-fua") - 1);
    // Byte equality with the undamaged run shows that the type is taken from the start fragment
    // and not from the altered later ones.
    EXPECT_EQ(chain.stream(), clean.stream());
    EXPECT_EQ(decode(chain, "camera-fragments.h264"), "");
}

TEST(H264DamagedStream, LostPacketsCostFramesUpToTheNextKeyFrameButNeverADecodingError)
{
    std::vector<Bytes> packets = readRtpDump("h264-fua");
    std::vector<Bytes> damaged;
    for (std::size_t i = 0; i < packets.size(); ++i) {
        // Drops packets 17, 46, 75 and so on. The sequence numbers are left as they are, so the
        // gaps remain visible to the receiver.
        if (i % 29 != 17)
            damaged.push_back(packets[i]);
    }
    H264Chain chain;
    chain.feed(damaged);
    std::vector<KovraTest::FrameRecord> const frames = chain.frames();
    ASSERT_FALSE(frames.empty());
    // Delivery has to begin with a key frame even though packets are missing, and the damage must
    // cost at least one frame. The decoder then checks that no frame with a missing reference got
    // through.
    EXPECT_TRUE(frames.front().key);
    EXPECT_LT(frames.size(), readFrameCount("h264-fua") - 1);
    EXPECT_EQ(decode(chain, "lost.h264"), "");
}

TEST(H264DamagedStream, ReorderedPacketsAreRecoveredByTheReorderBufferAndHarmlessWithout)
{
    std::vector<Bytes> const packets = readRtpDump("h264-fua");
    std::vector<Bytes> reordered = packets;
    // Swaps neighbours at 40, 97, 154 and so on; the loop condition keeps i + 1 inside the list.
    for (std::size_t i = 40; i + 1 < reordered.size(); i += 57)
        std::swap(reordered[i], reordered[i + 1]);

    H264Chain clean;
    clean.feed(packets);
    H264Chain plain;
    plain.feed(reordered);
    // Without a reorder buffer a swapped packet looks like a loss, so fewer frames arrive, but
    // those that do must still decode.
    EXPECT_LT(plain.frames().size(), clean.frames().size());
    EXPECT_EQ(decode(plain, "reordered.h264"), "");

    H264Chain ordered;
    Zelm::rtsp::RtpReorderer reorderer(nullptr);
    for (Bytes const& packet : reordered) {
        // One call may release no packet, while a gap is open, or several once it closes, so the
        // result is walked as a list.
        for (Zelm::rtsp::RtpReorderer::Packet const& released : reorderer.process(range(packet)))
            ordered.feed(Bytes(released->begin(), released->end()));
    }
    EXPECT_EQ(ordered.stream(), clean.stream());
}

TEST(H264DamagedStream, AStreamJoinedInTheMiddleOfAGroupOfPicturesStartsAtItsNextKeyFrame)
{
    std::vector<Bytes> const packets = readRtpDump("h264-fua");
    std::vector<bool> const keys = readKeyFlags("h264-fua");
    // Units count from 0, so 15 is the sixteenth. One packet further on, its beginning is missing
    // and it cannot be delivered.
    std::size_t const join = firstPacketOfUnit(packets, 15) + 1; // inside the sixteenth picture
    H264Chain chain;
    chain.feed(std::vector<Bytes>(packets.begin() + static_cast<long>(join), packets.end()));
    std::vector<KovraTest::FrameRecord> const frames = chain.frames();
    // The search starts at 16 because picture 15 is cut. With 50 pictures and the next key frame
    // at 25, pictures 25 to 48 arrive: 50 - 1 - 25 = 24 frames, the last one being held back.
    std::size_t const nextKey = static_cast<std::size_t>(std::find(keys.begin() + 16, keys.end(), true) - keys.begin());
    ASSERT_EQ(frames.size(), keys.size() - 1 - nextKey);
    EXPECT_TRUE(frames.front().key);
    EXPECT_EQ(decode(chain, "joined.h264"), "");
}

TEST(H264DamagedStream, MissingMarkerBitsChangeNothing)
{
    std::vector<Bytes> const packets = readRtpDump("h264-stap");
    std::vector<Bytes> unmarked = packets;
    for (Bytes& packet : unmarked)
        packet[1] &= 0x7F;
    H264Chain clean;
    clean.feed(packets);
    H264Chain chain;
    chain.feed(unmarked);
    ASSERT_EQ(chain.frames().size(), clean.frames().size());
    EXPECT_EQ(chain.stream(), clean.stream());
}

TEST(H264DamagedStream, ParameterSetsGivenOnlyInTheSdpLeadEveryKeyFrame)
{
    std::vector<Bytes> const packets = readRtpDump("h264-fua");
    std::vector<Bytes> stripped;
    for (Bytes const& packet : packets) {
        // Takes out SPS and PPS packets sent on their own; sets inside an aggregate would not be
        // noticed by this test of the type.
        if (payloadType264(packet) != 7 && payloadType264(packet) != 8)
            stripped.push_back(packet);
    }
    ASSERT_LT(stripped.size(), packets.size());
    Bytes const es = readFile(mediaDirectory() + "/h264-fua.es");
    // The form of sprop-parameter-sets in the SDP: base64 of the SPS and the PPS, separated by a
    // comma.
    std::string const sprop = base64(firstUnitOfType(es, 7, false)) + "," + base64(firstUnitOfType(es, 8, false));

    H264Chain clean;
    clean.feed(packets);
    H264Chain chain;
    // The sets have to be known before the first packet, or the first key frame would have none to
    // lead it.
    chain.depacketiser.addSpropParameterSets(sprop);
    // Renumbering closes the gaps left by the removed packets, which would otherwise count as
    // losses and cost frames.
    chain.feed(renumbered(stripped));
    ASSERT_EQ(chain.frames().size(), clean.frames().size());
    EXPECT_EQ(chain.stream(), clean.stream());
    EXPECT_EQ(decode(chain, "sdp-only.h264"), "");
}

TEST(H264DamagedStream, TheEncodersUserDataSeiReachesTheSenderWithItsFrame)
{
    std::vector<Bytes> const packets = readRtpDump("h264-bframes");
    H264Chain chain;
    std::vector<std::string> userData;
    std::vector<std::uint64_t> userDataTimes;
    // Set before feeding, because the handler runs while the packets pass through. It copies the
    // data into strings that outlive the call.
    chain.filter.userDataHandler = [&](Zelm::Utility::VideoBufferSendingFilter::UserDataPackets& data,
                                       std::uint64_t time) {
        for (auto const& packet : data)
            userData.emplace_back(packet.begin(), packet.end());
        userDataTimes.push_back(time);
    };
    // SEI type 5 is unregistered user data, in which x264 writes its version and settings.
    chain.filter.enableSeiTypeParsing(5);
    chain.feed(packets);
    // The text comes once in the stream, and its time must equal that of the first frame, to which
    // it belongs.
    ASSERT_EQ(userData.size(), 1u);
    EXPECT_NE(userData[0].find("x264 - core"), std::string::npos);
    ASSERT_FALSE(chain.frames().empty());
    EXPECT_EQ(userDataTimes[0], chain.frames().front().timestamp);
    EXPECT_EQ(decode(chain, "sei.h264"), "");
}

TEST(H265DamagedStream, WholeUnitsInOneFragmentAndMistypedFragmentsLoseNoFrame)
{
    std::vector<Bytes> const packets = readRtpDump("h265-fu");
    std::vector<Bytes> const quirky = cameraFragments265(packets);
    ASSERT_NE(quirky, packets);
    H265Chain clean;
    clean.feed(packets);
    H265Chain chain;
    chain.feed(quirky);
    ASSERT_EQ(chain.frames().size(), readFrameCount("h265-fu") - 1);
    // The H.265 rewriting also changes nothing but the packaging, so the delivered bytes must
    // match the clean run exactly.
    EXPECT_EQ(chain.stream(), clean.stream());
    EXPECT_EQ(decode(chain, "camera-fragments.h265"), "");
}

TEST(H265DamagedStream, LostPacketsCostFramesUpToTheNextKeyFrameButNeverADecodingError)
{
    std::vector<Bytes> const packets = readRtpDump("h265-opengop");
    std::vector<Bytes> damaged;
    for (std::size_t i = 0; i < packets.size(); ++i) {
        // Drops packets 30, 91, 152 and so on and keeps the numbering. In an open-GOP stream a
        // loss also endangers the pictures around the next CRA frame, which may refer back across
        // it.
        if (i % 61 != 30)
            damaged.push_back(packets[i]);
    }
    H265Chain chain;
    chain.feed(damaged);
    std::vector<KovraTest::FrameRecord> const frames = chain.frames();
    ASSERT_FALSE(frames.empty());
    EXPECT_TRUE(frames.front().key);
    EXPECT_LT(frames.size(), readFrameCount("h265-opengop") - 1);
    EXPECT_EQ(decode(chain, "lost.h265"), "");
}

TEST(H265DamagedStream, AStreamWithOnlyCraKeyFramesRecoversAtTheFirstOneAndDropsItsLeadingPictures)
{
    // Joined after its only IDR picture, the open-GOP stream has CRA key frames alone.
    std::vector<Bytes> const packets = readRtpDump("h265-opengop");
    std::vector<bool> const keys = readKeyFlags("h265-opengop");
    // Starts inside the fourth picture, after the IDR picture at the front.
    std::size_t const join = firstPacketOfUnit(packets, 3) + 1;
    H265Chain chain;
    chain.feed(std::vector<Bytes>(packets.begin() + static_cast<long>(join), packets.end()));
    std::vector<KovraTest::FrameRecord> const frames = chain.frames();
    ASSERT_GT(frames.size(), 30u);
    EXPECT_TRUE(frames.front().key);
    // Type 20 is an IDR picture without leading pictures. Its absence shows that the first frame
    // delivered is a key frame of another kind.
    for (Bytes const& unit : splitAnnexB(frames.front().bytes))
        EXPECT_NE(h265Type(unit), 20u);
    // Counts the key frames that can arrive: from index 4 on, since picture 3 is cut, and without
    // the last picture, which stays in the chain.
    std::size_t const keyFrames = static_cast<std::size_t>(std::count(keys.begin() + 4, keys.end() - 1, true));
    EXPECT_EQ(static_cast<std::size_t>(std::count_if(frames.begin(), frames.end(),
                                                     [](KovraTest::FrameRecord const& f) { return f.key; })),
              keyFrames);
    // Leading pictures that refer to frames from before the join would make the decoder complain,
    // so an empty result shows that they were left out.
    EXPECT_EQ(decode(chain, "cra-only.h265"), "");
}

TEST(H265DamagedStream, ParameterSetsGivenOnlyInTheSdpLeadEveryKeyFrame)
{
    std::vector<Bytes> const packets = readRtpDump("h265-fu");
    std::vector<Bytes> stripped;
    for (Bytes const& packet : packets) {
        unsigned int const type = payloadType265(packet);
        // Keeps all but VPS, SPS and PPS packets (32 to 34).
        if (type < 32 || type > 34)
            stripped.push_back(packet);
    }
    ASSERT_LT(stripped.size(), packets.size());
    Bytes const es = readFile(mediaDirectory() + "/h265-fu.es");
    // The three sets go in as one string here, joined by colons in the order VPS, SPS, PPS.
    std::string const sprop = base64(firstUnitOfType(es, 32, true)) + ":" + base64(firstUnitOfType(es, 33, true))
                              + ":" + base64(firstUnitOfType(es, 34, true));
    H265Chain clean;
    clean.feed(packets);
    H265Chain chain;
    chain.depacketiser.addSpropParameterSets(sprop);
    // As in the H.264 case, the removed packets must not look like losses, so the rest are
    // numbered without gaps.
    chain.feed(renumbered(stripped));
    std::vector<KovraTest::FrameRecord> const frames = chain.frames();
    std::vector<KovraTest::FrameRecord> const expected = clean.frames();
    ASSERT_EQ(frames.size(), expected.size());
    for (std::size_t i = 1; i < frames.size(); ++i)
        EXPECT_EQ(frames[i].bytes, expected[i].bytes) << "frame " << i;
    EXPECT_EQ(decode(chain, "sdp-only.h265"), "");
}

TEST(H265DamagedStream, MissingMarkerBitsChangeNothing)
{
    std::vector<Bytes> const packets = readRtpDump("h265-ap");
    std::vector<Bytes> unmarked = packets;
    for (Bytes& packet : unmarked)
        packet[1] &= 0x7F;
    H265Chain clean;
    clean.feed(packets);
    H265Chain chain;
    chain.feed(unmarked);
    EXPECT_EQ(chain.stream(), clean.stream());
}
