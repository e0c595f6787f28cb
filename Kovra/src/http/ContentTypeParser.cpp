// Content-Type parsing (RFC 2045 section 5.1, RFC 7231 section 3.1.1.1). A small reader over the
// text that skips ASCII white space outside quoted strings; it holds no state between calls.
#include "http/ContentTypeParser.h"

namespace Zelm {
namespace Utility {
namespace {

inline bool isSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
inline bool isAscii(char c)
{
    return static_cast<unsigned char>(c) < 0x80;
}
inline char lowerAscii(char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

class Reader {
public:
    explicit Reader(std::string const& text) : m_text(text) {}

    void skipSpace()
    {
        while (m_pos < m_text.size() && isSpace(m_text[m_pos]))
            ++m_pos;
    }

    // One or more ASCII characters other than stop, white space dropped.
    bool run(char stop, std::string& out)
    {
        std::string collected;
        for (;;) {
            skipSpace();
            if (m_pos >= m_text.size() || m_text[m_pos] == stop || !isAscii(m_text[m_pos]))
                break;
            collected += m_text[m_pos++];
        }
        if (collected.empty())
            return false;
        out = collected;
        return true;
    }

    bool literal(char c)
    {
        skipSpace();
        if (m_pos < m_text.size() && m_text[m_pos] == c) {
            ++m_pos;
            return true;
        }
        return false;
    }

    // A quoted-string (RFC 7230 section 3.2.6) taken verbatim, quoted pairs unescaped, followed
    // by nothing but white space up to the next ';' or the end. False (and nothing consumed) when
    // the value is not one.
    bool quoted(std::string& out)
    {
        skipSpace();
        std::size_t p = m_pos;
        if (p >= m_text.size() || m_text[p] != '"')
            return false;
        ++p;
        std::string collected;
        for (;;) {
            if (p >= m_text.size() || !isAscii(m_text[p]))
                return false;
            char const c = m_text[p++];
            if (c == '"')
                break;
            if (c == '\\') {
                if (p >= m_text.size() || !isAscii(m_text[p]))
                    return false;
                collected += m_text[p++];
                continue;
            }
            collected += c;
        }
        while (p < m_text.size() && isSpace(m_text[p]))
            ++p;
        if (p < m_text.size() && m_text[p] != ';')
            return false;
        m_pos = p;
        out = collected;
        return true;
    }

    std::size_t position() const { return m_pos; }
    void reset(std::size_t pos) { m_pos = pos; }

private:
    std::string const& m_text;
    std::size_t m_pos = 0;
};

std::string lowerCase(std::string text)
{
    for (char& c : text)
        c = lowerAscii(c);
    return text;
}

} // namespace

ContentTypeParser::ContentTypeParser(std::string const& value)
{
    parseContentType(value);
}

ContentTypeParser::ContentTypeParser(boost::shared_ptr<http::HttpResponse> response)
{
    if (!response)
        return;
    if (!http::isSuccessStatus(response->status))
        return;
    parseContentType(response->headers.get(http::HTTP_HEADER_CONTENT_TYPE));
}

void ContentTypeParser::parseContentType(std::string const& value)
{
    if (value.empty())
        return;
    Reader reader(value);
    if (!reader.run('/', type))
        return;
    if (!reader.literal('/'))
        return;
    if (!reader.run(';', subtype))
        return;
    std::map<std::string, std::string> found;
    for (;;) {
        std::size_t const start = reader.position();
        std::string name;
        std::string text;
        if (!reader.literal(';') || !reader.run('=', name) || !reader.literal('=')
            || !(reader.quoted(text) || reader.run(';', text))) {
            reader.reset(start);
            break;
        }
        found.insert(std::make_pair(lowerCase(name), text));
    }
    parameters.swap(found);
}

std::string ContentTypeParser::getParameter(std::string const& name) const
{
    auto const it = parameters.find(lowerCase(name));
    return it == parameters.end() ? std::string() : it->second;
}

} // namespace Utility
} // namespace Zelm
