// Readers of the RTSP Transport, Session and RTP-Info headers (RFC 2326 sections 12.37, 12.39,
// 12.33) and of integer ranges. Hand-written: these run on every SETUP answer a device sends.
#include "rtsp/RtspHeaderParsers.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <stdexcept>

#include <boost/algorithm/string/predicate.hpp>
#include <boost/lexical_cast.hpp>

#include "LoggerHelper.h"

namespace Zelm {
namespace http {
namespace {

// Reads RTSP header values into numbers, flags and URLs, with no state kept between calls.
// Transport has two kinds of reader: parseTransportHeader searches the text for a key, while
// parseTransportHeaderEx and readTransportAnswer split it into parameters first, the latter also
// weighing the answer against the request. parseIntRange reports a bad range by throwing, and its
// callers here catch that and refuse or ignore the value. Output arguments can be partly filled
// when a reader returns false, so use them only after true. For RTP-Info, parseRtpInfo yields the
// streams and sameStreamUrl compares their URLs with others.
inline bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

// CR and LF do not count as blanks, so a stray line end stays part of a value.
inline bool isBlank(char c)
{
    return c == ' ' || c == '\t';
}

std::string trimBlanks(std::string const& text)
{
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && isBlank(text[begin]))
        ++begin;
    // Stopping at begin keeps a text of blanks alone from running below it; such a text comes back
    // empty.
    while (end > begin && isBlank(text[end - 1]))
        --end;
    return text.substr(begin, end - begin);
}

// Digits of a number that must fit a signed 32-bit integer.
int toInt(std::string const& digits)
{
    // Throws boost::bad_lexical_cast when the number does not fit, as with "2147483648";
    // parseIntRange passes that on to its callers.
    return boost::lexical_cast<int>(digits);
}

// Digits at p (one or more), as a number, when it fits a signed 32-bit integer.
bool readNumber(std::string const& text, std::size_t& p, int& value)
{
    std::size_t q = p;
    // The limit is tested after each digit, so the wider type never overflows however long the run
    // is: 2147483647 passes and 2147483648 is refused. On failure p and value keep what they had,
    // which findKeyNumber relies on.
    long long number = 0;
    while (q < text.size() && isDigit(text[q])) {
        number = number * 10 + (text[q] - '0');
        if (number > 0x7fffffffLL)
            return false;
        ++q;
    }
    if (q == p)
        return false;
    value = static_cast<int>(number);
    p = q;
    return true;
}

// The first number of "a[-b]" after the given key, anywhere in the text.
bool findKeyNumber(std::string const& text, std::string const& key, bool blanksAroundEquals, int& value)
{
    // An occurrence of the key without a number behind it is passed over and the next one is
    // tried: with blanks allowed, "server_port;server_port=6970" gives 6970.
    for (std::size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + 1)) {
        std::size_t p = at + key.size();
        if (blanksAroundEquals) {
            while (p < text.size() && isBlank(text[p]))
                ++p;
            if (p >= text.size() || text[p] != '=')
                continue;
            ++p;
            while (p < text.size() && isBlank(text[p]))
                ++p;
        }
        int number = 0;
        if (readNumber(text, p, number)) {
            value = number;
            return true;
        }
        // readNumber left p where it was, so a digit here means the number was too large, not
        // absent. That ends the search instead of trying a later occurrence.
        if (p < text.size() && isDigit(text[p]))
            return false; // digits that do not fit
    }
    return false;
}

// The maximum itself is allowed. The exception's text ends up in the warning that
// parseTransportHeaderEx logs.
void checkRange(int value, int maximum, char const* what)
{
    if (value < 0 || value > maximum)
        throw std::runtime_error(std::string(what) + " out of range: " + std::to_string(value));
}

// Changes ASCII letters only, so the result does not depend on the locale.
std::string lowerCase(std::string text)
{
    for (char& c : text)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return text;
}

// The parameters of the first transport of a Transport value (RFC 2326 section 12.39): names in
// lower case, flags with an empty value, the first occurrence of a name wins.
struct TransportParameters {
    bool interleavedTransport = false; // "RTP/AVP/TCP"
    std::map<std::string, std::string> values;

