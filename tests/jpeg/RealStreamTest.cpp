// The JPEG family against real encoders and payloaders (tests/peers/make-jpeg-media.sh): GStreamer's
// rtpjpegpay (4:2:0, 4:2:2, restart markers) and rtpj2kpay (whole and fragmented main headers)
// through the chains the factory builds, ffmpeg's multipart muxer through the multipart filter,
// and a camera-style stream with its frame header in RTP header extensions. Every image must
// decode to exactly what the encoder made.
#include <algorithm>
#include <random>

#include <boost/asio/streambuf.hpp>
#include <gtest/gtest.h>

#include "JpegTestSupport.h"
#include "filters/StreamParsersDynamic.h"
#include "filters/jpeg/JPEGStreamParser.h"
#include "filters/jpeg/MultipartFilter.h"
#include "support/FilterChainHarness.h"

using namespace JpegTest;
using namespace Zelm::Utility;

namespace {

// The payload type given here must equal the one in the packets fed later: 26 is the static RTP
// type for JPEG, 96 lies in the dynamic range. 90000 is the RTP clock rate for video, so 3600
// ticks are 40 ms.
SDP::MediaTrack track(char const* encoding, std::uint32_t payloadType)
{
    SDP::MediaTrack t;
    t.media = "video";
    t.protocol = "RTP/AVP";
    t.format.encodingName = encoding;
    t.format.clockRate = 90000;
    t.format.payloadType = payloadType;
    return t;
}

struct FactoryChain : KovraTest::ChainBase {
    FactoryChain(char const* encoding, std::uint32_t payloadType) : ChainBase(&logger)
    {
        // The result is kept in a member because a constructor cannot use gtest's ASSERT macros.
        // Each test therefore checks ok before it feeds anything.
        ok = initializeVideoFilter(track(encoding, payloadType), chain, VideoSink(sink()), StatisticHandler(), &logger);
        // The RTPFilter exists only once the factory has built the chain, so its converter can be
        // set only after that call.
        chain.find<RTPFilter>()->timestampConverter = &KovraTest::rtpMilliseconds;
    }
    KovraTest::RecordingLogger logger{2};
    bool ok = false;
};

// The images are joined with nothing between them. That is a raw MJPEG stream, in which a decoder
// finds each picture by its start and end markers.
std::string writeAll(std::string const& name, std::vector<Bytes> const& images)
{
    std::string const path = temporaryPath(name);
    KovraTest::writeFile(path, KovraTest::concat(images));
    return path;
}

// Drops the key flag, codec name and other data of each record, so that the images can be compared
// with the originals by a plain ==.
std::vector<Bytes> frameBytes(std::vector<KovraTest::FrameRecord> const& frames)
{
    std::vector<Bytes> out;
    for (auto const& f : frames)
        out.emplace_back(f.bytes.begin(), f.bytes.end());
    return out;
}

class JpegRtpStream : public ::testing::TestWithParam<char const*> {
};

// RTP carries a JPEG without most of its headers and the receiver rebuilds them, so the bytes may
// differ from the encoder's file. The comparison is therefore between decoded pictures, not
// between files.
TEST_P(JpegRtpStream, EveryImageDecodesToTheEncodersPicture)
{
    std::string const name = GetParam();
    std::vector<Bytes> const originals = readImages(name);
    FactoryChain c("JPEG", 26);
    ASSERT_TRUE(c.ok);
    c.feed(readRtp(name));
    std::vector<KovraTest::FrameRecord> const frames = c.frames();
    ASSERT_EQ(originals.size(), frames.size()) << c.logger.texts().size();
    for (auto const& f : frames) {
        EXPECT_TRUE(f.key);
        EXPECT_EQ("MJPEG", f.name);
    }
    std::string const ours = writeAll(name + ".mjpeg", frameBytes(frames));
    EXPECT_EQ("", KovraTest::decodeErrors(ours, "mjpeg"));
    std::vector<std::string> const decoded = decodedFrameHashes(ours, "mjpeg");
    // Checked apart from the hashes: two equal lists would also result if the decoder skipped the
    // same pictures in both files.
    EXPECT_EQ(originals.size(), decoded.size());
    EXPECT_EQ(decodedFrameHashes(writeAll(name + "-original.mjpeg", originals), "mjpeg"), decoded);
    // The message after << is evaluated only when the check fails, so front() is not called on an
    // empty list of texts.
    EXPECT_EQ(0u, c.logger.count()) << c.logger.texts().front();
}

// gtest allows only letters, digits and underscores in these names, so the dashes go: "mjpeg-420"
// becomes "mjpeg420". Names must still differ from each other after that.
INSTANTIATE_TEST_SUITE_P(GStreamer, JpegRtpStream, ::testing::Values("mjpeg-420", "mjpeg-422", "mjpeg-restart"),
                         [](::testing::TestParamInfo<char const*> const& info) {
                             std::string n = info.param;
                             n.erase(std::remove(n.begin(), n.end(), '-'), n.end());
                             return n;
                         });

class Jpeg2000RtpStream : public ::testing::TestWithParam<char const*> {
};

TEST_P(Jpeg2000RtpStream, CodestreamsComeOutAsTheEncoderMadeThemAndDecode)
{
    std::string const name = GetParam();
    std::vector<Bytes> const originals = readImages(name);
    FactoryChain c("JPEG2000", 96);
    ASSERT_TRUE(c.ok);
    c.feed(readRtp(name));
    std::vector<KovraTest::FrameRecord> const frames = c.frames();
    ASSERT_EQ(originals.size(), frames.size());
    // Unlike the JPEG case, the payload carries the codestream with its own headers, so the output
    // has to match byte for byte.
    EXPECT_EQ(originals, frameBytes(frames));
    for (auto const& f : frames) {
        EXPECT_TRUE(f.key);
        EXPECT_EQ("JP2K", f.name);
    }
    // GStreamer's decoder takes every codestream: 320x240 I420 pictures, one per frame.
    for (std::size_t i = 0; i < frames.size(); ++i) {
        char file[32];
        // The five-digit number must match the %05d in the location given to multifilesrc below,
        // and counting starts at its index=0. Frame 3 is written to a name ending in "-00003.j2k".
        std::snprintf(file, sizeof file, "-%05zu.j2k", i);
        KovraTest::writeFile(temporaryPath(name + file), frameBytes(frames)[i]);
    }
    std::string const yuv = temporaryPath(name + ".yuv");
    int status = 0;
    std::string const output = KovraTest::commandOutput(
        "gst-launch-1.0 -q multifilesrc location='" + temporaryPath(name) + "-%05d.j2k' index=0 stop-index="
            + std::to_string(frames.size() - 1)
            + " caps=image/x-jpc,colorspace=sYUV,sampling=YCbCr-4:2:0,num-components=3,width=320,height=240,"
              "framerate=25/1 ! openjpegdec ! videoconvert ! video/x-raw,format=I420 ! filesink "
              "location='"
            + yuv + "'",
        status);
    ASSERT_EQ(0, status) << output;
    // I420 has a full-size luma plane and two chroma planes of a quarter each: 320 * 240 * 3 / 2 =
    // 115200 bytes per picture. A picture the decoder left out shows as a short file.
    EXPECT_EQ(frames.size() * 320 * 240 * 3 / 2, KovraTest::readFile(yuv).size());
}

INSTANTIATE_TEST_SUITE_P(GStreamer, Jpeg2000RtpStream, ::testing::Values("j2k", "j2k-fragmented", "j2k-tiny"),
                         [](::testing::TestParamInfo<char const*> const& info) {
                             std::string n = info.param;
                             n.erase(std::remove(n.begin(), n.end(), '-'), n.end());
                             return n;
                         });

// The segments of a JPEG file: the quantisation tables by id, the frame header, the scan data.
struct JpegParts {
    Bytes tables[2];
    Bytes sof;  // the whole segment, marker included
    Bytes scan; // entropy-coded data up to (not including) the end-of-image marker
};

// Expects a JPEG with 8-bit quantisation tables whose data ends in the end-of-image marker.
JpegParts split(Bytes const& jpeg)
{
    JpegParts parts;
    Bytes rest;
    std::vector<Segment> const all = segments(jpeg, &rest);
    for (Segment const& s : all) {
        if (s.marker == 0xDB) {
            // One DQT segment may hold several tables, each an id byte and 64 values. A body of
            // 130 bytes gives tables at 0 and 65; an incomplete tail is passed over. The lowest
            // bit of the id byte picks the slot.
            for (std::size_t i = 0; i + 65 <= s.body.size(); i += 65)
                parts.tables[s.body[i] & 1].assign(s.body.begin() + static_cast<long>(i + 1),
                                                   s.body.begin() + static_cast<long>(i + 65));
        } else if (s.marker == 0xC0) {
            // The segment body comes without marker and length, so both are put back. The length
            // counts its own two bytes: a three-component frame header has a 15-byte body and gets
            // length 17.
            parts.sof = {0xFF, 0xC0, static_cast<unsigned char>((s.body.size() + 2) >> 8),
                         static_cast<unsigned char>(s.body.size() + 2)};
            parts.sof.insert(parts.sof.end(), s.body.begin(), s.body.end());
        }
    }
    // The last two bytes are the end-of-image marker. The depacketiser appends its own to the
    // rebuilt image, so it must not travel in the payload as well.
    parts.scan.assign(rest.begin(), rest.end() - 2);
    return parts;
}

TEST(JpegHeaderExtension, ACameraFrameHeaderInTheExtensionGivesTheTrueImage)
{
    // 2592x1944 does not fit the 8-bit size fields: the camera sends its SOF0 in a 0xFFD8 header
    // extension of each image's first packet.
    Bytes const original = KovraTest::readFile(media("big.jpg"));
    JpegParts const parts = split(original);
    // ffmpeg writes one table for all three components.
    ASSERT_EQ(64u, parts.tables[0].size());
    ASSERT_TRUE(parts.tables[1].empty());
    FactoryChain c("JPEG", 26);
    // Runs on across both images, since a restart at the second one would look like loss or
    // reordering.
    std::uint16_t sequence = 100;
    for (int image = 0; image < 2; ++image) {
        std::size_t const chunk = 1400;
        for (std::size_t offset = 0; offset < parts.scan.size(); offset += chunk) {
            Rfc2435 p;
            p.offset = static_cast<std::uint32_t>(offset);
            // Q 255 means that the quantisation tables travel in the stream, in the packet at
            // offset 0.
            p.q = 255;
            // 2592 / 8 = 324 is cut to 68 in eight bits, which claims a width of 544. The height,
            // 1944 / 8 = 243, still fits. Only the extension carries the true width.
            p.widthField = static_cast<std::uint8_t>(2592 / 8);
            p.heightField = static_cast<std::uint8_t>(1944 / 8);
            if (offset == 0) {
                p.withTableHeader = true;
                p.tableLength = 64;
                p.tables = parts.tables[0];
            }
            // The last piece may be shorter: 3000 bytes go as 1400, 1400 and 200, and only the
            // packet at offset 2800 gets the marker that ends the image.
            std::size_t const n = std::min(chunk, parts.scan.size() - offset);
            p.scan.assign(parts.scan.begin() + static_cast<long>(offset), parts.scan.begin() + static_cast<long>(offset + n));
            bool const last = offset + n == parts.scan.size();
            std::uint32_t const time = 3600u * static_cast<std::uint32_t>(image);
            c.feed(offset == 0 ? KovraTest::rtpPacketWithExtension(sequence++, time, last, p.bytes(), 0xFFD8, parts.sof, 26)
                               : KovraTest::rtpPacket(sequence++, time, last, p.bytes(), 26));
        }
    }
    std::vector<KovraTest::FrameRecord> const frames = c.frames();
    ASSERT_EQ(2u, frames.size());
    std::string const ours = writeAll("big.mjpeg", frameBytes(frames));
    EXPECT_EQ("", KovraTest::decodeErrors(ours, "mjpeg"));
    std::vector<std::string> const expected = decodedFrameHashes(media("big.jpg"), "mjpeg");
    ASSERT_EQ(1u, expected.size());
    // The same picture is sent twice, so the second hash shows that nothing left from the first
    // image spoils the next.
    EXPECT_EQ((std::vector<std::string>{expected[0], expected[0]}), decodedFrameHashes(ours, "mjpeg"));
}

// The multipart filter, the splitter and the sender, fed from a streambuf as a driver reads HTTP.
struct MultipartChain : KovraTest::ChainBase {
    MultipartChain() : ChainBase(&logger), multipart(chain.append<MultipartFilterBase<FrameMultiplexerDefault>>())
    {
        // The order of the append calls is the order in which data passes: parts are cut first,
        // then images, then handed to the sink.
        chain.append<MJPEGFilter>();
        VideoBufferSendingFilter& sender = chain.append<VideoBufferSendingFilter>();
        sender.sink = sink();
        sender.codecName = "MJPEG";
    }
    // Offers the bytes in reads of random sizes, keeping what the chain leaves for the next read.
    void read(Bytes const& body, unsigned int seed, std::size_t largest)
    {
        std::mt19937 random(seed);
        std::size_t position = 0;
        while (position < body.size()) {
            // Gives 1 to largest bytes, capped by what remains, so each turn makes progress;
            // largest must not be 0. The generator's sequence is fixed by the C++ standard, so a
            // failing seed can be repeated.
            std::size_t const n = std::min<std::size_t>(body.size() - position, 1 + random() % largest);
            auto buffers = buffer.prepare(n);
            std::memcpy(buffers.data(), body.data() + position, n);
            buffer.commit(n);
            position += n;
            chain.filter(buffer);
            held = std::max(held, buffer.size());
        }
    }
    KovraTest::RecordingLogger logger{2};
    MultipartFilterBase<FrameMultiplexerDefault>& multipart;
    boost::asio::streambuf buffer;
    std::size_t held = 0;
};

TEST(MultipartJpeg, FfmpegMultipartStreamGivesEveryImageInAnyReadSizes)
{
    std::vector<Bytes> const originals = readImages("mjpeg-420");
    Bytes const body = KovraTest::readFile(media("mjpeg.mpjpeg"));
    for (unsigned int seed : {1u, 2u, 3u}) {
        for (bool learn : {false, true}) {
            // A fresh chain for each run, because a learnt boundary and unread bytes would
            // otherwise carry over.
            MultipartChain c;
            // The announced boundary is given without its dashes; the filter puts "--" in front.
            if (learn)
                c.multipart.useFirstBoundary();
            else
                c.multipart.boundary("ffmpeg");
            // Seed 1 reads at most 7 bytes at a time, which splits boundary lines and part
            // headers; the others read up to 5000.
            c.read(body, seed, seed == 1 ? 7 : 5000);
            EXPECT_EQ(originals, frameBytes(c.frames())) << "seed " << seed << (learn ? ", learnt boundary" : "");
            EXPECT_EQ(0u, c.logger.count());
        }
    }
}

} // namespace
