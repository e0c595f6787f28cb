// Parsers of SDP session descriptions (RFC 4566) as devices write them: line grammars in Boost
// Spirit Qi, and a line loop that passes over whatever a line grammar cannot read, so that one odd
// line never costs the media sections after it.
#include "sdp/SessionDescription.h"

#include <utility>

#include <boost/fusion/include/adapt_struct.hpp>
#include <boost/spirit/include/qi.hpp>

BOOST_FUSION_ADAPT_STRUCT(Zelm::Utility::SDP::ConnectionInfo, networkType, addressType, address)
BOOST_FUSION_ADAPT_STRUCT(Zelm::Utility::SDP::Origin, userName, sessionId, sessionVersion, connection)
BOOST_FUSION_ADAPT_STRUCT(Zelm::Utility::SDP::Bandwidth, type, value)
BOOST_FUSION_ADAPT_STRUCT(Zelm::Utility::SDP::TimeDescription, startTime, stopTime)
BOOST_FUSION_ADAPT_STRUCT(Zelm::Utility::SDP::Encryption, method, key)
BOOST_FUSION_ADAPT_STRUCT(Zelm::Utility::SDP::Attribute, name, value)
BOOST_FUSION_ADAPT_STRUCT(Zelm::Utility::SDP::MediaAnnouncement, media, port, numberOfPorts, protocol, formats)

namespace Zelm {
namespace Utility {
namespace SDP {

namespace {

namespace qi = boost::spirit::qi;
using Iterator = char const*;

// Blanks are the space and the tab. Spirit's own blank class asserts on bytes above 0x7F, which
// devices do send (UTF-8 names), so every character class here is an explicit set.
struct BlankSkipper : qi::grammar<Iterator> {
    BlankSkipper() : BlankSkipper::base_type(start) { start = qi::char_(" \t"); }
    qi::rule<Iterator> start;
};

template <typename Signature>
using Rule = qi::rule<Iterator, Signature, BlankSkipper>;

// The grammars of the line kinds, each reading what follows the "x=" prefix up to the line end
// (the line loop cuts the lines). Built once, then only read.
struct LineGrammars {
    qi::uint_parser<std::uint32_t, 10, 1, -1> number; // fails on values above 4294967295
    qi::symbols<char, NetworkType> networkType;
    qi::symbols<char, AddressType> addressType;
    qi::symbols<char, EncryptionMethod> encryptionMethod;

    Rule<std::string()> token;
    Rule<std::string()> text;
    Rule<std::uint32_t()> version;
    Rule<Origin()> origin;
    Rule<ConnectionInfo()> originConnection;
    Rule<ConnectionInfo()> connection;            // address optional (session level)
    Rule<ConnectionInfo()> connectionWithAddress; // address required (media grammar)
    Rule<Bandwidth()> bandwidth;
    Rule<TimeDescription()> time;
    Rule<Encryption()> encryption;
    Rule<Attribute()> attribute;
    Rule<std::uint32_t()> port;
    Rule<MediaAnnouncement()> media;

