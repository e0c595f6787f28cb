// The parameter container: validation by property kind and by name over several property sets,
// the pending set, queue and merge, the blocked configuration, defaults, and the texts for logs.
#include <limits>

#include <boost/make_shared.hpp>

#include <gtest/gtest.h>

#include "DeviceTestSupport.h"
#include "device/ParameterInitializers.h"
#include "device/ParametersContainer.h"
#include "support/ActionHandlerDoubles.h"

using namespace Zelm::GDRV;
using Zelm::Utility::ParametersContainer;
using Zelm::Utility::SettingsSet;

namespace {

template <class T>
T const& valueOf(boost::any const& value)
{
    return *boost::any_cast<T>(&value);
}

PropertyIntRange intRange(int min, int max, int def)
{
    PropertyIntRange p;
    p.range = {min, max, def};
    return p;
}

PropertyDoubleRange doubleRange(double min, double max, double def)
{
    PropertyDoubleRange p;
    p.range = {min, max, def};
    return p;
}

PropertyStringEnum stringEnum(std::vector<std::string> values, std::string def)
{
    PropertyStringEnum p;
    p.values = std::move(values);
    p.defaultValue = std::move(def);
    return p;
}

PropertyIntEnum intEnum(std::vector<int> values, int def)
{
    PropertyIntEnum p;
    p.values = std::move(values);
    p.defaultValue = def;
    return p;
}

// The video source of the test camera on its main streaming.
struct CameraChannel {
    CameraChannel()
    {
        DriverInfo const& driver = DeviceTest::cameraDescription();
        Zelm::Utility::videoSourceInitializeParams(params, 0, 0, &driver.devices.at(0), &driver, &extras);
    }
    SettingsSet pushAndPop()
    {
        params.pushParameters(nullptr);
        return params.popParameters();
    }
    std::map<std::string, boost::any> extras;
    ParametersContainer params;
};

} // namespace

TEST(ParametersContainer, ValidatesEachPropertyKind)
{
    ParametersContainer c;
    char const* text = "day";
    struct Case {
        char const* what;
        boost::any property;
        boost::any value;
        long code;
    } const cases[] = {
        {"int range inside", intRange(-5, 5, 0), -5, 0},
        {"int range above", intRange(-5, 5, 0), 6, 6},
        {"int range given a double", intRange(-5, 5, 0), 1.0, 6},
        {"int enum member", intEnum({1, 3}, 1), 3, 0},
        {"int enum other", intEnum({1, 3}, 1), 2, 6},
        {"plain int takes nothing", PropertyInt(), 1, 7},
        {"double range inside", doubleRange(0.5, 1.5, 1), 1.5, 0},
        {"double range given an int", doubleRange(0, 10, 1), 5, 6},
        {"double enum takes nothing", PropertyDoubleEnum(), 1.0, 7},
        {"plain double takes nothing", PropertyDouble(), 1.0, 7},
        {"string enum as char pointer", stringEnum({"day", "night"}, "day"), text, 0},
        {"string enum as string", stringEnum({"day", "night"}, "day"), std::string("night"), 0},
        {"string enum other", stringEnum({"day", "night"}, "day"), std::string("Day"), 6},
        {"string enum given an int", stringEnum({"day"}, "day"), 1, 6},
        {"string takes text", PropertyString(), std::string("x"), 0},
        {"string given a double", PropertyString(), 1.5, 7},
        {"editable string", PropertyEditableString(), text, 0},
        {"path", PropertyDirectoryPathType(), std::string("/tmp"), 0},
        {"string list", PropertyStringList(), std::string("a,b"), 0},
        {"any string given a bool", PropertyStringAny(), true, 7},
        {"bool", PropertyBool(), false, 0},
        {"bool given an int", PropertyBool(), 1, 7},
        {"geometry takes nothing", PropertyRectangles(), std::string("x"), 7},
        {"unknown kind", boost::any(), 1, 7},
    };
    for (Case const& k : cases)
        EXPECT_EQ(k.code, c.validateValue(k.value, &k.property)) << k.what;
    EXPECT_EQ(10, c.validateValue(boost::any(1), nullptr));
}

