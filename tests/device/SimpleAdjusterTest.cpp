// The host's settings contract over the container, the blocked configuration, and the driver's
// text options with their conversions and report.
#include <cmath>
#include <limits>

#include <boost/make_shared.hpp>

#include <gtest/gtest.h>

#include "device/OptionText.h"
#include "device/SimpleAdjuster.h"
#include "support/ActionHandlerDoubles.h"

using namespace Zelm::GDRV;
using namespace Zelm::Utility;

namespace {

// Gives SimpleAdjuster a fixed set of properties of different kinds and opens the queue to the
// tests. Overriding the double overload of SetValue hides the inherited ones, so the using
// declaration brings them back for the int, bool and string calls.
class TestAdjuster : public SimpleAdjuster {
public:
    TestAdjuster()
    {
        // The set is filled through a reference into the container; a copy would leave the
        // container without these properties.
        PropertyMap& set = m_parameters.addArtificalPropertiesSet();
        PropertyDoubleRange ratio;
        ratio.range = {0, 10, 1};
        PropertyIntRange gain;
        gain.range = {0, 10, 1};
        PropertyStringEnum mode;
        mode.values = {"day", "night"};
        set = {{"ratio", ratio}, {"gain", gain}, {"on", PropertyBool()}, {"label", PropertyStringAny()},
            {"folder", PropertyDirectoryPathType()}, {"mode", mode}, {"title", PropertyString()},
            {"password", PropertyEditableString()}, {"count", PropertyInt()}};
    }
    void* QueryInterface(char const* name) override
    {
        return Zelm::sdk::queryInterface<Zelm::IContract, Zelm::IAsyncAdjuster>(this, name);
    }
    void ApplySettings(Zelm::IAsyncActionHandler* handler) override { SimpleAdjuster::ApplySettings(handler); }
    using SimpleAdjuster::SetValue;
    // Options reach the derived class's SetValue.
    long SetValue(char const* name, double value) override
    {
        // The counter shows that text options go through this virtual overload instead of being
        // written straight into the container.
        ++doubleCalls;
        return SimpleAdjuster::SetValue(name, value);
    }
    // Takes the oldest queued set out of the container, so a second call sees the next one; the
    // result is null when nothing is queued.
    SettingsSet pushed() { return m_parameters.popParameters(); }
    int doubleCalls = 0;
};

// Builds one expected report line. The space before the reason is written even when there is no
// reason, so such a line ends in a space and a line break. Some titles bring a quote of their own,
// in addition to the one before the key.
std::string line(std::string const& title, std::string const& key, std::string const& value, long result,
    std::string const& reason = "")
{
    return "\t\t" + title + ": '" + key + ":" + value + "' Result: " + std::to_string(result) + " " + reason + "\n";
}

// The part after "reason:" is the message of boost::bad_lexical_cast. The leading quote belongs to
// the report's wording, since this text is appended after the result.
std::string const CAST_FAILED =
    "' can't be applyed. reason: bad lexical cast: source type value could not be interpreted as target";

// boost::any_cast on a pointer gives null when the type differs, so T must be exactly the stored
// type, for example int for gain and double for ratio. The reference is valid as long as the
// boost::any it came from.
template <class T>
T const& valueOf(boost::any const& value)
{
    return *boost::any_cast<T>(&value);
}

} // namespace

TEST(SimpleAdjuster, SetValueCollectsAndApplySettingsQueues)
{
    TestAdjuster a;
    Zelm::IAsyncAdjuster& host = a;
    // The results tell the refusals apart: 6 for a value the property does not allow, 5 for an
    // unknown name, 10 for a null name or text. A refused value does not disturb the one collected
    // before: gain keeps the int 4 when the double 4.0 is turned down for its type.
    EXPECT_EQ(6, host.SetValue("mode", "dusk"));
    EXPECT_EQ(0, host.SetValue("mode", "night"));
    EXPECT_EQ(0, host.SetValue("gain", 4));
    EXPECT_EQ(6, host.SetValue("gain", 4.0));
    EXPECT_EQ(0, host.SetValue("on", true));
    EXPECT_EQ(5, host.SetValue("absent", 1));
    EXPECT_EQ(10, host.SetValue("mode", static_cast<char const*>(nullptr)));
    EXPECT_EQ(10, host.SetValue(nullptr, 1));
    KovraTest::RecordingAsyncActionHandler first, second;
    // The first call hands over what was collected and starts anew, so the second queues an empty
    // set, still with its own handler.
    host.ApplySettings(&first);
    host.ApplySettings(&second);
    SettingsSet const one = a.pushed();
    SettingsSet const two = a.pushed();
    ASSERT_TRUE(one && two);
    EXPECT_EQ(&first, one->second);
    EXPECT_EQ("night", valueOf<std::string>(one->first.at("mode")));
    EXPECT_EQ(4, valueOf<int>(one->first.at("gain")));
    EXPECT_TRUE(valueOf<bool>(one->first.at("on")));
    EXPECT_EQ(&second, two->second);
    EXPECT_TRUE(two->first.empty());
    EXPECT_EQ(0u, first.count());
}

