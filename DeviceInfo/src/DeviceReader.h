// Reader of the `device` element: one device type with its models and the channels it offers, as
// references to definitions (resolved later by the repository validation).
#pragma once

#include "DeviceInfo/src/DriverInfo.h"
#include "DeviceInfo/src/PropertyReaders.h"
#include "DeviceInfo/src/ReaderFramework.h"

namespace Zelm {
namespace GDRV {

class DeviceTypeReader : public DataReader<DeviceInfo> {
public:
    DeviceTypeReader(xercesc::SAX2XMLReader* parser, xercesc::ContentHandler* parent);

    void start(DeviceInfo* target);
    void startElement(const XMLCh* const uri, const XMLCh* const localname, const XMLCh* const qname,
                      const xercesc::Attributes& attributes) override;
    void endElement(const XMLCh* const uri, const XMLCh* const localname, const XMLCh* const qname) override;
    void characters(const XMLCh* const chars, const XMLSize_t length) override;
    void setDocumentLocator(const xercesc::Locator* const documentLocator) override;

private:
    UnitRef& appendUnitRef();

    Skipper skipper;
    PropertyTypeReader propertyReader;
    TextBuffer text;
    bool inModel = false;
    bool inVideoSource = false;
    std::uint32_t unitDepth = 0; // open `unitRef` elements
};

} // namespace GDRV
} // namespace Zelm
