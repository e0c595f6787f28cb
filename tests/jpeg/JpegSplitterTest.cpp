// The JPEG stream splitter and the comment reader: images cut from a byte stream by their marker
// structure (thumbnails, restart markers, several scans), partial images kept for the next read,
// and comment segments announced as user data.
#include <random>

#include <boost/asio/streambuf.hpp>
#include <gtest/gtest.h>

#include "JpegTestSupport.h"
#include "Limits.h"
#include "filters/jpeg/JPEGStreamParser.h"
#include "support/FilterChainHarness.h"

using namespace JpegTest;
using namespace Zelm::Utility;

namespace {

// The splitter at the head of a chain fed through a streambuf.
struct Splitter {
    Splitter() : chain(&logger), filter(chain.append<MJPEGFilter>()), capture(chain.append<KovraTest::Capture>()) {}
    void push(Bytes const& bytes)
    {
        auto space = buffer.prepare(bytes.size());
        std::memcpy(space.data(), bytes.data(), bytes.size());
        buffer.commit(bytes.size());
        chain.filter(buffer);
    }
    KovraTest::RecordingLogger logger;
    DynamicStreamFilter chain;
    MJPEGFilter& filter;
    KovraTest::Capture& capture;
    boost::asio::streambuf buffer;
};

Bytes segment(unsigned int marker, Bytes const& body)
{
    Bytes out{0xFF, static_cast<unsigned char>(marker), static_cast<unsigned char>((body.size() + 2) >> 8),
              static_cast<unsigned char>(body.size() + 2)};
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// A small image of the given segments; the scan holds a stuffed FF 00 and a restart marker.
Bytes image(std::vector<Bytes> const& headers, Bytes const& scan = {1, 0xFF, 0x00, 2, 0xFF, 0xD0, 3})
{
    Bytes out{0xFF, 0xD8};
    for (Bytes const& h : headers)
        out.insert(out.end(), h.begin(), h.end());
    Bytes const sos = segment(0xDA, {1, 1, 0, 0, 0x3F, 0});
    out.insert(out.end(), sos.begin(), sos.end());
    out.insert(out.end(), scan.begin(), scan.end());
    out.push_back(0xFF);
    out.push_back(0xD9);
    return out;
}

TEST(MjpegSplitter, ImagesOfAStreamOneByOne)
{
    Bytes const a = image({segment(0xDB, Bytes(65, 1))});
    Bytes const b = image({segment(0xC4, {0xFF, 0xD9, 0xFF, 0xD8})}); // markers inside a segment
    Splitter s;
    s.push(KovraTest::concat({{0x00, 0xFF, 0x12}, a, b, {0xFF, 0xD8, 0xFF}}));
    EXPECT_EQ((std::vector<Bytes>{a, b}), s.capture.pieces);
    EXPECT_EQ((std::vector<bool>{true, true}), s.capture.keyFlags);
    EXPECT_EQ(3u, s.buffer.size()) << "the partial third image is left for the next read";
}

TEST(MjpegSplitter, AThumbnailsEndMarkerDoesNotEndTheImage)
{
    Bytes const thumbnail = image({segment(0xDB, Bytes(65, 2))});
    Bytes exif{'E', 'x', 'i', 'f', 0, 0};
    exif.insert(exif.end(), thumbnail.begin(), thumbnail.end());
    Bytes const withThumbnail = image({segment(0xE1, exif), segment(0xDB, Bytes(65, 3))});
    // Two scans with tables between them, as progressive images have.
    Bytes progressive = image({segment(0xC2, Bytes(15, 1))});
    progressive.resize(progressive.size() - 2);
    Bytes const more = KovraTest::concat({segment(0xC4, Bytes(20, 4)), segment(0xDA, {1, 1, 0, 1, 5, 0}), {7, 7, 0xFF, 0xD9}});
    progressive.insert(progressive.end(), more.begin(), more.end());
    for (Bytes const& whole : {withThumbnail, progressive}) {
        Splitter s;
        s.push(whole);
        ASSERT_EQ(1u, s.capture.pieces.size());
        EXPECT_EQ(whole, s.capture.pieces[0]);
    }
    // A real camera-style image: ffmpeg's JPEG with an Exif thumbnail put in; it decodes whole.
    Bytes const big = KovraTest::readFile(media("big.jpg"));
    Bytes const small = readImages("mjpeg-420").front();
    Bytes app1{'E', 'x', 'i', 'f', 0, 0};
    app1.insert(app1.end(), small.begin(), small.end());
    Bytes camera{0xFF, 0xD8};
    Bytes const segmentApp1 = segment(0xE1, app1);
    camera.insert(camera.end(), segmentApp1.begin(), segmentApp1.end());
    camera.insert(camera.end(), big.begin() + 2, big.end());
    Splitter s;
    s.push(camera);
    ASSERT_EQ(1u, s.capture.pieces.size());
    EXPECT_EQ(camera, s.capture.pieces[0]);
    std::string const path = temporaryPath("thumbnail.jpg");
    KovraTest::writeFile(path, s.capture.pieces[0]);
    EXPECT_EQ(decodedFrameHashes(media("big.jpg"), "mjpeg"), decodedFrameHashes(path, "mjpeg"));
}

TEST(MjpegSplitter, SplitReadsAndGarbage)
{
    Bytes const a = image({segment(0xDB, Bytes(65, 1))});
    // Byte by byte, with garbage and a lone 0xFF in front: the start marker split over two reads.
    Splitter s;
    for (unsigned char c : KovraTest::concat({{0x10, 0x20, 0xFF}, a, {0x30}, a}))
        s.push({c});
    EXPECT_EQ((std::vector<Bytes>{a, a}), s.capture.pieces);
    // Garbage that ends in 0xFF keeps only that byte; garbage without one is dropped whole.
    Splitter t;
    t.push({1, 2, 3, 0xFF});
    EXPECT_EQ(1u, t.buffer.size());
    t.push({4});
    EXPECT_EQ(0u, t.buffer.size());
}

TEST(MjpegSplitter, AnImageWithoutEndIsDroppedPastTheLimit)
{
    Splitter s;
    Bytes start = image({});
    start.resize(start.size() - 2);
    s.push(start);
    Bytes const filler(Zelm::Limits::JPEG_IMAGE_SIZE, 0x11);
    s.push(filler);
    EXPECT_LT(s.buffer.size(), Zelm::Limits::JPEG_IMAGE_SIZE);
    EXPECT_EQ(1u, s.logger.count());
    Bytes const next = image({});
    s.push(next);
    EXPECT_EQ(std::vector<Bytes>{next}, s.capture.pieces);
}

TEST(MjpegSplitter, TheVectorAndThePortableScanFindTheSameMarkers)
{
    // Entropy-like bytes with stuffed pairs, restart markers, fill bytes and markers at every
    // alignment and distance from the end; both scans must stop where a plain byte loop stops.
    std::mt19937 random(7);
    for (int round = 0; round < 2000; ++round) {
        Bytes data(1 + random() % 200);
        for (unsigned char& b : data)
            b = static_cast<unsigned char>(random() % 4 == 0 ? 0xFF : random() % 256);
        for (std::size_t i = 0; i + 1 < data.size(); ++i)
            if (data[i] == 0xFF && random() % 3 != 0)
                data[i + 1] = 0x00;
        unsigned char const* const first = data.data();
        unsigned char const* const last = first + data.size();
        for (std::size_t from = 0; from < data.size(); from += 1 + random() % 7) {
            unsigned char const* expected = nullptr;
            for (unsigned char const* p = first + from; p < last; ++p)
                if (*p == 0xFF && (p + 1 == last || p[1] != 0x00)) {
                    expected = p;
                    break;
                }
            ASSERT_EQ(expected, detail::nextUnstuffed(first + from, last)) << round << " " << from;
            ASSERT_EQ(expected, detail::nextUnstuffedPortable(first + from, last)) << round << " " << from;
        }
    }
}

TEST(JpegCommentParser, CommentsBeforeTheScanAreAnnounced)
{
    KovraTest::DepacketiserHarness<JpegCommentParser> c;
    Bytes const jpeg = image({segment(0xFE, KovraTest::fromString("first")), segment(0xDB, Bytes(65, 1)),
                              segment(0xFE, Bytes()), segment(0xFE, KovraTest::fromString("third"))},
                             KovraTest::concat({{1, 2}, segment(0xFE, KovraTest::fromString("in the scan"))}));
    EXPECT_EQ(jpeg, c.feed(jpeg)) << "the image passes unchanged";
    EXPECT_EQ((std::vector<Bytes>{KovraTest::fromString("first"), Bytes(), KovraTest::fromString("third")}),
              c.capture.userData);

    // Lengths that count less than themselves, or run into the scan, end the search.
    for (unsigned char length : {0, 1, 200}) {
        KovraTest::DepacketiserHarness<JpegCommentParser> d;
        Bytes bad = image({Bytes{0xFF, 0xFE, 0x00, length, 'x', 'y'}, segment(0xFE, KovraTest::fromString("z"))});
        EXPECT_EQ(bad, d.feed(bad));
        EXPECT_TRUE(d.capture.userData.empty()) << int(length);
    }
    // ffmpeg writes its name as a comment.
    KovraTest::DepacketiserHarness<JpegCommentParser> e;
    e.feed(KovraTest::readFile(media("big.jpg")));
    ASSERT_EQ(1u, e.capture.userData.size());
    EXPECT_EQ("Lavc", KovraTest::toString(e.capture.userData[0]).substr(0, 4));
}

} // namespace
