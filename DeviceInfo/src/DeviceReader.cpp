// The `device` element: models, channel references and the unit tree.
#include "DeviceInfo/src/DeviceReader.h"

namespace Zelm {
namespace GDRV {

namespace {

// A `unitRef` without a count, or with 0, may be repeated without bound.
constexpr unsigned UNLIMITED_UNITS = 2147483647;

// The references that append their id to one list of the device.
std::vector<std::string>* referenceList(DeviceInfo& device, const XMLCh* localname)
{
    // Lists plain references, whose id is all that is stored. References with a single field, a
    // default mark, a count or children have their own branches in startElement.
    if (equals(localname, u"telemetryRef"))
        return &device.telemetryRefs;
    if (equals(localname, u"audioSourceRef"))
        return &device.audioSourceRefs;
    if (equals(localname, u"audioDestinationRef"))
        return &device.audioDestinationRefs;
    if (equals(localname, u"audioRedirectionRef"))
        return &device.audioRedirectionRefs;
    if (equals(localname, u"serialPortRef"))
        return &device.serialPortRefs;
    if (equals(localname, u"ioDeviceRef"))
        return &device.ioDeviceRefs;
    if (equals(localname, u"textEventSourceRef"))
        return &device.textEventSourceRefs;
    // Tells startElement that the name is not a plain reference, so it goes on to its remaining
    // cases.
    return nullptr;
}

// Names the references whose end tags need no action. `videoSourceRef` and `unitRef` are absent
// because endElement updates state for them. A new reference handled in startElement must be added
// here too, or its end tag would be taken for that of `device` and finish the reader early.
bool isReference(const XMLCh* localname)
{
    static const XMLCh* const names[] = {
        u"credentialsRef", u"videoStreamingRef", u"detectorRef",        u"audioSourceRef",
        u"audioDestinationRef", u"telemetryRef", u"serialPortRef",      u"ioDeviceRef",
        u"audioRedirectionRef", u"embeddedStorageRef", u"textEventSourceRef",
    };
    for (const XMLCh* name : names) {
        if (equals(localname, name))
            return true;
    }
    return false;
}

} // namespace

DeviceTypeReader::DeviceTypeReader(xercesc::SAX2XMLReader* parser, xercesc::ContentHandler* parent)
    : DataReader<DeviceInfo>(parser, parent), skipper(parser, this), propertyReader(parser, this)
{
}

// Clears the nesting state before the next device is read; a leftover unitDepth would misplace its
// first units.
void DeviceTypeReader::start(DeviceInfo* target)
{
    inModel = false;
    inVideoSource = false;
    unitDepth = 0;
    DataReader<DeviceInfo>::start(target);
}

UnitRef& DeviceTypeReader::appendUnitRef()
{
    // Walks down from the top at each call instead of keeping pointers, which a growing vector
    // would invalidate. With A open and B open inside it, unitDepth is 2: the walk goes to A's
    // children, then B's, and the new entry lands there. Once B is closed, depth 1 makes the next
    // one B's sibling.
    std::vector<UnitRef>* level = &data->unitRefs;
    // Each open level is the last reference of the level above it. The nesting limit of the
    // parse bounds this walk.
    for (std::uint32_t i = 0; i < unitDepth && !level->empty(); ++i)
        level = &level->back().children;
    level->emplace_back();
    // The reference holds only until the same list grows again, so the caller fills the entry at
    // once.
    return level->back();
}

void DeviceTypeReader::startElement(const XMLCh* const uri, const XMLCh* const localname, const XMLCh* const,
                                    const xercesc::Attributes& attributes)
{
    // characters() collects text everywhere, including indentation, so each start tag has to
    // discard what came before it.
    text.clear();
    if (!isDescriptionNamespace(uri))
        return skipper.skip();

    if (equals(localname, u"model")) {
        ModelInfo model;
        model.obsolete = convertBooleanValue(attributes.getValue(u"obsolete"), false);
        // Appended at the start tag, so that the end tags of `name`, `brand` and `firmware` can
        // write to models.back().
        data->models.push_back(std::move(model));
        inModel = true;
        return;
    }
    if (equals(localname, u"name") || equals(localname, u"brand") || equals(localname, u"firmware")) {
        // Guarantees that a model exists when the matching end tag uses models.back().
        if (!inModel)
            throwSchemaError(MSG_STRUCTURE, locator);
        return;
    }
    if (equals(localname, u"credentialsRef")) {
        // A device has one credentials reference; a repeated element replaces the earlier id.
        data->credentialsRef = getRequiredAttr(attributes, u"id", locator);
        return;
    }
    if (equals(localname, u"embeddedStorageRef")) {
        data->embeddedStorageRef = getRequiredAttr(attributes, u"id", locator);
        return;
    }
    if (equals(localname, u"videoSourceRef")) {
        VideoSourceRef source;
        source.id = getRequiredAttr(attributes, u"id", locator);
        data->videoSourceRefs.push_back(std::move(source));
        // Opens the scope in which stream and detector references are accepted. They attach to the
        // last entry of videoSourceRefs until the end tag clears the flag.
        inVideoSource = true;
        return;
    }
    if (equals(localname, u"videoStreamingRef")) {
        if (!inVideoSource)
            throwSchemaError(MSG_STRUCTURE, locator);
        VideoSourceRef& source = data->videoSourceRefs.back();
        std::string id = getRequiredAttr(attributes, u"id", locator);
        // A later marked reference replaces an earlier one, and a source without a mark keeps an
        // empty default.
        if (convertBooleanValue(attributes.getValue(u"default"), false))
            source.defaultVideoStreaming = id;
        source.videoStreamingRefs.push_back(std::move(id));
        return;
    }
    if (equals(localname, u"detectorRef")) {
        if (!inVideoSource)
            throwSchemaError(MSG_STRUCTURE, locator);
        VideoSourceRef& source = data->videoSourceRefs.back();
        std::string id = getRequiredAttr(attributes, u"id", locator);
        // An absent count stays unset instead of becoming 0, and is still pushed so that both
        // lists keep equal length. Both attributes are read before either push, so a bad one
        // cannot leave the lists uneven.
        boost::optional<unsigned> maxCount = getOptionalAttrUInt(attributes, u"maxCount", locator);
        source.detectorRefs.push_back(std::move(id));
        source.detectorMaxCounts.push_back(maxCount);
        return;
    }
    if (std::vector<std::string>* list = referenceList(*data, localname)) {
        list->push_back(getRequiredAttr(attributes, u"id", locator));
        return;
    }
    if (equals(localname, u"unitRef")) {
        std::string id = getRequiredAttr(attributes, u"id", locator);
        unsigned maxCount = getOptionalAttrUInt(attributes, u"maxCount", locator, 0);
        unsigned const defCount = getOptionalAttrUInt(attributes, u"defCount", locator, 0);
        // An absent count reads as 0 and so becomes 2147483647, while `maxCount="4"` stays 4.
        // defCount keeps its 0.
        if (maxCount == 0)
            maxCount = UNLIMITED_UNITS;
        // Appended after the attributes are read, so a bad attribute adds no half-filled unit.
        UnitRef& unit = appendUnitRef();
        unit.id = std::move(id);
        unit.maxCount = maxCount;
        unit.defCount = defCount;
        // Raised after the append, so that the children go below this unit. Raised earlier, it
        // would send a second top-level unit into the children of the first.
        ++unitDepth;
        return;
    }
    // Properties go to the device itself, even when a model, source or unit is open.
    if (equals(localname, u"property"))
        return readProperty(propertyReader, data->properties, attributes, locator);
    skipper.skip();
}

void DeviceTypeReader::endElement(const XMLCh* const, const XMLCh* const localname, const XMLCh* const)
{
    // Text is taken at the end tag, when all its pieces have arrived. `firmware` appends, so a
    // model can list several, while a repeated `name` or `brand` overwrites.
    if (equals(localname, u"name")) {
        data->models.back().name = text.toString();
    } else if (equals(localname, u"brand")) {
        data->models.back().brand = text.toString();
    } else if (equals(localname, u"firmware")) {
        data->models.back().firmwares.push_back(text.toString());
    } else if (equals(localname, u"model")) {
        inModel = false;
    } else if (equals(localname, u"videoSourceRef")) {
        inVideoSource = false;
    } else if (equals(localname, u"unitRef")) {
        // Closing a unit makes its parent the level for the next `unitRef`.
        if (unitDepth > 0)
            --unitDepth;
    } else if (!isReference(localname)) {
        // The `device` end tag; a device has no completeness rule.
        finish();
    }
}

void DeviceTypeReader::characters(const XMLCh* const chars, const XMLSize_t length)
{
    // No filter by element is needed, since only the end tags of `name`, `brand` and `firmware`
    // read the buffer.
    text.append(chars, length, locator);
}

void DeviceTypeReader::setDocumentLocator(const xercesc::Locator* const documentLocator)
{
    DataReader<DeviceInfo>::setDocumentLocator(documentLocator);
    skipper.setDocumentLocator(documentLocator);
    propertyReader.setDocumentLocator(documentLocator);
}

} // namespace GDRV
} // namespace Zelm