TEST(ParametersContainer, NameIsValidatedAgainstEverySetThatDescribesIt)
{
    ParametersContainer empty;
    EXPECT_EQ(5, empty.validateValue("brightness", boost::any(0)));

    // The camera describes "brightness" twice: -10..10 on the source, 20 or 30 on the streaming.
    CameraChannel camera;
    EXPECT_EQ(0, camera.params.validateValue("brightness", boost::any(-10)));
    EXPECT_EQ(0, camera.params.validateValue("brightness", boost::any(30)));
    EXPECT_EQ(6, camera.params.validateValue("brightness", boost::any(25)));
    EXPECT_EQ(5, camera.params.validateValue("contrast", boost::any(1)));
    EXPECT_EQ(10, camera.params.validateValue(nullptr, boost::any(1)));

    // Refused by both sets for the wrong kind: still "out of range".
    ParametersContainer twice;
    std::map<std::string, boost::any> a{{"x", PropertyInt()}}, b{{"x", PropertyDouble()}};
    twice.addPropertySet(a);
    twice.addPropertySet(b);
    EXPECT_EQ(6, twice.validateValue("x", boost::any(1)));
}

TEST(ParametersContainer, SetValueFillsThePendingSetOnlyWithValidValues)
{
    CameraChannel camera;
    ParametersContainer& p = camera.params;
    EXPECT_EQ(0, p.setValue("brightness", boost::any(3)));
    EXPECT_EQ(6, p.setValue("brightness", boost::any(11)));
    EXPECT_EQ(5, p.setValue("contrast", boost::any(1)));
    EXPECT_EQ(10, p.setValue(nullptr, boost::any(1)));
    EXPECT_EQ(10, p.setValue("osdText", boost::any(static_cast<char const*>(nullptr))));
    {
        // The host's buffer is not kept: text arrives as a string of its own.
        std::string buffer = "night";
        EXPECT_EQ(0, p.setValue("dayNight", boost::any(static_cast<char const*>(buffer.c_str()))));
        buffer.assign("xxxxx");
    }
    EXPECT_EQ(0, p.setValue("brightness", boost::any(-3))); // replaces the earlier 3
    SettingsSet const set = camera.pushAndPop();
    ASSERT_TRUE(set);
    EXPECT_EQ(2u, set->first.size());
    EXPECT_EQ(-3, valueOf<int>(set->first.at("brightness")));
    EXPECT_EQ("night", valueOf<std::string>(set->first.at("dayNight")));

    // Without validation any name and value pass.
    p.enableParamValidation(false);
    EXPECT_EQ(0, p.setValue("contrast", boost::any(99)));
    EXPECT_EQ(99, valueOf<int>(camera.pushAndPop()->first.at("contrast")));
}

TEST(ParametersContainer, BlockConfigurationWithoutPropertyIsStoredAtOnce)
{
    ParametersContainer p;
    std::map<std::string, boost::any> set{{"gain", intRange(0, 10, 1)}};
    p.addPropertySet(set);
    EXPECT_EQ(0, p.setValue("blockConfiguration", boost::any(true)));
    EXPECT_TRUE(valueOf<bool>(p.getPersistentParam("blockConfiguration")));
    EXPECT_EQ(6, p.setValue("blockConfiguration", boost::any(1)));
    p.pushParameters(nullptr);
    EXPECT_TRUE(p.popParameters()->first.empty());

    // Described as a bool (as every unit describes it), it goes through the pending set.
    ParametersContainer unit;
    Zelm::Utility::unitInitializeParams(unit, "door", &DeviceTest::cameraDescription());
    EXPECT_EQ(0, unit.setValue("blockConfiguration", boost::any(true)));
    EXPECT_TRUE(unit.getPersistentParam("blockConfiguration").empty());
    unit.pushParameters(nullptr);
    EXPECT_TRUE(valueOf<bool>(unit.popParameters()->first.at("blockConfiguration")));
}

