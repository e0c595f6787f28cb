// RTSP 1.0 (RFC 2326) method and header names, the interleaved-frame magic byte and the default
// ports, shared by the library's RTSP clients.
#pragma once

#include <string>

#include <boost/system/error_code.hpp>

namespace Zelm {
namespace http {

extern std::string const RTSP_METHOD_OPTIONS;
extern std::string const RTSP_METHOD_DESCRIBE;
extern std::string const RTSP_METHOD_SETUP;
extern std::string const RTSP_METHOD_PLAY;
extern std::string const RTSP_METHOD_TEARDOWN;
extern std::string const RTSP_METHOD_GET_PARAMETER;
extern std::string const RTSP_METHOD_SET_PARAMETER;
extern std::string const RTSP_METHOD_PAUSE;

extern std::string const CONTENT_TYPE_SDP;

extern std::string const RTSP_HEADER_CSEQ;
extern std::string const RTSP_HEADER_RANGE;
extern std::string const RTSP_HEADER_SCALE;
extern std::string const RTSP_HEADER_RTP_INFO;
extern std::string const RTSP_HEADER_REQUIRE;
extern std::string const RTSP_HEADER_IMMEDIATE;
extern std::string const RTSP_HEADER_BLOCKSIZE;
extern std::string const RTSP_RATE_CONTROL;

// First byte of an interleaved frame: '$', channel, 16-bit big-endian length, payload.
constexpr char RTSP_INTERLEAVED_MAGIC = '$';
constexpr int DEFAULT_RTSP_PORT = 554;
constexpr int DEFAULT_RTSPS_PORT = 555;

// True when the text is a non-empty RTSP token (RFC 2326 section 15.1): what a method name must be.
bool isRtspToken(std::string const& text);

// The reason phrase RFC 2326 section 7.1.1 gives a status code (RTSP's own, such as 454 "Session
// Not Found" and 551 "Option not supported", and those it shares with HTTP); null for others.
char const* rtspStatusReason(int status);
// An error as the RTSP side words it: a status of an RTSP answer (the HTTP error category) with
// its RTSP reason, anything else with its own message.
std::string rtspErrorMessage(boost::system::error_code const& error);

} // namespace http
} // namespace Zelm
