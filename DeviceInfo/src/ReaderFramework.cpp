// Attribute, text and number helpers of the description readers, and the Skipper.
#include "DeviceInfo/src/ReaderFramework.h"

#include <cerrno>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "Limits.h"

namespace Zelm {
namespace GDRV {

namespace {

bool isXmlSpace(XMLCh c)
{
    return c == 0x20 || c == 0x09 || c == 0x0A || c == 0x0D;
}

// The text without surrounding XML white space, as [begin, end).
void trim(const XMLCh* text, const XMLCh*& begin, const XMLCh*& end)
{
    begin = text;
    end = text + xercesc::XMLString::stringLen(text);
    while (begin < end && isXmlSpace(*begin))
        ++begin;
    while (end > begin && isXmlSpace(end[-1]))
        --end;
}

// Decimal digits only, at least one, not above limit.
bool parseDigits(const XMLCh* begin, const XMLCh* end, std::uint64_t limit, std::uint64_t& out)
{
    if (begin == end)
        return false;
    std::uint64_t value = 0;
    for (const XMLCh* p = begin; p < end; ++p) {
        if (*p < u'0' || *p > u'9')
            return false;
        value = value * 10 + static_cast<unsigned>(*p - u'0');
        if (value > limit)
            return false;
    }
    out = value;
    return true;
}

enum class BooleanText { True, False, Other };

BooleanText classifyBoolean(const XMLCh* value)
{
    if (equals(value, u"true") || equals(value, u"1"))
        return BooleanText::True;
    if (equals(value, u"false") || equals(value, u"0"))
        return BooleanText::False;
    return BooleanText::Other;
}

// Attribute values are bounded as element text is, before a reader copies one into the model.
const XMLCh* boundedValue(const XMLCh* value, const xercesc::Locator* locator)
{
    if (value && xercesc::XMLString::stringLen(value) > Zelm::Limits::DESCRIPTION_TEXT_SIZE)
        throwSchemaError(MSG_BAD_VALUE, locator);
    return value;
}

const XMLCh* requiredValue(const xercesc::Attributes& attributes, const XMLCh* name, const xercesc::Locator* locator)
{
    const XMLCh* value = boundedValue(attributes.getValue(name), locator);
    if (!value)
        throwSchemaError(MSG_MISSING_ATTRIBUTE, locator);
    return value;
}

void appendUtf8(std::string& out, std::uint32_t c)
{
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

} // namespace

std::string XMLChtoString(const XMLCh* text)
{
    if (!text)
        return std::string();
    return XMLChtoString(text, xercesc::XMLString::stringLen(text));
}

std::string XMLChtoString(const XMLCh* text, std::size_t length)
{
    std::string out;
    out.reserve(length);
    for (std::size_t i = 0; i < length; ++i) {
        std::uint32_t c = text[i];
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < length && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            // A lone surrogate cannot come from well-formed XML; keep the text valid UTF-8 anyway.
            c = 0xFFFD;
        }
        appendUtf8(out, c);
    }
    return out;
}

void throwSchemaError(const XMLCh* message, const xercesc::Locator* locator)
{
    if (locator)
        throw xercesc::SAXParseException(message, *locator);
    throw xercesc::SAXParseException(message, nullptr, nullptr, 0, 0);
}

bool isDescriptionNamespace(const XMLCh* uri)
{
    return equals(uri, DESCRIPTION_NAMESPACE_TEXT);
}

std::string getRequiredAttr(const xercesc::Attributes& attributes, const XMLCh* name, const xercesc::Locator* locator)
{
    return XMLChtoString(requiredValue(attributes, name, locator));
}

int getRequiredAttrInt(const xercesc::Attributes& attributes, const XMLCh* name, const xercesc::Locator* locator)
{
    return parseIntText(requiredValue(attributes, name, locator), locator);
}

unsigned getRequiredAttrUInt(const xercesc::Attributes& attributes, const XMLCh* name, const xercesc::Locator* locator)
{
    return parseUIntText(requiredValue(attributes, name, locator), locator);
}

void getOptionalAttr(const xercesc::Attributes& attributes, const XMLCh* name, const xercesc::Locator* locator,
                     boost::optional<std::string>& out)
{
    if (const XMLCh* value = boundedValue(attributes.getValue(name), locator))
        out = XMLChtoString(value);
}

std::string getOptionalAttr(const xercesc::Attributes& attributes, const XMLCh* name, const xercesc::Locator* locator,
                            const std::string& fallback)
{
    const XMLCh* value = boundedValue(attributes.getValue(name), locator);
    return value ? XMLChtoString(value) : fallback;
}

boost::optional<unsigned> getOptionalAttrUInt(const xercesc::Attributes& attributes, const XMLCh* name,
                                              const xercesc::Locator* locator)
{
    const XMLCh* value = attributes.getValue(name);
    if (!value)
        return boost::none;
    return parseUIntText(value, locator);
}

unsigned getOptionalAttrUInt(const xercesc::Attributes& attributes, const XMLCh* name,
                             const xercesc::Locator* locator, unsigned fallback)
{
    const XMLCh* value = attributes.getValue(name);
    return value ? parseUIntText(value, locator) : fallback;
}

void normalizeDecimalPoint(char* text)
{
    char const point = std::localeconv()->decimal_point[0];
    if (point == '.')
        return;
    if (char* dot = std::strchr(text, '.'))
        *dot = point;
}

bool getBooleanValue(const XMLCh* value, const xercesc::Locator* locator)
{
    if (!value)
        throwSchemaError(MSG_MISSING_ATTRIBUTE, locator);
    switch (classifyBoolean(value)) {
    case BooleanText::True:
        return true;
    case BooleanText::False:
        return false;
    case BooleanText::Other:
        break;
    }
    throwSchemaError(MSG_BAD_VALUE, locator);
}

bool convertBooleanValue(const XMLCh* value, bool fallback)
{
    if (!value)
        return fallback;
    switch (classifyBoolean(value)) {
    case BooleanText::True:
        return true;
    case BooleanText::False:
        return false;
    case BooleanText::Other:
        break;
    }
    return fallback;
}

int parseIntText(const XMLCh* text, const xercesc::Locator* locator)
{
    const XMLCh* begin;
    const XMLCh* end;
    trim(text, begin, end);
    bool negative = false;
    if (begin < end && (*begin == u'-' || *begin == u'+')) {
        negative = *begin == u'-';
        ++begin;
    }
    std::uint64_t magnitude = 0;
    std::uint64_t const limit = negative ? 2147483648u : 2147483647u;
    if (!parseDigits(begin, end, limit, magnitude))
        throwSchemaError(MSG_BAD_VALUE, locator);
    return negative ? static_cast<int>(-static_cast<std::int64_t>(magnitude)) : static_cast<int>(magnitude);
}

unsigned parseUIntText(const XMLCh* text, const xercesc::Locator* locator)
{
    const XMLCh* begin;
    const XMLCh* end;
    trim(text, begin, end);
    std::uint64_t value = 0;
    if (!parseDigits(begin, end, 0xFFFFFFFFu, value))
        throwSchemaError(MSG_BAD_VALUE, locator);
    return static_cast<unsigned>(value);
}

double parseDoubleText(const XMLCh* text, const xercesc::Locator* locator)
{
    std::size_t const length = xercesc::XMLString::stringLen(text);
    // Numbers are ASCII; anything else cannot convert, and keeping it out lets the narrow copy
    // stand for the text exactly.
    std::string narrow(length, '\0');
    for (std::size_t i = 0; i < length; ++i) {
        if (text[i] == 0 || text[i] > 0x7F)
            throwSchemaError(MSG_BAD_VALUE, locator);
        narrow[i] = static_cast<char>(text[i]);
    }
    if (narrow.empty())
        throwSchemaError(MSG_BAD_VALUE, locator);
    normalizeDecimalPoint(&narrow[0]);
    char* end = nullptr;
    errno = 0;
    double const value = std::strtod(narrow.c_str(), &end);
    if (end == narrow.c_str() || *end != '\0' || (errno == ERANGE && std::isinf(value)))
        throwSchemaError(MSG_BAD_VALUE, locator);
    return value;
}

void TextBuffer::append(const XMLCh* chars, XMLSize_t length, const xercesc::Locator* locator)
{
    if (length > Zelm::Limits::DESCRIPTION_TEXT_SIZE - m_text.size())
        throwSchemaError(MSG_BAD_VALUE, locator);
    m_text.append(chars, length);
}

void Skipper::startElement(const XMLCh* const, const XMLCh* const, const XMLCh* const, const xercesc::Attributes&)
{
    ++depth;
}

void Skipper::endElement(const XMLCh* const, const XMLCh* const, const XMLCh* const)
{
    if (--depth == 0)
        parser->setContentHandler(parent);
}

} // namespace GDRV
} // namespace Zelm
