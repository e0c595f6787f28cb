// The XML transcoder: encoding detection (Xerces-C's probe of the first bytes), conversion with
// Boost.Locale and the rewrite of the XML declaration's encoding.
#include "core/XmlTranscoder.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <sstream>

#include <boost/locale/encoding.hpp>
#include <boost/xpressive/xpressive_static.hpp>
#include <xercesc/framework/XMLRecognizer.hpp>

#include "DeviceInfo/src/XercesCUser.h"
#include "Limits.h"
#include "LoggerHelper.h"
#include "core/Unicode.h"

namespace Zelm {
namespace Utility {

namespace {

std::string const UTF8_NAME = "UTF-8";
std::string const ENCODING_ATTRIBUTE_START = " encoding=\"";
std::string const CLOSING_QUOTE = "\"";
// " encoding=\"UTF-8\"": 17 characters.
std::string const REPLACEMENT_DECLARATION = ENCODING_ATTRIBUTE_START + UTF8_NAME + CLOSING_QUOTE;

enum Code { AlreadyUtf8 = -1, Unconvertable = 1, UnsupportedCharset = 2, ReadFailed = 3, NoXmlHeader = 4 };

boost::system::error_code transcoderError(int code)
{
    return boost::system::error_code(code, XmlTranscoder::GetErrorCategory());
}

boost::system::error_code success()
{
    return boost::system::error_code(0, boost::system::system_category());
}

// "UTF-8" and "UTF8" in any case, as Xerces-C names the encoding.
bool isUtf8EncodingName(std::string const& name)
{
    std::ctype<char> const& ctype = std::use_facet<std::ctype<char>>(GetUtfLocale());
    std::u16string wide;
    for (char c : name)
        wide += static_cast<char16_t>(static_cast<unsigned char>(ctype.toupper(c)));
    return xercesc::XMLRecognizer::encodingForName(wide.c_str()) == xercesc::XMLRecognizer::UTF_8;
}

// The other names iconv takes for UTF-8 ("utf8 ", "UTF-8//", "ISO-10646/UTF8/" ...): iconv
// upper-cases a name, drops the characters other than letters, digits and "_-.,:/", and reads what
// follows "//" as options. Text under such a name is UTF-8, and is checked as UTF-8.
bool isIconvUtf8Name(std::string const& name)
{
    std::string kept;
    for (char c : name) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-'
            || c == '.' || c == ',' || c == ':' || c == '/')
            kept += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    }
    std::size_t const options = kept.find("//");
    if (options != std::string::npos)
        kept.erase(options);
    while (!kept.empty() && kept.back() == '/')
        kept.pop_back();
    static char const* const names[] = {"UTF-8", "UTF8", "ISO-10646/UTF8", "ISO-10646/UTF-8", "ISO-IR-193", "OSF05010001"};
    return std::find(std::begin(names), std::end(names), kept) != std::end(names);
}

bool namesUtf8(std::string const& name)
{
    return isUtf8EncodingName(name) || isIconvUtf8Name(name);
}

// A converted document still begins with markup (after blanks) and holds no U+0000, which XML
// never does: an encoding that does not match the bytes, a wrong byte-order mark above all, turns
// the '<' into some other character or pairs of bytes into characters with a zero half.
bool looksLikeXml(std::string const& text)
{
    std::size_t const first = text.find_first_not_of(" \t\r\n");
    return first != std::string::npos && text[first] == '<' && text.find('\0') == std::string::npos;
}

struct Declaration {
    bool found = false;
    std::string encoding;           // empty when the declaration names none
    std::size_t position = std::string::npos; // of the encoding part with its leading blank
    std::size_t length = 0;
};

// The XML declaration at the very start of the text. Its encoding counts only as the second item
// (after version); nothing after "?>" is looked at.
Declaration findXmlDeclaration(char const* text, std::size_t size)
{
    using namespace boost::xpressive;
    // One flat expression: the captures of a regex embedded by value would land in nested results.
    static cregex const pattern = as_xpr("<?xml")
        >> (+_s >> +~_s >> *_s >> '=' >> *_s >> (('"' >> *~as_xpr('"') >> '"') | ('\'' >> *~as_xpr('\'') >> '\'')))
        >> !(s1 = +_s >> "encoding" >> *_s >> '=' >> *_s
                 >> (('"' >> (s2 = *~as_xpr('"')) >> '"') | ('\'' >> (s3 = *~as_xpr('\'')) >> '\'')))
        >> !(+_s >> +~_s >> *_s >> '=' >> *_s >> (('"' >> *~as_xpr('"') >> '"') | ('\'' >> *~as_xpr('\'') >> '\'')))
        >> *_s >> "?>";
    Declaration declaration;
    // The declaration ends at the first "?>"; a hostile text must not make the backtracking
    // search run over megabytes.
    std::size_t const window = std::min(size, Zelm::Limits::XML_DECLARATION_SIZE);
    static char const close[] = "?>";
    char const* end = std::search(text, text + window, close, close + 2);
    end = end == text + window ? end : end + 2;
    cmatch match;
    if (!regex_search(text, end, match, pattern, regex_constants::match_continuous))
        return declaration;
    declaration.found = true;
    if (match[1].matched) {
        declaration.position = static_cast<std::size_t>(match.position(1));
        declaration.length = static_cast<std::size_t>(match.length(1));
        declaration.encoding = match[2].matched ? match[2].str() : match[3].str();
    }
    return declaration;
}

// Keeps the text's length when the old part was longer: the rest becomes blanks.
void replaceDeclaredEncoding(std::string& text, std::size_t position, std::size_t length)
{
    std::string replacement = REPLACEMENT_DECLARATION;
    if (length > replacement.size())
        replacement.append(length - replacement.size(), ' ');
    text.replace(position, length, replacement);
}

void rewriteDeclaration(std::string& text)
{
    Declaration const declaration = findXmlDeclaration(text.data(), text.size());
    if (declaration.found && declaration.length != 0)
        replaceDeclaredEncoding(text, declaration.position, declaration.length);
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

// UTF-16 or UCS-4 code units in the probed byte order, a leading U+FEFF dropped, as UTF-8. A unit
// that makes no character (a lone surrogate, a value beyond U+10FFFF) or bytes left over after the
// last unit fail the conversion with skip = false; with skip = true that unit alone is dropped and
// the next one is read as usual, and the bytes left over go.
template <std::size_t UnitSize>
bool wideToUtf8(char const* data, std::size_t size, bool bigEndian, bool skip, std::string& out)
{
    if (!skip && size % UnitSize != 0)
        return false;
    std::size_t const count = size / UnitSize;
    auto unit = [&](std::size_t i) {
        std::uint32_t value = 0;
        for (std::size_t b = 0; b < UnitSize; ++b) {
            std::uint32_t const byte = static_cast<unsigned char>(data[i * UnitSize + b]);
            value |= bigEndian ? byte << (8 * (UnitSize - 1 - b)) : byte << (8 * b);
        }
        return value;
    };
    out.reserve(count);
    for (std::size_t i = (count > 0 && unit(0) == 0xFEFF) ? 1 : 0; i < count; ++i) {
        std::uint32_t c = unit(i);
        if (UnitSize == 2 && c >= 0xD800 && c <= 0xDBFF && i + 1 < count && unit(i + 1) >= 0xDC00
            && unit(i + 1) <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (unit(i + 1) - 0xDC00);
            ++i;
        } else if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) {
            if (!skip)
                return false;
            continue;
        }
        appendUtf8(out, c);
    }
    return true;
}

// The text without the bytes that make no UTF-8 character: at a bad sequence only its first byte
// is dropped, so a markup character after a stray lead byte survives.
std::string dropInvalidUtf8(char const* data, std::size_t size)
{
    std::string out;
    out.reserve(size);
    std::size_t i = 0;
    while (i < size) {
        unsigned char const lead = static_cast<unsigned char>(data[i]);
        std::size_t length = 0;
        std::uint32_t c = 0;
        if (lead < 0x80) {
            length = 1;
            c = lead;
        } else if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
            c = lead & 0x1F;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            c = lead & 0x0F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            c = lead & 0x07;
        }
        bool valid = length != 0 && i + length <= size;
        for (std::size_t k = 1; valid && k < length; ++k) {
            unsigned char const next = static_cast<unsigned char>(data[i + k]);
            valid = (next & 0xC0) == 0x80;
            c = (c << 6) | (next & 0x3F);
        }
        std::uint32_t const smallest[] = {0, 0, 0x80, 0x800, 0x10000};
        if (valid && (c < smallest[length] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)))
            valid = false;
        if (valid) {
            out.append(data + i, length);
            i += length;
        } else {
            ++i;
        }
    }
    return out;
}

