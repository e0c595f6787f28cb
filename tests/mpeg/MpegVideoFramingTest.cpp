// MPEG-4 Part 2 and MPEG-1/2 video framing on hand-made units: what becomes a frame, with which
// headers in front, key flag and time; field pictures; short and broken units.
#include <gtest/gtest.h>

#include "MpegTestSupport.h"
#include "filters/mpeg/MpegVideoFraming.h"

using namespace MpegTest;
using namespace Zelm::Utility;

namespace {

// MPEG-4 units.
Bytes const VOS = unit(0xB0, {0x01});
Bytes const VO = unit(0x01, {0x00});
Bytes const VOL = unit(0x20, {0x00, 0xC4, 0x8D, 0x88});
Bytes const USER = unit(0xB2, {'L', 'a', 'v', 'c'});
Bytes vop(bool intra, unsigned char fill = 0x5A)
{
    return unit(0xB6, {static_cast<unsigned char>(intra ? 0x10 : 0x50), fill, fill, fill});
}
Bytes const CONFIG{0, 0, 1, 0xB0, 0xF5};

// MPEG-2 units.
Bytes const SEQUENCE = unit(0xB3, {0x14, 0x00, 0xF0, 0x23, 0xFF, 0xFF, 0xE0, 0x18});
Bytes sequenceExtension(unsigned char first = 0x14)
{
    return unit(0xB5, {first, 0x8A, 0x00, 0x01, 0x00, 0x00});
}
Bytes const DISPLAY_EXTENSION = unit(0xB5, {0x23, 0x05, 0x05, 0x05, 0x0A, 0x00, 0x7A, 0x00});
Bytes const GOP = unit(0xB8, {0x00, 0x08, 0x00, 0x40});
enum PictureType { I = 1, P = 2, B = 3 };
Bytes picture(unsigned temporalReference, PictureType type)
{
    return unit(0x00, {static_cast<unsigned char>(temporalReference >> 2),
                       static_cast<unsigned char>(((temporalReference & 3) << 6) | (type << 3)), 0xFF, 0xF8});
}
enum Structure { TOP = 1, BOTTOM = 2, FRAME = 3 };
Bytes codingExtension(Structure structure)
{
    return unit(0xB5, {0x8F, 0xFF, static_cast<unsigned char>(0xF0 | structure), 0x80});
}
Bytes slice(unsigned char fill)
{
    return unit(0x01, {fill, fill, fill, fill});
}
// A picture's units: header, coding extension, one slice.
Bytes coded(unsigned temporalReference, PictureType type, Structure structure, unsigned char fill)
{
    return concat({picture(temporalReference, type), codingExtension(structure), slice(fill)});
}

typedef Harness<MPEG4PacketizingFilterBasic<false, FramePolicyDefault>> Mpeg4;
typedef Harness<MPEG4PacketizingFilterBasic<true, FramePolicyDefault>> Mpeg4Waiting;
typedef Harness<MPEG4PacketizingFilterBasic<false, FramePolicyUserData>> Mpeg4UserData;
typedef Harness<MPEG4PacketizingFilterBasic<false, Mpeg2FramePolicy>> Mpeg2;

} // namespace

TEST(Mpeg4Framing, IntraVopsGetTheStreamHeadersAndTheConfigurationInFront)
{
    Mpeg4 f;
    f.filter.config(std::string(CONFIG.begin(), CONFIG.end()));
    std::vector<Piece> const pieces = f.pieces(concat({VOS, VO, VOL, USER, vop(true), vop(false)}));
    ASSERT_EQ(2u, pieces.size());
    Bytes vo = VO;
    vo[3] = 0x00;
    EXPECT_EQ(concat({vo, CONFIG, VOL, vop(true)}), pieces[0].bytes);
    EXPECT_TRUE(pieces[0].key);
    EXPECT_EQ(vop(false), pieces[1].bytes);
    EXPECT_FALSE(pieces[1].key);

    // A loss of sync forgets the stream's headers but not the SDP's: cameras send it only there.
    f.loseSync();
    EXPECT_EQ(concat({CONFIG, vop(true)}), f.feed(vop(true)));
}

