// The in-memory driver description: what device types a driver serves and the definitions they
// refer to (codecs, streams, sources, detectors, units, visualisations), each with its named, typed
// properties. Plain data, filled by the description readers and read by the device model.
//
// Maps are keyed by the id of the element that made the entry and ordered byte-wise. A property
// map holds one of the Property* classes below per property id, or an empty boost::any for a
// property whose type the reader does not know (and a geometry property that had no figure);
// walk it with boost::any_cast<PropertyInt>(&value) and its siblings.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <boost/any.hpp>
#include <boost/optional.hpp>
#include <boost/variant.hpp>

#include "DeviceInfo/src/Version.h"

namespace Zelm {
namespace GDRV {

typedef std::map<std::string, boost::any> PropertyMap;

struct IntRange {
    int min = 0;
    int max = 0;
    int defaultValue = 0;
};

struct DoubleRange {
    double min = 0;
    double max = 0;
    double defaultValue = 0;
};

// How many figures of a kind an analytics setting takes.
struct GeometryElementsArray {
    unsigned minCount = 0;
    boost::optional<unsigned> maxCount;
};

struct Rectangles : GeometryElementsArray {
};

enum EPolylineType : std::uint32_t {
    POLYLINE_UNKNOWN = 0, // a kind text the reader does not know
    POLYLINE = 1,
    CLOSED_POLYLINE = 2,
    POLYGON = 3,
};

struct Polylines : GeometryElementsArray {
    bool requiresNormal = false;
    // 0 in a value-initialised object; the readers start every new one at POLYLINE.
    EPolylineType type = POLYLINE_UNKNOWN;
};

struct Mask {
    bool required = false;
    unsigned width = 0;
    unsigned height = 0;
};

// Property value classes. The description format fills only the name of the base; the device
// model uses the code and the text of its own.
struct PropertyBase {
    boost::optional<std::string> name;
    unsigned auxiliaryCode = 0;
    boost::optional<std::string> auxiliaryText;
};

struct PropertyInt : PropertyBase {
    int value = 0;
};

struct PropertyBool : PropertyBase {
    bool value = false;
};

// Made by the device model; no element of the description format produces it.
struct PropertyDouble : PropertyBase {
    double value = 0;
};

struct PropertyString : PropertyBase {
    std::string value;
};

struct PropertyStringList : PropertyBase {
    boost::optional<std::string> value;
};

struct PropertyEditableString : PropertyBase {
    boost::optional<std::string> value;
};

// Made for both "PropertyFilePathType" and "PropertyDirectoryPathType".
struct PropertyDirectoryPathType : PropertyBase {
    boost::optional<std::string> value;
};

// A text property of the device model's own; no element of the description format produces it.
struct PropertyStringAny : PropertyBase {
    boost::optional<std::string> value;
};

struct PropertyIntRange : PropertyBase {
    IntRange range;
};

struct PropertyDoubleRange : PropertyBase {
    DoubleRange range;
};

struct PropertyIntEnum : PropertyBase {
    std::vector<int> values;
    std::vector<boost::optional<std::string>> valueNames; // parallel to values
    int defaultValue = 0;
};

struct PropertyDoubleEnum : PropertyBase {
    std::vector<double> values;
    std::vector<boost::optional<std::string>> valueNames;
    double defaultValue = 0;
};

struct PropertyStringEnum : PropertyBase {
    std::vector<std::string> values;
    std::vector<boost::optional<std::string>> valueNames;
    std::string defaultValue;
};

// Geometry properties never carry a name: the reader builds them afresh at the figure element.
struct PropertyRectangles : PropertyBase, Rectangles {
};

struct PropertyPolylines : PropertyBase, Polylines {
};

struct PropertyMask : PropertyBase, Mask {
};

// Definitions that consist of properties only.
struct VideoSourceInfo {
    PropertyMap properties;
};
struct AudioRedirectionInfo {
    PropertyMap properties;
};
struct SerialPortInfo {
    PropertyMap properties;
};
struct TelemetryInfo {
    PropertyMap properties;
};
struct CredentialsInfo {
    PropertyMap properties;
};
struct IODeviceInfo {
    PropertyMap properties;
};
struct EmbeddedStorageInfo {
    PropertyMap properties;
};
struct TextEventSourceInfo {
    PropertyMap properties;
};

struct VideoCodecInfo {
    std::string name;
    PropertyMap properties;
};

// An audio codec.
struct CodecInfo {
    std::string name;
    PropertyMap properties;
};

struct Resolution {
    std::string value; // the element's text
    std::string name;
    int width = 0;
    int height = 0;
};

// Picture parameters of a stream, or of one TV standard of it. Either fps (with defaultFps) or
// fpsRange is used; the other stays empty or zero.
struct PictureInfo {
    std::vector<int> fps;
    int defaultFps = 0;
    IntRange fpsRange;
    std::vector<Resolution> resolutions;
    std::string defaultResolution; // the value of the default resolution
};

struct VideoStreamingInfo {
    std::vector<std::string> videoCodecRefs;
    std::string defaultVideoCodec;
    // Keyed by TV standard name; the one key is empty when the stream has no TV standards.
    std::map<std::string, PictureInfo> pictures;
    std::string defaultTvStandard;
    PropertyMap properties;
};

// An audio source or destination.
struct AudioStreamInfo {
    std::vector<std::string> audioCodecRefs;
    std::string defaultAudioCodec;
    PropertyMap properties;
};

struct ModelInfo {
    std::string brand;
    std::string name;
    std::vector<std::string> firmwares;
    bool obsolete = false;
};

// One video channel of a device type.
struct VideoSourceRef {
    std::string id;
    std::vector<std::string> videoStreamingRefs;
    std::string defaultVideoStreaming;
    std::vector<std::string> detectorRefs;
    std::vector<boost::optional<unsigned>> detectorMaxCounts; // parallel to detectorRefs
};

// A node of a device type's unit tree.
struct UnitRef {
    std::string id;
    unsigned maxCount = 0; // the reader stores 2147483647 for an absent or zero count
    unsigned defCount = 0;
    std::vector<UnitRef> children;
};

// One device type.
struct DeviceInfo {
    std::string type;
    std::vector<ModelInfo> models;
    std::string credentialsRef;
    std::vector<VideoSourceRef> videoSourceRefs;
    std::vector<std::string> telemetryRefs;
    std::vector<std::string> audioSourceRefs;
    std::vector<std::string> audioDestinationRefs;
    std::vector<std::string> audioRedirectionRefs;
    std::vector<std::string> serialPortRefs;
    std::vector<std::string> ioDeviceRefs;
    std::string embeddedStorageRef;
    std::vector<std::string> textEventSourceRefs;
    std::vector<UnitRef> unitRefs;
    PropertyMap properties;
};

// A figure an analytics detector is configured with. Holds default Rectangles until a figure
// element is read.
struct VisualElement {
    boost::optional<std::string> name;
    PropertyMap properties;
    boost::variant<Rectangles, Polylines, Mask> geometry;
};

struct DetectorEvent {
    std::string id;
    std::string name;
    PropertyMap properties;
    std::string type; // the element's xsi:type as written
};

struct DetectorInfo {
    std::string id;
    std::string name;
    PropertyMap properties; // validation requires a "detectorsGroup" string property
    std::map<std::string, VisualElement> visualElements;
    std::map<std::string, DetectorEvent> events;
};

struct DetectorEngineInfo {
    std::vector<std::string> detectorRefs;
    PropertyMap properties;
    std::map<std::string, VisualElement> visualElements;
};

struct Operation {
    std::string id;
    std::string name;
};

struct UnitEvent {
    std::string id;
    std::string name;
    std::string type; // the element's xsi:type as written
};

struct UnitInfo {
    std::string id;
    std::string type;
    std::string name;
    std::string image;
    PropertyMap properties;
    std::map<std::string, Operation> operations;
    std::map<std::string, UnitEvent> events;
    std::vector<std::string> visualisationRefs;
    // The reference marked default, or the only one when none is marked.
    std::string defaultVisualisation;
};

// How an event is drawn: image for "image" visualisations, the line for "polyline" ones.
struct VisualisationStyle {
    std::string image;
    std::string color;
    unsigned width = 0;
    std::string style;
};

struct EventVisualisation : VisualisationStyle {
    std::string event; // equal to the key
    std::string processingType;
};

struct VisualisationInfo {
    std::string id;
    std::string name;
    std::string type;
    VisualisationStyle defaultVisualisation;
    std::map<std::string, EventVisualisation> eventVisualisations; // keyed by event name
};

struct DriverInfo {
    std::string name;
    Version version;
    std::map<std::string, CredentialsInfo> credentials;
    std::map<std::string, VideoCodecInfo> videoCodecs;
    std::map<std::string, VideoSourceInfo> videoSources;
    std::map<std::string, VideoStreamingInfo> videoStreamings;
    std::map<std::string, CodecInfo> audioCodecs;
    std::map<std::string, AudioStreamInfo> audioSources;
    std::map<std::string, AudioStreamInfo> audioDestinations;
    std::map<std::string, AudioRedirectionInfo> audioRedirections;
    std::map<std::string, SerialPortInfo> serialPorts;
    std::map<std::string, TelemetryInfo> telemetries;
    std::map<std::string, IODeviceInfo> ioDevices;
    std::map<std::string, EmbeddedStorageInfo> embeddedStorages;
    std::map<std::string, TextEventSourceInfo> textEventSources;
    std::map<std::string, DetectorInfo> detectors;
    std::vector<DeviceInfo> devices; // in document order
    std::map<std::string, DetectorEngineInfo> detectorEngines;
    std::map<std::string, UnitInfo> units;
    std::map<std::string, VisualisationInfo> visualisations;
};

} // namespace GDRV
} // namespace Zelm