TEST(ParametersContainer, QueueKeepsSetsInOrderWithTheirHandlers)
{
    ParametersContainer p;
    p.enableParamValidation(false);
    KovraTest::RecordingAsyncActionHandler first, second;
    EXPECT_TRUE(p.isQueueEmpty());
    EXPECT_FALSE(p.popParameters());
    EXPECT_TRUE(p.isQueueEmpty());

    p.setValue("a", boost::any(1));
    p.pushParameters(&first);
    p.pushParameters(&second);
    EXPECT_FALSE(p.isQueueEmpty());
    SettingsSet const a = p.popParameters();
    ASSERT_TRUE(a);
    EXPECT_EQ(&first, a->second);
    EXPECT_EQ(1u, a->first.size());
    EXPECT_FALSE(p.isQueueEmpty());
    SettingsSet const b = p.popParameters();
    EXPECT_EQ(&second, b->second);
    EXPECT_TRUE(b->first.empty());
    EXPECT_TRUE(p.isQueueEmpty());
    // A pop from the empty queue leaves the flag as it was.
    p.pushParameters(nullptr);
    EXPECT_FALSE(p.isQueueEmpty());
    p.popParameters();
    EXPECT_FALSE(p.popParameters());
    EXPECT_TRUE(p.isQueueEmpty());
}

TEST(ParametersContainer, UpdateParamsMergesAndDropsWhatChangesNothing)
{
    ParametersContainer p;
    p.setPersistentParam("fps", boost::any(25));
    p.setPersistentParam("name", boost::any(std::string("cam")));

    std::map<std::string, boost::any> same{{"fps", 25}, {"name", std::string("cam")}};
    EXPECT_FALSE(p.updateParams(same));
    EXPECT_TRUE(same.empty());

    std::map<std::string, boost::any> changed{{"fps", 30}, {"name", std::string("cam")}, {"gain", 1.5}};
    EXPECT_TRUE(p.updateParams(changed));
    EXPECT_EQ((std::vector<std::string>{"fps", "gain"}),
        (std::vector<std::string>{changed.begin()->first, std::next(changed.begin())->first}));
    EXPECT_EQ(2u, changed.size());
    EXPECT_EQ(30, valueOf<int>(p.getPersistentParam("fps")));
    EXPECT_EQ(1.5, valueOf<double>(p.getPersistentParam("gain")));
    // A value of another type is a change.
    std::map<std::string, boost::any> retyped{{"fps", 30.0}};
    EXPECT_TRUE(p.updateParams(retyped));
    EXPECT_EQ(30.0, valueOf<double>(p.getPersistentParam("fps")));
}

TEST(ParametersContainer, BlockedConfigurationAppliesWholeSets)
{
    struct Case {
        char const* what;
        boost::any stored;
        boost::any inSet; // empty: the set has no "blockConfiguration"
        bool keepAll;
    } const cases[] = {
        {"not blocked", false, boost::any(), false},
        {"blocked, set silent", true, boost::any(), true},
        {"blocked, set unblocks", true, false, true},
        {"blocked, set blocks again", true, true, false},
        {"nothing stored", boost::any(), boost::any(), false},
        // A mistyped flag blocks nothing and throws nothing.
        {"stored int", 1, boost::any(), false},
        {"blocked, set has an int", true, 1, true},
    };
    for (Case const& k : cases) {
        ParametersContainer p;
        if (!k.stored.empty())
            p.setPersistentParam("blockConfiguration", k.stored);
        p.setPersistentParam("fps", boost::any(25));
        std::map<std::string, boost::any> set{{"fps", 25}};
        if (!k.inSet.empty())
            set["blockConfiguration"] = k.inSet;
        EXPECT_EQ(k.keepAll, p.applyAllParamsCheck(set)) << k.what;
        bool remains = false;
        ASSERT_NO_THROW(remains = p.updateParams(set)) << k.what;
        EXPECT_EQ(k.keepAll, set.count("fps") == 1) << k.what;
        EXPECT_EQ(!set.empty(), remains) << k.what;
    }
}

