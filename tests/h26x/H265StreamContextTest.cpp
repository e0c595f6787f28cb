// The HEVC stream context: stream errors, NAL unit types, parameter sets, picture order counts and
// the reference check.
#include <gtest/gtest.h>

#include "H26xTestSupport.h"
#include "core/LoggerDaemon.h"
#include "filters/h26x/H265StreamContext.h"
#include "support/RecordingLogger.h"

using namespace H26xTest;
using Zelm::Utility::H265StreamContext;
using Zelm::Utility::H265FilterException::StreamError;

namespace {

// Runs one stream context against a recording logger. State carries over from unit to unit, so the
// order of parse calls within a test is part of what it tests.
struct Context {
    Context() : daemon(&logger, 25, 0.9f), context(&daemon) {}

    // Wraps the unit in a start code and hands it over with the length of that code, 4. The 7 is
    // an arbitrary marker that comes back as contextParameter. A StreamError passes through to the
    // caller and leaves previousType as it was.
    void parse(Bytes const& nal)
    {
        Bytes const unit = annexB(nal);
        context.doParse(unit.data(), unit.size(), 4, 7);
        // What the filter does with the units it places.
        if (context.parseResult == H265StreamContext::PLACE)
            context.previousType = static_cast<std::uint8_t>(h265Type(nal));
    }
    // Turns a refusal into its numeric code, with 0 for a unit that was accepted. The message is
    // written only on a throw, so after a 0 it still holds the text of an earlier error.
    int error(Bytes const& nal)
    {
        try {
            parse(nal);
        } catch (StreamError const& e) {
            message = e.what();
            return e.code();
        }
        return 0;
    }
    // Slices need their PPS and, through it, the SPS, so the sets go in before any picture, in the
    // order in which they depend on each other.
    void start()
    {
        parse(h265Vps());
        parse(h265Sps());
        parse(h265Pps());
    }

    // The order of these members matters: they are constructed from top to bottom, the daemon
    // takes the logger's address and the context takes the daemon's. Destruction runs the other
    // way, so neither pointer outlives its target.
    KovraTest::RecordingLogger logger;
    Zelm::LoggerDeamon daemon;
    H265StreamContext context;
    std::string message;
};

} // namespace

TEST(H265StreamError, ReadsFunctionLineTextAndDetail)
{
    StreamError const error(10, "process", 112, "Expected h.265 stream with AnnexB format");
    EXPECT_STREQ(error.what(), "Function: process(line: 112). Don't find Annex B header 0x000001 or 0x00000001. "
                               "Expected h.265 stream with AnnexB format");
    EXPECT_EQ(error.code(), 10);
    EXPECT_STREQ(StreamError(14, "parse", 749, "x").what(),
                 "Function: parse(line: 749). Invalid short_term_ref_pic_set_idx value!  x");
    // A code without a text of its own gives the general message, and the detail is left out.
    EXPECT_STREQ(StreamError(99, "f", 1, "detail").what(), "Function: f(line: 1). Unknown error.");
}

TEST(H265StreamContext, RejectsBrokenHeadersAndUnitsTooShortToHoldOne)
{
    Context c;
    Bytes const onlyStartCode{0, 0, 0, 1};
    EXPECT_THROW(c.context.doParse(onlyStartCode.data(), 4, 4, 0), StreamError);
    Bytes const oneByte{0, 0, 0, 1, 0x02};
    EXPECT_THROW(c.context.doParse(oneByte.data(), 5, 4, 0), StreamError);
    EXPECT_THROW(c.context.doParse(nullptr, 0, 4, 0), StreamError);
    EXPECT_EQ(c.error({0x80 | 2, 1, 0xAA}), 1);
    EXPECT_EQ(c.error({2, 0, 0xAA}), 5);
    // The parameter was 0 in the direct calls and 7 in the last ones, so it is taken over even
    // when the unit itself is refused.
    EXPECT_EQ(c.context.contextParameter, 7u);
}