    LineGrammars()
    {
        networkType.add("IN", NetworkType::IN);
        addressType.add("IP4", AddressType::IP4)("IP6", AddressType::IP6);
        encryptionMethod.add("clear", EncryptionMethod::Clear)("base64", EncryptionMethod::Base64)(
            "uri", EncryptionMethod::Uri)("prompt", EncryptionMethod::Prompt);

        // RFC 4566 non-ws-string: visible ASCII and any byte above 0x7F (UTF-8 user names, ...).
        token = qi::lexeme[+(~qi::char_("\x01-\x20\x7f") - qi::lit('\0'))];
        text = qi::lexeme[*qi::char_];
        version = number;
        originConnection = networkType >> addressType >> token;
        origin = token >> token >> token >> originConnection;
        connection = networkType >> addressType >> (token | qi::attr(std::string()));
        connectionWithAddress = networkType >> addressType >> token;
        // Besides AS, CT, TIAS, devices write experimental "X-" types: any token up to the colon.
        bandwidth = qi::lexeme[+(~qi::char_("\x01-\x20\x7f:") - qi::lit('\0'))] >> ':' >> qi::double_;
        time = number >> number;
        encryption = encryptionMethod >> -(':' >> token);
        attribute = qi::lexeme[+qi::char_("a-zA-Z0-9_-")] >> -(qi::omit[qi::char_(":=")] >> text);
        // An RTSP client never uses the port of a media line, and cheap cameras write garbage
        // there (negative or above 32 bits) or nothing at all: such a port reads as 0 rather than
        // costing the section.
        port = number
            | (qi::omit[qi::lexeme[-(qi::lit('+') | qi::lit('-')) >> +qi::char_("0-9")]] >> qi::attr(std::uint32_t(0)))
            | qi::attr(std::uint32_t(0));
        media = token >> port >> (('/' >> number) | qi::attr(std::uint32_t(0))) >> token >> +token;
    }
};

LineGrammars const& grammars()
{
    static LineGrammars const g; // thread-safe one-time construction
    return g;
}

BlankSkipper const& skipper()
{
    static BlankSkipper const s;
    return s;
}

// Reads [first, last) of one line with rule; true only when the whole line (trailing blanks aside)
// was read.
template <typename Parser, typename Attr>
bool parseLine(Iterator first, Iterator last, Parser const& rule, Attr& attr)
{
    return qi::phrase_parse(first, last, rule, skipper(), attr) && first == last;
}

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// One line of the text. A line ends at CR LF, a lone CR or a lone LF (devices write all three); the
// last one may have no line end at all. Leading blanks are passed over.
struct Line {
    bool blank = true;  // nothing but blanks
    char type = 0;      // the letter before '=', 0 when the line has no "x=" prefix
    Iterator content = nullptr; // after the '='
    Iterator end = nullptr;
};

class LineReader {
public:
    LineReader(Iterator first, Iterator last) : m_pos(first), m_last(last) {}

    bool next(Line& line)
    {
        if (m_pos == m_last)
            return false;
        Iterator begin = m_pos;
        Iterator end = begin;
        while (end != m_last && *end != '\r' && *end != '\n')
            ++end;
        m_pos = end;
        if (m_pos != m_last && *m_pos++ == '\r' && m_pos != m_last && *m_pos == '\n')
            ++m_pos;
        while (begin != end && isBlank(*begin))
            ++begin;
        line = Line();
        line.blank = begin == end;
        line.end = end;
        if (end - begin >= 2 && begin[1] == '=') {
            line.type = begin[0];
            line.content = begin + 2;
        }
        return true;
    }

    // The next line that is not blank.
    bool nextNonBlank(Line& line)
    {
        while (next(line))
            if (!line.blank)
                return true;
        return false;
    }

    Iterator position() const { return m_pos; }

private:
    Iterator m_pos;
    Iterator m_last;
};

// parseSDP reads media sections with the session grammar's rules, parseMediaDescription with the
// stricter media grammar's.
enum class Dialect { Session, MediaOnly };

// Collects one media section line by line. A section whose "m=" line cannot be read is passed over
// whole, up to the next "m=" line: its attributes must not land on another section.
class MediaSectionReader {
public:
    explicit MediaSectionReader(Dialect dialect) : m_dialect(dialect) {}

    void start(Line const& line)
    {
        m_section = MediaDescription();
        m_fields = MediaDescriptionFields();
        m_fieldsRead = m_haveInformation = m_haveEncryption = false;
        m_open = parseLine(line.content, line.end, grammars().media, m_section.announcement);
    }

