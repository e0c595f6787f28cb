// The sample description read into the model, compared field by field.
#include <boost/optional/optional_io.hpp>
#include <gtest/gtest.h>

#include "ReaderHarness.h"

using namespace Zelm::GDRV;

namespace {

// The property of that id, which must hold a value of class T.
template <class T>
T const& property(PropertyMap const& properties, std::string const& id)
{
    // Gives the caller a valid reference after a failure has been recorded, so the test can go on.
    // It is static because the reference outlives the call.
    static T const none{};
    auto it = properties.find(id);
    if (it == properties.end()) {
        ADD_FAILURE() << "no property " << id;
        return none;
    }
    // The pointer form of any_cast gives null on a mismatch instead of throwing. It matches the
    // exact class, so a PropertyString is not accepted where a PropertyEditableString is asked
    // for.
    T const* value = boost::any_cast<T>(&it->second);
    if (!value) {
        ADD_FAILURE() << "property " << id << " holds " << it->second.type().name();
        return none;
    }
    return *value;
}

// A null text stands for a value without a name: {"Low", nullptr, "High"} gives three entries, the
// middle one boost::none. The positions therefore still match the list of values.
std::vector<boost::optional<std::string>> names(std::initializer_list<char const*> texts)
{
    std::vector<boost::optional<std::string>> result;
    for (char const* text : texts)
        result.push_back(text ? boost::optional<std::string>(text) : boost::none);
    return result;
}

// Parses sample.xml once for the whole suite and keeps the model in static pointers that the tests
// share. The tests must only read it, since a change made by one would be seen by those that run
// after it.
class SampleDescription : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        info = new DriverInfo;
        result = new KovraTest::ReadResult(
            KovraTest::readDescription(KovraTest::readFile(KovraTest::dataFile("sample.xml")), *info));
    }
    static void TearDownTestSuite()
    {
        delete info;
        delete result;
    }
    // A fatal failure here keeps the test body from running, so a description that does not parse
    // is reported with the parser's message and line instead of a series of missing entries.
    void SetUp() override { ASSERT_TRUE(result->ok) << result->message << " at line " << result->line; }

    static DriverInfo* info;
    static KovraTest::ReadResult* result;
};

DriverInfo* SampleDescription::info = nullptr;
KovraTest::ReadResult* SampleDescription::result = nullptr;

} // namespace

TEST(DriverInfoModel, StartsEmpty)
{
    DriverInfo const info;
    EXPECT_EQ("", info.name);
    EXPECT_EQ(0u, info.version.value);
    EXPECT_TRUE(info.videoCodecs.empty() && info.detectors.empty() && info.units.empty());
    EXPECT_TRUE(info.devices.empty());
    // Only the reader turns an absent count into "no limit".
    EXPECT_EQ(0u, UnitRef().maxCount);
    EXPECT_EQ(POLYLINE_UNKNOWN, Polylines().type);
    // which() is the index of the alternative held: a default-built element holds the first type
    // of the geometry variant.
    EXPECT_EQ(0, VisualElement().geometry.which());
}

