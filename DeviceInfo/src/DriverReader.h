// The root reader of a driver-description file: the `repository` and `driver` elements and the
// top-level definitions, each handed to its definition reader.
#pragma once

#include <cstddef>
#include <cstdint>

#include <xercesc/framework/XMLDocumentHandler.hpp>

#include "DeviceInfo/src/AnalyticsReaders.h"
#include "DeviceInfo/src/DefinitionReaders.h"
#include "DeviceInfo/src/DeviceReader.h"
#include "DeviceInfo/src/DriverInfo.h"
#include "DeviceInfo/src/PropertyReaders.h"
#include "DeviceInfo/src/ReaderFramework.h"
#include "sdk/Logger.h"

namespace Zelm {
namespace GDRV {

// Sees every element of the parse, whichever reader handles it, and ends the parse of a document
// nested deeper or holding more elements than a description can.
class DescriptionSizeGuard : public xercesc::XMLDocumentHandler {
public:
    void setLocator(const xercesc::Locator* documentLocator) { locator = documentLocator; }

    void startElement(const xercesc::XMLElementDecl&, const unsigned int, const XMLCh* const,
                      const xercesc::RefVectorOf<xercesc::XMLAttr>&, const XMLSize_t, const bool isEmpty,
                      const bool) override;
    void endElement(const xercesc::XMLElementDecl&, const unsigned int, const bool, const XMLCh* const) override;

    void docCharacters(const XMLCh* const, const XMLSize_t, const bool) override {}
    void docComment(const XMLCh* const) override {}
    void docPI(const XMLCh* const, const XMLCh* const) override {}
    void endDocument() override {}
    void endEntityReference(const xercesc::XMLEntityDecl&) override {}
    void ignorableWhitespace(const XMLCh* const, const XMLSize_t, const bool) override {}
    void resetDocument() override;
    void startDocument() override {}
    void startEntityReference(const xercesc::XMLEntityDecl&) override {}
    void XMLDecl(const XMLCh* const, const XMLCh* const, const XMLCh* const, const XMLCh* const) override {}

private:
    const xercesc::Locator* locator = nullptr;
    std::uint32_t depth = 0;
    std::size_t elements = 0;
};

class DriverReader : public xercesc::DefaultHandler {
public:
    // The description must outlive the parse. The logger is kept; every failure is thrown.
    DriverReader(xercesc::SAX2XMLReader* parser, DriverInfo& info, Zelm::ILogger* logger);
    ~DriverReader() override;

    void startElement(const XMLCh* const uri, const XMLCh* const localname, const XMLCh* const qname,
                      const xercesc::Attributes& attributes) override;
    void setDocumentLocator(const xercesc::Locator* const documentLocator) override;
    void error(const xercesc::SAXParseException& exception) override { throw exception; }
    void warning(const xercesc::SAXParseException& exception) override { throw exception; }

private:
    void readRepository(const XMLCh* uri, const xercesc::Attributes& attributes);
    bool readDefinition(const XMLCh* localname, const xercesc::Attributes& attributes);

    xercesc::SAX2XMLReader* parser;
    const xercesc::Locator* locator = nullptr;
    DriverInfo& info;
    PropertyContainerTypeReader propertyContainerReader;
    VideoStreamingTypeReader videoStreamingReader;
    VideoCodecTypeReader videoCodecReader;
    AudioStreamTypeReader audioStreamReader;
    DeviceTypeReader deviceReader;
    DetectorReader detectorReader;
    DetectorEngineReader detectorEngineReader;
    UnitReader unitReader;
    VisualisationReader visualisationReader;
    Skipper skipper;
    // Kept for the description's owner; the readers never write to it, every failure is thrown.
    [[maybe_unused]] Zelm::ILogger* logger;
    DescriptionSizeGuard sizeGuard;
    bool rootSeen = false;
};

} // namespace GDRV
} // namespace Zelm
