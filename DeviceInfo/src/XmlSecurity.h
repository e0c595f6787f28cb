// What the library's XML parsers refuse: external entities and documents nobody asked for, and
// entity expansion beyond a few thousand characters ("billion laughs", "quadratic blow-up").
#pragma once

#include <string>

#include <xercesc/framework/XMLDocumentHandler.hpp>
#include <xercesc/sax2/DeclHandler.hpp>
#include <xercesc/sax2/SAX2XMLReader.hpp>
#include <xercesc/util/SecurityManager.hpp>
#include <xercesc/util/XMLEntityResolver.hpp>

namespace Zelm {
namespace GDRV {

// Bounds entity expansion in one parser: the number of expansions through a SecurityManager, the
// size of each internal entity through a declaration handler and the text all entity references
// add through a document handler; with maxDepth not 0, also how deep elements nest. Installing it
// also switches Xerces-C's own resolution of external entities off, so that only an entity
// resolver the owner installs can open anything. Must outlive the parser's parses.
class XmlEntityLimits : public xercesc::DeclHandler, public xercesc::XMLDocumentHandler {
public:
    explicit XmlEntityLimits(unsigned maxDepth = 0);
    void install(xercesc::SAX2XMLReader* parser);

    void internalEntityDecl(const XMLCh* const name, const XMLCh* const value) override;
    void elementDecl(const XMLCh* const, const XMLCh* const) override {}
    void attributeDecl(const XMLCh* const, const XMLCh* const, const XMLCh* const, const XMLCh* const,
                       const XMLCh* const) override
    {
    }
    void externalEntityDecl(const XMLCh* const, const XMLCh* const, const XMLCh* const) override {}

    void startElement(const xercesc::XMLElementDecl&, const unsigned int, const XMLCh* const,
                      const xercesc::RefVectorOf<xercesc::XMLAttr>&, const XMLSize_t, const bool isEmpty,
                      const bool) override;
    void endElement(const xercesc::XMLElementDecl&, const unsigned int, const bool, const XMLCh* const) override;
    void docCharacters(const XMLCh* const, const XMLSize_t length, const bool) override;
    void startEntityReference(const xercesc::XMLEntityDecl&) override { ++entityDepth; }
    void endEntityReference(const xercesc::XMLEntityDecl&) override;
    void resetDocument() override;
    void docComment(const XMLCh* const) override {}
    void docPI(const XMLCh* const, const XMLCh* const) override {}
    void endDocument() override {}
    void ignorableWhitespace(const XMLCh* const, const XMLSize_t, const bool) override {}
    void startDocument() override {}
    void XMLDecl(const XMLCh* const, const XMLCh* const, const XMLCh* const, const XMLCh* const) override {}

private:
    xercesc::SecurityManager securityManager;
    unsigned const maxDepth;
    unsigned depth = 0;
    unsigned entityDepth = 0;
    std::size_t entityText = 0;
};

// The resolver of the description loader: the configured schema and the schema documents it
// includes or imports are read; every other external entity ends the parse.
class DescriptionEntityResolver : public xercesc::XMLEntityResolver {
public:
    explicit DescriptionEntityResolver(std::string const& schemaLocation);

    xercesc::InputSource* resolveEntity(xercesc::XMLResourceIdentifier* resource) override;

private:
    std::u16string schemaLocation;
};

// The input source Xerces-C itself would make for a system id relative to a base.
xercesc::InputSource* defaultInputSource(const XMLCh* baseUri, const XMLCh* systemId);

// Ends a parse that asks for an external entity it may not read, with the entity's id and the
// position of the request.
[[noreturn]] void refuseExternalEntity(const XMLCh* systemId, const xercesc::Locator* locator);

// UTF-8 text as Xerces-C text.
std::u16string toXMLCh(std::string const& text);

} // namespace GDRV
} // namespace Zelm
