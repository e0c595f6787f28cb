// The H.264 stream splitter: frame boundaries, key frames and their parameter sets, SEI, losses and
// what hostile streams cost.
#include <gtest/gtest.h>

#include "H26xTestSupport.h"
#include "Limits.h"
#include "filters/h26x/H264Splitter.h"

using namespace H26xTest;

namespace {

// Records what the splitter reports and compares it with frames built from the same units. Frames
// and SEI messages go into one list in the order of the callbacks, so a test can check which came
// first. The splitter keeps unfinished data between calls to Split, and a picture is reported when
// the next one begins. That is why most inputs end with one more slice than the frames expected.
struct Event {
    bool sei;
    Bytes bytes;
    bool key;
    int seiType;
};

class Splitter : public H264Splitter {
public:
    // The bytes are copied, so the record does not depend on the splitter's buffer afterwards. A
    // result other than 0 asks the splitter to stop after this frame.
    int CallBack(unsigned char* data, unsigned long size, bool isKeyFrame) override
    {
        events.push_back({false, Bytes(data, data + size), isKeyFrame, 0});
        return stopAfterEachFrame ? 1 : 0;
    }
    void CallBackSEI(int type, unsigned long size, unsigned char* payload) override
    {
        events.push_back({true, Bytes(payload, payload + size), false, type});
    }
    // An empty input is allowed: it makes the splitter go on with what it already holds.
    void split(Bytes const& bytes) { Split(bytes.data(), static_cast<int>(bytes.size())); }
    // Each unit gets a start code and a Split call of its own, so the splitter has to carry its
    // state from call to call.
    void units(std::vector<Bytes> const& units)
    {
        for (Bytes const& unit : units)
            split(annexB(unit));
    }
    std::vector<Event> frames() const
    {
        std::vector<Event> out;
        for (Event const& event : events)
            if (!event.sei)
                out.push_back(event);
        return out;
    }
    std::uint64_t overflowCount() const { return overflows(); }

    std::vector<Event> events;
    bool stopAfterEachFrame = false;
};

Bytes const SPS = h264Sps(0);
Bytes const PPS = h264Pps(0, 0);
Bytes const IDR = h264Slice(5, 0, 7, 0);
Bytes const P1 = h264Slice(1, 0, 5, 0, 24);
Bytes const P2 = h264Slice(1, 0, 5, 0, 28);
Bytes const P3 = h264Slice(1, 0, 5, 0, 32);

// The expected bytes of a frame. They are compared exactly, so the splitter has to write the same
// start codes as annexB does.
Bytes frame(std::vector<Bytes> const& units)
{
    Bytes out;
    for (Bytes const& unit : units) {
        Bytes const coded = annexB(unit);
        out.insert(out.end(), coded.begin(), coded.end());
    }
    return out;
}

// Type and size are written as single bytes, so both must stay below 255. The payload is not
// escaped; a test that needs an emulation-prevention byte writes the unit by hand.
Bytes sei(unsigned int type, Bytes const& payload)
{
    Bytes rbsp{static_cast<unsigned char>(type), static_cast<unsigned char>(payload.size())};
    rbsp.insert(rbsp.end(), payload.begin(), payload.end());
    rbsp.push_back(0x80);
    return concat({{0x06}, rbsp});
}

} // namespace

TEST(H264Splitter, DeliversNothingBeforeItKnowsAnSpsAndAPps)
{
    Splitter s;
    // A PPS without an SPS is not enough, and the IDR seen here must not be kept for later.
    s.units({P1, IDR, P2, PPS, P3, P1});
    EXPECT_TRUE(s.frames().empty());
    s.units({SPS, PPS, IDR, P1, P2});
    // The IDR and P1; P2 is still open. The key flag of the first shows that nothing from the
    // earlier units came out.
    ASSERT_EQ(s.frames().size(), 2u);
    EXPECT_TRUE(s.frames()[0].key);
}