TEST(H265StreamContext, HandlesEveryUnitTypeTheStandardDefinesWithoutAnError)
{
    Context c;
    c.start();
    // An IDR picture with order count 0 comes first, so that the slice of order count 1 in the
    // table finds the picture it refers to.
    c.parse(h265Slice(19, 2, 0));
    // The cases share one context and run in table order. The slice arguments are the unit type,
    // the slice type (0 is B, 1 is P, 2 is I) and the low bits of the order count.
    struct Case {
        Bytes nal;
        std::uint8_t result;
    } const cases[] = {
        {h265Slice(1, 1, 1), H265StreamContext::PLACE},   // TRAIL_R
        {h265Slice(0, 1, 2), H265StreamContext::PLACE},   // TRAIL_N
        {h265Slice(3, 1, 3), H265StreamContext::PLACE},   // TSA_R
        {h265Slice(4, 1, 4), H265StreamContext::PLACE},   // STSA_N
        {h265Slice(5, 1, 5), H265StreamContext::PLACE},   // STSA_R
        {h265Slice(7, 1, 5), H265StreamContext::PLACE},   // RADL_R
        {h265Slice(6, 1, 5), H265StreamContext::PLACE},   // RADL_N
        {h265Slice(21, 2, 9), H265StreamContext::PLACE},  // CRA
        {h265Slice(8, 0, 7), H265StreamContext::PLACE},   // RASL_N
        {h265Slice(16, 2, 12), H265StreamContext::PLACE}, // BLA_W_LP
        {h265Nal(40, {0x84, 0x01, 0x80}), H265StreamContext::PLACE},      // suffix SEI
        {h265Nal(36, {}), H265StreamContext::PLACE},                      // end of sequence
        {h265Nal(38, {0xFF, 0xFF, 0x80}), H265StreamContext::DROP},       // filler data
        {h265Nal(35, {0x50}), H265StreamContext::DELIMITER},              // access unit delimiter
        {h265Nal(39, {0x05, 0x01, 0x00, 0x80}), H265StreamContext::PREFIX_SEI},
        {h265Nal(41, {0x01}), H265StreamContext::DROP},                   // reserved
        {h265Nal(50, {0x01}), H265StreamContext::DROP},                   // unspecified
        {h265Nal(12, {0x01, 0x02}), H265StreamContext::DROP},             // reserved VCL
    };
    for (Case const& x : cases) {
        EXPECT_EQ(c.error(x.nal), 0) << "type " << h265Type(x.nal) << ": " << c.message;
        EXPECT_EQ(c.context.parseResult, x.result) << "type " << h265Type(x.nal);
    }
}

TEST(H265StreamContext, DropsOnlyAPpsThatRepeatsTheStoredOneAwayFromItsSps)
{
    Context c;
    c.parse(h265Vps());
    c.parse(h265Sps());
    c.parse(h265Pps(0));
    EXPECT_EQ(c.context.parseResult, H265StreamContext::PLACE);
    c.parse(h265Pps(1));
    EXPECT_EQ(c.context.parseResult, H265StreamContext::PLACE) << "a second PPS of another id is kept";
    c.parse(h265Slice(19, 2, 0));
    // The same bytes were stored before the slice, so this one brings nothing new. The next PPS
    // has the same id but names another SPS, which is enough to make it a change.
    c.parse(h265Pps(0));
    EXPECT_EQ(c.context.parseResult, H265StreamContext::DROP) << "a repetition in front of a picture";
    c.parse(h265Pps(0, 1));
    EXPECT_EQ(c.context.parseResult, H265StreamContext::PLACE) << "a changed PPS is kept";
}

TEST(H265StreamContext, RangeChecksParameterSetIdsAndFields)
{
    Context c;
    // SPS ids end at 15 and PPS ids at 63, so 16 and 64 are the first values refused. For the
    // order count field, 12 passes and 13 fails, which pins the limit from both sides.
    EXPECT_EQ(c.error(h265Sps(16)), 17);
    EXPECT_EQ(c.error(h265Sps(0, 12)), 0);
    EXPECT_EQ(c.error(h265Sps(0, 13)), 17);
    EXPECT_NE(c.message.find("shall be in the range of 0 to 12, inclusive"), std::string::npos);
    EXPECT_EQ(c.error(h265Pps(64)), 6);
    EXPECT_EQ(c.error(h265Pps(0, 16)), 17);
    EXPECT_EQ(c.error(h265Sps(0, 4, 0, 64)), 17);
    // A slice whose PPS id lies beyond the 64 ids there are, and one whose PPS was never sent.
    c.start();
    EXPECT_EQ(c.error(h265Slice(19, 2, 0, 64)), 6);
    EXPECT_EQ(c.error(h265Slice(19, 2, 0, 5)), 3);
    EXPECT_NE(c.message.find(" Don't have service info."), std::string::npos) << c.message;
    EXPECT_NE(c.message.find(" PPS pointer is invalid."), std::string::npos) << c.message;
    // An Exp-Golomb code of 32 zero bits and more, in the place of the SPS id.
    BitWriter w;
    w.bits(0, 4).bits(0, 3).flag(true);
    w.bits(0, 2).flag(false).bits(1, 5).bits(0x60000000, 32).bits(0x9, 4).bits(0, 43).bits(0, 1).bits(93, 8);
    w.zeros(32).bits(1, 1).bits(0xFF, 8).trailing();
    EXPECT_EQ(c.error(h265Nal(33, w.bytes())), 17) << c.message;
}

