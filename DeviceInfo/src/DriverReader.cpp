// The root of a description: format check, driver identity and the eighteen kinds of definition.
#include "DeviceInfo/src/DriverReader.h"

#include "Limits.h"

namespace Zelm {
namespace GDRV {

// Counts the element, checks the length of its attribute values, then counts the nesting level.
// Empty elements go through the first two steps as well, so a long flat run of them still reaches
// the element limit.
void DescriptionSizeGuard::startElement(const xercesc::XMLElementDecl&, const unsigned int, const XMLCh* const,
                                        const xercesc::RefVectorOf<xercesc::XMLAttr>& attributes,
                                        const XMLSize_t attributeCount, const bool isEmpty, const bool)
{
    // The count goes up before the comparison, so exactly DESCRIPTION_ELEMENTS elements pass and
    // the next one ends the parse.
    if (++elements > Zelm::Limits::DESCRIPTION_ELEMENTS)
        throwSchemaError(MSG_STRUCTURE, locator);
    // Attribute values are bounded as element text is: the readers' getters refuse a long one
    // before they copy it; this covers the rest (skipped elements, values read directly).
    for (XMLSize_t i = 0; i < attributeCount; ++i) {
        if (xercesc::XMLString::stringLen(attributes.elementAt(i)->getValue()) > Zelm::Limits::DESCRIPTION_TEXT_SIZE)
            throwSchemaError(MSG_BAD_VALUE, locator);
    }
    // An empty element gets no end call.
    if (!isEmpty && ++depth > Zelm::Limits::DESCRIPTION_NESTING_DEPTH)
        throwSchemaError(MSG_STRUCTURE, locator);
}

void DescriptionSizeGuard::endElement(const xercesc::XMLElementDecl&, const unsigned int, const bool,
                                      const XMLCh* const)
{
    // The depth is unsigned: without this test an end call at zero would wrap it to 4294967295.
    if (depth > 0)
        --depth;
}

// The parser calls this before it scans a document. Without it, a parser used again would count
// the next document on top of the last one.
void DescriptionSizeGuard::resetDocument()
{
    depth = 0;
    elements = 0;
}

// Each definition reader gets this object as its parent, the handler that control goes back to
// once its definition has ended. The parser must outlive this reader, because the destructor uses
// it again.
DriverReader::DriverReader(xercesc::SAX2XMLReader* parser, DriverInfo& info, Zelm::ILogger* logger)
    : parser(parser), info(info), propertyContainerReader(parser, this), videoStreamingReader(parser, this),
      videoCodecReader(parser, this), audioStreamReader(parser, this), deviceReader(parser, this),
      detectorReader(parser, this), detectorEngineReader(parser, this), unitReader(parser, this),
      visualisationReader(parser, this), skipper(parser, this), logger(logger)
{
    // An advanced document handler is registered beside the content handler, so the guard keeps
    // seeing elements whichever content handler is set.
    parser->installAdvDocHandler(&sizeGuard);
}

DriverReader::~DriverReader()
{
    // The guard is a member and dies with this object; left registered, the parser would call
    // through a dangling pointer.
    parser->removeAdvDocHandler(&sizeGuard);
}

// The parser gives its locator only to the content handler that is set when the document starts,
// so it is passed on from here. A reader added as a member needs its own line below, or its errors
// carry no position.
void DriverReader::setDocumentLocator(const xercesc::Locator* const documentLocator)
{
    locator = documentLocator;
    sizeGuard.setLocator(documentLocator);
    propertyContainerReader.setDocumentLocator(documentLocator);
    videoStreamingReader.setDocumentLocator(documentLocator);
    videoCodecReader.setDocumentLocator(documentLocator);
    audioStreamReader.setDocumentLocator(documentLocator);
    deviceReader.setDocumentLocator(documentLocator);
    detectorReader.setDocumentLocator(documentLocator);
    detectorEngineReader.setDocumentLocator(documentLocator);
    unitReader.setDocumentLocator(documentLocator);
    visualisationReader.setDocumentLocator(documentLocator);
    skipper.setDocumentLocator(documentLocator);
}

void DriverReader::readRepository(const XMLCh* uri, const xercesc::Attributes& attributes)
{
    const XMLCh* type = attributes.getValue(u"type");
    // Tested before the comparison, so that an absent type is reported as a missing attribute and
    // not as an unsupported format.
    if (!type)
        throwSchemaError(MSG_MISSING_ATTRIBUTE, locator);
    // The type is compared as raw text with its prefix; the prefix is not resolved to a namespace.
    if (!equals(type, u"at:pelto30") || !isDescriptionNamespace(uri))
        throwSchemaError(MSG_UNSUPPORTED_FORMAT, locator);
    // Versions 0 to 3 are accepted, 4 and above are refused.
    if (getRequiredAttrUInt(attributes, u"version", locator) > 3)
        throwSchemaError(MSG_UNSUPPORTED_FORMAT, locator);
}

// Returns true once a definition reader has been started on its entry in info. Returns false with
// nothing started, and the caller must then skip the element.
bool DriverReader::readDefinition(const XMLCh* localname, const xercesc::Attributes& attributes)
{
    // The definitions that hold nothing but properties, by element and map.
    auto container = [&](auto& map) {
        // The id is read before the map is indexed, because indexing creates the entry. A second
        // definition with the same id continues the entry of the first.
        std::string const id = getRequiredAttr(attributes, u"id", locator);
        propertyContainerReader.start(&map[id].properties);
    };

    if (equals(localname, u"videoCodec")) {
        std::string const id = getRequiredAttr(attributes, u"id", locator);
        VideoCodecInfo& codec = info.videoCodecs[id];
        codec.name = getRequiredAttr(attributes, u"name", locator);
        videoCodecReader.start(&codec);
    } else if (equals(localname, u"videoSource")) {
        container(info.videoSources);
    } else if (equals(localname, u"videoStreaming")) {
        std::string const id = getRequiredAttr(attributes, u"id", locator);
        videoStreamingReader.start(&info.videoStreamings[id]);
    } else if (equals(localname, u"audioCodec")) {
        std::string const id = getRequiredAttr(attributes, u"id", locator);
        CodecInfo& codec = info.audioCodecs[id];
        codec.name = getRequiredAttr(attributes, u"name", locator);
        propertyContainerReader.start(&codec.properties);
    } else if (equals(localname, u"audioSource")) {
        std::string const id = getRequiredAttr(attributes, u"id", locator);
        audioStreamReader.start(&info.audioSources[id]);
    } else if (equals(localname, u"audioDestination")) {
        std::string const id = getRequiredAttr(attributes, u"id", locator);
        audioStreamReader.start(&info.audioDestinations[id]);
    } else if (equals(localname, u"audioRedirection")) {
        container(info.audioRedirections);
    } else if (equals(localname, u"serialPort")) {
        container(info.serialPorts);
    } else if (equals(localname, u"telemetry")) {
        container(info.telemetries);
    } else if (equals(localname, u"credentials")) {
        container(info.credentials);
    } else if (equals(localname, u"ioDevice")) {
        container(info.ioDevices);
    } else if (equals(localname, u"embeddedStorage")) {
        container(info.embeddedStorages);
    } else if (equals(localname, u"textEventSource")) {
        container(info.textEventSources);
    } else if (equals(localname, u"detector")) {
        std::string const id = getRequiredAttr(attributes, u"id", locator);
        DetectorInfo& detector = info.detectors[id];
        detector.id = id;
        detector.name = getRequiredAttr(attributes, u"name", locator);
        detectorReader.start(&detector);
    } else if (equals(localname, u"detectorEngine")) {
        std::string const id = getRequiredAttr(attributes, u"id", locator);
        detectorEngineReader.start(&info.detectorEngines[id]);
    } else if (equals(localname, u"device")) {
        // Devices have no id: each element appends an entry, and the reader fills that last entry
        // in place. No other device can be appended meanwhile, since control stays with
        // deviceReader until the element ends.
        info.devices.emplace_back();
        info.devices.back().type = getOptionalAttr(attributes, u"type", locator, "ipDevice");
        deviceReader.start(&info.devices.back());
    } else if (equals(localname, u"unit")) {
        std::string const id = getRequiredAttr(attributes, u"id", locator);
        UnitInfo& unit = info.units[id];
        unit.id = id;
        unit.type = getRequiredAttr(attributes, u"type", locator);
        unit.name = getRequiredAttr(attributes, u"name", locator);
        unit.image = getRequiredAttr(attributes, u"image", locator);
        unitReader(&unit, attributes);
    } else if (equals(localname, u"visualisation")) {
        std::string const id = getRequiredAttr(attributes, u"id", locator);
        VisualisationInfo& visualisation = info.visualisations[id];
        visualisation.id = id;
        visualisationReader(&visualisation, attributes);
    } else {
        return false;
    }
    return true;
}

// Sees only elements that arrive while no definition reader or skipper is in charge. `repository`
// and `driver` start no reader, so their children come back here.
void DriverReader::startElement(const XMLCh* const uri, const XMLCh* const localname, const XMLCh* const,
                                const xercesc::Attributes& attributes)
{
    // A document of another kind (a wrong path, another program's XML) is no empty description.
    if (!rootSeen) {
        rootSeen = true;
        if (!equals(localname, u"repository"))
            throwSchemaError(MSG_UNSUPPORTED_FORMAT, locator);
    }
    // Comes before the namespace test on purpose: readRepository refuses a foreign namespace with
    // an error, while the test below would quietly skip the whole document and leave an empty
    // description.
    if (equals(localname, u"repository"))
        return readRepository(uri, attributes);
    if (!isDescriptionNamespace(uri))
        return skipper.skip();
    if (equals(localname, u"driver")) {
        info.name = getRequiredAttr(attributes, u"name", locator);
        if (!info.version.fromString(getRequiredAttr(attributes, u"version", locator)))
            throwSchemaError(MSG_BAD_VALUE, locator);
        return;
    }
    // An unknown definition is passed over with its content and does not fail the parse.
    if (!readDefinition(localname, attributes))
        skipper.skip();
}

} // namespace GDRV
} // namespace Zelm
