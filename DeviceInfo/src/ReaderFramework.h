// The machinery of the driver-description readers. The file is read in one SAX2 pass; every
// family of elements has a small content handler of its own (a reader) that knows only its
// element's children. A reader that meets an element belonging to another reader points that
// reader at the record to fill and installs it as the parser's content handler; the installed
// reader hands the parser back to its parent at the element's end tag. Unwanted subtrees go to a
// Skipper. Every reader fails the same way: a SAXParseException with one of five fixed messages
// and the position in the file.
#pragma once

#include <cstdint>
#include <string>

#include <boost/optional.hpp>
#include <xercesc/sax/Locator.hpp>
#include <xercesc/sax/SAXParseException.hpp>
#include <xercesc/sax2/Attributes.hpp>
#include <xercesc/sax2/DefaultHandler.hpp>
#include <xercesc/sax2/SAX2XMLReader.hpp>
#include <xercesc/util/XMLString.hpp>

namespace Zelm {
namespace GDRV {

// The namespace of every element of the description format.
inline constexpr XMLCh DESCRIPTION_NAMESPACE_TEXT[] = u"urn:kovra:driver-description";
inline constexpr XMLCh XSI_NAMESPACE_TEXT[] = u"http://www.w3.org/2001/XMLSchema-instance";

// The five failures of the readers.
inline constexpr XMLCh MSG_STRUCTURE[] = u"XML structure doesn't confirm schema";
inline constexpr XMLCh MSG_INCONSISTENT[] = u"The data is inconsistent";
inline constexpr XMLCh MSG_MISSING_ATTRIBUTE[] = u"Missing required attribute";
inline constexpr XMLCh MSG_BAD_VALUE[] = u"The value doesn't confirm schema";
inline constexpr XMLCh MSG_UNSUPPORTED_FORMAT[] = u"The repository format is not supported";

// Text of the parser (UTF-16) as UTF-8, the code page of the library's text everywhere. A null
// text gives the empty string.
std::string XMLChtoString(const XMLCh* text);
std::string XMLChtoString(const XMLCh* text, std::size_t length);

// Throws a SAXParseException with the message and the locator's ids, line and column; without a
// locator, with no ids and line and column 0.
[[noreturn]] void throwSchemaError(const XMLCh* message, const xercesc::Locator* locator);

bool isDescriptionNamespace(const XMLCh* uri);
inline bool equals(const XMLCh* a, const XMLCh* b)
{
    return xercesc::XMLString::equals(a, b);
}

// Attribute readers; a missing required attribute gives "Missing required attribute", a value
// that does not convert or is longer than element text may be "The value doesn't confirm schema".
std::string getRequiredAttr(const xercesc::Attributes& attributes, const XMLCh* name,
                            const xercesc::Locator* locator);
int getRequiredAttrInt(const xercesc::Attributes& attributes, const XMLCh* name, const xercesc::Locator* locator);
unsigned getRequiredAttrUInt(const xercesc::Attributes& attributes, const XMLCh* name,
                             const xercesc::Locator* locator);
void getOptionalAttr(const xercesc::Attributes& attributes, const XMLCh* name, const xercesc::Locator* locator,
                     boost::optional<std::string>& out);
std::string getOptionalAttr(const xercesc::Attributes& attributes, const XMLCh* name,
                            const xercesc::Locator* locator, const std::string& fallback);
boost::optional<unsigned> getOptionalAttrUInt(const xercesc::Attributes& attributes, const XMLCh* name,
                                              const xercesc::Locator* locator);
unsigned getOptionalAttrUInt(const xercesc::Attributes& attributes, const XMLCh* name,
                             const xercesc::Locator* locator, unsigned fallback);

// Replaces the first "." by the decimal point of the C locale when that is another character.
void normalizeDecimalPoint(char* text);

// Strict: "true" and "1", "false" and "0"; absent is "Missing required attribute", anything else
// "The value doesn't confirm schema".
bool getBooleanValue(const XMLCh* value, const xercesc::Locator* locator);
// Lenient: the same four texts; absent or anything else gives the fallback.
bool convertBooleanValue(const XMLCh* value, bool fallback);

// Numbers in the format. Integers take surrounding XML white space and an optional sign and must
// fit into 32 bits; unsigned numbers take no sign. Decimals are read the same in every C locale.
// A text that does not convert gives "The value doesn't confirm schema" at the locator.
int parseIntText(const XMLCh* text, const xercesc::Locator* locator);
unsigned parseUIntText(const XMLCh* text, const xercesc::Locator* locator);
double parseDoubleText(const XMLCh* text, const xercesc::Locator* locator);

// Character content of an element, collected chunk by chunk. Bounded: a text beyond the limit
// ends the parse instead of growing without end.
class TextBuffer {
public:
    void clear() { m_text.clear(); }
    void append(const XMLCh* chars, XMLSize_t length, const xercesc::Locator* locator);
    // Zero-terminated text.
    const XMLCh* c_str() const { return m_text.c_str(); }
    std::string toString() const { return XMLChtoString(m_text.data(), m_text.size()); }

private:
    std::u16string m_text;
};

// Base of the readers over a record of type T. The reader is idle (data null) until pointed at a
// record and installed; at its element's end tag it reinstates its parent.
template <class T>
class DataReader : public xercesc::DefaultHandler {
public:
    DataReader(xercesc::SAX2XMLReader* parser, xercesc::ContentHandler* parent) : parser(parser), parent(parent) {}

    void setDocumentLocator(const xercesc::Locator* const documentLocator) override { locator = documentLocator; }
    // Validation errors and warnings end the parse like the readers' own errors do.
    void error(const xercesc::SAXParseException& exception) override { throw exception; }
    void warning(const xercesc::SAXParseException& exception) override { throw exception; }

    // Points the reader at the record and installs it; it receives the events after the current
    // start tag.
    void start(T* target)
    {
        data = target;
        parser->setContentHandler(this);
    }

protected:
    void finish()
    {
        data = nullptr;
        parser->setContentHandler(parent);
    }

    xercesc::SAX2XMLReader* parser;
    xercesc::ContentHandler* parent;
    T* data = nullptr;
    const xercesc::Locator* locator = nullptr;
};

// Swallows one element with everything inside it, then reinstates its parent.
class Skipper : public xercesc::DefaultHandler {
public:
    Skipper(xercesc::SAX2XMLReader* parser, xercesc::ContentHandler* parent) : parser(parser), parent(parent) {}

    // Called from inside the start handler of the element to skip.
    void skip()
    {
        depth = 1;
        parser->setContentHandler(this);
    }

    void startElement(const XMLCh* const uri, const XMLCh* const localname, const XMLCh* const qname,
                      const xercesc::Attributes& attributes) override;
    void endElement(const XMLCh* const uri, const XMLCh* const localname, const XMLCh* const qname) override;
    void setDocumentLocator(const xercesc::Locator* const documentLocator) override { locator = documentLocator; }
    void error(const xercesc::SAXParseException& exception) override { throw exception; }
    void warning(const xercesc::SAXParseException& exception) override { throw exception; }

private:
    xercesc::SAX2XMLReader* parser;
    xercesc::ContentHandler* parent;
    const xercesc::Locator* locator = nullptr;
    std::uint32_t depth = 0;
};

} // namespace GDRV
} // namespace Zelm
