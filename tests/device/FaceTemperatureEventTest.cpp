// Face-temperature measurements as detector targets: the "FaceEvent" document compared with the
// expected one, the target's plain properties, the log line, and what a device's broken values do.
#include <limits>

#include <json/value.h>

#include <gtest/gtest.h>

#include "core/Time.h"
#include "DeviceTestSupport.h"
#include "device/JsonHelpers.h"
#include "support/AnalyticsDoubles.h"
#include "support/RecordingLogger.h"

using namespace Zelm;
using namespace Zelm::Utility;
using namespace Zelm::Utility::Detector;

namespace {

// 2023-11-14 22:13:20.123 UTC
unsigned long const T = 1700000000123UL;

// The targets, their provider and the factory are handed to the holder, so they are declared
// before it. The holder gathers measurements, and nothing can be read back until report() makes it
// deliver them.
class FaceEventTest : public ::testing::Test {
protected:
    // The one target the holder's next report carries.
    KovraTest::HostTarget report()
    {
        holder.raiseTargets(T, true);
        // ASSERT_EQ cannot be used in a function that returns a value, so a wrong count is noted
        // here and the function goes on.
        EXPECT_EQ(1u, targets.last()->targets().size());
        return targets.last()->targets().at(0);
    }

    KovraTest::FakeTargetEnumeratorFactory targets;
    KovraTest::FakeServiceProvider provider{&targets};
    KovraTest::FakeEventFactory events;
    EventFactory factory{nullptr, &events, nullptr};
    TargetsListHolder holder{&provider, factory, "FaceTemperature", ""};
    KovraTest::RecordingLogger logger;
};

// Sets each attribute to a distinct value, so that two swapped arguments would show up in the
// document.
TEST_F(FaceEventTest, MeasurementWithEveryAttributeBecomesTheExpectedDocument)
{
    addFaceTemperatureEvent(holder, &logger, 42, RectangleF{10, 20, 30, 40}, 36.6, T, Analytics::TU_CELSIUS,
                            Analytics::G_FEMALE, 31, "asian", "yes", "no", "medical", "smile", "RkFDRQ==", "RlVMTA==");
    KovraTest::HostTarget const target = report();
    EXPECT_EQ(42u, target.id);
    EXPECT_EQ(Analytics::TS_APPEARED, target.state);
    EXPECT_EQ(30.0, target.rectangle.width);
    // Temperature and unit are also given as plain properties, so a receiver can use them without
    // parsing the JSON.
    EXPECT_EQ(36.6, boost::get<double>(target.properties.at("TemperatureValue")));
    EXPECT_EQ(0, boost::get<int>(target.properties.at("TemperatureUnit")));

    Json::Value expected(Json::objectValue);
    expected["Id"] = 42;
    expected["EventClass"] = "FaceEvent";
    Json::Value hypothesis(Json::objectValue);
    hypothesis["Age"] = 31;
    // Gender and unit are written as numbers, not names: G_FEMALE is 2 and TU_CELSIUS is 0.
    hypothesis["Gender"] = 2;
    hypothesis["Race"] = "asian";
    hypothesis["Glasses"] = "yes";
    hypothesis["Beard"] = "no";
    hypothesis["Mask"] = "medical";
    hypothesis["FaceExpression"] = "smile";
    hypothesis["TemperatureValue"] = 36.6;
    hypothesis["TemperatureUnit"] = 0;
    // The rectangle is an array in the order left, top, width, height.
    for (double v : {10.0, 20.0, 30.0, 40.0})
        hypothesis["Rectangle"].append(v);
    // The best time is T itself, written in UTC with six fraction digits. Begin and end lie one
    // second to either side: 20.123 seconds becomes 19.123 and 21.123.
    hypothesis["BestTime"] = "20231114T221320.123000";
    hypothesis["FaceImage"] = "RkFDRQ==";
    hypothesis["FullImage"] = "RlVMTA==";
    expected["Hypotheses"].append(hypothesis);
    expected["BeginTime"] = "20231114T221319.123000";
    expected["EndTime"] = "20231114T221321.123000";
    std::string const json = boost::get<std::string>(target.properties.at("json"));
    // Compared as parsed documents, so layout and member order do not matter here; the next check
    // covers how the text begins.
    EXPECT_EQ(expected, DeviceTest::parseJson(json)) << json;
    EXPECT_EQ(0u, json.find("{\n\t\"BeginTime\"")); // the default writer: members sorted, tab indents

    auto const records = logger.records();
    // The images are logged by the length of their encoded text, 8 characters each, and not by
    // content.
    ASSERT_EQ(1u, records.size());
    EXPECT_EQ(" reporting face temp: id=42 ts=" + timestampToString(T)
                  + " rect={l=10,t=20, w=:30, h=40} temp=36.6 faceImg=8 fullImg=8",
              records[0].text);
    EXPECT_EQ("addFaceTemperatureEvent", records[0].function);
}

// Empty texts leave no member behind, whereas age 0 and the unknown gender are still written.
TEST_F(FaceEventTest, EmptyAttributesAreLeftOut)
{
    // The time 500 is less than the one second taken off for the begin, so that is held at 0,
    // while the end becomes 500 + 1000 = 1500 ms. The rectangle uses powers of two, which survive
    // the way through text exactly.
    addFaceTemperatureEvent(holder, nullptr, 1, RectangleF{0.5, 0.25, 0.125, 0.0625}, 98.5, 500,
                            Analytics::TU_FAHRENHEIT, Analytics::G_UNKNOWN, 0, "", "", "", "", "", "", "");
    Json::Value const document = DeviceTest::parseJson(boost::get<std::string>(report().properties.at("json")));
    Json::Value const& hypothesis = document["Hypotheses"][0];
    EXPECT_EQ((std::vector<std::string>{"Age", "BestTime", "Gender", "Rectangle", "TemperatureUnit",
                                        "TemperatureValue"}),
              hypothesis.getMemberNames());
    EXPECT_EQ(1, hypothesis["TemperatureUnit"].asInt());
    EXPECT_EQ(0.0625, hypothesis["Rectangle"][3].asDouble());
    // Within the first second of 1970 the span starts at the epoch instead of wrapping around.
    EXPECT_EQ("19700101T000000.000000", document["BeginTime"].asString());
    EXPECT_EQ("19700101T000001.500000", document["EndTime"].asString());
}

// The first measurement of an id wins within a cycle: 39.0 gets its log line, but the target keeps
// 36.0.
TEST_F(FaceEventTest, SecondMeasurementOfAnIdInOneCycleIsLoggedButNotReported)
{
    addFaceTemperatureEvent(holder, &logger, 7, RectangleF{1, 1, 1, 1}, 36.0, T, Analytics::TU_CELSIUS,
                            Analytics::G_MALE, 40, "", "", "", "", "", "", "");
    addFaceTemperatureEvent(holder, &logger, 7, RectangleF{2, 2, 2, 2}, 39.0, T, Analytics::TU_CELSIUS,
                            Analytics::G_MALE, 40, "", "", "", "", "", "", "");
    EXPECT_EQ(2u, logger.countContaining(" reporting face temp:"));
    EXPECT_EQ(36.0, boost::get<double>(report().properties.at("TemperatureValue")));
}

// A measurement with a NaN or infinite number is dropped with a message, while one with broken
// text is kept and its text repaired.
TEST_F(FaceEventTest, BrokenDeviceValues)
{
    double const nan = std::numeric_limits<double>::quiet_NaN();
    double const inf = std::numeric_limits<double>::infinity();
    struct Case {
        RectangleF rect;
        double temperature;
    };
    // Each case gets its own id, 1 to 4, so none can be missing merely because its id was already
    // taken.
    unsigned id = 0;
    for (Case const& c : {Case{{0, 0, 1, 1}, nan}, Case{{0, 0, 1, 1}, -inf}, Case{{nan, 0, 1, 1}, 36.6},
                          Case{{0, 0, inf, 1}, 36.6}})
        addFaceTemperatureEvent(holder, &logger, ++id, c.rect, c.temperature, T, Analytics::TU_CELSIUS,
                                Analytics::G_MALE, 1, "", "", "", "", "", "", "");
    EXPECT_EQ(4u, logger.countContaining("is not a number"));
    EXPECT_EQ(0u, logger.countContaining(" reporting face temp:"));

    // Texts that are no UTF-8 reach the document with replacement characters, never as other
    // characters made up from their bytes.
    addFaceTemperatureEvent(holder, nullptr, 9, RectangleF{0, 0, 1, 1}, 36.6, T, Analytics::TU_CELSIUS,
                            Analytics::G_MALE, 1, "\xC3(", "ok", "", "", "\xFF\xFE", "", "");
    // report() also expects exactly one target, which shows that none of the four rejected
    // measurements reached the holder.
    KovraTest::HostTarget const target = report();
    EXPECT_EQ(9u, target.id);
    Json::Value const document = DeviceTest::parseJson(boost::get<std::string>(target.properties.at("json")));
    // C3 announces a second byte, but "(" cannot be one: C3 alone is replaced and the bracket is
    // kept.
    EXPECT_EQ("\xEF\xBF\xBD(", document["Hypotheses"][0]["Race"].asString());
    EXPECT_EQ("\xEF\xBF\xBD\xEF\xBF\xBD", document["Hypotheses"][0]["FaceExpression"].asString());
}

TEST(ValidUtf8Test, ReplacesEveryByteThatBeginsNoWellFormedSequence)
{
    struct Case {
        std::string in;
        std::string out;
    };
    // U+FFFD, the replacement character, in UTF-8.
    std::string const R = "\xEF\xBF\xBD";
    // Replacement goes byte by byte, not once per broken sequence: E2 82 without its third byte
    // gives two marks, F4 90 80 80 gives four. In the last row the literal is split because
    // "\xFFB" would be read as one longer hex escape.
    Case const cases[] = {
        {"", ""},
        {"AB 12-cd", "AB 12-cd"},
        {"\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},           // two-byte sequences
        {"\xE2\x82\xAC", "\xE2\x82\xAC"},                     // euro sign
        {"\xF0\x9F\x9A\x97", "\xF0\x9F\x9A\x97"},             // U+1F697
        {"\xC3", R},                                          // cut off at the end
        {"\xE2\x82", R + R},                                  // cut off: each byte replaced
        {"\xC0\xAF", R + R},                                  // overlong "/"
        {"\xE0\x80\xAF", R + R + R},                          // overlong three-byte form
        {"\xED\xA0\x80", R + R + R},                          // a surrogate
        {"\xF4\x90\x80\x80", R + R + R + R},                  // above U+10FFFF
        {"\x80x\xBF", R + "x" + R},                           // stray continuation bytes
        {"A\xFF" "B", "A" + R + "B"},
    };
    // PrintToString escapes unprintable bytes, so a failing input can be read in the test output.
    for (Case const& c : cases)
        EXPECT_EQ(c.out, validUtf8(c.in)) << testing::PrintToString(c.in);
}

} // namespace