TEST_F(SampleDescription, DriverAndCodecs)
{
    EXPECT_EQ("Sample Cameras", info->name);
    EXPECT_EQ("3.78.0", info->version.toString());

    ASSERT_EQ(2u, info->videoCodecs.size());
    // at() throws on a missing id and so fails the test. On this non-const, shared model
    // operator[] would insert an empty entry instead and hide the gap from later tests.
    VideoCodecInfo const& h264 = info->videoCodecs.at("h264");
    EXPECT_EQ("H264", h264.name);
    auto const& profile = property<PropertyStringEnum>(h264.properties, "profile");
    EXPECT_EQ(boost::optional<std::string>("Profile"), profile.name);
    EXPECT_EQ((std::vector<std::string>{"baseline", "main", "high"}), profile.values);
    // valueNames runs parallel to values, with an empty optional where a value has no name:
    // "baseline" is labelled, "main" and "high" are not.
    EXPECT_EQ(names({"Baseline profile", nullptr, nullptr}), profile.valueNames);
    EXPECT_EQ("main", profile.defaultValue);
    EXPECT_EQ(0u, profile.auxiliaryCode);
    EXPECT_FALSE(profile.auxiliaryText);
    auto const& gop = property<PropertyIntRange>(h264.properties, "gop");
    EXPECT_EQ(1, gop.range.min);
    EXPECT_EQ(300, gop.range.max);
    EXPECT_EQ(50, gop.range.defaultValue);
    EXPECT_FALSE(gop.name);
    auto const& quality = property<PropertyDoubleRange>(info->videoCodecs.at("mjpeg").properties, "quality");
    // EXPECT_DOUBLE_EQ tolerates a few units in the last place, so the check does not depend on
    // how the decimal text was rounded to binary.
    EXPECT_DOUBLE_EQ(0.1, quality.range.min);
    EXPECT_DOUBLE_EQ(1.0, quality.range.max);
    EXPECT_DOUBLE_EQ(0.75, quality.range.defaultValue);

    ASSERT_EQ(2u, info->audioCodecs.size());
    EXPECT_EQ("G.711", info->audioCodecs.at("g711").name);
    EXPECT_EQ("ulaw", property<PropertyString>(info->audioCodecs.at("g711").properties, "law").value);
    EXPECT_TRUE(info->audioCodecs.at("aac").properties.empty());
}

TEST_F(SampleDescription, PropertyKinds)
{
    auto const& user = property<PropertyString>(info->credentials.at("login").properties, "user");
    EXPECT_EQ("admin", user.value);
    EXPECT_EQ(boost::optional<std::string>("User name"), user.name);
    // The value of an editable property is optional, so one that is not given can be told from an
    // empty string.
    EXPECT_FALSE(property<PropertyEditableString>(info->credentials.at("login").properties, "password").value);

    PropertyMap const& camera = info->videoSources.at("camera").properties;
    auto const& brightness = property<PropertyIntEnum>(camera, "brightness");
    EXPECT_EQ((std::vector<int>{-1, 0, 1}), brightness.values);
    EXPECT_EQ(names({"Low", nullptr, "High"}), brightness.valueNames);
    EXPECT_EQ(0, brightness.defaultValue);
    // A missing property would also yield false here, but property() has recorded a failure by
    // then, so the two cases are not confused.
    EXPECT_FALSE(property<PropertyBool>(camera, "mirror").value);
    auto const& scale = property<PropertyDoubleEnum>(camera, "scale");
    EXPECT_EQ((std::vector<double>{0.5, 1.0}), scale.values);
    EXPECT_DOUBLE_EQ(1.0, scale.defaultValue);

    EXPECT_EQ(115200, property<PropertyIntEnum>(info->serialPorts.at("rs485").properties, "baud").defaultValue);
    // The list stays one comma-separated string in the model; it is not split into "pelco-d" and
    // "pelco-p".
    EXPECT_EQ(boost::optional<std::string>("pelco-d,pelco-p"),
              property<PropertyStringList>(info->telemetries.at("ptz").properties, "protocol").value);
    EXPECT_EQ(4, property<PropertyInt>(info->ioDevices.at("relays").properties, "rayCount").value);
    PropertyMap const& sd = info->embeddedStorages.at("sd").properties;
    EXPECT_EQ(boost::optional<std::string>("/mnt/sd"), property<PropertyDirectoryPathType>(sd, "folder").value);
    // A file path and a directory path make the same class.
    EXPECT_FALSE(property<PropertyDirectoryPathType>(sd, "firmwareFile").value);
    EXPECT_TRUE(info->textEventSources.at("pos").properties.empty());
    EXPECT_TRUE(info->audioRedirections.at("intercom").properties.empty());
}