TEST(Mpeg4Framing, CutsAtStartCodesAndDropsWhatNamesNoUnit)
{
    Mpeg4 f;
    // Junk in front of the first start code, a 3-byte unit, a VOP without its coding type.
    Bytes const input = concat({{0x12, 0x34, 0x00}, {0, 0, 1}, unit(0xB6), vop(false, 0x11), vop(false, 0x22)});
    std::vector<Piece> const pieces = f.pieces(input);
    ASSERT_EQ(2u, pieces.size());
    EXPECT_EQ(vop(false, 0x11), pieces[0].bytes);
    EXPECT_EQ(vop(false, 0x22), pieces[1].bytes);
    EXPECT_EQ(Bytes(), f.feed({0, 0, 1}));
}

TEST(Mpeg4Framing, TheWaitingVariantEndsTheLastUnitOnlyWithTheNextStartCode)
{
    Mpeg4Waiting w;
    w.time(100);
    EXPECT_EQ(Bytes(), w.feed(concat({VO, VOL, vop(true)})));
    w.time(140);
    std::vector<Piece> pieces = w.pieces(vop(false, 0x11));
    ASSERT_EQ(1u, pieces.size());
    EXPECT_EQ(concat({Bytes{0, 0, 1, 0x00, 0x00}, VOL, vop(true)}), pieces[0].bytes);
    // Stamped with the time the VOP came with, not the time of the input that ended it.
    EXPECT_EQ(100u, pieces[0].time);

    // The start code that ends a unit may itself be split between two inputs.
    w.time(180);
    Bytes const next = vop(false, 0x22);
    pieces = w.pieces(concat({vop(false, 0x33), {0, 0}}));
    ASSERT_EQ(1u, pieces.size());
    EXPECT_EQ(vop(false, 0x11), pieces[0].bytes);
    EXPECT_EQ(140u, pieces[0].time);
    pieces = w.pieces(Bytes(next.begin() + 2, next.end()));
    ASSERT_EQ(1u, pieces.size());
    EXPECT_EQ(vop(false, 0x33), pieces[0].bytes);
    pieces = w.pieces(vop(true));
    ASSERT_EQ(1u, pieces.size());
    EXPECT_EQ(next, pieces[0].bytes);

    // ... or end one input whole, its id byte the first of the next (DVD packs do that).
    Bytes const late = vop(false, 0x44);
    pieces = w.pieces(concat({vop(false, 0x55), {0, 0, 1}}));
    ASSERT_EQ(2u, pieces.size()); // the intra VOP held before, with the stream headers in front
    EXPECT_EQ(vop(false, 0x55), pieces[1].bytes);
    EXPECT_TRUE(w.pieces(Bytes(late.begin() + 3, late.end())).empty());
    pieces = w.pieces(vop(false, 0x66));
    ASSERT_EQ(1u, pieces.size());
    EXPECT_EQ(late, pieces[0].bytes);

    // The other variant hands the last unit on at once.
    Mpeg4 f;
    EXPECT_EQ(vop(false), f.feed(vop(false)));
}

TEST(Mpeg4Framing, UserDataIsAnnouncedWithoutItsStartCodeAndNeverHandedOn)
{
    Mpeg4UserData f;
    EXPECT_EQ(vop(false), f.feed(concat({USER, vop(false)})));
    ASSERT_EQ(1u, f.capture.userData.size());
    EXPECT_EQ((Bytes{'L', 'a', 'v', 'c'}), f.capture.userData[0]);
    Mpeg4 plain;
    EXPECT_EQ(vop(false), plain.feed(concat({USER, vop(false)})));
    EXPECT_TRUE(plain.capture.userData.empty());
}

TEST(Mpeg2Framing, WaitsForAnIPictureAndHandsEachFrameOnWhenTheNextBegins)
{
    Mpeg2 f;
    f.time(40);
    EXPECT_EQ(Bytes(), f.feed(coded(1, P, FRAME, 0x10)));
    f.time(80);
    EXPECT_EQ(Bytes(), f.feed(concat({SEQUENCE, sequenceExtension(), DISPLAY_EXTENSION, GOP, coded(2, I, FRAME, 0x20)})));
    f.time(120);
    std::vector<Piece> pieces = f.pieces(concat({unit(0xB2, {1, 2, 3}), coded(0, B, FRAME, 0x30)}));
    ASSERT_EQ(1u, pieces.size());
    // The headers in the order a decoder reads them; the user data is not handed on.
    EXPECT_EQ(concat({SEQUENCE, sequenceExtension(), DISPLAY_EXTENSION, GOP, coded(2, I, FRAME, 0x20)}), pieces[0].bytes);
    EXPECT_TRUE(pieces[0].key);
    EXPECT_EQ(80u, pieces[0].time);
    f.time(160);
    pieces = f.pieces(coded(5, P, FRAME, 0x40));
    ASSERT_EQ(1u, pieces.size());
    EXPECT_EQ(coded(0, B, FRAME, 0x30), pieces[0].bytes);
    EXPECT_FALSE(pieces[0].key);
    EXPECT_EQ(120u, pieces[0].time);
}