TEST(ParametersContainer, IsChangingComparesWithThePersistentValue)
{
    ParametersContainer p;
    p.setPersistentParam("fps", boost::any(25));
    auto set = boost::make_shared<Zelm::Utility::SettingsPair>();
    set->first = {{"fps", 30}, {"gain", 2}};
    EXPECT_TRUE(p.isChanging(set, "fps"));
    EXPECT_FALSE(p.isChanging(set, "gain")); // nothing stored yet
    EXPECT_FALSE(p.isChanging(set, "other"));
    set->first["fps"] = 25;
    EXPECT_FALSE(p.isChanging(set, "fps"));
    EXPECT_FALSE(p.isChanging(SettingsSet(), "fps"));
}

TEST(ParametersContainer, EqualsTakesOnlyEqualTypes)
{
    char const* text = "a";
    struct Case {
        boost::any a, b;
        bool equal;
    } const cases[] = {
        {1, 1, true},
        {1, 2, false},
        {1, 1.0, false},
        {std::string("a"), std::string("a"), true},
        {text, text, false},
        {true, true, true},
        {0.5, 0.5, true},
        {boost::any(), boost::any(), false},
        {1L, 1L, false},
    };
    for (std::size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i)
        EXPECT_EQ(cases[i].equal, Zelm::Utility::equals(cases[i].a, cases[i].b)) << i;
}

TEST(ParametersContainer, SettingsTextShowsValuesButNoSecrets)
{
    auto set = boost::make_shared<Zelm::Utility::SettingsPair>();
    set->first = {{"fps", 25}, {"name", std::string("cam")}, {"on", true}, {"gain", 1.5}};
    EXPECT_EQ("fps='25',gain='1.500000',name='cam',on='true'", Zelm::Utility::settingsToString(set));
    set->first = {{"x", 1L}, {"y", boost::any()}};
    EXPECT_EQ("x='<?>',y='<?>'", Zelm::Utility::settingsToString(set));
    set->first.clear();
    EXPECT_EQ("", Zelm::Utility::settingsToString(set));

    // Credentials by name; editable strings of the channel by their property.
    CameraChannel camera;
    set->first = {{"sshPass", std::string("hunter2")}, {"apiKey", std::string("k")},
        {"adminPassword", std::string("s3cret")}, {"osdText", std::string("Gate")}, {"keyFrames", 5}};
    EXPECT_EQ("adminPassword='***',apiKey='***',keyFrames='5',osdText='Gate',sshPass='***'",
        Zelm::Utility::settingsToString(set));
    ParametersContainer p;
    std::map<std::string, boost::any> props{{"note", PropertyEditableString()}};
    p.addPropertySet(props);
    set->first = {{"note", std::string("private")}, {"fps", 25}};
    EXPECT_EQ("fps='25',note='***'", Zelm::Utility::settingsToString(set, p));
    EXPECT_EQ("fps='25',note='private'", Zelm::Utility::settingsToString(set));
}