TEST_F(SampleDescription, Streams)
{
    VideoStreamingInfo const& main = info->videoStreamings.at("main");
    EXPECT_EQ((std::vector<std::string>{"h264", "mjpeg"}), main.videoCodecRefs);
    EXPECT_EQ("h264", main.defaultVideoCodec);
    EXPECT_EQ("", main.defaultTvStandard);
    ASSERT_EQ(1u, main.pictures.size());
    // Pictures are keyed by TV standard. One that belongs to no standard sits under the empty key,
    // which goes with the empty defaultTvStandard above.
    PictureInfo const& direct = main.pictures.at("");
    EXPECT_EQ((std::vector<int>{12, 25}), direct.fps);
    EXPECT_EQ(25, direct.defaultFps);
    // This picture lists separate frame rates, so its range stays at zero. The PAL picture below
    // is the reverse: a range up to 25, an empty list and a default of 0.
    EXPECT_EQ(0, direct.fpsRange.max);
    ASSERT_EQ(2u, direct.resolutions.size());
    EXPECT_EQ("1920x1080", direct.resolutions[0].value);
    EXPECT_EQ("1080p", direct.resolutions[0].name);
    EXPECT_EQ(1920, direct.resolutions[0].width);
    EXPECT_EQ(1080, direct.resolutions[0].height);
    EXPECT_EQ("720p", direct.resolutions[1].name);
    // The default resolution names the value "1920x1080" and not the display name "1080p". Width
    // and height are held as numbers beside that text.
    EXPECT_EQ("1920x1080", direct.defaultResolution);
    EXPECT_EQ(4096, property<PropertyInt>(main.properties, "bitrate").value);

    VideoStreamingInfo const& analog = info->videoStreamings.at("analog");
    EXPECT_EQ("NTSC", analog.defaultTvStandard);
    ASSERT_EQ(2u, analog.pictures.size());
    PictureInfo const& pal = analog.pictures.at("PAL");
    EXPECT_TRUE(pal.fps.empty());
    EXPECT_EQ(0, pal.defaultFps);
    EXPECT_EQ(25, pal.fpsRange.max);
    EXPECT_EQ("720x576", pal.defaultResolution);
    EXPECT_EQ(30, analog.pictures.at("NTSC").fpsRange.defaultValue);

    AudioStreamInfo const& microphone = info->audioSources.at("microphone");
    EXPECT_EQ((std::vector<std::string>{"g711", "aac"}), microphone.audioCodecRefs);
    EXPECT_EQ("aac", microphone.defaultAudioCodec);
    EXPECT_EQ(3, property<PropertyInt>(microphone.properties, "gain").value);
    EXPECT_EQ("g711", info->audioDestinations.at("speaker").defaultAudioCodec);
}

