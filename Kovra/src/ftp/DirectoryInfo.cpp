// MLSD listings (RFC 3659, 7.2): lines of facts and a file name.
#include "ftp/DirectoryInfo.h"

#include <algorithm>
#include <limits>
#include <stdexcept>

namespace Zelm {
namespace Utility {

namespace {

// White space as the C locale's isspace has it, which std::stoll skips and the listing's line
// ends are made of.
bool isBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The sign and the digits after leading blanks, as std::stoull reads them; false without a digit
// or when the magnitude passes `largest`.
bool readMagnitude(boost::string_view text, bool& negative, std::uint64_t& magnitude, std::uint64_t largest)
{
    std::size_t at = 0;
    while (at < text.size() && isBlank(text[at]))
        ++at;
    negative = false;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
        negative = text[at] == '-';
        ++at;
    }
    std::size_t const digits = at;
    magnitude = 0;
    for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
        unsigned const digit = static_cast<unsigned>(text[at] - '0');
        if (magnitude > (largest - digit) / 10)
            return false;
        magnitude = magnitude * 10 + digit;
    }
    return at > digits;
}

} // namespace

boost::optional<std::int64_t> DirectoryInfo::FactsInfo::Fact::asInt() const
{
    bool negative = false;
    std::uint64_t magnitude = 0;
    std::uint64_t const largest = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1;
    if (m_value.empty() || !readMagnitude(m_value, negative, magnitude, largest))
        return boost::none;
    if (!negative && magnitude == largest)
        return boost::none;
    return negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
}

boost::optional<std::uint64_t> DirectoryInfo::FactsInfo::Fact::asUInt() const
{
    bool negative = false;
    std::uint64_t magnitude = 0;
    if (m_value.empty() || !readMagnitude(m_value, negative, magnitude, std::numeric_limits<std::uint64_t>::max())
        || negative)
        return boost::none;
    return magnitude;
}

bool DirectoryInfo::FactsInfo::NameLess::operator()(boost::string_view a, boost::string_view b) const
{
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [&](char x, char y) {
        return static_cast<unsigned char>(lower(x)) < static_cast<unsigned char>(lower(y));
    });
}

DirectoryInfo::FactsInfo::FactsInfo(boost::string_view line)
{
    // The facts hold no blank (RFC 3659, 7.2): the first "; " ends them and the name, which may
    // hold "; " itself ("event; 2024-01-01.jpg"), is all that follows.
    std::size_t const delimiter = line.size() < 2 ? boost::string_view::npos : line.find("; ");
    if (delimiter == boost::string_view::npos)
        throw std::runtime_error("Can't find filename delimiter");
    boost::string_view const facts = line.substr(0, delimiter + 1);
    for (std::size_t start = 0, end; (end = facts.find(';', start)) != boost::string_view::npos; start = end + 1) {
        boost::string_view const fact = facts.substr(start, end - start);
        std::size_t const equals = fact.find('=');
        if (equals == boost::string_view::npos)
            m_facts[fact] = fact;
        else
            m_facts[fact.substr(0, equals)] = fact.substr(equals + 1);
    }
    // Stored last: a fact that calls itself "name" does not replace the file name.
    m_facts[boost::string_view("name")] = line.substr(delimiter + 2);
}

DirectoryInfo::FactsInfo::Fact DirectoryInfo::FactsInfo::operator[](boost::string_view name) const
{
    auto const found = m_facts.find(name);
    return found == m_facts.end() ? Fact() : Fact(found->second);
}

DirectoryInfo::DirectoryInfo(std::string text) : m_text(std::move(text))
{
    parseInfo(m_text);
}

void DirectoryInfo::parseInfo(boost::string_view text)
{
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t const end = text.find_first_of("\r\n", at);
        // A last line without a line end is an entry like the others: the transfer is complete.
        boost::string_view const line = text.substr(at, end == boost::string_view::npos ? end : end - at);
        try {
            m_entries.emplace_back(line);
        } catch (std::exception const&) {
            // Not an entry: a server's free text, or a line the server got wrong. The caller
            // learns of it, so that a listing of such lines does not pass for an empty directory.
            if (!line.empty() && m_unreadable++ == 0)
                m_firstUnreadable = line;
        }
        if (end == boost::string_view::npos)
            return;
        at = end + 1;
        while (at < text.size() && isBlank(text[at]))
            ++at;
    }
}

DirectoryInfo::FactsInfo const& DirectoryInfo::operator[](int index) const
{
    return m_entries.at(static_cast<std::size_t>(index));
}

} // namespace Utility
} // namespace Zelm
