// Readers of the analytics side of a description: detectors with their events and visual
// elements, detector engines, units and visualisations. Their children are matched by local
// name, whatever their namespace.
#pragma once

#include "DeviceInfo/src/DriverInfo.h"
#include "DeviceInfo/src/PropertyReaders.h"
#include "DeviceInfo/src/ReaderFramework.h"

namespace Zelm {
namespace GDRV {

// `event` of a detector: `property` children only.
class DetectorEventReader : public PropertyHolderReader<DetectorEvent> {
public:
    DetectorEventReader(xercesc::SAX2XMLReader* parser, xercesc::ContentHandler* parent);

    // Reads `id`, `name` and `xsi:type` into the entry and installs the reader.
    virtual void operator()(DetectorEvent* target, const xercesc::Attributes& attributes);
    void startElement(const XMLCh* const uri, const XMLCh* const localname, const XMLCh* const qname,
                      const xercesc::Attributes& attributes) override;
    void endElement(const XMLCh* const uri, const XMLCh* const localname, const XMLCh* const qname) override;
};

// `visualElement` of a detector or a detector engine: properties and the figure it takes.
class VisualElementReader : public PropertyHolderReader<VisualElement> {
public:
    VisualElementReader(xercesc::SAX2XMLReader* parser, xercesc::ContentHandler* parent);

    // Reads the optional `name` (an absent one leaves the field as it was) and installs the reader.
    virtual void operator()(VisualElement* target, const xercesc::Attributes& attributes);
    void startElement(const XMLCh* const uri, const XMLCh* const localname, const XMLCh* const qname,
                      const xercesc::Attributes& attributes) override;
    void endElement(const XMLCh* const uri, const XMLCh* const localname, const XMLCh* const qname) override;
    void setDocumentLocator(const xercesc::Locator* const documentLocator) override;

private:
    FigureReaders figures;
};

class DetectorReader : public PropertyHolderReader<DetectorInfo> {
public:
    DetectorReader(xercesc::SAX2XMLReader* parser, xercesc::ContentHandler* parent);

    void startElement(const XMLCh* const uri, const XMLCh* const localname, const XMLCh* const qname,
                      const xercesc::Attributes& attributes) override;
    void endElement(const XMLCh* const uri, const XMLCh* const localname, const XMLCh* const qname) override;
    void setDocumentLocator(const xercesc::Locator* const documentLocator) override;

private:
    VisualElementReader visualElementReader;
    DetectorEventReader eventReader;
};

class DetectorEngineReader : public PropertyHolderReader<DetectorEngineInfo> {
public:
    DetectorEngineReader(xercesc::SAX2XMLReader* parser, xercesc::ContentHandler* parent);

    void startElement(const XMLCh* const uri, const XMLCh* const localname, const XMLCh* const qname,
                      const xercesc::Attributes& attributes) override;
    void endElement(const XMLCh* const uri, const XMLCh* const localname, const XMLCh* const qname) override;
    void setDocumentLocator(const xercesc::Locator* const documentLocator) override;

private:
    VisualElementReader visualElementReader;
};

class UnitReader : public PropertyHolderReader<UnitInfo> {
public:
    UnitReader(xercesc::SAX2XMLReader* parser, xercesc::ContentHandler* parent);

    // The root reader has stored the key attributes; this installs the reader.
    virtual void operator()(UnitInfo* target, const xercesc::Attributes& attributes);
    void startElement(const XMLCh* const uri, const XMLCh* const localname, const XMLCh* const qname,
                      const xercesc::Attributes& attributes) override;
    void endElement(const XMLCh* const uri, const XMLCh* const localname, const XMLCh* const qname) override;

private:
    bool defaultMarked = false; // in this definition
};

class VisualisationReader : public DataReader<VisualisationInfo> {
public:
    VisualisationReader(xercesc::SAX2XMLReader* parser, xercesc::ContentHandler* parent);

    // Stores `name` and `type` and installs the reader.
    virtual void operator()(VisualisationInfo* target, const xercesc::Attributes& attributes);
    void startElement(const XMLCh* const uri, const XMLCh* const localname, const XMLCh* const qname,
                      const xercesc::Attributes& attributes) override;
    void endElement(const XMLCh* const uri, const XMLCh* const localname, const XMLCh* const qname) override;
    void setDocumentLocator(const xercesc::Locator* const documentLocator) override;

private:
    void readLook(VisualisationStyle& look, const xercesc::Attributes& attributes) const;

    Skipper skipper;
    bool defaultLookRead = false;
};

} // namespace GDRV
} // namespace Zelm