TEST_F(SampleDescription, DeviceTypes)
{
    // The device inside the foreign extension element is not one of them.
    ASSERT_EQ(2u, info->devices.size());
    DeviceInfo const& camera = info->devices[0];
    EXPECT_EQ("ipDevice", camera.type);
    ASSERT_EQ(2u, camera.models.size());
    EXPECT_EQ("Acme", camera.models[0].brand);
    EXPECT_EQ("CAM-100", camera.models[0].name);
    // The blanks around " 2.0 " are expected to survive: the reader must hand over firmware text
    // untrimmed.
    EXPECT_EQ((std::vector<std::string>{"1.0", " 2.0 "}), camera.models[0].firmwares);
    EXPECT_FALSE(camera.models[0].obsolete);
    EXPECT_EQ("CAM-050", camera.models[1].name);
    // An obsolete model stays in the list and is only flagged, which lets a query decide whether
    // to count it.
    EXPECT_TRUE(camera.models[1].obsolete);
    EXPECT_TRUE(camera.models[1].firmwares.empty());
    EXPECT_EQ("login", camera.credentialsRef);

    ASSERT_EQ(2u, camera.videoSourceRefs.size());
    VideoSourceRef const& first = camera.videoSourceRefs[0];
    EXPECT_EQ("camera", first.id);
    EXPECT_EQ((std::vector<std::string>{"main", "analog"}), first.videoStreamingRefs);
    EXPECT_EQ("main", first.defaultVideoStreaming);
    EXPECT_EQ((std::vector<std::string>{"motion", "lpr"}), first.detectorRefs);
    // Runs parallel to detectorRefs: "motion" is limited to 2, while "lpr" has no limit and holds
    // boost::none. Both lists must keep the same length and order.
    EXPECT_EQ((std::vector<boost::optional<unsigned>>{2u, boost::none}), first.detectorMaxCounts);
    EXPECT_EQ("", camera.videoSourceRefs[1].defaultVideoStreaming);
    EXPECT_TRUE(camera.videoSourceRefs[1].detectorRefs.empty());

    EXPECT_EQ((std::vector<std::string>{"microphone"}), camera.audioSourceRefs);
    EXPECT_EQ((std::vector<std::string>{"speaker"}), camera.audioDestinationRefs);
    EXPECT_EQ((std::vector<std::string>{"intercom"}), camera.audioRedirectionRefs);
    EXPECT_EQ((std::vector<std::string>{"ptz"}), camera.telemetryRefs);
    EXPECT_EQ((std::vector<std::string>{"rs485"}), camera.serialPortRefs);
    EXPECT_EQ("sd", camera.embeddedStorageRef);
    EXPECT_EQ((std::vector<std::string>{"pos"}), camera.textEventSourceRefs);
    // The relays belong to the second device, so an entry here would mean that references were
    // mixed up between devices.
    EXPECT_TRUE(camera.ioDeviceRefs.empty());

    ASSERT_EQ(2u, camera.unitRefs.size());
    EXPECT_EQ("door", camera.unitRefs[0].id);
    EXPECT_EQ(4u, camera.unitRefs[0].maxCount);
    EXPECT_EQ(1u, camera.unitRefs[0].defCount);
    // References to units nest: "reader" is a child of "door" and not its sibling, which is why
    // unitRefs has two entries and not three.
    ASSERT_EQ(1u, camera.unitRefs[0].children.size());
    EXPECT_EQ("reader", camera.unitRefs[0].children[0].id);
    // 2147483647 is 2^31 - 1, the number the reader stores for an absent maximum. Detector counts
    // and geometry counts use an empty optional for that instead.
    EXPECT_EQ(2147483647u, camera.unitRefs[0].children[0].maxCount);
    EXPECT_EQ(0u, camera.unitRefs[0].children[0].defCount);
    EXPECT_EQ("lamp", camera.unitRefs[1].id);
    EXPECT_EQ(2147483647u, camera.unitRefs[1].maxCount);
    EXPECT_TRUE(camera.unitRefs[1].children.empty());
    EXPECT_EQ(80, property<PropertyInt>(camera.properties, "port").value);

    DeviceInfo const& box = info->devices[1];
    EXPECT_EQ("ioDevice", box.type);
    EXPECT_EQ("IO-8", box.models.at(0).name);
    EXPECT_EQ((std::vector<std::string>{"relays"}), box.ioDeviceRefs);
    EXPECT_TRUE(box.videoSourceRefs.empty());
}

TEST_F(SampleDescription, Detectors)
{
    ASSERT_EQ(2u, info->detectors.size());
    DetectorInfo const& motion = info->detectors.at("motion");
    EXPECT_EQ("motion", motion.id);
    EXPECT_EQ("Motion detection", motion.name);
    // Validation of a description accepts the group only as a PropertyString, so the class checked
    // here matters as much as the text.
    EXPECT_EQ("MotionDetector", property<PropertyString>(motion.properties, "detectorsGroup").value);
    // A geometry property never carries the element's name.
    auto const& zones = property<PropertyPolylines>(motion.properties, "zones");
    EXPECT_FALSE(zones.name);
    // Open and closed lines share the class PropertyPolylines and differ in type alone; the same
    // enumeration is used for the visual element "line" further down.
    EXPECT_EQ(CLOSED_POLYLINE, zones.type);
    EXPECT_EQ(0u, zones.minCount);
    EXPECT_EQ(boost::optional<unsigned>(8), zones.maxCount);
    EXPECT_FALSE(zones.requiresNormal);

    // Events grouped in detectorEvent and events standing alone are read alike.
    ASSERT_EQ(2u, motion.events.size());
    DetectorEvent const& start = motion.events.at("motionStart");
    EXPECT_EQ("motionStart", start.id);
    EXPECT_EQ("Motion", start.name);
    EXPECT_EQ("DetectorTwoPhaseEventType", start.type);
    EXPECT_EQ(5, property<PropertyInt>(start.properties, "sensitivity").value);
    EXPECT_EQ("DetectorOnePhaseEventType", motion.events.at("tamper").type);
    // The sensitivity belongs to motionStart only, so this also shows that properties do not spill
    // over from one event to another.
    EXPECT_TRUE(motion.events.at("tamper").properties.empty());

    ASSERT_EQ(2u, motion.visualElements.size());
    VisualElement const& area = motion.visualElements.at("area");
    EXPECT_EQ(boost::optional<std::string>("Area"), area.name);
    // boost::get on a reference throws when the variant holds another alternative, so a wrongly
    // chosen geometry fails the test instead of being read as rectangles.
    Rectangles const& rectangles = boost::get<Rectangles>(area.geometry);
    EXPECT_EQ(1u, rectangles.minCount);
    EXPECT_EQ(boost::optional<unsigned>(4), rectangles.maxCount);
    EXPECT_EQ("red", property<PropertyString>(area.properties, "color").value);
    VisualElement const& privacy = motion.visualElements.at("privacy");
    EXPECT_FALSE(privacy.name);
    Mask const& mask = boost::get<Mask>(privacy.geometry);
    EXPECT_EQ(44u, mask.width);
    EXPECT_EQ(36u, mask.height);
    EXPECT_TRUE(mask.required);

    EXPECT_EQ("DetectorPeriodicalEventType", info->detectors.at("lpr").events.at("plate").type);

    DetectorEngineInfo const& engine = info->detectorEngines.at("onboard");
    EXPECT_EQ((std::vector<std::string>{"motion", "lpr"}), engine.detectorRefs);
    EXPECT_EQ(2, property<PropertyInt>(engine.properties, "threads").value);
    Polylines const& line = boost::get<Polylines>(engine.visualElements.at("line").geometry);
    EXPECT_EQ(POLYLINE, line.type);
    EXPECT_TRUE(line.requiresNormal);
    // An absent maximum is an empty optional here, where a limit such as the 4 of "area" would be
    // a number.
    EXPECT_FALSE(line.maxCount);
}

