// UTF-8 locale, Unicode normalisation (NFKC), case mapping and UTF-8 validation.
#include "core/Unicode.h"

#include <boost/locale/conversion.hpp>
#include <boost/locale/generator.hpp>
#include <boost/locale/info.hpp>
#include <boost/locale/utf.hpp>

#include "LoggerHelper.h"

namespace Zelm {
namespace Utility {

namespace {

std::locale buildUtfLocale()
{
    boost::locale::generator generator;
    std::locale locale = generator("C.UTF-8");
    if (!std::use_facet<boost::locale::info>(locale).utf8())
        locale = generator("C");
    return locale;
}

bool hasConverter(std::locale const& locale)
{
    return std::has_facet<boost::locale::converter<char>>(locale);
}

std::string normalized(std::string const& text, std::locale const& locale)
{
    return boost::locale::normalize(text, boost::locale::norm_nfkc, locale);
}

template <class Convert, class ByteMap>
std::string convertCase(std::string const& text, Convert convert, ByteMap byteMap)
{
    std::locale const& locale = GetUtfLocale();
    if (!hasConverter(locale)) {
        std::string result = text;
        for (char& c : result)
            c = byteMap(c, locale);
        return result;
    }
    return normalized(convert(text, locale), locale);
}

} // namespace

std::locale const& GetUtfLocale()
{
    // A build that throws leaves the static uninitialised, so the next call tries again; concurrent
    // first callers wait for the one that builds it.
    static std::locale const locale = buildUtfLocale();
    return locale;
}

void CheckUtfLocale(ILogger* logger)
{
    bool const utf8 = std::use_facet<boost::locale::info>(GetUtfLocale()).utf8();
    if (!utf8 && logger)
        ZELM_WARNING(logger, "Internal core locale does not support UTF-8 encoding!");
}

std::string NormalizeUtf(std::string const& text)
{
    std::locale const& locale = GetUtfLocale();
    if (!hasConverter(locale))
        return text;
    return normalized(text, locale);
}

std::string NormalizeUtf(char const* text)
{
    return NormalizeUtf(std::string(text ? text : ""));
}

std::string UtfToUpper(std::string const& text)
{
    return convertCase(
        text, [](std::string const& t, std::locale const& l) { return boost::locale::to_upper(t, l); },
        [](char c, std::locale const& l) { return std::toupper(c, l); });
}

std::string UtfToUpper(char const* text)
{
    return UtfToUpper(std::string(text ? text : ""));
}

std::string UtfToLower(std::string const& text)
{
    return convertCase(
        text, [](std::string const& t, std::locale const& l) { return boost::locale::to_lower(t, l); },
        [](char c, std::locale const& l) { return std::tolower(c, l); });
}

std::string UtfToLower(char const* text)
{
    return UtfToLower(std::string(text ? text : ""));
}

unsigned long FindIllegalUtf8Sequence(char const* data, unsigned long size)
{
    typedef boost::locale::utf::utf_traits<char> Utf8;
    if (!data || size == 0)
        return static_cast<unsigned long>(-1);
    char const* p = data;
    char const* const end = data + size;
    while (p != end) {
        boost::locale::utf::code_point const c = Utf8::decode(p, end);
        if (c == boost::locale::utf::illegal || c == boost::locale::utf::incomplete)
            return static_cast<unsigned long>(p - data);
    }
    return static_cast<unsigned long>(-1);
}

} // namespace Utility
} // namespace Zelm