TEST(H264Splitter, HandsOverEachFrameWhenTheNextOneBegins)
{
    Splitter s;
    s.units({SPS, PPS, IDR});
    EXPECT_TRUE(s.frames().empty());
    s.split(annexB(P1));
    ASSERT_EQ(s.frames().size(), 1u);
    EXPECT_EQ(s.frames()[0].bytes, frame({SPS, PPS, IDR}));
    EXPECT_TRUE(s.frames()[0].key);
    s.units({P2});
    ASSERT_EQ(s.frames().size(), 2u);
    EXPECT_EQ(s.frames()[1].bytes, frame({P1}));
    EXPECT_FALSE(s.frames()[1].key);
}

TEST(H264Splitter, PutsEveryKnownParameterSetInFrontOfEveryKeyFrameInIdOrder)
{
    Splitter s;
    Bytes const sps1 = h264Sps(1);
    Bytes const pps3 = h264Pps(3, 1);
    Bytes const pps1 = h264Pps(1, 0);
    // The sets arrive out of order, with SPS 1 before SPS 0 and PPS 3 before 1 and 0, so the
    // expected order can only come from sorting by id.
    s.units({sps1, SPS, pps3, pps1, PPS, IDR, P1});
    // The next key frame comes without parameter sets of its own.
    s.units({h264Slice(5, 0, 7, 3), P2});
    ASSERT_EQ(s.frames().size(), 3u);
    Bytes const sets = frame({SPS, sps1, PPS, pps1, pps3});
    EXPECT_EQ(s.frames()[0].bytes, concat({sets, frame({IDR})}));
    // Index 2, because the P1 between the two key frames is frame 1.
    EXPECT_EQ(s.frames()[2].bytes, concat({sets, frame({h264Slice(5, 0, 7, 3)})}));
}

TEST(H264Splitter, TakesTheKeyFlagFromTheFirstSliceOfAPicture)
{
    struct Case {
        unsigned int nalType;
        unsigned int sliceType;
        bool key;
    } const cases[] = {{1, 2, true}, {1, 7, true}, {1, 4, true}, {1, 9, true}, {1, 0, false}, {1, 5, false},
                       {5, 7, true}, {1, 1, false}, {1, 6, false}};
    for (Case const& c : cases) {
        Splitter s;
        s.units({SPS, PPS, h264Slice(c.nalType, 0, c.sliceType, 0), h264Slice(1, 3, 2, 0), P1});
        ASSERT_EQ(s.frames().size(), 1u);
        EXPECT_EQ(s.frames()[0].key, c.key) << "slice_type " << c.sliceType;
    }
}

TEST(H264Splitter, KeepsTheSlicesAndFieldsOfOnePictureInOneFrame)
{
    Splitter slices;
    // Slice type 0 here and 5 in P1 both mean P, so the change of number must not cut the picture.
    Bytes const second = h264Slice(1, 40, 0, 0);
    Bytes const third = h264Slice(1, 80, 0, 0);
    slices.units({SPS, PPS, IDR, P1, second, third, P2});
    ASSERT_EQ(slices.frames().size(), 2u);
    EXPECT_EQ(slices.frames()[1].bytes, frame({P1, second, third}));

    Splitter fields;
    Bytes const sps = h264Sps(0, false);
    Bytes const top = h264Slice(1, 0, 0, 0, 20, true, false, false);
    // Both fields start at macroblock 0 and differ in a single flag, so a slice at address 0 does
    // not by itself begin a new frame.
    Bytes const bottom = h264Slice(1, 0, 0, 0, 20, true, true, false);
    Bytes const next = h264Slice(1, 0, 0, 0, 24, true, false, false);
    fields.units({sps, PPS, h264Slice(5, 0, 7, 0, 20, false, false, false), top, bottom, next, bottom});
    ASSERT_EQ(fields.frames().size(), 2u);
    EXPECT_EQ(fields.frames()[1].bytes, frame({top, bottom}));
}

TEST(H264Splitter, ParameterSetsBetweenTheSlicesOfOnePictureDoNotCutIt)
{
    // GStreamer's payloader with config-interval=-1 sends the parameter sets before every IDR slice.
    Splitter s;
    Bytes const second = h264Slice(5, 40, 7, 0);
    s.units({SPS, PPS, IDR, SPS, PPS, second, P1, P2});
    ASSERT_EQ(s.frames().size(), 2u);
    // The repeated sets are not written a second time: the frame has one copy in front and then
    // both slices.
    EXPECT_EQ(s.frames()[0].bytes, frame({SPS, PPS, IDR, second}));
    EXPECT_TRUE(s.frames()[0].key);
}