    // A bare flag such as "unicast" counts for has(), but get() answers null for it, just as for a
    // missing name. The pointer from get() points into the map and lives no longer than this
    // object.
    bool has(char const* name) const { return values.count(name) != 0; }
    std::string const* get(char const* name) const
    {
        auto found = values.find(name);
        return found == values.end() || found->second.empty() ? nullptr : &found->second;
    }
};

TransportParameters readTransportParameters(std::string const& text)
{
    TransportParameters out;
    bool quoted = false;
    std::size_t end = 0;
    // Servers that echo the request's list of transports put theirs first.
    while (end < text.size() && (quoted || text[end] != ',')) {
        // A comma between quotes belongs to the value: the text x="a,b",RTP/AVP ends its first
        // transport at the second comma. A quote that is never closed makes the transport run to
        // the end of the text.
        if (text[end] == '"')
            quoted = !quoted;
        ++end;
    }
    for (std::size_t p = 0; p < end;) {
        std::size_t next = text.find(';', p);
        // The semicolon found may lie in a later transport. In
        // "RTP/AVP;unicast,RTP/AVP/TCP;interleaved=0-1" the first transport ends at 15, but the
        // search from 8 finds 27; without the clamp "unicast" would swallow the start of the
        // second transport.
        if (next == std::string::npos || next > end)
            next = end;
        std::string const parameter = trimBlanks(text.substr(p, next - p));
        p = next + 1;
        if (parameter.empty())
            continue;
        std::size_t const equals = parameter.find('=');
        std::string const name = lowerCase(trimBlanks(parameter.substr(0, equals)));
        std::string const value =
            equals == std::string::npos ? std::string() : trimBlanks(parameter.substr(equals + 1));
        // The profile in the middle is not looked at: "RTP/AVP/TCP" and "RTP/SAVP/TCP" both set
        // the flag, "RTP/AVP" and "RTP/AVP/UDP" do not.
        if (name.compare(0, 4, "rtp/") == 0 && !out.interleavedTransport)
            out.interleavedTransport = name.size() > 4 && name.compare(name.size() - 4, 4, "/tcp") == 0;
        // emplace leaves an existing entry alone, which is what makes the first occurrence win.
        out.values.emplace(name, value);
    }
    return out;
}

// The first number of a range such as "5000-5001", when it lies in [minimum, maximum].
bool firstOfRange(std::string const& value, int minimum, int maximum, int& out)
{
    // Only the first number is held against the limits, but the whole text must parse:
    // "5000-99999999999" fails because its second number does not fit an int. The out value is
    // written only on success.
    try {
        int const first = parseIntRange(value).first;
        if (first < minimum || first > maximum)
            return false;
        out = first;
        return true;
    } catch (std::exception const&) {
        return false;
    }
}

// An ssrc of up to 8 hexadecimal digits (a "0x" prefix accepted); anything else is no ssrc.
boost::optional<unsigned int> readSsrc(std::string const* source)
{
    if (!source || source->empty() || source->size() > 8)
        return boost::none;
    // The string's terminating NUL stops the blank loop and makes the look at begin[1] valid even
    // for a one-character text.
    char const* begin = source->c_str();
    while (isBlank(*begin))
        ++begin;
    if (begin[0] == '0' && (begin[1] == 'x' || begin[1] == 'X'))
        begin += 2;
    char* end = nullptr;
    errno = 0;
    unsigned long const number = std::strtoul(begin, &end, 16);
    // strtoul would itself skip blanks and accept a sign, turning "-1" into a huge value, so a
    // sign or blank where the digits should start is refused. The test comes after the prefix is
    // skipped and so covers "0x-1" too.
    if (end == begin || *begin == '-' || *begin == '+' || isBlank(*begin))
        return boost::none;
    // At most eight characters were let in, so the number fits 32 bits and the cast loses nothing.
    return static_cast<unsigned int>(number);
}

} // namespace

