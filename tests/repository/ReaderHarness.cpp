#include "ReaderHarness.h"

#include <fstream>
#include <memory>
#include <sstream>

#include <xercesc/framework/MemBufInputSource.hpp>
#include <xercesc/sax2/XMLReaderFactory.hpp>
#include <xercesc/util/PlatformUtils.hpp>
#include <xercesc/util/XMLUni.hpp>

#include "DeviceInfo/src/DriverReader.h"

namespace KovraTest {

namespace {

struct XercesSession {
    XercesSession() { xercesc::XMLPlatformUtils::Initialize(); }
    ~XercesSession() { xercesc::XMLPlatformUtils::Terminate(); }
};

void useXerces()
{
    static XercesSession const session;
}

} // namespace

ReadResult readDescription(std::string const& xml, Zelm::GDRV::DriverInfo& info)
{
    useXerces();
    ReadResult result;
    std::unique_ptr<xercesc::SAX2XMLReader> parser(xercesc::XMLReaderFactory::createXMLReader());
    parser->setFeature(xercesc::XMLUni::fgSAX2CoreNameSpaces, true);
    parser->setFeature(xercesc::XMLUni::fgSAX2CoreValidation, false);
    parser->setProperty(xercesc::XMLUni::fgXercesScannerName,
                        const_cast<XMLCh*>(xercesc::XMLUni::fgWFXMLScanner));
    Zelm::GDRV::DriverReader reader(parser.get(), info, nullptr);
    parser->setContentHandler(&reader);
    parser->setErrorHandler(&reader);
    xercesc::MemBufInputSource input(reinterpret_cast<XMLByte const*>(xml.data()), xml.size(), "memory.xml");
    try {
        parser->parse(input);
        result.ok = true;
    } catch (xercesc::SAXParseException const& e) {
        result.message = Zelm::GDRV::XMLChtoString(e.getMessage());
        result.systemId = Zelm::GDRV::XMLChtoString(e.getSystemId());
        result.line = e.getLineNumber();
        result.column = e.getColumnNumber();
    } catch (xercesc::XMLException const& e) {
        result.message = Zelm::GDRV::XMLChtoString(e.getMessage());
    } catch (std::exception const& e) {
        result.message = e.what();
    }
    return result;
}

std::string describe(std::string const& definitions)
{
    return "<repository xmlns='urn:kovra:driver-description'"
           " xmlns:xsi='http://www.w3.org/2001/XMLSchema-instance' type='at:pelto30' version='3'>"
           "<driver name='Test' version='1.0'/>"
        + definitions + "</repository>";
}

std::string dataFile(std::string const& name)
{
    return std::string(KOVRA_SOURCE_DIR) + "/tests/repository/data/" + name;
}

std::string readFile(std::string const& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

} // namespace KovraTest