class XmlTranscoderImpl : public XmlTranscoder, private GDRV::XercesCUser {
public:
    explicit XmlTranscoderImpl(OnUnconvertable mode)
        : method(mode == Stop ? boost::locale::conv::stop : boost::locale::conv::skip)
    {
    }

    std::string ToUtf8(Zelm::ILogger* logger, char const* data, std::size_t size, boost::system::error_code& ec,
                       std::string const& overrideXmlDeclEncoding) override
    {
        switch (xercesc::XMLRecognizer::basicEncodingProbe(reinterpret_cast<XMLByte const*>(data), size)) {
        case xercesc::XMLRecognizer::UTF_16B:
            return fromWide<2>(data, size, true, ec);
        case xercesc::XMLRecognizer::UTF_16L:
            return fromWide<2>(data, size, false, ec);
        case xercesc::XMLRecognizer::UCS_4B:
            return fromWide<4>(data, size, true, ec);
        case xercesc::XMLRecognizer::UCS_4L:
            return fromWide<4>(data, size, false, ec);
        case xercesc::XMLRecognizer::UTF_8:
        case xercesc::XMLRecognizer::US_ASCII:
            return fromUtf8Like(logger, data, size, ec, overrideXmlDeclEncoding);
        default:
            ec = transcoderError(UnsupportedCharset);
            return std::string();
        }
    }