// Accepts "a" or "a-b" made of digits alone; "5000-", "-1" and "5000 - 5001" throw
// std::runtime_error. A number too large for int throws boost::bad_lexical_cast instead, which is
// no runtime_error, so a caller must catch both. The order of the two numbers is not checked.
std::pair<int, boost::optional<int>> parseIntRange(std::string const& text)
{
    std::size_t p = 0;
    while (p < text.size() && isDigit(text[p]))
        ++p;
    std::size_t const firstEnd = p;
    bool wellFormed = firstEnd > 0;
    std::size_t secondBegin = std::string::npos;
    if (wellFormed && p < text.size()) {
        if (text[p] != '-') {
            wellFormed = false;
        } else {
            // For "5000-5001" firstEnd is 4 and secondBegin becomes 5. It stays npos when there is
            // no dash, and that later leaves the second number unset.
            secondBegin = ++p;
            while (p < text.size() && isDigit(text[p]))
                ++p;
            wellFormed = p > secondBegin && p == text.size();
        }
    }
    if (!wellFormed)
        throw std::runtime_error("can't find integer values in " + text);
    std::pair<int, boost::optional<int>> result(toInt(text.substr(0, firstEnd)), boost::none);
    if (secondBegin != std::string::npos)
        result.second = toInt(text.substr(secondBegin));
    return result;
}

// For "12345678; timeout=60" the identifier is "12345678" and timeout becomes 60. Without a usable
// timeout parameter the caller's value stays, so set a default before the call. If several are
// well formed, the last one counts.
bool parseSessionHeader(std::string const& text, std::string& identifier, int& timeout)
{
    identifier.clear();
    if (text.empty())
        return false;
    std::size_t const semicolon = text.find(';');
    // Servers write "id; timeout=60" and "id;timeout=60;other": the identifier is what comes
    // before the first ';', never the parameters after it, or every later request would echo them.
    identifier = trimBlanks(text.substr(0, semicolon));
    if (identifier.empty())
        return false;
    // Without a semicolon this is npos: the substr above then took the whole text, and the loop
    // does not run.
    std::size_t p = semicolon;
    while (p != std::string::npos) {
        std::size_t const next = text.find(';', p + 1);
        std::string const parameter =
            trimBlanks(text.substr(p + 1, next == std::string::npos ? std::string::npos : next - p - 1));
        // Moved on before the tests below, since their continue would otherwise read the same
        // parameter forever.
        p = next;
        std::size_t const equals = parameter.find('=');
        if (equals == std::string::npos
            || !boost::algorithm::iequals(trimBlanks(parameter.substr(0, equals)), "timeout"))
            continue;
        std::string const value = trimBlanks(parameter.substr(equals + 1));
        if (value.empty() || value.find_first_not_of("0123456789") != std::string::npos)
            continue; // a malformed timeout leaves the caller's value
        long long number = 0;
        for (char c : value) {
            number = number * 10 + (c - '0');
            // A timeout beyond int refuses the whole header, unlike a malformed one, which is
            // skipped. The test inside the loop also keeps long digit runs from overflowing the
            // sum.
            if (number > 0x7fffffffLL)
                return false;
        }
        timeout = static_cast<int>(number);
    }
    return true;
}

// On success exactly one of interleaved and clientPort is set and the other stays -1, which tells
// the caller which transport was agreed. Channels are looked for first, so ports beside them are
// not read.
bool parseTransportHeader(std::string const& text, int& interleaved, int& clientPort, int* serverPort)
{
    interleaved = -1;
    clientPort = -1;
    if (text.empty())
        return false;
    int number = 0;
    if (findKeyNumber(text, "interleaved=", false, number)) {
        if (number > 255)
            return false;
        interleaved = number;
        return true;
    }
    if (!findKeyNumber(text, "client_port=", false, number) || number > 65535)
        return false;
    clientPort = number;
    // A null serverPort means the caller does not need it, and a missing server port is then no
    // reason to refuse. With a pointer given, "client_port=5000-5001;server_port = 6970-6971"
    // yields 5000 and 6970.
    if (serverPort) {
        if (!findKeyNumber(text, "server_port", true, number) || number > 65535)
            return false;
        *serverPort = number;
    }
    return true;
}

