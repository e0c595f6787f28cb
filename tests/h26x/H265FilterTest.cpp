// The H.265 filter: access units, key frames and their parameter sets, waiting after errors and
// losses, SEI, and what hostile streams cost.
#include <gtest/gtest.h>

#include "H26xTestSupport.h"
#include "Limits.h"
#include "filters/DynamicStreamFilter.h"
#include "filters/h26x/H265Filter.h"
#include "support/RecordingLogger.h"

using namespace H26xTest;
using Zelm::Utility::ByteRange;
using Zelm::Utility::DynamicStreamFilter;
using Zelm::Utility::H265Filter;

namespace {

struct Filter {
    Filter() : chain(&logger), filter(chain.append<H265Filter>()), capture(chain.append<Capture>()) {}

    // Each unit in a call of its own, as the depacketiser hands them on.
    void units(std::vector<Bytes> const& nals)
    {
        for (Bytes const& nal : nals)
            bytes(annexB(nal));
    }
    void bytes(Bytes const& data)
    {
        ByteRange in = range(data);
        chain.filter(in);
        EXPECT_TRUE(in.empty());
    }
    void info(boost::any const& record) { chain.processInfo(record); }
    std::vector<Bytes> const& frames() const { return capture.pieces; }

    KovraTest::RecordingLogger logger;
    DynamicStreamFilter chain;
    H265Filter& filter;
    Capture& capture;
};

Bytes const VPS = h265Vps();
Bytes const SPS = h265Sps();
Bytes const PPS = h265Pps();
Bytes const IDR = h265Slice(19, 2, 0);
Bytes const CRA = h265Slice(21, 2, 0);
Bytes const AUD = h265Nal(35, {0x50});

Bytes trail(std::uint32_t poc)
{
    return h265Slice(1, 1, poc);
}

Bytes au(std::vector<Bytes> const& nals)
{
    Bytes out;
    for (Bytes const& nal : nals) {
        Bytes const coded = annexB(nal);
        out.insert(out.end(), coded.begin(), coded.end());
    }
    return out;
}

Bytes sprops(std::vector<Bytes> const& nals)
{
    return au(nals);
}

} // namespace

TEST(H265Filter, ReturnsEachAccessUnitWhenTheNextBeginsWithItsKeyFlagFirst)
{
    Filter f;
    f.units({VPS, SPS, PPS, IDR, trail(1), trail(2), trail(3)});
    ASSERT_EQ(f.frames().size(), 3u);
    EXPECT_EQ(f.frames()[0], au({VPS, SPS, PPS, IDR}));
    EXPECT_EQ(f.frames()[1], au({trail(1)}));
    EXPECT_EQ(f.capture.keyFlags, std::vector<bool>({true, false, false}));
    // Several access units in one input leave one by one, each after its own key flag.
    Filter one;
    one.bytes(au({VPS, SPS, PPS, IDR, trail(1), trail(2), CRA, trail(4)}));
    EXPECT_EQ(one.frames().size(), 4u);
    EXPECT_EQ(one.capture.keyFlags, std::vector<bool>({true, false, false, true}));
}

TEST(H265Filter, RefusesInputWithoutAStartCodeAndWaitsForARandomAccessPoint)
{
    Filter f;
    f.bytes({0x02, 0x01, 0xAA, 0xBB, 0xCC});
    EXPECT_TRUE(f.filter.waitingForKeyFrame());
    EXPECT_TRUE(f.logger.contains("Function: process(line: 112). Don't find Annex B header 0x000001 or 0x00000001. "
                                  "Expected h.265 stream with AnnexB format"));
    EXPECT_TRUE(f.logger.contains("Stream Context construction failed."));
    f.bytes({0, 0, 1, 0x26});
    EXPECT_TRUE(f.filter.waitingForKeyFrame()) << "fewer than 5 bytes are not looked at";
    f.units({trail(1)});
    EXPECT_TRUE(f.filter.waitingForKeyFrame());
    f.units({VPS});
    EXPECT_FALSE(f.filter.waitingForKeyFrame());
    EXPECT_TRUE(f.logger.contains("Got keyframe (nalu type: 32). Stream will be restored."));
}