TEST(H265StreamContext, ReadsParameterSetsWhoseBitsNeedEmulationPreventionRemoved)
{
    Context c;
    std::vector<boost::any> records;
    c.context.parseCallback = [&](boost::any const& record) { records.push_back(record); };
    // A width of 4096 luma samples writes a run of zero bits that the encoder has to escape.
    Bytes const sps = h265Sps(0, 4, 4096, 64);
    Bytes const escape{0, 0, 3};
    // Guards the premise of the test. The profile bytes alone bring an escape: 0x60 is followed by
    // three zero bytes, and a 3 goes in ahead of the third.
    ASSERT_NE(std::search(sps.begin(), sps.end(), escape.begin(), escape.end()), sps.end());
    c.parse(sps);
    ASSERT_EQ(records.size(), 1u);
    // any_cast matches the held type exactly, so it has to ask for a pointer to non-const SPS; the
    // const is added only afterwards.
    H265StreamContext::SPS const* const parsed = boost::any_cast<H265StreamContext::SPS*>(records[0]);
    // The SPS sets coding tree blocks of 16 samples: 4096 / 16 = 256 across and 64 / 16 = 4 down.
    EXPECT_EQ(parsed->PicWidthInCtbsY, 256u);
    EXPECT_EQ(parsed->PicHeightInCtbsY, 4u);
    // The SPS stores this value minus 4, so the 4 passed above becomes 8 bits.
    EXPECT_EQ(parsed->log2_max_pic_order_cnt_lsb, 8u);
    ASSERT_EQ(parsed->num_short_term_ref_pic_sets, 1u);
    EXPECT_EQ(parsed->shortTermRefPicSets[0].NumDeltaPocs, 1u);
    EXPECT_EQ(parsed->shortTermRefPicSets[0].deltaPoc[0], -1);
}

TEST(H265StreamContext, ReportsPicturesThatReferToPicturesItNeverSaw)
{
    Context c;
    c.start();
    c.parse(h265Slice(19, 2, 0));
    c.parse(h265Slice(1, 1, 1));
    c.parse(h265Slice(1, 1, 2));
    EXPECT_EQ(c.context.currentPoc, 2);
    EXPECT_FALSE(c.logger.contains("Could not found reference"));
    // POC 5 refers to 4, which never came.
    c.parse(h265Slice(1, 1, 5));
    EXPECT_TRUE(c.logger.contains("Could not found reference with POC: 4"));
    // An IDR picture forgets everything before it.
    Context idr;
    idr.start();
    idr.parse(h265Slice(19, 2, 0));
    idr.parse(h265Slice(1, 1, 1));
    idr.parse(h265Slice(19, 2, 0));
    // Order count 3 with a delta of -2 refers to 1. That picture was parsed, but before the second
    // IDR, so it must count as missing.
    idr.parse(h265Slice(1, 1, 3, 0, 16, -2));
    EXPECT_TRUE(idr.logger.contains("Could not found reference with POC: 1"));

    Context strict;
    strict.context.skipOnMissingReferences = true;
    strict.start();
    strict.parse(h265Slice(19, 2, 0));
    // With the switch set, the missing picture 2 is an error with code 13 instead of a log line.
    EXPECT_EQ(strict.error(h265Slice(1, 1, 3)), 13);
}

TEST(H265StreamContext, KeepsItsPictureOrderHistoryBoundedOnStreamsWithoutIdrPictures)
{
    Context c;
    c.start();
    c.parse(h265Slice(21, 2, 0));
    // The slice carries only 8 bits of the count, so they wrap at 256. The last picture, 999 = 3 *
    // 256 + 231, is sent as 231, and the context has to add the 768 itself.
    for (std::uint32_t poc = 1; poc < 1000; ++poc)
        c.parse(h265Slice(1, 1, poc & 0xFF));
    EXPECT_EQ(c.context.currentPoc, 999) << "the order count goes on past its least significant bits";
    EXPECT_LE(c.context.pocHistory().size(), 64u);
    EXPECT_FALSE(c.logger.contains("Could not found reference"));
}

TEST(H265StreamContext, MarksTheLeadingPicturesOfTheFirstRandomAccessPointUndecodable)
{
    Context c;
    c.start();
    c.parse(h265Slice(21, 2, 16));
    EXPECT_TRUE(c.context.raslSkipped()) << "a CRA that starts the stream";
    // This picture refers to 13, which was never sent. Without the RASL exemption it would be
    // logged as a missing reference.
    c.parse(h265Slice(8, 0, 14));
    EXPECT_FALSE(c.logger.contains("Could not found reference")) << "its RASL pictures are not checked";
    c.parse(h265Slice(1, 1, 17));
    c.parse(h265Slice(21, 2, 32));
    EXPECT_FALSE(c.context.raslSkipped()) << "a later CRA's leading pictures decode";
    // Makes the context treat the next random access point as the first one again, so the CRA at
    // 48 behaves like the one at 16.
    c.context.restart();
    c.parse(h265Slice(21, 2, 48));
    EXPECT_TRUE(c.context.raslSkipped()) << "after a loss the next CRA starts the stream again";
}