    std::string ToUtf8(Zelm::ILogger* logger, std::string const& xml, boost::system::error_code& ec,
                       std::string const& overrideXmlDeclEncoding) override
    {
        return ToUtf8(logger, xml.data(), xml.size(), ec, overrideXmlDeclEncoding);
    }

    std::string ToUtf8OrCopy(Zelm::ILogger* logger, std::string const& xml, boost::system::error_code& ec,
                             std::string const& overrideXmlDeclEncoding) override
    {
        std::string result = ToUtf8(logger, xml, ec, overrideXmlDeclEncoding);
        if (ec == transcoderError(AlreadyUtf8)) {
            ec = success();
            return xml;
        }
        return result;
    }

    std::string FileToUtf8(Zelm::ILogger* logger, std::string const& path, boost::system::error_code& ec,
                           std::string const& overrideXmlDeclEncoding) override
    {
        std::ifstream in(path, std::ios::binary);
        // A file that cannot be opened is one that cannot be read, not one without XML in it.
        if (!in.is_open()) {
            ec = transcoderError(ReadFailed);
            return std::string();
        }
        std::string contents((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (in.bad()) {
            ec = transcoderError(ReadFailed);
            return std::string();
        }
        return ToUtf8OrCopy(logger, contents, ec, overrideXmlDeclEncoding);
    }

private:
    template <std::size_t UnitSize>
    std::string fromWide(char const* data, std::size_t size, bool bigEndian, boost::system::error_code& ec) const
    {
        std::string converted;
        bool const stop = method == boost::locale::conv::stop;
        if (!wideToUtf8<UnitSize>(data, size, bigEndian, !stop, converted) || (stop && !looksLikeXml(converted))) {
            ec = transcoderError(Unconvertable);
            return std::string();
        }
        rewriteDeclaration(converted);
        ec = success();
        return converted;
    }

    bool validateUtf8(Zelm::ILogger* logger, char const* data, std::size_t size, boost::system::error_code& ec) const
    {
        unsigned long const offset = FindIllegalUtf8Sequence(data, size);
        if (offset == static_cast<unsigned long>(-1))
            return true;
        ec = transcoderError(Unconvertable);
        ZELM_DEBUG(logger, "XmlTranscoder::validateUtf8 detected illegal sequence at offset " << offset);
        return false;
    }

    std::string convertToUtf8(Zelm::ILogger* logger, char const* data, std::size_t size, std::string const& charset,
                              boost::system::error_code& ec) const
    {
        ec = success();
        try {
            return boost::locale::conv::to_utf<char>(data, data + size, charset, method);
        } catch (boost::locale::conv::conversion_error const&) {
            ec = transcoderError(Unconvertable);
            ZELM_DEBUG(logger, "XmlTranscoder: conversion from " << charset << " to " << UTF8_NAME << " has failed");
        } catch (boost::locale::conv::invalid_charset_error const&) {
            ec = transcoderError(UnsupportedCharset);
            ZELM_DEBUG(logger, "XmlTranscoder: charset " << charset << " is not supported by the system");
        }
        return std::string();
    }

    std::string fromUtf8Like(Zelm::ILogger* logger, char const* data, std::size_t size, boost::system::error_code& ec,
                             std::string const& overrideEncoding) const
    {
        bool const overridden = !overrideEncoding.empty() && !namesUtf8(overrideEncoding);
        if (size > 3 && data[0] == '\xEF' && data[1] == '\xBB' && data[2] == '\xBF') {
            data += 3;
            size -= 3;
            if (overridden)
                ZELM_WARNING(logger, "XmlTranscoder: UTF-8 BOM deteced while overrideXmlDeclEncoding=" << overrideEncoding);
        }
        while (size > 0 && std::isspace(static_cast<unsigned char>(*data))) {
            ++data;
            --size;
        }
        if (size < 4 || *data != '<') {
            ec = transcoderError(NoXmlHeader);
            return std::string();
        }
        Declaration const declaration = findXmlDeclaration(data, size);
        // A name only iconv takes for UTF-8 is rewritten too: the parser would not know it.
        bool const rewrite = declaration.found && !declaration.encoding.empty()
            && !isUtf8EncodingName(declaration.encoding);
        bool const declaredOther = rewrite && !isIconvUtf8Name(declaration.encoding);

        if (overridden || (declaredOther && overrideEncoding.empty())) {
            std::string converted
                = convertToUtf8(logger, data, size, overridden ? overrideEncoding : declaration.encoding, ec);
            if (ec)
                return std::string();
            // iconv hands on what it does not check: UTF-8 under another name with bytes beyond
            // U+10FFFF, UCS-4 values beyond it as five- and six-byte forms.
            if (!validateUtf8(logger, converted.data(), converted.size(), ec)) {
                if (method == boost::locale::conv::stop)
                    return std::string();
                converted = dropInvalidUtf8(converted.data(), converted.size());
                ec = success();
            }
            if (method == boost::locale::conv::stop && !looksLikeXml(converted)) {
                ec = transcoderError(Unconvertable);
                return std::string();
            }
            if (rewrite)
                rewriteDeclaration(converted);
            return converted;
        }

        // Taken as UTF-8.
        std::string cleaned;
        if (!validateUtf8(logger, data, size, ec)) {
            if (method == boost::locale::conv::stop)
                return std::string();
            // Invalid bytes are dropped, not handed on as if the document were proper UTF-8.
            cleaned = dropInvalidUtf8(data, size);
            data = cleaned.data();
            size = cleaned.size();
        }
        if (rewrite) {
            // A non-UTF-8 declaration overridden by a UTF-8 name: spliced, no blanks added.
            Declaration const found = findXmlDeclaration(data, size);
            std::string result(data, size);
            if (found.found && found.length != 0)
                result = std::string(data, found.position) + REPLACEMENT_DECLARATION
                    + std::string(data + found.position + found.length, size - found.position - found.length);
            ec = success();
            return result;
        }
        if (!cleaned.empty()) {
            ec = success();
            return cleaned;
        }
        ec = transcoderError(AlreadyUtf8);
        return std::string();
    }

    boost::locale::conv::method_type method;
};

} // namespace

char const* XmlTranscoder::ErrorCategory::name() const noexcept
{
    return "Zelm::Utility::XmlTranscoder error";
}

std::string XmlTranscoder::ErrorCategory::message(int code) const
{
    switch (code) {
    case AlreadyUtf8:
        return "Optimization: input XML is already properly encoded, return value left empty to avoid unnecessary copying";
    case Unconvertable:
        return "Unconvertable character found. Specified encoding does not match the actual XML data";
    case UnsupportedCharset:
        return "System does not currently support specified charset";
    case ReadFailed:
        return "Failed to read XML file";
    case NoXmlHeader:
        return "Failed to find XML header";
    default:
        return "Unexpected error";
    }
}

boost::system::error_category const& XmlTranscoder::GetErrorCategory()
{
    static ErrorCategory const category;
    return category;
}

XmlTranscoder::~XmlTranscoder() = default;

std::unique_ptr<XmlTranscoder> CreateSimpleXmlTranscoder(XmlTranscoder::OnUnconvertable mode)
{
    return std::unique_ptr<XmlTranscoder>(new XmlTranscoderImpl(mode));
}

} // namespace Utility
} // namespace Zelm
