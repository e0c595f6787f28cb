// The cross-reference and detector-group checks of a loaded description.
#include <functional>

#include <gtest/gtest.h>

#include "DeviceInfo/src/RepoLoader.h"

using namespace Zelm::GDRV;

namespace {

// The tests compare the whole sentence, so a change to the loader's wording has to be made here as
// well.
std::string undefined(std::string const& id)
{
    return "Referenced element with id '" + id + "' is not defined.";
}

// Takes a boost::any and not a string, so that a case can also plant a property of the wrong class
// or one that holds nothing.
DetectorInfo detectorWithGroups(boost::any groups)
{
    DetectorInfo detector;
    detector.properties["detectorsGroup"] = groups;
    return detector;
}

boost::any groups(std::string const& value)
{
    PropertyString property;
    property.value = value;
    return property;
}

// A description in which every reference resolves.
DriverInfo complete()
{
    DriverInfo info;
    // On a map, operator[] inserts a default-built entry. That is enough to define an id, since a
    // reference is checked against the keys.
    info.videoCodecs["h264"];
    info.audioCodecs["g711"];
    info.videoStreamings["main"].videoCodecRefs = {"h264"};
    info.audioSources["mic"].audioCodecRefs = {"g711"};
    info.audioDestinations["speaker"].audioCodecRefs = {"g711"};
    info.videoSources["camera"];
    info.detectors["motion"] = detectorWithGroups(groups("MotionDetector"));
    info.ioDevices["relays"];
    info.serialPorts["rs485"];
    info.telemetries["ptz"];
    info.credentials["login"];
    info.embeddedStorages["sd"];
    info.textEventSources["pos"];
    DeviceInfo device;
    VideoSourceRef source;
    source.id = "camera";
    source.videoStreamingRefs = {"main"};
    source.detectorRefs = {"motion"};
    // One count for the one detector reference; boost::none sets no limit.
    source.detectorMaxCounts = {boost::none};
    device.videoSourceRefs = {source};
    device.audioSourceRefs = {"mic"};
    device.audioDestinationRefs = {"speaker"};
    device.ioDeviceRefs = {"relays"};
    device.serialPortRefs = {"rs485"};
    device.telemetryRefs = {"ptz"};
    device.credentialsRef = "login";
    device.embeddedStorageRef = "sd";
    device.textEventSourceRefs = {"pos"};
    // Not looked up: redirections, units, engines' detectors, visualisations, defaults.
    device.audioRedirectionRefs = {"nowhere"};
    UnitRef unit;
    unit.id = "nounit";
    device.unitRefs = {unit};
    info.devices = {device};
    // These ids are defined nowhere, and the description passes only while the checks ignore them.
    // A new check on one of these references would make EmptyAndCompleteDescriptionsPass fail.
    info.detectorEngines["engine"].detectorRefs = {"nodetector"};
    info.units["door"].visualisationRefs = {"nolook"};
    info.videoStreamings["main"].defaultVideoCodec = "nocodec";
    return info;
}

bool validate(DriverInfo const& info, std::string& error)
{
    // Each call builds its own loader, so nothing can carry over from one case to the next.
    RepoLoader loader(nullptr);
    return loader.validateRepo(info, error);
}

} // namespace

TEST(RepoValidation, EmptyAndCompleteDescriptionsPass)
{
    // The text set beforehand shows that a successful validation does not write to error, not even
    // to clear it.
    std::string error = "untouched";
    EXPECT_TRUE(validate(DriverInfo(), error));
    EXPECT_TRUE(validate(complete(), error));
    EXPECT_EQ("untouched", error);

    // Absent single references pass without any definitions.
    DriverInfo info;
    info.devices.emplace_back();
    EXPECT_TRUE(validate(info, error));
}

