// The repository loader: parser set-up, the parse, the cross-reference validation and the one
// failure line.
#include "DeviceInfo/src/RepoLoader.h"

#include <memory>
#include <sstream>

#include <boost/algorithm/string/split.hpp>
#include <boost/format.hpp>
#include <xercesc/parsers/SAX2XMLReaderImpl.hpp>
#include <xercesc/sax/SAXParseException.hpp>
#include <xercesc/sax2/SAX2XMLReader.hpp>
#include <xercesc/sax2/XMLReaderFactory.hpp>
#include <xercesc/util/XMLException.hpp>
#include <xercesc/util/XMLUni.hpp>

#include "DeviceInfo/src/DriverReader.h"
#include "DeviceInfo/src/XmlSecurity.h"
#include "LoggerHelper.h"

namespace Zelm {
namespace GDRV {

std::string const DESCRIPTION_NAMESPACE = "urn:kovra:driver-description";

std::set<std::string> const DETECTOR_GROUP_NAMES = {
    "MotionDetector",       "Tracker",          "FaceDetector",         "SituationDetector",  "LprDetector",
    "VehicleDetector",      "AudioDetector",    "FireDetector",         "VideoQualityDetector", "Counter",
    "SceneChangeDetector",  "TemperatureDetector", "GeoPosition",       "Mask",               "AIDetector",
    "Segmentation",         "FeatureExtractor", "PoseEstimation",       "System",             "FaceEvasionDetector",
    "NoDetector",           "PrivacyDetector",
};

namespace detail {

void enableValidationBySchema(xercesc::SAX2XMLReader* parser, std::string const& schemaNamespace,
                              std::string const& schemaLocation)
{
    using xercesc::XMLUni;
    bool const validate = !schemaLocation.empty();
    parser->setFeature(XMLUni::fgSAX2CoreValidation, validate);
    parser->setProperty(XMLUni::fgXercesScannerName,
                        const_cast<XMLCh*>(validate ? XMLUni::fgIGXMLScanner : XMLUni::fgWFXMLScanner));
    parser->setFeature(XMLUni::fgXercesSchema, validate);
    parser->setFeature(XMLUni::fgXercesSchemaFullChecking, validate);
    parser->setFeature(XMLUni::fgXercesLoadExternalDTD, false);
    parser->setFeature(XMLUni::fgXercesIdentityConstraintChecking, validate);
    if (!validate)
        return;
    // Schema-location hints in documents are not followed: the configured schema is the only one.
    parser->setFeature(XMLUni::fgXercesLoadSchema, false);
    std::u16string const location = toXMLCh(schemaNamespace.empty() ? schemaLocation
                                                                    : schemaNamespace + " " + schemaLocation);
    parser->setProperty(schemaNamespace.empty() ? XMLUni::fgXercesSchemaExternalNoNameSpaceSchemaLocation
                                                : XMLUni::fgXercesSchemaExternalSchemaLocation,
                        const_cast<XMLCh*>(location.c_str()));
}

} // namespace detail

namespace {

// Every id of the list must be a key of the map; the first that is not is reported.
template <class Map>
bool listCheck(std::vector<std::string> const& ids, Map const& definitions, std::string& error)
{
    for (std::string const& id : ids) {
        if (!definitions.count(id)) {
            error = (boost::format("Referenced element with id '%1%' is not defined.") % id).str();
            return false;
        }
    }
    return true;
}

// An absent reference passes.
template <class Map>
bool singleCheck(std::string const& id, Map const& definitions, std::string& error)
{
    return id.empty() || listCheck(std::vector<std::string>{id}, definitions, error);
}

// One row of the device checks, run over all devices before the next row.
template <class Ids, class Map>
bool devicesCheck(DriverInfo const& info, Ids ids, Map const& definitions, std::string& error)
{
    for (DeviceInfo const& device : info.devices) {
        if (!listCheck(ids(device), definitions, error))
            return false;
    }
    return true;
}

bool detectorGroupsCheck(DetectorInfo const& detector, std::string const& id, std::string& error)
{
    static std::string const property = "detectorsGroup";
    auto it = detector.properties.find(property);
    if (it == detector.properties.end()) {
        error = (boost::format("Detector with id '%1%' has no '%2%' property") % id % property).str();
        return false;
    }
    PropertyString const* groups = boost::any_cast<PropertyString>(&it->second);
    if (!groups) {
        error = (boost::format("Detector with id '%1%' has '%2%' property with wrong type, PropertyStringType expected")
                 % id % property)
                    .str();
        return false;
    }
    // Pieces are not trimmed, and empty ones count.
    std::vector<std::string> pieces;
    boost::algorithm::split(pieces, groups->value, [](char c) { return c == ','; });
    for (std::string const& piece : pieces) {
        if (!DETECTOR_GROUP_NAMES.count(piece)) {
            error = (boost::format("Detector with id '%1%' has '%2%' property with unknown value '%3%'") % id % property
                     % piece)
                        .str();
            return false;
        }
    }
    return true;
}

void appendLocation(std::ostringstream& text, xercesc::SAXParseException const& e)
{
    text << ";";
    if (e.getSystemId())
        text << " At file: " << XMLChtoString(e.getSystemId()) << ";";
    text << " Line number: " << static_cast<unsigned long long>(e.getLineNumber()) << ";"
         << " Column number: " << static_cast<unsigned long long>(e.getColumnNumber());
}

} // namespace

RepoLoader::RepoLoader(Zelm::ILogger* logger) : logger(logger) {}

RepoLoader::~RepoLoader() = default;

void RepoLoader::setValidateBySchema(std::string const& schemaNamespace, std::string const& schemaLocation)
{
    this->schemaNamespace = schemaNamespace;
    this->schemaLocation = schemaLocation;
}

void RepoLoader::parse(void* parser, const char* path)
{
    static_cast<xercesc::SAX2XMLReader*>(parser)->parse(path);
}

bool RepoLoader::load(const char* path, DriverInfo& info)
{
    std::ostringstream text;
    text << "Failed to load repository '" << path << "': ";
    try {
        // The entity limits and the resolver outlive the parser; the reader goes before it.
        XmlEntityLimits entityLimits;
        DescriptionEntityResolver resolver(schemaLocation);
        std::unique_ptr<xercesc::SAX2XMLReader> parser;
        {
            // Only the creation is serialised against the initialisation and termination of Xerces-C.
            boost::unique_lock<boost::mutex> lock = SerializeThreads();
            parser.reset(xercesc::XMLReaderFactory::createXMLReader());
        }
        parser->setFeature(xercesc::XMLUni::fgSAX2CoreNameSpaces, true);
        detail::enableValidationBySchema(parser.get(), schemaNamespace, schemaLocation);
        entityLimits.install(parser.get());
        // Xerces-C's factory makes this class; only it takes a resolver that is told what is asked for.
        if (auto* impl = dynamic_cast<xercesc::SAX2XMLReaderImpl*>(parser.get()))
            impl->setXMLEntityResolver(&resolver);
        std::unique_ptr<DriverReader> reader(new DriverReader(parser.get(), info, logger));
        parser->setContentHandler(reader.get());
        parser->setErrorHandler(reader.get());
        parse(parser.get(), path);
        std::string error;
        if (validateRepo(info, error))
            return false;
        text << error;
    } catch (xercesc::XMLException const& e) {
        text << "XMLException: " << XMLChtoString(e.getMessage());
    } catch (xercesc::SAXParseException const& e) {
        text << "SAXParseException: " << XMLChtoString(e.getMessage());
        appendLocation(text, e);
    } catch (xercesc::SAXException const& e) {
        text << "SAXException: " << XMLChtoString(e.getMessage());
    } catch (std::exception const& e) {
        text << "std::exception: " << e.what();
    }
    // Written whatever the logger's threshold: a driver without its description is broken.
    if (logger)
        logger->Log(LogLevel::Error, __FILE__, __LINE__, "load", text.str().c_str());
    return true;
}

bool RepoLoader::validateRepo(DriverInfo const& info, std::string& error)
{
    for (auto const& streaming : info.videoStreamings) {
        if (!listCheck(streaming.second.videoCodecRefs, info.videoCodecs, error))
            return false;
    }
    for (auto const& source : info.audioSources) {
        if (!listCheck(source.second.audioCodecRefs, info.audioCodecs, error))
            return false;
    }
    for (auto const& destination : info.audioDestinations) {
        if (!listCheck(destination.second.audioCodecRefs, info.audioCodecs, error))
            return false;
    }
    auto videoSourceIds = [](DeviceInfo const& device) {
        std::vector<std::string> ids;
        for (VideoSourceRef const& source : device.videoSourceRefs)
            ids.push_back(source.id);
        return ids;
    };
    auto streamingIds = [](DeviceInfo const& device) {
        std::vector<std::string> ids;
        for (VideoSourceRef const& source : device.videoSourceRefs)
            ids.insert(ids.end(), source.videoStreamingRefs.begin(), source.videoStreamingRefs.end());
        return ids;
    };
    auto detectorIds = [](DeviceInfo const& device) {
        std::vector<std::string> ids;
        for (VideoSourceRef const& source : device.videoSourceRefs)
            ids.insert(ids.end(), source.detectorRefs.begin(), source.detectorRefs.end());
        return ids;
    };
    auto list = [](std::vector<std::string> DeviceInfo::*field) {
        return [field](DeviceInfo const& device) -> std::vector<std::string> const& { return device.*field; };
    };
    if (!devicesCheck(info, list(&DeviceInfo::audioDestinationRefs), info.audioDestinations, error)
        || !devicesCheck(info, videoSourceIds, info.videoSources, error)
        || !devicesCheck(info, streamingIds, info.videoStreamings, error)
        || !devicesCheck(info, detectorIds, info.detectors, error)
        || !devicesCheck(info, list(&DeviceInfo::audioSourceRefs), info.audioSources, error)
        || !devicesCheck(info, list(&DeviceInfo::ioDeviceRefs), info.ioDevices, error)
        || !devicesCheck(info, list(&DeviceInfo::serialPortRefs), info.serialPorts, error)
        || !devicesCheck(info, list(&DeviceInfo::telemetryRefs), info.telemetries, error))
        return false;
    for (DeviceInfo const& device : info.devices) {
        if (!singleCheck(device.credentialsRef, info.credentials, error))
            return false;
    }
    for (DeviceInfo const& device : info.devices) {
        if (!singleCheck(device.embeddedStorageRef, info.embeddedStorages, error))
            return false;
    }
    if (!devicesCheck(info, list(&DeviceInfo::textEventSourceRefs), info.textEventSources, error))
        return false;
    for (auto const& detector : info.detectors) {
        if (!detectorGroupsCheck(detector.second, detector.first, error))
            return false;
    }
    return true;
}

} // namespace GDRV
} // namespace Zelm
