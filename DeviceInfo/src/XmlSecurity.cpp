// Entity limits and the description loader's entity resolver.
#include "DeviceInfo/src/XmlSecurity.h"

#include <xercesc/framework/LocalFileInputSource.hpp>
#include <xercesc/framework/URLInputSource.hpp>
#include <xercesc/sax/SAXParseException.hpp>
#include <xercesc/util/TransService.hpp>
#include <xercesc/util/XMLResourceIdentifier.hpp>
#include <xercesc/util/XMLURL.hpp>
#include <xercesc/util/XMLUni.hpp>

#include "DeviceInfo/src/ReaderFramework.h"
#include "Limits.h"

namespace Zelm {
namespace GDRV {

// The expansion count is enforced by Xerces-C through securityManager; the other limits are
// counted by the callbacks below. A maxDepth of 0 turns the nesting check off.
XmlEntityLimits::XmlEntityLimits(unsigned maxDepth) : maxDepth(maxDepth)
{
    securityManager.setEntityExpansionLimit(Zelm::Limits::XML_ENTITY_EXPANSIONS);
}

// The parser keeps plain pointers to this object and its securityManager and owns neither. The
// advanced document handler is called alongside the parser's content handler, so the description
// reader's own handlers stay in place.
void XmlEntityLimits::install(xercesc::SAX2XMLReader* parser)
{
    parser->setFeature(xercesc::XMLUni::fgXercesDisableDefaultEntityResolution, true);
    parser->setFeature(xercesc::XMLUni::fgXercesLoadExternalDTD, false);
    parser->setProperty(xercesc::XMLUni::fgXercesSecurityManager, &securityManager);
    parser->setDeclarationHandler(this);
    parser->installAdvDocHandler(this);
}

// Counts the non-empty elements that are open. With maxDepth 2, a third one nested in two others
// raises depth to 3 and throws, which ends the parse.
void XmlEntityLimits::startElement(const xercesc::XMLElementDecl&, const unsigned int, const XMLCh* const,
                                   const xercesc::RefVectorOf<xercesc::XMLAttr>&, const XMLSize_t, const bool isEmpty,
                                   const bool)
{
    // An empty element gets no end call.
    if (maxDepth != 0 && !isEmpty && ++depth > maxDepth) {
        std::u16string const message
            = u"XML elements nest deeper than " + toXMLCh(std::to_string(maxDepth)) + u" levels";
        throw xercesc::SAXException(message.c_str());
    }
}

void XmlEntityLimits::endElement(const xercesc::XMLElementDecl&, const unsigned int, const bool, const XMLCh* const)
{
    // With maxDepth 0 the start call never counts, so depth is still 0 here; without the test the
    // unsigned counter would wrap.
    if (depth > 0)
        --depth;
}

void XmlEntityLimits::docCharacters(const XMLCh* const, const XMLSize_t length, const bool)
{
    // Text outside entity references is not limited.
    if (entityDepth == 0)
        return;
    // The sum runs over the whole document, not per reference: two references adding 300
    // characters each count 600. Text of a nested reference arrives once, so it is counted once.
    entityText += length;
    if (entityText > Zelm::Limits::XML_ENTITY_TEXT_SIZE) {
        std::u16string const message = u"XML entities add more than "
            + toXMLCh(std::to_string(Zelm::Limits::XML_ENTITY_TEXT_SIZE)) + u" characters to the document";
        throw xercesc::SAXException(message.c_str());
    }
}

void XmlEntityLimits::endEntityReference(const xercesc::XMLEntityDecl&)
{
    if (entityDepth > 0)
        --entityDepth;
}

// A throw from a callback skips the closing calls and leaves the counters raised, so each document
// must start from zero here.
void XmlEntityLimits::resetDocument()
{
    depth = 0;
    entityDepth = 0;
    entityText = 0;
}

// Checks the length at the declaration, before any reference can expand the entity.
void XmlEntityLimits::internalEntityDecl(const XMLCh* const name, const XMLCh* const value)
{
    if (xercesc::XMLString::stringLen(value) > Zelm::Limits::XML_ENTITY_VALUE_SIZE) {
        std::u16string const message = u"The replacement text of the XML entity '" + std::u16string(name)
            + u"' is longer than " + toXMLCh(std::to_string(Zelm::Limits::XML_ENTITY_VALUE_SIZE)) + u" characters";
        throw xercesc::SAXException(message.c_str());
    }
}

std::u16string toXMLCh(std::string const& text)
{
    xercesc::TranscodeFromStr transcoded(reinterpret_cast<XMLByte const*>(text.data()), text.size(), "UTF-8");
    return std::u16string(transcoded.str(), transcoded.length());
}

// Returns a new object that the caller must take over.
xercesc::InputSource* defaultInputSource(const XMLCh* baseUri, const XMLCh* systemId)
{
    // As Xerces-C resolves by itself: a URL when the id (or the base with it) makes one, a file
    // path relative to the base otherwise.
    xercesc::XMLURL url;
    if (url.setURL(baseUri, systemId, url) && !url.isRelative())
        return new xercesc::URLInputSource(url);
    return new xercesc::LocalFileInputSource(baseUri, systemId);
}

void refuseExternalEntity(const XMLCh* systemId, const xercesc::Locator* locator)
{
    // A null id is shown as empty quotes, since a string cannot be built from a null pointer.
    std::u16string const message = u"External XML entities are not read: '" + std::u16string(systemId ? systemId : u"")
        + u"'";
    // SAXParseException derives from SAXException, so one handler for the base catches both forms.
    if (locator)
        throw xercesc::SAXParseException(message.c_str(), *locator);
    throw xercesc::SAXException(message.c_str());
}

DescriptionEntityResolver::DescriptionEntityResolver(std::string const& schemaLocation)
    : schemaLocation(toXMLCh(schemaLocation))
{
}

// Returns a source or throws, never null. The parser takes ownership of the source.
xercesc::InputSource* DescriptionEntityResolver::resolveEntity(xercesc::XMLResourceIdentifier* resource)
{
    const XMLCh* systemId = resource->getSystemId();
    switch (resource->getResourceIdentifierType()) {
    // The id must equal the configured text exactly: with "a.xsd" configured, "./a.xsd" is
    // refused.
    case xercesc::XMLResourceIdentifier::SchemaGrammar:
        // Only the schema the driver configured; documents do not name their own (their
        // schema-location hints are not loaded at all).
        if (!schemaLocation.empty() && systemId && schemaLocation == systemId)
            return defaultInputSource(resource->getBaseURI(), systemId);
        // Leaves for the refusal below; falling through would open whatever schema was asked for.
        break;
    case xercesc::XMLResourceIdentifier::SchemaImport:
    case xercesc::XMLResourceIdentifier::SchemaInclude:
    case xercesc::XMLResourceIdentifier::SchemaRedefine:
        // Asked for by the configured schema itself, which the driver vouches for.
        return defaultInputSource(resource->getBaseURI(), systemId);
    // Covers the remaining kinds, such as external general entities and external DTD subsets.
    default:
        break;
    }
    refuseExternalEntity(systemId, resource->getLocator());
}

} // namespace GDRV
} // namespace Zelm