// Names are compared in their exact case, and commas do not separate transports here. The port
// argument holds the group's port for multicast and the server's port for unicast. Outputs that do
// not belong to the transport found keep the caller's values.
bool parseTransportHeaderEx(std::string const& text, int& interleaved, int& clientPort,
    boost::optional<unsigned int>& ssrc, boost::optional<std::string>& destination, int& port, ILogger* logger)
{
    std::map<std::string, std::string> parameters;
    // The last parameter sets p to size + 1, which ends the loop. An empty text makes one pass
    // with an empty parameter, then fails below for want of a destination.
    for (std::size_t p = 0; p <= text.size();) {
        std::size_t next = text.find(';', p);
        if (next == std::string::npos)
            next = text.size();
        // Devices write "RTP/AVP; unicast; client_port=..." (RFC 2326 allows the blanks): a
        // parameter is compared without them.
        std::string const parameter = trimBlanks(text.substr(p, next - p));
        p = next + 1;
        if (parameter.empty())
            continue;
        std::size_t const equals = parameter.find('=');
        // A parameter ending in "=" takes the other branch and is stored with the sign in its
        // name, so a lookup of "ssrc" does not find "ssrc=".
        if (equals != std::string::npos && equals + 1 < parameter.size())
            parameters.emplace(trimBlanks(parameter.substr(0, equals)), trimBlanks(parameter.substr(equals + 1)));
        else
            parameters.emplace(parameter, std::string());
    }
    // Null means the name is absent; a bare flag gives a pointer to an empty string, hence the
    // separate empty() tests below.
    auto value = [&parameters](char const* name) -> std::string const* {
        auto found = parameters.find(name);
        return found == parameters.end() ? nullptr : &found->second;
    };
    try {
        if (value("RTP/AVP/TCP")) {
            std::string const* channels = value("interleaved");
            if (!channels)
                return false;
            int const channel = parseIntRange(*channels).first;
            // RTP takes the channel and RTCP the next one: both must fit the frame's channel byte.
            checkRange(channel, 254, "interleaved channel");
            interleaved = channel;
        } else if (!value("unicast")) {
            // Delivery not marked unicast is taken as multicast, the default of RFC 2326, and then
            // both the group and its port are required.
            std::string const* group = value("destination");
            if (!group || group->empty())
                return false;
            destination = *group;
            std::string const* ports = value("port");
            if (!ports || ports->empty())
                return false;
            int const first = parseIntRange(*ports).first;
            // The limit leaves room for RTCP, which by convention uses the port after RTP's.
            checkRange(first, 65534, "multicast port");
            port = first;
        } else {
            std::string const* clientPorts = value("client_port");
            if (!clientPorts || clientPorts->empty())
                return false;
            int const client = parseIntRange(*clientPorts).first;
            checkRange(client, 65535, "client port");
            clientPort = client;
            std::string const* serverPorts = value("server_port");
            if (!serverPorts || serverPorts->empty()) {
                // A missing server port only costs a warning, and port keeps the caller's value; a
                // port of 0 is refused below.
                ZELM_WARNING(logger, "No server port is defined in sdp.");
            } else {
                int const server = parseIntRange(*serverPorts).first;
                if (server < 1) {
                    ZELM_WARNING(logger, "Incorrect server port is defined in sdp : " << *serverPorts);
                    return false;
                }
                checkRange(server, 65534, "server port");
                port = server;
            }
        }
    } catch (boost::bad_lexical_cast const&) {
        // This needs a clause of its own: bad_lexical_cast derives from std::bad_cast, so the
        // runtime_error clause would let it escape.
        ZELM_WARNING(logger, "Can't parse sdp value. Error: bad_lexical_cast");
        return false;
    } catch (std::runtime_error const& e) {
        ZELM_WARNING(logger, "Can't parse sdp value. Error: runtime_error " << e.what());
        return false;
    }
    // Reached only for an accepted transport. A missing or unreadable ssrc leaves the caller's
    // value and does not spoil the answer.
    if (boost::optional<unsigned int> const read = readSsrc(value("ssrc")))
        ssrc = read;
    return true;
}

