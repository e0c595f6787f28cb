// Filling a channel's container from the test camera's description: the search order of the
// property sets, the choice lists built from a streaming's references and picture descriptions,
// and the readers with their fallbacks.
#include <limits>
#include <stdexcept>

#include <gtest/gtest.h>

#include "DeviceTestSupport.h"
#include "device/ParameterInitializers.h"

using namespace Zelm::GDRV;
using namespace Zelm::Utility;

namespace {

template <class T>
T const* property(std::map<std::string, boost::any> const& map, std::string const& name)
{
    auto found = map.find(name);
    return found == map.end() ? nullptr : boost::any_cast<T>(&found->second);
}

template <class T>
bool describes(ParametersContainer const& c, char const* name)
{
    boost::any const found = c.getConstantParam(name);
    return boost::any_cast<T>(&found) != nullptr;
}

} // namespace

TEST(ParameterInitializers, VideoSourceGetsChoiceListsFromItsStreaming)
{
    DriverInfo const& driver = DeviceTest::cameraDescription();
    std::map<std::string, boost::any> extras;
    ParametersContainer c;
    videoSourceInitializeParams(c, 0, 1, &driver.devices.at(0), &driver, &extras);

    // PAL lists 25 and 12, NTSC gives the range 1 to 3; D1 under both standards appears once.
    auto const* fps = property<PropertyIntEnum>(extras, "fps");
    ASSERT_TRUE(fps);
    EXPECT_EQ((std::vector<int>{1, 2, 3, 12, 25}), fps->values);
    EXPECT_EQ(0, fps->defaultValue);
    auto const* resolution = property<PropertyStringEnum>(extras, "resolution");
    ASSERT_TRUE(resolution);
    EXPECT_EQ((std::vector<std::string>{"CIF", "D1"}), resolution->values);
    EXPECT_EQ("", resolution->defaultValue);
    auto const* standard = property<PropertyStringEnum>(extras, "tvStandard");
    ASSERT_TRUE(standard);
    EXPECT_EQ((std::vector<std::string>{"NTSC", "PAL"}), standard->values);
    EXPECT_EQ("PAL", standard->defaultValue);
    auto const* codec = property<PropertyStringEnum>(extras, "codec");
    ASSERT_TRUE(codec);
    EXPECT_EQ((std::vector<std::string>{"h264main"}), codec->values);
    EXPECT_EQ("h264main", codec->defaultValue);
    EXPECT_TRUE(codec->valueNames.empty());

    // Source, streaming, codec and extras are all searched; the source hides the streaming.
    EXPECT_TRUE(describes<PropertyIntRange>(c, "brightness"));
    EXPECT_TRUE(describes<PropertyIntRange>(c, "gop"));
    EXPECT_TRUE(describes<PropertyIntEnum>(c, "fps"));
    EXPECT_FALSE(describes<PropertyIntRange>(c, "bitrate")); // only the main streaming has it
    EXPECT_EQ(0, c.setValue("tvStandard", boost::any(std::string("NTSC"))));
    EXPECT_EQ(6, c.setValue("fps", boost::any(4)));
}

TEST(ParameterInitializers, StreamingWithoutTvStandardsGetsNoTvStandardChoice)
{
    DriverInfo const& driver = DeviceTest::cameraDescription();
    std::map<std::string, boost::any> extras{{"codec", PropertyInt()}, {"tvStandard", PropertyInt()}};
    ParametersContainer c;
    videoSourceInitializeParams(c, 0, 0, &driver.devices.at(0), &driver, &extras);
    EXPECT_EQ((std::vector<int>{12, 25}), property<PropertyIntEnum>(extras, "fps")->values);
    EXPECT_EQ((std::vector<std::string>{"1080p", "720p"}), property<PropertyStringEnum>(extras, "resolution")->values);
    EXPECT_EQ((std::vector<std::string>{"h264main", "mjpeg"}), property<PropertyStringEnum>(extras, "codec")->values);
    // An earlier entry of another name stays; "codec" is replaced.
    EXPECT_TRUE(property<PropertyInt>(extras, "tvStandard"));
    EXPECT_TRUE(describes<PropertyIntRange>(c, "bitrate"));
    EXPECT_TRUE(describes<PropertyDoubleRange>(c, "quality"));
}