    void take(Line const& line)
    {
        if (!m_open)
            return;
        LineGrammars const& g = grammars();
        switch (line.type) {
        case 'i': {
            std::string text;
            parseLine(line.content, line.end, g.text, text);
            if (m_dialect == Dialect::Session) {
                // The session grammar joins every media-level "i=" text into one (appended in
                // place: a device repeating the line must not make this quadratic).
                if (!m_fields.information)
                    m_fields.information.emplace();
                m_fields.information->append(text);
                m_fieldsRead = true;
            } else if (!m_haveInformation) {
                m_fields.information = std::move(text);
                m_fieldsRead = m_haveInformation = true;
            }
            break;
        }
        case 'c': {
            ConnectionInfo c;
            if (parseLine(line.content, line.end,
                          m_dialect == Dialect::Session ? g.connection : g.connectionWithAddress, c)) {
                m_fields.connections.push_back(std::move(c));
                m_fieldsRead = true;
            }
            break;
        }
        case 'b': {
            Bandwidth b;
            if (parseLine(line.content, line.end, g.bandwidth, b)) {
                m_fields.bandwidths.push_back(std::move(b));
                m_fieldsRead = true;
            }
            break;
        }
        case 'k': {
            Encryption k;
            if (!m_haveEncryption && parseLine(line.content, line.end, g.encryption, k)) {
                m_fields.encryption = std::move(k);
                m_fieldsRead = m_haveEncryption = true;
            }
            break;
        }
        case 't': {
            // A time line inside a media section has no place in the model: read and dropped.
            TimeDescription t;
            if (parseLine(line.content, line.end, g.time, t))
                m_fieldsRead = true;
            break;
        }
        case 'a': {
            Attribute a;
            if (parseLine(line.content, line.end, g.attribute, a)) {
                m_fields.attributes.push_back(std::move(a));
                m_fieldsRead = true;
            }
            break;
        }
        default:
            // Anything else (z=, r=, unknown letters, garbage) is passed over.
            break;
        }
    }

    void finish(std::vector<MediaDescription>& out);

private:
    Dialect m_dialect;
    bool m_open = false;
    bool m_fieldsRead = false;
    bool m_haveInformation = false;
    bool m_haveEncryption = false;
    MediaDescription m_section;
    MediaDescriptionFields m_fields;
};

} // namespace

// Stores one media section: the announcement, and the fields block only when a line filled it.
struct FillMediaDescription {
    void operator()(MediaDescription& section, MediaAnnouncement&& announcement,
                    boost::optional<MediaDescriptionFields>&& fields) const
    {
        section.announcement = std::move(announcement);
        section.fields = std::move(fields);
    }
};

// Stores the media sections read by parseMediaDescription in place of the list.
struct FillMediaDescriptions {
    void operator()(std::vector<MediaDescription>& list, std::vector<MediaDescription>&& read) const
    {
        list = std::move(read);
    }
};

// Stores a session description: the version; the session-level fields as a whole, when any
// session-level line was read (else they keep their previous values); the media list.
struct FillSDP {
    void operator()(SessionDescription& sd, std::uint32_t version, SessionDescription* sessionLevel,
                    std::vector<MediaDescription>&& media) const
    {
        sd.version = version;
        if (sessionLevel) {
            sd.origin = std::move(sessionLevel->origin);
            sd.sessionName = std::move(sessionLevel->sessionName);
            sd.information = std::move(sessionLevel->information);
            sd.uri = std::move(sessionLevel->uri);
            sd.emails = std::move(sessionLevel->emails);
            sd.phones = std::move(sessionLevel->phones);
            sd.connection = std::move(sessionLevel->connection);
            sd.bandwidths = std::move(sessionLevel->bandwidths);
            sd.times = std::move(sessionLevel->times);
            sd.encryption = std::move(sessionLevel->encryption);
            sd.attributes = std::move(sessionLevel->attributes);
        }
        sd.mediaDescriptions = std::move(media);
    }
};

namespace {

void MediaSectionReader::finish(std::vector<MediaDescription>& out)
{
    if (!m_open)
        return;
    m_open = false;
    MediaDescription section;
    boost::optional<MediaDescriptionFields> fields;
    if (m_fieldsRead)
        fields = std::move(m_fields);
    FillMediaDescription()(section, std::move(m_section.announcement), std::move(fields));
    out.push_back(std::move(section));
}

// Collects the session-level lines. Lines of a kind the model holds once keep the first that reads;
// repeats, lines that cannot be read and unknown kinds are passed over.
class SessionReader {
public:
    void take(Line const& line)
    {
        LineGrammars const& g = grammars();
        bool const timeWasOpen = m_timeOpen;
        m_timeOpen = false;
        switch (line.type) {
        case 'o':
            if (!m_haveOrigin && parseLine(line.content, line.end, g.origin, m_read.origin))
                m_haveOrigin = accepted();
            else if (!m_haveOrigin)
                m_read.origin = Origin();
            break;
        case 's':
            if (!m_haveName && parseLine(line.content, line.end, g.text, m_read.sessionName))
                m_haveName = accepted();
            break;
        case 'i':
            if (!m_read.information)
                m_read.information = readText(line);
            break;
        case 'u':
            if (!m_read.uri)
                m_read.uri = readText(line);
            break;
        case 'e':
            m_read.emails.push_back(readText(line));
            break;
        case 'p':
            m_read.phones.push_back(readText(line));
            break;
        case 'c': {
            ConnectionInfo c;
            if (!m_read.connection && parseLine(line.content, line.end, g.connection, c)) {
                m_read.connection = std::move(c);
                accepted();
            }
            break;
        }
        case 'b': {
            Bandwidth b;
            if (parseLine(line.content, line.end, g.bandwidth, b)) {
                m_read.bandwidths.push_back(std::move(b));
                accepted();
            }
            break;
        }
        case 't': {
            TimeDescription t;
            if (parseLine(line.content, line.end, g.time, t)) {
                m_read.times.push_back(std::move(t));
                m_timeOpen = accepted();
            }
            break;
        }
        case 'r':
            // A repeat belongs to the time line just before it; one per time line.
            if (timeWasOpen)
                m_read.times.back().repeat = readText(line);
            break;
        case 'k': {
            Encryption k;
            if (!m_read.encryption && parseLine(line.content, line.end, g.encryption, k)) {
                m_read.encryption = std::move(k);
                accepted();
            }
            break;
        }
        case 'a': {
            Attribute a;
            if (parseLine(line.content, line.end, g.attribute, a)) {
                m_read.attributes.push_back(std::move(a));
                accepted();
            }
            break;
        }
        default:
            // z= (time zones), x=, a stray v=, lines without a prefix: nothing the model holds.
            // Keep an open time line open across them so that a following r= still finds it.
            m_timeOpen = timeWasOpen;
            break;
        }
    }

