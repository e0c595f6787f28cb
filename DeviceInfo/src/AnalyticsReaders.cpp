// Detectors, detector engines, units and visualisations.
#include "DeviceInfo/src/AnalyticsReaders.h"

namespace Zelm {
namespace GDRV {

namespace {

std::string requiredType(const xercesc::Attributes& attributes, const xercesc::Locator* locator)
{
    const XMLCh* type = attributes.getValue(XSI_NAMESPACE_TEXT, u"type");
    if (!type)
        throwSchemaError(MSG_MISSING_ATTRIBUTE, locator);
    return XMLChtoString(type);
}

// A figure element of a visual element: a fresh object of its kind, filled from its attributes.
bool readGeometry(VisualElement& element, const XMLCh* localname, const xercesc::Attributes& attributes,
                  FigureReaders& figures)
{
    switch (geometryKind(localname)) {
    case 1: {
        Rectangles rectangles;
        figures.rectangles(&rectangles, attributes);
        element.geometry = rectangles;
        return true;
    }
    case 2: {
        Polylines polylines;
        polylines.type = POLYLINE;
        figures.polylines(&polylines, attributes);
        element.geometry = polylines;
        return true;
    }
    case 3: {
        Mask mask;
        figures.mask(&mask, attributes);
        element.geometry = mask;
        return true;
    }
    default:
        return false;
    }
}

} // namespace

DetectorEventReader::DetectorEventReader(xercesc::SAX2XMLReader* parser, xercesc::ContentHandler* parent)
    : PropertyHolderReader<DetectorEvent>(parser, parent)
{
}

void DetectorEventReader::operator()(DetectorEvent* target, const xercesc::Attributes& attributes)
{
    target->id = getRequiredAttr(attributes, u"id", locator);
    target->name = getRequiredAttr(attributes, u"name", locator);
    target->type = requiredType(attributes, locator);
    start(target);
}

void DetectorEventReader::startElement(const XMLCh* const, const XMLCh* const localname, const XMLCh* const,
                                       const xercesc::Attributes& attributes)
{
    if (!equals(localname, u"property"))
        throwSchemaError(MSG_STRUCTURE, locator);
    readProperty(propertyReader, data->properties, attributes, locator);
}

void DetectorEventReader::endElement(const XMLCh* const, const XMLCh* const, const XMLCh* const)
{
    finish();
}

VisualElementReader::VisualElementReader(xercesc::SAX2XMLReader* parser, xercesc::ContentHandler* parent)
    : PropertyHolderReader<VisualElement>(parser, parent), figures(parser, this)
{
}

void VisualElementReader::operator()(VisualElement* target, const xercesc::Attributes& attributes)
{
    getOptionalAttr(attributes, u"name", locator, target->name);
    start(target);
}

void VisualElementReader::startElement(const XMLCh* const, const XMLCh* const localname, const XMLCh* const,
                                       const xercesc::Attributes& attributes)
{
    if (equals(localname, u"property"))
        return readProperty(propertyReader, data->properties, attributes, locator);
    // The reader stays installed, so the figure's end tag comes back here.
    if (!readGeometry(*data, localname, attributes, figures))
        throwSchemaError(MSG_STRUCTURE, locator);
}

void VisualElementReader::endElement(const XMLCh* const, const XMLCh* const localname, const XMLCh* const)
{
    if (geometryKind(localname) != 0)
        return;
    if (!equals(localname, u"visualElement"))
        throwSchemaError(MSG_STRUCTURE, locator);
    finish();
}

void VisualElementReader::setDocumentLocator(const xercesc::Locator* const documentLocator)
{
    PropertyHolderReader<VisualElement>::setDocumentLocator(documentLocator);
    figures.setDocumentLocator(documentLocator);
}

DetectorReader::DetectorReader(xercesc::SAX2XMLReader* parser, xercesc::ContentHandler* parent)
    : PropertyHolderReader<DetectorInfo>(parser, parent), visualElementReader(parser, this),
      eventReader(parser, this)
{
}

void DetectorReader::startElement(const XMLCh* const, const XMLCh* const localname, const XMLCh* const,
                                  const xercesc::Attributes& attributes)
{
    // `detectorEvent` only groups events, `input` is accepted and not stored.
    if (equals(localname, u"detectorEvent") || equals(localname, u"input"))
        return;
    if (equals(localname, u"event")) {
        std::string const id = getRequiredAttr(attributes, u"id", locator);
        return eventReader(&data->events[id], attributes);
    }
    if (equals(localname, u"visualElement")) {
        std::string const id = getRequiredAttr(attributes, u"id", locator);
        return visualElementReader(&data->visualElements[id], attributes);
    }
    if (equals(localname, u"property"))
        return readProperty(propertyReader, data->properties, attributes, locator);
    skipper.skip();
}

void DetectorReader::endElement(const XMLCh* const, const XMLCh* const localname, const XMLCh* const)
{
    if (equals(localname, u"detectorEvent") || equals(localname, u"event") || equals(localname, u"input"))
        return;
    if (!equals(localname, u"detector"))
        throwSchemaError(MSG_INCONSISTENT, locator);
    finish();
}

void DetectorReader::setDocumentLocator(const xercesc::Locator* const documentLocator)
{
    PropertyHolderReader<DetectorInfo>::setDocumentLocator(documentLocator);
    visualElementReader.setDocumentLocator(documentLocator);
    eventReader.setDocumentLocator(documentLocator);
}

DetectorEngineReader::DetectorEngineReader(xercesc::SAX2XMLReader* parser, xercesc::ContentHandler* parent)
    : PropertyHolderReader<DetectorEngineInfo>(parser, parent), visualElementReader(parser, this)
{
}

void DetectorEngineReader::startElement(const XMLCh* const, const XMLCh* const localname, const XMLCh* const,
                                        const xercesc::Attributes& attributes)
{
    if (equals(localname, u"visualElement")) {
        std::string const id = getRequiredAttr(attributes, u"id", locator);
        return visualElementReader(&data->visualElements[id], attributes);
    }
    if (equals(localname, u"property"))
        return readProperty(propertyReader, data->properties, attributes, locator);
    if (equals(localname, u"detectorRef")) {
        data->detectorRefs.push_back(getRequiredAttr(attributes, u"id", locator));
        return;
    }
    skipper.skip();
}

void DetectorEngineReader::endElement(const XMLCh* const, const XMLCh* const localname, const XMLCh* const)
{
    if (equals(localname, u"detectorRef"))
        return;
    if (!equals(localname, u"detectorEngine"))
        throwSchemaError(MSG_INCONSISTENT, locator);
    finish();
}

void DetectorEngineReader::setDocumentLocator(const xercesc::Locator* const documentLocator)
{
    PropertyHolderReader<DetectorEngineInfo>::setDocumentLocator(documentLocator);
    visualElementReader.setDocumentLocator(documentLocator);
}

UnitReader::UnitReader(xercesc::SAX2XMLReader* parser, xercesc::ContentHandler* parent)
    : PropertyHolderReader<UnitInfo>(parser, parent)
{
}

void UnitReader::operator()(UnitInfo* target, const xercesc::Attributes&)
{
    defaultMarked = false;
    start(target);
}

void UnitReader::startElement(const XMLCh* const, const XMLCh* const localname, const XMLCh* const,
                              const xercesc::Attributes& attributes)
{
    if (equals(localname, u"property"))
        return readProperty(propertyReader, data->properties, attributes, locator);
    if (equals(localname, u"operation")) {
        Operation operation;
        operation.id = getRequiredAttr(attributes, u"id", locator);
        operation.name = getRequiredAttr(attributes, u"name", locator);
        std::string const id = operation.id;
        data->operations[id] = std::move(operation);
        return;
    }
    if (equals(localname, u"event")) {
        UnitEvent event;
        event.id = getRequiredAttr(attributes, u"id", locator);
        event.name = getRequiredAttr(attributes, u"name", locator);
        event.type = requiredType(attributes, locator);
        std::string const id = event.id;
        data->events[id] = std::move(event);
        return;
    }
    if (equals(localname, u"visualisationRef")) {
        std::string id = getRequiredAttr(attributes, u"id", locator);
        if (convertBooleanValue(attributes.getValue(u"default"), false)) {
            if (defaultMarked)
                throwSchemaError(MSG_INCONSISTENT, locator);
            defaultMarked = true;
            data->defaultVisualisation = id;
        }
        data->visualisationRefs.push_back(std::move(id));
        return;
    }
    throwSchemaError(MSG_STRUCTURE, locator);
}

void UnitReader::endElement(const XMLCh* const, const XMLCh* const localname, const XMLCh* const)
{
    if (equals(localname, u"operation") || equals(localname, u"event") || equals(localname, u"visualisationRef"))
        return;
    if (!equals(localname, u"unit"))
        throwSchemaError(MSG_STRUCTURE, locator);
    // A single reference is the default without saying so.
    if (!defaultMarked && data->visualisationRefs.size() == 1)
        data->defaultVisualisation = data->visualisationRefs.front();
    finish();
}

VisualisationReader::VisualisationReader(xercesc::SAX2XMLReader* parser, xercesc::ContentHandler* parent)
    : DataReader<VisualisationInfo>(parser, parent), skipper(parser, this)
{
}

void VisualisationReader::operator()(VisualisationInfo* target, const xercesc::Attributes& attributes)
{
    target->name = getRequiredAttr(attributes, u"name", locator);
    target->type = getRequiredAttr(attributes, u"type", locator);
    defaultLookRead = false;
    start(target);
}

void VisualisationReader::readLook(VisualisationStyle& look, const xercesc::Attributes& attributes) const
{
    // Only these two kinds have a look the host draws; other kinds keep it empty.
    static std::string const image = "image";
    static std::string const polyline = "polyline";
    if (data->type == image) {
        look.image = getRequiredAttr(attributes, u"image", locator);
    } else if (data->type == polyline) {
        look.color = getRequiredAttr(attributes, u"color", locator);
        look.width = getRequiredAttrUInt(attributes, u"width", locator);
        look.style = getRequiredAttr(attributes, u"style", locator);
    }
}

void VisualisationReader::startElement(const XMLCh* const, const XMLCh* const localname, const XMLCh* const,
                                       const xercesc::Attributes& attributes)
{
    if (equals(localname, u"defaultVisualisation")) {
        if (defaultLookRead)
            throwSchemaError(MSG_STRUCTURE, locator);
        readLook(data->defaultVisualisation, attributes);
        defaultLookRead = true;
        return;
    }
    if (equals(localname, u"eventVisualisation")) {
        std::string event = getRequiredAttr(attributes, u"event", locator);
        if (event.empty())
            throwSchemaError(MSG_BAD_VALUE, locator);
        std::string processingType = getRequiredAttr(attributes, u"processingType", locator);
        if (data->eventVisualisations.count(event))
            throwSchemaError(MSG_STRUCTURE, locator);
        EventVisualisation& entry = data->eventVisualisations[event];
        entry.event = event;
        entry.processingType = std::move(processingType);
        readLook(entry, attributes);
        return;
    }
    throwSchemaError(MSG_STRUCTURE, locator);
}

void VisualisationReader::endElement(const XMLCh* const, const XMLCh* const localname, const XMLCh* const)
{
    if (equals(localname, u"defaultVisualisation") || equals(localname, u"eventVisualisation"))
        return;
    if (!equals(localname, u"visualisation"))
        throwSchemaError(MSG_STRUCTURE, locator);
    finish();
}

void VisualisationReader::setDocumentLocator(const xercesc::Locator* const documentLocator)
{
    DataReader<VisualisationInfo>::setDocumentLocator(documentLocator);
    skipper.setDocumentLocator(documentLocator);
}

} // namespace GDRV
} // namespace Zelm
