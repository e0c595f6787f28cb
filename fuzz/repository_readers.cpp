// Fuzzes the driver-description readers over arbitrary XML: the hand-over between readers, the
// picture runs, the property sub-readers and the number and boolean conversions. Whatever the
// bytes, a parse ends with the model filled or one exception, never a crash or a hang.
#include <cstddef>
#include <cstdint>
#include <memory>

#include <xercesc/framework/MemBufInputSource.hpp>
#include <xercesc/sax2/XMLReaderFactory.hpp>
#include <xercesc/util/XMLException.hpp>
#include <xercesc/util/XMLUni.hpp>

#include "DeviceInfo/src/DriverReader.h"
#include "DeviceInfo/src/XercesCUser.h"

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    static Zelm::GDRV::XercesCUser const xerces;
    std::unique_ptr<xercesc::SAX2XMLReader> parser(xercesc::XMLReaderFactory::createXMLReader());
    parser->setFeature(xercesc::XMLUni::fgSAX2CoreNameSpaces, true);
    parser->setProperty(xercesc::XMLUni::fgXercesScannerName, const_cast<XMLCh*>(xercesc::XMLUni::fgWFXMLScanner));
    // Fuzzed documents must not make the parser open files or URLs.
    parser->setFeature(xercesc::XMLUni::fgXercesDisableDefaultEntityResolution, true);
    parser->setFeature(xercesc::XMLUni::fgXercesLoadExternalDTD, false);
    Zelm::GDRV::DriverInfo info;
    Zelm::GDRV::DriverReader reader(parser.get(), info, nullptr);
    parser->setContentHandler(&reader);
    parser->setErrorHandler(&reader);
    xercesc::MemBufInputSource input(data, size, "fuzz.xml");
    try {
        parser->parse(input);
    } catch (xercesc::SAXException const&) {
    } catch (xercesc::XMLException const&) {
    } catch (std::exception const&) {
    }
    return 0;
}