TEST(ParametersContainer, DefaultsComeFromTheFirstDescribingSet)
{
    CameraChannel camera;
    ParametersContainer& p = camera.params;
    int number = -1;
    EXPECT_TRUE(p.getDefaultValue("brightness", number));
    EXPECT_EQ(0, number); // the source's range, not the streaming's enumeration
    EXPECT_TRUE(p.getDefaultValue("gop", number));
    EXPECT_EQ(50, number);
    double real = 0;
    EXPECT_TRUE(p.getDefaultValue("quality", real));
    EXPECT_EQ(0.75, real);
    EXPECT_FALSE(p.getDefaultValue("brightness", real));
    std::string text = "untouched";
    EXPECT_TRUE(p.getDefaultValue("dayNight", text));
    EXPECT_EQ("auto", text);
    text = "untouched";
    EXPECT_TRUE(p.getDefaultValue("snapshotFolder", text)); // a path without default
    EXPECT_EQ("untouched", text);
    EXPECT_FALSE(p.getDefaultValue("adminPassword", text));
    EXPECT_FALSE(p.getDefaultValue("nothing", text));
    EXPECT_FALSE(p.getDefaultValue(nullptr, text));
    bool flag = true;
    EXPECT_TRUE(p.getDefaultValue("mirror", flag));
    EXPECT_FALSE(flag);

    // initAllToDefault visits every set: a name in several ends with the last one's default.
    p.initAllToDefault();
    EXPECT_EQ(30, valueOf<int>(p.getPersistentParam("brightness")));
    EXPECT_EQ("", valueOf<std::string>(p.getPersistentParam("snapshotFolder")));
    EXPECT_TRUE(p.getPersistentParam("adminPassword").empty());
    EXPECT_EQ(4096, valueOf<int>(p.getPersistentParam("bitrate")));
    EXPECT_EQ("h264main", valueOf<std::string>(p.getPersistentParam("codec")));
    EXPECT_EQ(0.75, valueOf<double>(p.getPersistentParam("quality")));
    EXPECT_FALSE(valueOf<bool>(p.getPersistentParam("mirror")));
}

TEST(ParametersContainer, CurrentValuesBecomeDefaultsOfMatchingKinds)
{
    ParametersContainer p;
    p.setPersistentParam("gain", boost::any(7));
    p.setPersistentParam("scale", boost::any(0.25));
    p.setPersistentParam("note", boost::any(std::string("hello")));
    p.setPersistentParam("folder", boost::any(std::string("/var")));
    p.setPersistentParam("on", boost::any(true));
    p.setPersistentParam("mode", boost::any(3)); // an int for a string enumeration: left alone
    std::map<std::string, boost::any> props{{"gain", intRange(0, 10, 5)}, {"scale", doubleRange(0, 1, 1)},
        {"note", PropertyEditableString()}, {"folder", PropertyDirectoryPathType()}, {"on", PropertyBool()},
        {"mode", stringEnum({"a", "b"}, "a")}, {"other", PropertyInt()}};
    p.UpdatePropertiesFromCurrent(props);
    EXPECT_EQ(7, valueOf<PropertyIntRange>(props["gain"]).range.defaultValue);
    EXPECT_EQ(0.25, valueOf<PropertyDoubleRange>(props["scale"]).range.defaultValue);
    EXPECT_EQ("hello", *valueOf<PropertyEditableString>(props["note"]).value);
    EXPECT_EQ("/var", *valueOf<PropertyDirectoryPathType>(props["folder"]).value);
    EXPECT_TRUE(valueOf<PropertyBool>(props["on"]).value);
    EXPECT_EQ("a", valueOf<PropertyStringEnum>(props["mode"]).defaultValue);
    EXPECT_EQ(0, valueOf<PropertyInt>(props["other"]).value);
}

TEST(ParametersContainer, ConstantParamIsTheDescription)
{
    CameraChannel camera;
    boost::any const found = camera.params.getConstantParam("brightness");
    ASSERT_TRUE(boost::any_cast<PropertyIntRange>(&found));
    EXPECT_TRUE(camera.params.getConstantParam("nothing").empty());
    EXPECT_TRUE(camera.params.getConstantParam(nullptr).empty());
    EXPECT_TRUE(camera.params.getPersistentParam(nullptr).empty());
}

TEST(ParametersContainer, EmptyStringParameter)
{
    EXPECT_TRUE(Zelm::Utility::isStringParameterEmpty(""));
    EXPECT_TRUE(Zelm::Utility::isStringParameterEmpty("-"));
    EXPECT_FALSE(Zelm::Utility::isStringParameterEmpty(" "));
    EXPECT_FALSE(Zelm::Utility::isStringParameterEmpty("--"));
}