TEST(SimpleAdjuster, BlockedConfigurationAnswersTheSetsHandler)
{
    TestAdjuster a;
    KovraTest::RecordingAsyncActionHandler handler;
    auto set = boost::make_shared<SettingsPair>();
    set->second = &handler;
    EXPECT_FALSE(a.isBlockingConfiguration());
    // False tells the caller that the set was not consumed, and the handler has had no report.
    EXPECT_FALSE(a.processBlockingConfiguration(set));
    EXPECT_EQ(0u, handler.count());

    // This name is not in the set built by the constructor, yet SetValue accepts it, and the
    // switch works at once, without ApplySettings.
    EXPECT_EQ(0, a.SetValue("blockConfiguration", true));
    EXPECT_TRUE(a.isBlockingConfiguration());
    auto unhandled = boost::make_shared<SettingsPair>();
    unhandled->second = nullptr;
    // While blocked, a set without a handler and a null set count as dealt with too; there is just
    // nobody to report to. The three calls therefore give one report.
    EXPECT_TRUE(a.processBlockingConfiguration(unhandled));
    EXPECT_TRUE(a.processBlockingConfiguration(SettingsSet()));
    EXPECT_TRUE(a.processBlockingConfiguration(set));
    ASSERT_EQ(1u, handler.count());
    EXPECT_EQ(2817, handler.reports()[0].code);
    EXPECT_EQ(static_cast<Zelm::IContract*>(&a), handler.reports()[0].source);

    // The flag has to be a bool: an int 1 under the same name does not block.
    a.parameters().setPersistentParam("blockConfiguration", boost::any(1));
    EXPECT_FALSE(a.isBlockingConfiguration());
}

TEST(SimpleAdjuster, AdditionalOptionsAreConvertedByPropertyKindAndReported)
{
    TestAdjuster a;
    std::string report;
    // The comma in ratio becomes a point before parsing, since parseDoubleText refuses "1,5".
    // Values are reported after conversion, so they show as 1.5 and, for TRUE, as 1. The space in
    // " 5" is not trimmed and makes the conversion fail.
    unsigned int const count = a.processAdditionalOptions({{"ratio", "1,5"}, {"gain", " 5"}, {"count", "3"},
                                                              {"on", "TRUE"}, {"label", "front door"},
                                                              {"mode", "day"}, {"title", "x"}, {"absent", "1"},
                                                              {"password", "s3cret"}, {"folder", "/mnt"}},
        report);
    // In key order; a plain int property is converted and counted, then refused by validation.
    EXPECT_EQ("Try to set follow following additional params: \n"
            + line("Property : '", "absent", "1", 266, "Property not found in repo")
            + line("Property (type int)", "count", "3", 6)
            + line("Property (type string)", "folder", "/mnt", 0)
            + line("ERROR! Property: ", "gain", " 5", 10, CAST_FAILED)
            + line("Property (type string)", "label", "front door", 0)
            + line("WARNING! Unknown property type: ", "mode", "day", 8)
            + line("Property (type bool)", "on", "1", 0)
            + line("Property (type string)", "password", "***", 0)
            + line("Property (type double)", "ratio", "1.5", 0)
            + line("WARNING! Unknown property type: ", "title", "x", 8)
            + "Count of successfully parsed options are 6",
        report);
    // Converted were count, folder, label, on, password and ratio. The missing name, the failed
    // cast and the two unsupported kinds do not add to the number.
    EXPECT_EQ(6u, count);
    EXPECT_EQ(1, a.doubleCalls);
    EXPECT_EQ(std::string::npos, report.find("s3cret"));
    SettingsSet const set = a.pushed();
    ASSERT_TRUE(set);
    // processAdditionalOptions queues the set itself, with no ApplySettings call and no handler to
    // answer.
    EXPECT_EQ(nullptr, set->second);
    EXPECT_EQ(1.5, valueOf<double>(set->first.at("ratio")));
    EXPECT_TRUE(valueOf<bool>(set->first.at("on")));
    EXPECT_EQ("front door", valueOf<std::string>(set->first.at("label")));
    EXPECT_EQ(0u, set->first.count("count"));
}

TEST(SimpleAdjuster, OptionsThatAllFailQueueNothing)
{
    TestAdjuster a;
    // The old text tells two cases apart: without options the report is left alone, otherwise it
    // is replaced, not extended.
    std::string report = "kept";
    EXPECT_EQ(0u, a.processAdditionalOptions({}, report));
    EXPECT_EQ("kept", report);
    EXPECT_EQ(0u, a.processAdditionalOptions({{"ratio", "1.5x"}, {"on", "yes"}, {"absent", "1"}}, report));
    EXPECT_EQ("Try to set follow following additional params: \n"
            + line("Property : '", "absent", "1", 266, "Property not found in repo")
            + line("ERROR! Property: ", "on", "yes", 10, CAST_FAILED)
            + line("ERROR! Property: ", "ratio", "1.5x", 10, CAST_FAILED)
            + "Count of successfully parsed options are 0",
        report);
    // With no option converted, not even an empty set is queued, unlike ApplySettings with nothing
    // collected.
    EXPECT_FALSE(a.pushed());
    EXPECT_EQ(0, a.doubleCalls);
    // A well-formed number outside the range is counted and reported with the refusal.
    EXPECT_EQ(1u, a.processAdditionalOptions({{"gain", "11"}}, report));
    EXPECT_NE(std::string::npos, report.find(line("Property (type int)", "gain", "11", 6))) << report;
    // A credential-like key no property describes is not shown either.
    a.processAdditionalOptions({{"apiToken", "abc"}}, report);
    EXPECT_EQ(std::string::npos, report.find("abc")) << report;
}