TEST(H265Filter, RestoresAtEveryRandomAccessPictureAClearRandomAccessOnlyStreamIncluded)
{
    struct Case {
        Bytes unit;
        unsigned int type;
    } const cases[] = {{IDR, 19}, {h265Slice(20, 2, 0), 20}, {CRA, 21}, {h265Slice(16, 2, 0), 16}, {AUD, 35}};
    for (Case const& c : cases) {
        Filter f;
        f.units({VPS, SPS, PPS});
        f.info(boost::any(Zelm::Utility::FilterInfo::StreamOutOfSync()));
        EXPECT_TRUE(f.filter.waitingForKeyFrame());
        f.units({c.unit});
        EXPECT_FALSE(f.filter.waitingForKeyFrame()) << c.type;
    }
    // A stream of CRA key frames only: after a loss the first CRA gives frames again.
    Filter f;
    f.units({VPS, SPS, PPS, CRA, trail(1), trail(2)});
    f.info(boost::any(Zelm::Utility::FilterInfo::StreamOutOfSync()));
    f.units({trail(3), trail(4), h265Slice(21, 2, 8), trail(9), trail(10)});
    ASSERT_EQ(f.frames().size(), 4u);
    EXPECT_EQ(f.frames()[2], au({VPS, SPS, PPS, h265Slice(21, 2, 8)}));
    EXPECT_TRUE(f.capture.keyFlags[2]);
}

TEST(H265Filter, DropsTheLeadingPicturesOfTheRandomAccessPointTheStreamStartsAt)
{
    Filter f;
    Bytes const rasl = h265Slice(8, 0, 14);
    f.units({VPS, SPS, PPS, h265Slice(21, 2, 16), rasl, h265Slice(9, 0, 15), trail(17), trail(18)});
    ASSERT_EQ(f.frames().size(), 2u);
    EXPECT_EQ(f.frames()[0], au({VPS, SPS, PPS, h265Slice(21, 2, 16)}));
    EXPECT_EQ(f.frames()[1], au({trail(17)}));
}

TEST(H265Filter, PutsTheKnownParameterSetsInFrontOfKeyFramesWithoutTheirOwn)
{
    Filter f;
    f.info(boost::any(Zelm::Utility::SpropParameters{toString(sprops({VPS, SPS, PPS}))}));
    f.info(boost::any(Zelm::Utility::SpropParameters{toString(sprops({VPS, SPS, PPS}))}));
    f.info(boost::any(Zelm::Utility::SpropParameters{std::string()}));
    f.units({IDR, trail(1), IDR, trail(1), VPS, SPS, PPS, IDR, trail(1)});
    ASSERT_EQ(f.frames().size(), 5u);
    Bytes const sets = au({VPS, SPS, PPS});
    EXPECT_EQ(f.frames()[0], concat({sets, au({IDR})}));
    // Repeated records do not pile up in front of every key frame.
    EXPECT_EQ(f.frames()[2], concat({sets, au({IDR})}));
    EXPECT_EQ(f.frames()[4], au({VPS, SPS, PPS, IDR})) << "a key frame with its own sets gets nothing more";

    // Sets that came only in the stream go in front of the key frames that lack them too.
    Filter inBand;
    inBand.units({VPS, SPS, PPS, IDR, trail(1), CRA, trail(3)});
    ASSERT_EQ(inBand.frames().size(), 3u);
    EXPECT_EQ(inBand.frames()[2], concat({sets, au({CRA})}));
}

TEST(H265Filter, LeavesDelimitersAndPrefixSeiOutAndPassesTheSeiAsUserData)
{
    Filter f;
    Bytes const prefix = h265Nal(39, {0x05, 0x02, 0x11, 0x22, 0x80});
    Bytes const suffix = h265Nal(40, {0x84, 0x02, 0x33, 0x44, 0x80});
    Bytes const filler = h265Nal(38, {0xFF, 0x80});
    f.units({AUD, VPS, SPS, PPS, prefix, IDR, suffix, AUD, prefix, trail(1), filler, AUD, trail(2)});
    ASSERT_EQ(f.frames().size(), 2u);
    EXPECT_EQ(f.frames()[0], au({VPS, SPS, PPS, IDR, suffix}));
    EXPECT_EQ(f.frames()[1], au({trail(1)}));
    ASSERT_EQ(f.capture.userData.size(), 2u);
    EXPECT_EQ(f.capture.userData[0], annexB(prefix));
}