bool readTransportAnswer(
    std::string const& answer, std::string const& request, TransportAnswer& out, ILogger* logger)
{
    // Both sides go through the same reader, so of a request listing several transports only the
    // first serves as fallback.
    TransportParameters const asked = readTransportParameters(request);
    TransportParameters const given = readTransportParameters(answer);
    if (answer.empty())
        ZELM_WARNING(logger, " SETUP answer without a Transport header: taking the transport asked for");

    // The kind: what the answer says in any form, else what the request asked for. "unicast"
    // alone says nothing against interleaving: both are unicast.
    if (given.interleavedTransport || given.has("interleaved"))
        out.kind = TransportAnswer::INTERLEAVED;
    else if (given.has("multicast"))
        out.kind = TransportAnswer::MULTICAST;
    else if (given.has("client_port") || given.has("server_port"))
        out.kind = TransportAnswer::UNICAST;
    else if (given.get("destination") && given.get("port"))
        out.kind = TransportAnswer::MULTICAST;
    else if (asked.interleavedTransport || asked.has("interleaved"))
        out.kind = TransportAnswer::INTERLEAVED;
    else if (asked.has("multicast"))
        out.kind = TransportAnswer::MULTICAST;
    else
        out.kind = TransportAnswer::UNICAST;

    // Logs the reason with the whole header and returns false, so a caller can refuse in one
    // return statement. Pass null when there is no single value to quote.
    auto refuse = [&](char const* what, std::string const* value) {
        ZELM_WARNING(logger, " Transport of the SETUP answer cannot be used: " << what
                                 << (value ? " " + *value : std::string()) << " (Transport: " << answer << ")");
        return false;
    };

    // Assigned either way, so an answer without a readable ssrc clears what out held; source, in
    // contrast, is only overwritten when given.
    out.ssrc = readSsrc(given.get("ssrc"));
    if (std::string const* source = given.get("source"))
        out.source = *source;

    // An answer of "RTP/AVP/TCP;unicast" to a request with "interleaved=2-3" is interleaved by its
    // first word and takes channel 2 from the request. Channels the answer does give take
    // precedence, and if they are unusable the answer is refused without trying the request's.
    switch (out.kind) {
    case TransportAnswer::INTERLEAVED: {
        // RTP takes the channel and RTCP the next one: both must fit the frame's channel byte.
        if (std::string const* channels = given.get("interleaved")) {
            if (!firstOfRange(*channels, 0, 254, out.interleaved))
                return refuse("interleaved channels", channels);
        } else if (std::string const* requested = asked.get("interleaved")) {
            if (!firstOfRange(*requested, 0, 254, out.interleaved))
                return refuse("interleaved channels asked for", requested);
        } else {
            return refuse("interleaved transport without channels", nullptr);
        }
        return true;
    }
    case TransportAnswer::MULTICAST: {
        // The group and port must come from the answer even when the kind was taken from the
        // request. get() also treats a bare "destination" as missing.
        std::string const* group = given.get("destination");
        if (!group)
            return refuse("multicast without a destination", nullptr);
        out.destination = *group;
        std::string const* ports = given.get("port");
        if (!ports)
            return refuse("multicast without a port", nullptr);
        if (!firstOfRange(*ports, 0, 65534, out.port))
            return refuse("multicast port", ports);
        return true;
    }
    case TransportAnswer::UNICAST:
        break;
    }
    // The client's ports are the sockets it asked with; an answer naming others is a camera's
    // slip, since the client cannot receive anywhere else.
    std::string const* ours = asked.get("client_port");
    std::string const* theirs = given.get("client_port");
    if (ours) {
        if (!firstOfRange(*ours, 0, 65535, out.clientPort))
            return refuse("client ports asked for", ours);
        // A differing or unreadable echo is only logged: asked for 5000-5001 and answered
        // 6000-6001, clientPort stays 5000.
        int echoed = -1;
        if (theirs && (!firstOfRange(*theirs, 0, 65535, echoed) || echoed != out.clientPort))
            ZELM_WARNING(logger, " SETUP answer names client ports " << *theirs << " for " << *ours
                                                                    << ": the ports asked for are kept");
    } else if (theirs) {
        // Reached only when the request named no client ports. If neither side names them,
        // clientPort keeps its earlier value.
        if (!firstOfRange(*theirs, 0, 65535, out.clientPort))
            return refuse("client ports", theirs);
    }
    std::string const* serverPorts = given.get("server_port");
    if (!serverPorts) {
        ZELM_WARNING(logger, "No server port is defined in sdp.");
    } else if (!firstOfRange(*serverPorts, 1, 65534, out.serverPort)) {
        // Receiving still works: only the receiver reports and the opening datagram have nowhere
        // to go.
        out.serverPort = -1;
        ZELM_WARNING(logger, "Incorrect server port is defined in sdp : " << *serverPorts);
    }
    return true;
}