TEST(OptionText, BoolTexts)
{
    TestAdjuster a;
    // Accepted are the words true and false in mixed case, or an optional sign, leading zeros and
    // a last digit 0 or 1. A minus goes with zero alone: "-0" is false and "-1" is refused. "001"
    // is true, but "10", a second sign or a space on either side fails.
    struct Case {
        char const* text;
        bool ok;
        bool value;
    } const cases[] = {
        {"TRUE", true, true}, {"False", true, false}, {"1", true, true}, {"0", true, false}, {"+1", true, true},
        {"-0", true, false}, {"-1", false, false}, {"001", true, true}, {"+000", true, false}, {"yes", false, false},
        {"2", false, false}, {"10", false, false}, {" 1", false, false}, {"1 ", false, false}, {"", false, false},
        {"+", false, false}, {"++1", false, false}, {"truee", false, false},
    };
    for (Case const& k : cases) {
        std::string report;
        unsigned int const count = a.processAdditionalOptions({{"on", k.text}}, report);
        EXPECT_EQ(k.ok ? 1u : 0u, count) << k.text << "\n" << report;
        // An accepted text queues one set and a refused one queues none. Popping for accepted
        // texts keeps the queue empty for the next case, which would otherwise read an older set.
        if (k.ok)
            EXPECT_EQ(k.value, valueOf<bool>(a.pushed()->first.at("on"))) << k.text;
    }
}

TEST(OptionText, NumberTexts)
{
    // The whole text has to be a decimal int, so spaces, a fraction, an exponent or a hex prefix
    // fail. The smallest int is spelled -2147483647 - 1 because 2147483648 does not fit an int
    // before the minus is applied.
    struct IntCase {
        char const* text;
        bool ok;
        int value;
    } const ints[] = {
        {"42", true, 42}, {"+42", true, 42}, {"-42", true, -42}, {"-0", true, 0}, {"007", true, 7},
        {"2147483647", true, 2147483647}, {"-2147483648", true, -2147483647 - 1}, {"2147483648", false, 0},
        {"-2147483649", false, 0}, {"99999999999999999999", false, 0}, {"", false, 0}, {"-", false, 0},
        {" 1", false, 0}, {"1 ", false, 0}, {"1.0", false, 0}, {"0x10", false, 0}, {"1e3", false, 0},
    };
    for (IntCase const& k : ints) {
        // The start value is not among the expected results, so a parser that returns true without
        // writing would be noticed.
        int value = 12345;
        EXPECT_EQ(k.ok, parseIntText(k.text, value)) << k.text;
        if (k.ok)
            EXPECT_EQ(k.value, value) << k.text;
    }
    // Too small and too large differ: 1e-400 is accepted as 0, while 1e400 is refused even though
    // the word INF gives infinity. Digits on one side of the point are enough, as in "5." and
    // "+.5", but an exponent needs digits of its own.
    struct DoubleCase {
        char const* text;
        bool ok;
        double value;
    } const doubles[] = {
        {"1.5", true, 1.5}, {"-1.5", true, -1.5}, {"+.5", true, 0.5}, {"5.", true, 5}, {"1e3", true, 1000},
        {"1E-2", true, 0.01}, {"2.5e+1", true, 25}, {"0", true, 0}, {"1e-400", true, 0}, {"1e400", false, 0},
        {"-1e400", false, 0}, {".", false, 0}, {"", false, 0}, {"+", false, 0}, {"1e", false, 0},
        {"1e+", false, 0}, {"1.5x", false, 0}, {" 1", false, 0}, {"1,5", false, 0}, {"0x1p3", false, 0},
        {"1..5", false, 0}, {"--1", false, 0}, {"INF", true, std::numeric_limits<double>::infinity()},
        {"-Infinity", true, -std::numeric_limits<double>::infinity()}, {"infinit", false, 0},
    };
    for (DoubleCase const& k : doubles) {
        double value = 12345;
        EXPECT_EQ(k.ok, parseDoubleText(k.text, value)) << k.text;
        if (k.ok)
            EXPECT_EQ(k.value, value) << k.text;
    }
    // NaN is unequal to itself, so these texts cannot sit in the table above, which compares with
    // EXPECT_EQ.
    for (char const* nan : {"nan", "NaN", "-nan", "nan(123)", "NAN()"}) {
        double value = 0;
        EXPECT_TRUE(parseDoubleText(nan, value)) << nan;
        EXPECT_TRUE(std::isnan(value)) << nan;
    }
    double value = 0;
    EXPECT_FALSE(parseDoubleText("nan(", value));
    EXPECT_FALSE(parseDoubleText("nanx", value));
}