TEST(ParameterInitializers, MissingDefinitionsAddOnlyWhatExists)
{
    DriverInfo driver = DeviceTest::cameraDescription();
    driver.videoCodecs.erase("mjpeg");
    driver.videoSources.clear();
    driver.videoStreamings["main"].pictures.clear();
    std::map<std::string, boost::any> extras;
    ParametersContainer c;
    videoSourceInitializeParams(c, 0, 0, &driver.devices.at(0), &driver, &extras);
    // The undefined codec is still a choice; its properties are not there.
    EXPECT_EQ((std::vector<std::string>{"h264main", "mjpeg"}), property<PropertyStringEnum>(extras, "codec")->values);
    EXPECT_FALSE(describes<PropertyDoubleRange>(c, "quality"));
    EXPECT_FALSE(describes<PropertyBool>(c, "mirror"));
    EXPECT_TRUE(describes<PropertyIntRange>(c, "bitrate"));
    EXPECT_TRUE(describes<PropertyIntRange>(c, "gop"));
    // No picture description: empty lists.
    EXPECT_TRUE(property<PropertyIntEnum>(extras, "fps")->values.empty());
    EXPECT_TRUE(property<PropertyStringEnum>(extras, "resolution")->values.empty());

    // Indices and pointers that name nothing leave the container and the extras alone.
    DriverInfo const& full = DeviceTest::cameraDescription();
    DeviceInfo const* device = &full.devices.at(0);
    std::map<std::string, boost::any> untouched;
    ParametersContainer none;
    videoSourceInitializeParams(none, 1, 0, device, &full, &untouched);
    videoSourceInitializeParams(none, 0, 2, device, &full, &untouched);
    videoSourceInitializeParams(none, 0, 0, nullptr, &full, &untouched);
    videoSourceInitializeParams(none, 0, 0, device, nullptr, &untouched);
    audioSourceInitializeParams(none, 1, device, &full, &untouched);
    audioDestinationInitializeParams(none, 0, nullptr, &full, &untouched);
    EXPECT_TRUE(untouched.empty());
    EXPECT_EQ(5, none.validateValue("brightness", boost::any(0)));
    EXPECT_TRUE(none.getConstantParam("gain").empty());

    // Without extras the definitions are added, the lists are not.
    ParametersContainer plain;
    videoSourceInitializeParams(plain, 0, 0, device, &full, nullptr);
    EXPECT_TRUE(describes<PropertyIntRange>(plain, "bitrate"));
    EXPECT_TRUE(plain.getConstantParam("codec").empty());
    EXPECT_TRUE(plain.getConstantParam("gop").empty());
}

TEST(ParameterInitializers, FrameRateRangeIsListedWithinABound)
{
    DriverInfo driver = DeviceTest::cameraDescription();
    PictureInfo& ntsc = driver.videoStreamings["analog"].pictures["NTSC"];
    ntsc.fpsRange = {1, std::numeric_limits<int>::max(), 30};
    std::map<std::string, boost::any> extras;
    ParametersContainer c;
    videoSourceInitializeParams(c, 0, 1, &driver.devices.at(0), &driver, &extras);
    std::vector<int> const& values = property<PropertyIntEnum>(extras, "fps")->values;
    EXPECT_EQ(1000u, values.size());
    EXPECT_EQ(1, values.front());
    EXPECT_EQ(1000, values.back());

    ntsc.fpsRange = {5, 4, 4}; // minimum above maximum: no values
    driver.videoStreamings["analog"].pictures.erase("PAL");
    extras.clear();
    ParametersContainer d;
    videoSourceInitializeParams(d, 0, 1, &driver.devices.at(0), &driver, &extras);
    EXPECT_TRUE(property<PropertyIntEnum>(extras, "fps")->values.empty());
}

TEST(ParameterInitializers, AudioSourcesAndDestinations)
{
    DriverInfo const& driver = DeviceTest::cameraDescription();
    DeviceInfo const* device = &driver.devices.at(0);
    std::map<std::string, boost::any> sourceExtras, destinationExtras;
    ParametersContainer source, destination;
    audioSourceInitializeParams(source, 0, device, &driver, &sourceExtras);
    audioDestinationInitializeParams(destination, 0, device, &driver, &destinationExtras);
    auto const* codec = property<PropertyStringEnum>(sourceExtras, "codec");
    ASSERT_TRUE(codec);
    EXPECT_EQ((std::vector<std::string>{"g711", "aac"}), codec->values);
    EXPECT_EQ("aac", codec->defaultValue);
    EXPECT_TRUE(describes<PropertyIntRange>(source, "gain"));
    EXPECT_TRUE(describes<PropertyString>(source, "value"));
    EXPECT_TRUE(describes<PropertyInt>(source, "bitrate"));
    EXPECT_EQ(1u, sourceExtras.size());
    EXPECT_EQ("g711", property<PropertyStringEnum>(destinationExtras, "codec")->defaultValue);
    EXPECT_TRUE(describes<PropertyIntRange>(destination, "volume"));
    EXPECT_FALSE(describes<PropertyIntRange>(destination, "gain"));
}

TEST(ParameterInitializers, UnitsAlwaysDescribeBlockConfiguration)
{
    DriverInfo const& driver = DeviceTest::cameraDescription();
    ParametersContainer door, unknown, none;
    unitInitializeParams(door, "door", &driver);
    unitInitializeParams(unknown, "window", &driver);
    unitInitializeParams(none, "door", nullptr);
    EXPECT_TRUE(describes<PropertyIntRange>(door, "openTime"));
    EXPECT_TRUE(describes<PropertyBool>(door, "blockConfiguration"));
    EXPECT_TRUE(describes<PropertyBool>(unknown, "blockConfiguration"));
    EXPECT_TRUE(unknown.getConstantParam("openTime").empty());
    bool flag = true;
    EXPECT_TRUE(unknown.getDefaultValue("blockConfiguration", flag));
    EXPECT_FALSE(flag);
    EXPECT_TRUE(none.getConstantParam("blockConfiguration").empty());
}