TEST(RepoValidation, FirstUndefinedReferenceIsReported)
{
    // Each breakIt damages a fresh copy of complete(), so the cases do not depend on their order.
    // Where a case leaves two undefined ids, the message must name the one met first: "aac" and
    // not "opus".
    struct Case {
        char const* what;
        std::function<void(DriverInfo&)> breakIt;
        std::string message;
    } const cases[] = {
        {"streaming codec", [](DriverInfo& i) { i.videoStreamings["main"].videoCodecRefs.push_back("h265"); },
         undefined("h265")},
        {"source codec, first of two", [](DriverInfo& i) { i.audioSources["mic"].audioCodecRefs = {"aac", "opus"}; },
         undefined("aac")},
        {"destination codec", [](DriverInfo& i) { i.audioDestinations["speaker"].audioCodecRefs = {"pcm"}; },
         undefined("pcm")},
        {"audio destination", [](DriverInfo& i) { i.devices[0].audioDestinationRefs = {"horn"}; }, undefined("horn")},
        {"video source", [](DriverInfo& i) { i.devices[0].videoSourceRefs[0].id = "vs9"; }, undefined("vs9")},
        {"streaming", [](DriverInfo& i) { i.devices[0].videoSourceRefs[0].videoStreamingRefs = {"sub"}; },
         undefined("sub")},
        {"detector", [](DriverInfo& i) { i.devices[0].videoSourceRefs[0].detectorRefs = {"lpr"}; }, undefined("lpr")},
        {"audio source", [](DriverInfo& i) { i.devices[0].audioSourceRefs = {"line"}; }, undefined("line")},
        {"I/O device", [](DriverInfo& i) { i.devices[0].ioDeviceRefs = {"box"}; }, undefined("box")},
        {"serial port", [](DriverInfo& i) { i.devices[0].serialPortRefs = {"rs232"}; }, undefined("rs232")},
        {"telemetry", [](DriverInfo& i) { i.devices[0].telemetryRefs = {"dome"}; }, undefined("dome")},
        {"credentials", [](DriverInfo& i) { i.devices[0].credentialsRef = "c1"; }, undefined("c1")},
        {"embedded storage", [](DriverInfo& i) { i.devices[0].embeddedStorageRef = "usb"; }, undefined("usb")},
        {"text event source", [](DriverInfo& i) { i.devices[0].textEventSourceRefs = {"atm"}; }, undefined("atm")},
        {"ids compare byte-wise", [](DriverInfo& i) { i.devices[0].telemetryRefs = {"PTZ"}; }, undefined("PTZ")},
        // A video source on the second device is checked before a telemetry on the first.
        {"row order across devices",
         [](DriverInfo& i) {
             i.devices[0].telemetryRefs = {"dome"};
             // Appending a vector's own element is well defined even if the storage is
             // reallocated. The copy brings "dome" along, so the next line restores its telemetry.
             i.devices.push_back(i.devices[0]);
             i.devices[1].telemetryRefs = {"ptz"};
             // Now device 0 lacks "dome" and device 1 lacks "vs2". Going device by device would
             // report "dome"; the expected "vs2" shows that one kind of reference is checked over
             // all devices before the next kind.
             i.devices[1].videoSourceRefs[0].id = "vs2";
         },
         undefined("vs2")},
        // Streamings of all channels of a device form one list, in channel order.
        {"streamings joined over channels",
         [](DriverInfo& i) {
             // Copied before the first channel is edited. The joined list is main, second, main,
             // third: the repeated "main" is accepted, and "second" is reported although "third"
             // is undefined too.
             VideoSourceRef second = i.devices[0].videoSourceRefs[0];
             second.videoStreamingRefs = {"main", "third"};
             i.devices[0].videoSourceRefs[0].videoStreamingRefs = {"main", "second"};
             i.devices[0].videoSourceRefs.push_back(second);
         },
         undefined("second")},
    };
    for (Case const& c : cases) {
        DriverInfo info = complete();
        c.breakIt(info);
        std::string error;
        EXPECT_FALSE(validate(info, error)) << c.what;
        EXPECT_EQ(c.message, error) << c.what;
    }
}

TEST(RepoValidation, DetectorGroups)
{
    // The value is split at commas and each part must match a known name exactly, with blanks and
    // letter case counting. "Tracker," gives "Tracker" and an empty part, and the empty part is
    // refused. An empty boost::any that is present counts as a wrong type, while present = false
    // leaves the property out and has its own message.
    struct Case {
        boost::any property;
        bool present;
        std::string message; // empty: passes
    } const cases[] = {
        {groups("MotionDetector,Tracker"), true, ""},
        {groups("PrivacyDetector"), true, ""},
        {groups("MotionDetector, Tracker"), true,
         "Detector with id 'd' has 'detectorsGroup' property with unknown value ' Tracker'"},
        {groups(""), true, "Detector with id 'd' has 'detectorsGroup' property with unknown value ''"},
        {groups("Tracker,"), true, "Detector with id 'd' has 'detectorsGroup' property with unknown value ''"},
        {groups("motiondetector"), true,
         "Detector with id 'd' has 'detectorsGroup' property with unknown value 'motiondetector'"},
        {PropertyStringEnum(), true,
         "Detector with id 'd' has 'detectorsGroup' property with wrong type, PropertyStringType expected"},
        {boost::any(), true,
         "Detector with id 'd' has 'detectorsGroup' property with wrong type, PropertyStringType expected"},
        {boost::any(), false, "Detector with id 'd' has no 'detectorsGroup' property"},
    };
    // Pins the number of accepted names, so adding or removing a group means changing this figure
    // too.
    EXPECT_EQ(22u, DETECTOR_GROUP_NAMES.size());
    for (Case const& c : cases) {
        DriverInfo info;
        info.detectors["d"] = c.present ? detectorWithGroups(c.property) : DetectorInfo();
        std::string error;
        // An empty message marks a case that must pass. Since error starts empty, the comparison
        // after this one also holds for those cases.
        EXPECT_EQ(c.message.empty(), validate(info, error)) << c.message;
        EXPECT_EQ(c.message, error);
    }
}