std::vector<std::string> publicMethods(std::string const& text)
{
    // Cameras separate the methods by ", ", by a blank alone, or by a tab.
    std::vector<std::string> methods;
    std::string method;
    // The added comma flushes the last method, which would otherwise be lost without a separator
    // behind it.
    for (char c : text + ",") {
        if (c == ',' || isBlank(c)) {
            // Two separators in a row, as in ", ", leave an empty piece that must not become a
            // method: "OPTIONS, DESCRIBE SETUP" gives three entries.
            if (!method.empty())
                methods.push_back(method);
            method.clear();
        } else {
            method += c;
        }
    }
    return methods;
}

namespace {

// name, blanks, "=" at p, in any case; p moves past the "=".
bool nameAt(std::string const& text, std::size_t& p, char const* name)
{
    std::size_t q = p;
    // Setting bit 0x20 turns an ASCII capital into its small letter, so name must be passed in
    // lower case. The work is done on q, and p stays put when the match fails.
    for (char const* c = name; *c; ++c, ++q)
        if (q >= text.size() || (text[q] | 0x20) != *c)
            return false;
    while (q < text.size() && isBlank(text[q]))
        ++q;
    if (q >= text.size() || text[q] != '=')
        return false;
    p = q + 1;
    return true;
}

std::size_t skipBlanks(std::string const& text, std::size_t p)
{
    while (p < text.size() && isBlank(text[p]))
        ++p;
    return p;
}

// Where the stream after the one at from begins: its comma, or the end of the text.
std::size_t nextRtpInfoStream(std::string const& text, std::size_t from)
{
    // A comma may be part of a URL, so it separates streams only when "url=" follows. In
    // "url=a,b;seq=1,url=c" the comma at 5 is passed over and the one at 13 is returned.
    for (std::size_t p = text.find(',', from); p != std::string::npos; p = text.find(',', p + 1)) {
        std::size_t q = skipBlanks(text, p + 1);
        if (nameAt(text, q, "url"))
            return p;
    }
    return text.size();
}

// A parameter RTP-Info knows begins at p: the semicolon before it ends a stream's URL.
bool rtpInfoParameterAt(std::string const& text, std::size_t p)
{
    // A semicolon followed by anything else stays in the URL: "url=a;x=1;seq=5" has the URL
    // "a;x=1".
    for (char const* name : {"seq", "rtptime", "ssrc"}) {
        std::size_t q = skipBlanks(text, p);
        if (nameAt(text, q, name))
            return true;
    }
    return false;
}

// Digits alone (at most ten: a 32-bit value), when the number is not above maximum.
boost::optional<std::uint32_t> rtpInfoNumber(std::string const& digits, std::uint32_t maximum)
{
    if (digits.empty() || digits.size() > 10)
        return boost::none;
    // Ten digits reach 9999999999, more than 32 bits hold, so the sum is kept in 64 bits and
    // compared before it is narrowed.
    std::uint64_t value = 0;
    for (char c : digits) {
        if (!isDigit(c))
            return boost::none;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (value > maximum)
        return boost::none;
    return static_cast<std::uint32_t>(value);
}

} // namespace

// Each stretch that starts with "url=" gives one entry, in the order of the text; other stretches
// are skipped without failing the rest. Numbers that are missing or out of range do not drop the
// entry.
std::vector<RtpInfoEntry> parseRtpInfo(std::string const& text)
{
    std::vector<RtpInfoEntry> streams;
    std::size_t at = skipBlanks(text, 0);
    while (at < text.size()) {
        // nameAt moves its position past the "=", so it gets a copy and at keeps the start of the
        // stretch.
        std::size_t urlBegin = at;
        std::size_t const end = nextRtpInfoStream(text, at);
        if (nameAt(text, urlBegin, "url") && urlBegin <= end) {
            std::size_t urlEnd = end;
            // When no semicolon is left, find gives npos, which is not below end, so the loop
            // stops and the URL runs to the end of the stretch.
            for (std::size_t p = text.find(';', urlBegin); p < end; p = text.find(';', p + 1))
                if (rtpInfoParameterAt(text, p + 1)) {
                    urlEnd = p;
                    break;
                }
            RtpInfoEntry stream;
            stream.url = trimBlanks(text.substr(urlBegin, urlEnd - urlBegin));
            // The size test keeps a single quote character from counting as both the opening and
            // the closing one.
            if (stream.url.size() >= 2 && stream.url.front() == '"' && stream.url.back() == '"')
                stream.url = stream.url.substr(1, stream.url.size() - 2);
            // p stands on the semicolon before a parameter. With no known parameter urlEnd equals
            // end, and the loop is skipped.
            for (std::size_t p = urlEnd; p < end;) {
                std::size_t next = text.find(';', p + 1);
                // Covers both a semicolon belonging to the next stream and npos, which is larger
                // than any end.
                if (next > end)
                    next = end;
                std::string const parameter = text.substr(p + 1, next - p - 1);
                std::size_t const equals = parameter.find('=');
                if (equals != std::string::npos) {
                    std::string const name = lowerCase(trimBlanks(parameter.substr(0, equals)));
                    std::string const value = trimBlanks(parameter.substr(equals + 1));
                    if (name == "seq") {
                        if (auto number = rtpInfoNumber(value, 0xFFFF))
                            stream.sequence = static_cast<std::uint16_t>(*number);
                    } else if (name == "rtptime") {
                        stream.rtpTime = rtpInfoNumber(value, 0xFFFFFFFF);
                    }
                }
                p = next;
            }
            streams.push_back(std::move(stream));
        }
        // Going on behind the comma moves at forward on every pass, so the loop ends even when a
        // stretch was skipped.
        at = end < text.size() ? skipBlanks(text, end + 1) : text.size();
    }
    return streams;
}

namespace {

// What follows a URL's scheme and authority, or the whole of a relative one, without the slashes
// at either end.
std::string streamPath(std::string const& url)
{
    std::size_t begin = 0;
    std::size_t const scheme = url.find("://");
    bool const absolute = scheme != std::string::npos && scheme > 0
        && std::all_of(url.begin(), url.begin() + static_cast<std::ptrdiff_t>(scheme), [](char c) {
               return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || isDigit(c) || c == '+' || c == '-'
                   || c == '.';
           });
    if (absolute) {
        std::size_t const path = url.find('/', scheme + 3);
        // An authority without a path leaves nothing, and sameStreamUrl then reports no match.
        begin = path == std::string::npos ? url.size() : path;
    }
    std::size_t end = url.size();
    while (begin < end && url[begin] == '/')
        ++begin;
    while (end > begin && url[end - 1] == '/')
        --end;
    return url.substr(begin, end - begin);
}

bool endsWithSegment(std::string const& longer, std::string const& shorter)
{
    // The size test comes first because the index would wrap below zero otherwise. The slash
    // requirement matches whole segments: "live/track1" ends with "track1", but "live/mytrack1"
    // does not.
    return longer.size() > shorter.size() && longer[longer.size() - shorter.size() - 1] == '/'
        && longer.compare(longer.size() - shorter.size(), shorter.size(), shorter) == 0;
}

} // namespace

// Scheme, host and port are left out of the comparison, so an absolute URL can match a relative
// one: "track1" equals any URL whose path ends in "/track1". Paths are compared in their exact
// case.
bool sameStreamUrl(std::string const& one, std::string const& other)
{
    std::string const a = streamPath(trimBlanks(one));
    std::string const b = streamPath(trimBlanks(other));
    // Without this test two URLs that both lack a path would count as the same stream, whatever
    // their hosts.
    if (a.empty() || b.empty())
        return false;
    // Either side may be the shorter form, so the suffix is tried both ways.
    return a == b || endsWithSegment(a, b) || endsWithSegment(b, a);
}

} // namespace http
} // namespace Zelm
