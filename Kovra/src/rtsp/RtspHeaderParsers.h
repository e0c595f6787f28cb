// Readers of the RTSP headers the clients depend on (RFC 2326 sections 12.33, 12.37 and 12.39):
// the Transport header of a SETUP answer, the Session header, the RTP-Info header of a PLAY
// answer, and integer ranges such as "0-1".
#pragma once

#include <cstdint>
#include <string>
#include <vector>
#include <utility>

#include <boost/optional.hpp>

#include "sdk/Logger.h"

namespace Zelm {
namespace http {

// The whole text is digits, optionally "-" and digits. Throws std::runtime_error
// "can't find integer values in <text>" for any other form and boost::bad_lexical_cast when a
// number does not fit a signed 32-bit integer.
std::pair<int, boost::optional<int>> parseIntRange(std::string const& text);

// "id[;timeout=n][;other parameters]". The identifier ends at the first ';' (blanks around it are
// dropped); the parameters may have blanks around them and around their '='. timeout is set only
// when a well-formed timeout parameter is present. False for an empty identifier and for a
// timeout that does not fit a signed 32-bit integer (the identifier is stored by then).
bool parseSessionHeader(std::string const& text, std::string& identifier, int& timeout);

// The short reader: "interleaved=a[-b]" anywhere, else "client_port=a[-b]" (and, when serverPort
// is not null, "server_port=c[-d]" as well). interleaved and clientPort start at -1. False when
// neither is found, a wanted server port is missing, or a channel (0-255) or port (0-65535) is
// out of range.
bool parseTransportHeader(std::string const& text, int& interleaved, int& clientPort, int* serverPort);

// The full reader of a SETUP answer's Transport header. Parameters are split at ';' and trimmed
// of blanks; the first occurrence of a name wins. "RTP/AVP/TCP" reads interleaved; without
// "unicast" the answer is multicast (destination, port); else unicast (client_port, server_port).
// An ssrc of up to 8 hexadecimal digits is read when present. Integer outputs keep the caller's
// values unless set. Channels must lie in 0-255, ports in 0-65535.
bool parseTransportHeaderEx(std::string const& text, int& interleaved, int& clientPort,
    boost::optional<unsigned int>& ssrc, boost::optional<std::string>& destination, int& port, ILogger* logger);

// What a SETUP answer's Transport header means, read against the request's own Transport value.
struct TransportAnswer {
    enum Kind { INTERLEAVED, UNICAST, MULTICAST };
    Kind kind = UNICAST;
    int interleaved = -1; // RTP channel; RTCP takes the next one
    int clientPort = -1;  // the client's RTP port
    int serverPort = -1;  // the server's RTP port, -1 when the answer names none
    boost::optional<std::string> destination; // the multicast group
    int port = -1;                            // the group's RTP port
    boost::optional<unsigned int> ssrc;
    // The address the media comes from, when the answer names one (RFC 2326 "source").
    boost::optional<std::string> source;
};

// Reads a SETUP answer's Transport value (empty when the answer has none) for the request's
// Transport value. Cameras leave out what was asked for, or write it in another form ("unicast"
// missing, "interleaved=" without "/TCP", "/TCP" without the channels): where the answer is
// silent or differs only in form, what the request asked for holds (its channels, its ports,
// unicast). Only the first transport of a list counts; names are compared without regard to case.
// False, with a WARNING naming the reason, only when the answer names something that cannot work
// (a channel or port out of range or unreadable, a multicast answer without its group or port).
bool readTransportAnswer(
    std::string const& answer, std::string const& request, TransportAnswer& out, ILogger* logger);

// The methods of an OPTIONS answer's Public value, split at commas, blanks and tabs.
std::vector<std::string> publicMethods(std::string const& text);

// One stream of a PLAY answer's RTP-Info value: the stream's URL and, when the answer gives them
// as numbers in range, the sequence number and the RTP time of the stream's first packet after
// the PLAY (the RTP time stands for the start of the answer's Range).
struct RtpInfoEntry {
    std::string url;
    boost::optional<std::uint16_t> sequence;
    boost::optional<std::uint32_t> rtpTime;
};

// Reads "url=U[;seq=N][;rtptime=N][,url=...]", names in any case, blanks around the parts. A
// stream starts only at a comma followed by "url=", and its URL ends only at a semicolon followed
// by "seq=", "rtptime=" or "ssrc=": devices put commas and semicolons in URLs unquoted. Quotes
// around a URL are dropped. A parameter whose value is not a number in range is left out, so a
// stream may come without either number. Text before the first "url=" is skipped.
std::vector<RtpInfoEntry> parseRtpInfo(std::string const& text);

// True when two URLs name the same stream although written apart: absolute and relative forms
// (devices answer with the absolute URL of a relative control, or the other way round), another
// host or port (behind NAT), slashes at either end. Their paths must be equal, or the longer one
// must end with "/" and the shorter one.
bool sameStreamUrl(std::string const& one, std::string const& other);

} // namespace http
} // namespace Zelm