    // The session-level lines read, or null when there was none.
    SessionDescription* result() { return m_any ? &m_read : nullptr; }

private:
    bool accepted() { return m_any = true; }

    std::string readText(Line const& line)
    {
        std::string text;
        parseLine(line.content, line.end, grammars().text, text);
        accepted();
        return text;
    }

    SessionDescription m_read;
    bool m_any = false;
    bool m_haveOrigin = false;
    bool m_haveName = false;
    bool m_timeOpen = false;
};

} // namespace

template <>
bool parseSDP<char const*>(char const*& first, char const* last, SessionDescription& sd)
{
    LineReader reader(first, last);
    Line line;
    // Some devices put an empty line in front of the description.
    std::uint32_t version = 0;
    if (!reader.nextNonBlank(line) || line.type != 'v' ||
        !parseLine(line.content, line.end, grammars().version, version))
        return false;

    SessionReader session;
    MediaSectionReader section(Dialect::Session);
    std::vector<MediaDescription> media;
    bool inMedia = false;
    while (reader.nextNonBlank(line)) {
        if (line.type == 'm') {
            section.finish(media);
            section.start(line);
            inMedia = true;
        } else if (inMedia) {
            section.take(line);
        } else {
            session.take(line);
        }
    }
    section.finish(media);
    FillSDP()(sd, version, session.result(), std::move(media));
    first = reader.position();
    return true;
}

template <>
bool parseMediaDescription<char const*>(char const*& first, char const* last, std::vector<MediaDescription>& list)
{
    LineReader reader(first, last);
    Line line;
    std::vector<MediaDescription> media;
    if (reader.nextNonBlank(line) && line.type == 'm') {
        MediaSectionReader section(Dialect::MediaOnly);
        section.start(line);
        while (reader.nextNonBlank(line)) {
            if (line.type == 'm') {
                section.finish(media);
                section.start(line);
            } else {
                section.take(line);
            }
        }
        section.finish(media);
        first = reader.position();
    }
    FillMediaDescriptions()(list, std::move(media));
    return true;
}

} // namespace SDP
} // namespace Utility
} // namespace Zelm