TEST(Mpeg2Framing, PairsFieldPicturesIntoOneFrame)
{
    Bytes const head = concat({SEQUENCE, sequenceExtension()});
    {
        // An I top field and a P bottom field of one frame: one key frame.
        Mpeg2 f;
        f.feed(concat({head, coded(0, I, TOP, 0x11), coded(0, P, BOTTOM, 0x12)}));
        std::vector<Piece> const pieces = f.pieces(coded(1, P, TOP, 0x21));
        ASSERT_EQ(1u, pieces.size());
        EXPECT_EQ(concat({head, coded(0, I, TOP, 0x11), coded(0, P, BOTTOM, 0x12)}), pieces[0].bytes);
        EXPECT_TRUE(pieces[0].key);
    }
    // Fields of different temporal references, or of the same parity, are no pair: nothing is
    // handed on up to the next I-picture.
    struct Case {
        char const* what;
        Bytes fields;
    } const broken[] = {
        {"different temporal references", concat({coded(1, P, TOP, 0x21), coded(2, P, BOTTOM, 0x22)})},
        {"the same parity twice", concat({coded(1, P, TOP, 0x21), coded(1, P, TOP, 0x22)})},
        {"a frame picture as second field", concat({coded(1, P, TOP, 0x21), coded(1, P, FRAME, 0x22)})},
    };
    for (Case const& c : broken) {
        Mpeg2 f;
        f.feed(concat({head, coded(0, I, FRAME, 0x01)}));
        EXPECT_EQ(concat({head, coded(0, I, FRAME, 0x01)}), f.feed(c.fields)) << c.what;
        EXPECT_EQ(Bytes(), f.feed(concat({coded(3, P, FRAME, 0x31), coded(4, P, FRAME, 0x41)}))) << c.what;
        f.feed(coded(0, I, FRAME, 0x51));
        EXPECT_EQ(concat({head, coded(0, I, FRAME, 0x51)}), f.feed(coded(1, P, FRAME, 0x61))) << c.what;
    }
}

TEST(Mpeg2Framing, RecognisesTheSequenceExtensionOfEveryProfile)
{
    for (unsigned char first : {0x14, 0x15, 0x11, 0x18}) {
        Mpeg2 f;
        f.feed(concat({SEQUENCE, sequenceExtension(first), coded(0, I, FRAME, 0x01)}));
        EXPECT_EQ(concat({SEQUENCE, sequenceExtension(first), coded(0, I, FRAME, 0x01)}), f.feed(picture(1, P)))
            << int(first);
    }
}

TEST(Mpeg2Framing, ShortUnitsAreDroppedWithoutReadingPastThem)
{
    Mpeg2 f;
    f.feed(concat({SEQUENCE, coded(0, I, FRAME, 0x01)}));
    // A picture header without its coding type, an extension without its identifier, a coding
    // extension without its structure, each the last unit of its input.
    for (Bytes const& cut : {Bytes{0, 0, 1, 0x00, 0x00}, Bytes{0, 0, 1, 0xB5}, Bytes{0, 0, 1, 0xB5, 0x8F, 0xFF},
                             Bytes{0, 0, 1, 0xB3}})
        EXPECT_EQ(Bytes(), f.feed(cut));
    EXPECT_EQ(concat({SEQUENCE, coded(0, I, FRAME, 0x01)}), f.feed(picture(1, P)));
}

TEST(Mpeg2Framing, ALossOfSyncDropsTheFrameBeingGathered)
{
    Mpeg2 f;
    f.feed(concat({SEQUENCE, coded(0, I, FRAME, 0x01)}));
    f.loseSync();
    // The I-frame lost part of itself: neither it nor the pictures that refer to it go out.
    EXPECT_EQ(Bytes(), f.feed(coded(1, P, FRAME, 0x02)));
    EXPECT_EQ(Bytes(), f.feed(coded(0, I, FRAME, 0x03)));
    EXPECT_EQ(concat({SEQUENCE, coded(0, I, FRAME, 0x03)}), f.feed(picture(1, P)));
}