TEST(H264Splitter, LeavesDelimitersFillerAndSeiOutOfFrames)
{
    Bytes const aud{0x09, 0xF0};
    Bytes const filler{0x0C, 0xFF, 0xFF, 0x80};
    Bytes const message = sei(5, {1, 2, 3, 4, 5, 6});
    Splitter s;
    s.units({aud, SPS, PPS, message, IDR, filler, aud, message, P1, aud, P2});
    ASSERT_EQ(s.frames().size(), 2u);
    EXPECT_EQ(s.frames()[0].bytes, frame({SPS, PPS, IDR}));
    EXPECT_EQ(s.frames()[1].bytes, frame({P1}));
    EXPECT_TRUE(s.events.size() == 2 && !s.events[0].sei) << "no SEI is reported without seiEnabled";
}

TEST(H264Splitter, DeliversEachSeiMessageBeforeTheFrameItPrecedes)
{
    Splitter s;
    s.seiEnabled = true;
    s.units({SPS, PPS, sei(5, {1, 2, 3, 4}), IDR, sei(6, {9, 9, 9, 9, 9}), P1, P2});
    // Two messages and two frames, each message directly before its frame; P2 is still open.
    ASSERT_EQ(s.events.size(), 4u);
    EXPECT_TRUE(s.events[0].sei);
    EXPECT_EQ(s.events[0].seiType, 5);
    EXPECT_EQ(s.events[0].bytes, Bytes({1, 2, 3, 4}));
    EXPECT_FALSE(s.events[1].sei);
    EXPECT_EQ(s.events[1].bytes, frame({SPS, PPS, IDR}));
    EXPECT_TRUE(s.events[2].sei);
    EXPECT_EQ(s.events[2].seiType, 6);
    EXPECT_EQ(s.events[3].bytes, frame({P1}));

    // An emulation-prevention byte in the payload lengthens it by one: the bytes go out as sent.
    Splitter ep;
    ep.seiEnabled = true;
    // The size byte says 10, but 11 bytes follow: 1 2 0 0 3 1 4 5 6 7 8 is 10 bytes once the 3 is
    // taken out. A splitter that counted the bytes as sent would cut off the 8.
    Bytes const escaped = concat({{0x06, 0x05, 0x0A}, {1, 2, 0, 0, 3, 1, 4, 5, 6, 7, 8}, {0x80}});
    ep.units({SPS, PPS, escaped, IDR, P1});
    ASSERT_FALSE(ep.events.empty());
    ASSERT_TRUE(ep.events[0].sei);
    EXPECT_EQ(ep.events[0].bytes.size(), 11u);
}

TEST(H264Splitter, WaitsForTheRestOfASliceHeaderCutByTheEndOfTheData)
{
    Splitter s;
    s.units({SPS, PPS, IDR});
    Bytes const next = annexB(h264Slice(1, 0, 5, 0, 0));
    // The start code and the NAL header alone do not tell whether a new picture begins.
    s.split(Bytes(next.begin(), next.begin() + 5));
    EXPECT_TRUE(s.frames().empty());
    s.split(Bytes(next.begin() + 5, next.end()));
    s.split(annexB(P2));
    // The completed slice header closes the IDR, and P2 then closes that slice's picture.
    EXPECT_EQ(s.frames().size(), 2u);
}