TEST_F(SampleDescription, UnitsAndVisualisations)
{
    ASSERT_EQ(3u, info->units.size());
    UnitInfo const& door = info->units.at("door");
    EXPECT_EQ("door", door.id);
    EXPECT_EQ("accessPoint", door.type);
    EXPECT_EQ("Door", door.name);
    EXPECT_EQ("door.png", door.image);
    EXPECT_EQ(5, property<PropertyInt>(door.properties, "openTime").value);
    EXPECT_EQ("Open", door.operations.at("open").name);
    EXPECT_EQ("open", door.operations.at("open").id);
    EXPECT_EQ("Forced open", door.events.at("forced").name);
    EXPECT_EQ("DetectorOnePhaseEventType", door.events.at("forced").type);
    // The only reference is the default without saying so.
    EXPECT_EQ("doorLook", door.defaultVisualisation);
    EXPECT_TRUE(info->units.at("reader").visualisationRefs.empty());
    // Without any reference there is nothing to take as the default, so the id stays empty.
    EXPECT_EQ("", info->units.at("reader").defaultVisualisation);
    EXPECT_EQ("lampLine", info->units.at("lamp").defaultVisualisation);

    VisualisationInfo const& doorLook = info->visualisations.at("doorLook");
    EXPECT_EQ("doorLook", doorLook.id);
    EXPECT_EQ("Door look", doorLook.name);
    EXPECT_EQ("image", doorLook.type);
    // In a VisualisationInfo this member is a structure with an image and a colour. In a UnitInfo
    // the member of the same name is a string holding the id of a visualisation.
    EXPECT_EQ("door-closed.png", doorLook.defaultVisualisation.image);
    EventVisualisation const& forced = doorLook.eventVisualisations.at("forced");
    // The map key is the event's id, and the entry repeats it, so the two have to agree.
    EXPECT_EQ("forced", forced.event);
    EXPECT_EQ("blink", forced.processingType);
    EXPECT_EQ("door-open.png", forced.image);

    VisualisationInfo const& lampLine = info->visualisations.at("lampLine");
    EXPECT_EQ("", lampLine.defaultVisualisation.color);
    EventVisualisation const& on = lampLine.eventVisualisations.at("on");
    EXPECT_EQ("#ffcc00", on.color);
    EXPECT_EQ(3u, on.width);
    EXPECT_EQ("dash", on.style);
    // One structure serves both kinds of look: "forced" sets an image, while "on" sets colour,
    // width and style. A text that was not given stays empty, as the image does here.
    EXPECT_EQ("", on.image);
}
