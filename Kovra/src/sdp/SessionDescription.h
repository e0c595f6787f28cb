// The in-memory model of an SDP session description (RFC 4566) as a device returns it to an RTSP
// DESCRIBE, and the two parsers that fill it: parseSDP for a whole description, parseMediaDescription
// for a run of media sections only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <boost/optional.hpp>

namespace Zelm {
namespace Utility {
namespace SDP {

// 0 means "not set"; the parsers never produce it.
enum class NetworkType : std::uint32_t { None = 0, IN = 1 };
enum class AddressType : std::uint32_t { None = 0, IP4 = 1, IP6 = 2 };
enum class EncryptionMethod : std::uint32_t { None = 0, Clear = 1, Base64 = 2, Uri = 3, Prompt = 4 };

// A "c=" line, or the address part of the "o=" line.
struct ConnectionInfo {
    NetworkType networkType = NetworkType::None;
    AddressType addressType = AddressType::None;
    // As written, with any "/ttl" or "/count" suffix; empty when a session-level "c=" gives none.
    std::string address;
};

// The "o=" line. Session id and version are kept as texts: devices write anything there.
struct Origin {
    std::string userName;
    std::string sessionId;
    std::string sessionVersion;
    ConnectionInfo connection;
};

// A "b=" line, such as AS:5000 or TIAS:64000.
struct Bandwidth {
    std::string type;
    double value = 0.0;
};

// A "t=" line with its optional "r=" line.
struct TimeDescription {
    std::uint32_t startTime = 0;
    std::uint32_t stopTime = 0;
    boost::optional<std::string> repeat;
};

// A "k=" line; key is absent when the line has no colon.
struct Encryption {
    EncryptionMethod method = EncryptionMethod::None;
    boost::optional<std::string> key;
};

// An "a=" line; value is present (possibly empty) when ':' or '=' followed the name, absent for a
// property attribute such as "a=recvonly".
struct Attribute {
    std::string name;
    boost::optional<std::string> value;
};

// The "m=" line.
struct MediaAnnouncement {
    std::string media;               // video, audio, application ...
    std::uint32_t port = 0;
    std::uint32_t numberOfPorts = 0; // the number after "port/", 0 when there is none
    std::string protocol;            // RTP/AVP ...
    std::vector<std::string> formats; // for RTP the payload type numbers, as written
};

// The lines of a media section after its "m=" line.
struct MediaDescriptionFields {
    std::vector<ConnectionInfo> connections;
    boost::optional<std::string> information;
    std::vector<Bandwidth> bandwidths;
    boost::optional<Encryption> encryption;
    std::vector<Attribute> attributes; // in text order
};

struct MediaDescription {
    MediaAnnouncement announcement;
    // Present when at least one line of the section after its "m=" line was taken.
    boost::optional<MediaDescriptionFields> fields;
};

struct SessionDescription {
    std::uint32_t version = 0;
    Origin origin;
    std::string sessionName;
    boost::optional<std::string> information;
    boost::optional<std::string> uri;
    std::vector<std::string> emails;
    std::vector<std::string> phones;
    boost::optional<ConnectionInfo> connection;
    std::vector<Bandwidth> bandwidths;
    std::vector<TimeDescription> times;
    boost::optional<Encryption> encryption;
    std::vector<Attribute> attributes; // session-level, in text order
    std::vector<MediaDescription> mediaDescriptions; // in text order
};

// Reads one session description from [first, last). False, with first and sd untouched, when the
// text does not begin with a version line. Otherwise true: lines the model cannot hold are passed
// over, so one odd line never costs the media sections after it; first is left after what was read.
// When no session-level line was read, the session-level fields of sd keep their previous values.
template <typename Iterator>
bool parseSDP(Iterator& first, Iterator last, SessionDescription& sd);
template <>
bool parseSDP<char const*>(char const*& first, char const* last, SessionDescription& sd);

// Reads zero or more media sections from [first, last) into list (replaced). Always true; the list
// is empty when the text does not begin with an "m=" line, and first is then left where it was.
template <typename Iterator>
bool parseMediaDescription(Iterator& first, Iterator last, std::vector<MediaDescription>& list);
template <>
bool parseMediaDescription<char const*>(char const*& first, char const* last, std::vector<MediaDescription>& list);

} // namespace SDP
} // namespace Utility
} // namespace Zelm