TEST(H264Splitter, AfterAResetDropsTheFrameCutByTheLossAndResumesWithTheNextPicture)
{
    Splitter s;
    s.units({SPS, PPS, IDR, P1});
    ASSERT_EQ(s.frames().size(), 1u);
    Bytes const second = h264Slice(1, 40, 0, 0);
    s.units({second});
    // P1 and its second slice are under assembly here and must be lost together.
    s.Reset();
    // The rest of a unit from before the loss, then a slice of the broken picture: neither is a frame.
    s.split(Bytes{0x11, 0x22, 0x33});
    s.units({h264Slice(1, 80, 0, 0), P2, P3, IDR, P1});
    std::vector<Event> const frames = s.frames();
    // One frame from before the reset, then P2, P3 and the IDR. After a reset P frames go out
    // without waiting for a key frame, unlike after a buffer overflow.
    ASSERT_EQ(frames.size(), 4u);
    EXPECT_EQ(frames[1].bytes, frame({P2}));
    EXPECT_FALSE(frames[1].key);
    // The parameter sets survive the reset, since none were sent again.
    EXPECT_EQ(frames[3].bytes, frame({SPS, PPS, IDR}));
    EXPECT_TRUE(frames[3].key);
}

TEST(H264Splitter, AKeyFrameCutByALossIsNeverHandedOver)
{
    Splitter s;
    // The parameter sets after the first slice move the key frame into the frame buffer.
    s.units({SPS, PPS, IDR, SPS});
    s.Reset();
    s.units({P2, P3});
    std::vector<Event> const frames = s.frames();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].bytes, frame({P2}));
    // The key flag of the dropped picture must not pass to the next frame.
    EXPECT_FALSE(frames[0].key);
}

TEST(H264Splitter, ACallbackThatAsksToStopLeavesTheRestForTheNextSplit)
{
    Splitter s;
    s.stopAfterEachFrame = true;
    s.split(frame({SPS, PPS, IDR, P1, P2, P3, P1}));
    EXPECT_EQ(s.frames().size(), 1u);
    // No new bytes arrive, so this frame can only come from what the first call left in the
    // buffer.
    s.split(Bytes());
    EXPECT_EQ(s.frames().size(), 2u);
    s.split(Bytes());
    EXPECT_EQ(s.frames().size(), 3u);
}

TEST(H264Splitter, RejectsParameterSetIdsTheStandardDoesNotAllow)
{
    Splitter s;
    // SPS ids end at 31 and PPS ids at 255, and the third unit is a PPS with a valid id that
    // refers to SPS 32.
    s.units({h264Sps(32), h264Pps(256, 0), h264Pps(1, 32), SPS, PPS, IDR, P1});
    ASSERT_EQ(s.frames().size(), 1u);
    // Every known set is put in front of a key frame, so an accepted bad one would show up here.
    EXPECT_EQ(s.frames()[0].bytes, frame({SPS, PPS, IDR}));
}

TEST(H264Splitter, ASliceHeaderNoEncoderWritesNeitherStallsNorStartsAFrame)
{
    Splitter s;
    // 32 zero bits where first_mb_in_slice begins.
    Bytes const broken{0x41, 0, 0, 0, 0, 0x80, 0xAA, 0xAA};
    s.units({SPS, PPS, IDR, P1, broken, P2, P3});
    ASSERT_EQ(s.frames().size(), 3u);
    // The unreadable slice stays with the picture under assembly, and P2 still begins the next
    // one.
    EXPECT_EQ(s.frames()[1].bytes, frame({P1, broken}));
}

TEST(H264Splitter, AStreamWithoutStartCodesCannotGrowItsBufferForEver)
{
    Splitter s;
    s.units({SPS, PPS, IDR, P1});
    Bytes const junk(1 << 20, 0xFF);
    // The comparison with <= sends one piece more than fills the limit: a limit of 4 MiB would
    // take five pieces of 1 MiB.
    for (std::size_t sent = 0; sent <= Zelm::Limits::H264_SPLITTER_BUFFER_SIZE; sent += junk.size())
        s.split(junk);
    // The overflow is counted once, not again for each piece.
    EXPECT_EQ(s.overflowCount(), 1u);
    std::size_t const before = s.frames().size();
    // Frames resume at the next key frame; the P frames before it are dropped.
    s.units({P2, P3, IDR, P1, P2});
    std::vector<Event> const frames = s.frames();
    // The IDR and the P1 after it; the last P2 is still open.
    ASSERT_EQ(frames.size(), before + 2);
    EXPECT_TRUE(frames[before].key);
}