TEST(ParameterInitializers, StreamingPictureDescriptions)
{
    DriverInfo driver = DeviceTest::cameraDescription();
    EXPECT_EQ(2u, getStreamingPictureParams(driver, "analog").size());
    EXPECT_EQ(25, getStreamingPictureParams(driver, "main").at("").defaultFps);
    try {
        getStreamingPictureParams(driver, "absent");
        ADD_FAILURE() << "no exception";
    } catch (std::runtime_error const& e) {
        EXPECT_STREQ("unknown streaming", e.what());
    }
    driver.videoStreamings["main"].pictures.clear();
    EXPECT_THROW(getStreamingPictureParams(driver, "main"), std::runtime_error);
}

TEST(ParameterInitializers, PropertyValuesWithFallbacks)
{
    std::map<std::string, boost::any> const& codec = DeviceTest::cameraDescription().audioCodecs.at("g711").properties;
    EXPECT_EQ("PCMU", getPropertyValue(codec, "value", std::string("x")));
    EXPECT_EQ(5, getPropertyValue(codec, "value", 5)); // a string, not an int
    EXPECT_EQ("x", getPropertyValue(codec, "absent", std::string("x")));
    std::map<std::string, boost::any> const& aac = DeviceTest::cameraDescription().audioCodecs.at("aac").properties;
    EXPECT_EQ(64, getPropertyValue(aac, "bitrate", 5));
}

TEST(ParameterInitializers, PersistentTextOrDescribedDefault)
{
    DriverInfo const& driver = DeviceTest::cameraDescription();
    std::map<std::string, boost::any> extras;
    ParametersContainer c;
    videoSourceInitializeParams(c, 0, 0, &driver.devices.at(0), &driver, &extras);
    EXPECT_EQ("auto", getPersistentParamOrDefaultValue(c, "dayNight", "fallback"));
    EXPECT_EQ("Gate", getPersistentParamOrDefaultValue(c, "osdText", "fallback"));
    EXPECT_EQ("", getPersistentParamOrDefaultValue(c, "snapshotFolder", "fallback"));
    EXPECT_EQ("fallback", getPersistentParamOrDefaultValue(c, "absent", "fallback"));
    EXPECT_EQ("fallback", getPersistentParamOrDefaultValue(c, "adminPassword", "fallback"));
    c.setPersistentParam("dayNight", boost::any(std::string("night")));
    EXPECT_EQ("night", getPersistentParamOrDefaultValue(c, "dayNight", "fallback"));
    c.setPersistentParam("dayNight", boost::any(2));
    EXPECT_THROW(getPersistentParamOrDefaultValue(c, "dayNight", "fallback"), boost::bad_any_cast);
}

TEST(ParameterInitializers, FrameRateFromStoreOrCurrentTvStandard)
{
    DriverInfo const& driver = DeviceTest::cameraDescription();
    DeviceInfo const& device = driver.devices.at(0);
    std::map<std::string, boost::any> extras;
    ParametersContainer c;
    videoSourceInitializeParams(c, 0, 1, &device, &driver, &extras);
    EXPECT_EQ(12, getPersistentParamOrDefaultValueForFps(c, driver, device, 0, 1, -1)); // PAL's list default
    std::map<std::string, boost::any> mainExtras;
    ParametersContainer main;
    videoSourceInitializeParams(main, 0, 0, &device, &driver, &mainExtras);
    EXPECT_EQ(25, getPersistentParamOrDefaultValueForFps(main, driver, device, 0, 0, -1)); // no TV standards
    // This channel's TV standard is PAL, which the main streaming does not describe.
    EXPECT_EQ(-1, getPersistentParamOrDefaultValueForFps(c, driver, device, 0, 0, -1));
    c.setPersistentParam("tvStandard", boost::any(std::string("NTSC")));
    EXPECT_EQ(2, getPersistentParamOrDefaultValueForFps(c, driver, device, 0, 1, -1)); // NTSC's range default
    c.setPersistentParam("tvStandard", boost::any(std::string("SECAM")));
    EXPECT_EQ(-1, getPersistentParamOrDefaultValueForFps(c, driver, device, 0, 1, -1));
    c.setPersistentParam("tvStandard", boost::any(3));
    EXPECT_EQ(-1, getPersistentParamOrDefaultValueForFps(c, driver, device, 0, 1, -1));
    EXPECT_EQ(-1, getPersistentParamOrDefaultValueForFps(c, driver, device, 0, 5, -1));
    EXPECT_EQ(-1, getPersistentParamOrDefaultValueForFps(c, driver, device, -1, 0, -1));

    // A stored rate wins without the description being read (the indices name nothing here).
    c.setPersistentParam("fps", boost::any(30));
    EXPECT_EQ(30, getPersistentParamOrDefaultValueForFps(c, driver, device, 9, 9, -1));
    c.setPersistentParam("fps", boost::any(30.0));
    EXPECT_EQ(-1, getPersistentParamOrDefaultValueForFps(c, driver, device, 0, 1, -1));
}