TEST(H265Filter, KeepsPicturesOfSeveralSlicesAndTheirParameterSetsTogether)
{
    Filter f;
    BitWriter second;
    // A second slice segment: not the first of its picture, at address 1 (16 CTBs, 4 bits).
    second.flag(false).flag(false).ue(0).bits(1, 4).ue(2).trailing();
    Bytes rbsp = second.bytes();
    rbsp.insert(rbsp.end(), 16, 0xAA);
    Bytes const idr2 = h265Nal(19, rbsp);
    // Parameter sets between the slices of one picture stay with that picture.
    f.units({VPS, SPS, PPS, IDR, VPS, SPS, PPS, idr2, trail(1), trail(2)});
    ASSERT_EQ(f.frames().size(), 2u);
    EXPECT_EQ(f.frames()[0], au({VPS, SPS, PPS, IDR, VPS, SPS, PPS, idr2}));
    // After the last slice they lead the next access unit.
    Filter next;
    next.units({VPS, SPS, PPS, IDR, trail(1), VPS, SPS, PPS, CRA, trail(3)});
    ASSERT_EQ(next.frames().size(), 3u);
    EXPECT_EQ(next.frames()[1], au({trail(1)}));
    EXPECT_EQ(next.frames()[2], au({VPS, SPS, PPS, CRA}));
    EXPECT_EQ(next.capture.keyFlags, std::vector<bool>({true, false, true}));
}

TEST(H265Filter, StampsEachAccessUnitWithTheTimeThatCameWithItsFirstUnit)
{
    Filter f;
    using Zelm::Utility::FilterInfo::SetTimeStamp;
    f.info(boost::any(SetTimeStamp{1000}));
    f.units({VPS, SPS, PPS, IDR});
    f.info(boost::any(SetTimeStamp{1040}));
    f.units({trail(1)});
    f.info(boost::any(SetTimeStamp{1080}));
    f.units({trail(2)});
    ASSERT_EQ(f.frames().size(), 2u);
    // The records the capture saw: the three announced ones, and each unit's own before it leaves.
    EXPECT_EQ(f.capture.timestamps, std::vector<std::uint64_t>({1000, 1040, 1000, 1080, 1040}));
}

TEST(H265Filter, TheEndOfTheStreamDeliversTheLastAccessUnitWhole)
{
    // No next access unit will tell that the last one is complete: the sender's goodbye does.
    Filter f;
    f.units({VPS, SPS, PPS, IDR, trail(1)});
    ASSERT_EQ(f.frames().size(), 1u);
    f.chain.endOfStream();
    ASSERT_EQ(f.frames().size(), 2u);
    EXPECT_EQ(f.frames()[1], au({trail(1)}));
    // Said twice, or while the filter waits for a key frame, it adds nothing.
    f.chain.endOfStream();
    f.info(boost::any(Zelm::Utility::FilterInfo::StreamOutOfSync()));
    f.units({trail(2)});
    f.chain.endOfStream();
    EXPECT_EQ(f.frames().size(), 2u);
}

TEST(H265Filter, AnAccessUnitThatOutgrowsTheLimitIsDroppedWithoutThrowing)
{
    Filter f;
    f.units({VPS, SPS, PPS, IDR, trail(1)});
    std::size_t const before = f.frames().size();
    Bytes const big = h265Slice(1, 1, 2, 0, 1 << 20);
    for (std::size_t i = 0; i < Zelm::Limits::H265_ACCESS_UNIT_SIZE / big.size() + 2; ++i) {
        BitWriter w;
        w.flag(false).ue(0).bits(1, 4).trailing();
        Bytes rbsp = w.bytes();
        rbsp.insert(rbsp.end(), 1 << 20, 0xAA);
        EXPECT_NO_THROW(f.units({i == 0 ? big : h265Nal(1, rbsp)}));
    }
    EXPECT_TRUE(f.filter.waitingForKeyFrame());
    EXPECT_TRUE(f.logger.contains("outgrew"));
    // The picture before the big one went out when it began; then nothing up to the next IDR.
    f.units({IDR, trail(1)});
    ASSERT_EQ(f.frames().size(), before + 2);
    EXPECT_EQ(f.frames().back(), au({VPS, SPS, PPS, IDR}));
}

TEST(H265Filter, AnErrorMakesTheFilterWaitAndDropsWhatItHeld)
{
    Filter f;
    f.units({VPS, SPS, PPS, IDR, trail(1)});
    f.units({h265Nal(1, {0x80, 0xFF})}); // a slice whose header uses a PPS id of 254
    f.units({h265Nal(34, {})});
    EXPECT_TRUE(f.filter.waitingForKeyFrame());
    f.units({trail(2), IDR, trail(1)});
    ASSERT_EQ(f.frames().size(), 3u);
    EXPECT_EQ(f.frames()[1], au({trail(1)}));
    EXPECT_EQ(f.frames()[2], au({VPS, SPS, PPS, IDR}));
}
