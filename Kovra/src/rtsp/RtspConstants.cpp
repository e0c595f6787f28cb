// RTSP 1.0 (RFC 2326) method and header names shared by the library's RTSP clients.
#include "rtsp/RtspConstants.h"

#include <cstring>

namespace Zelm {
namespace http {

std::string const RTSP_METHOD_OPTIONS = "OPTIONS";
std::string const RTSP_METHOD_DESCRIBE = "DESCRIBE";
std::string const RTSP_METHOD_SETUP = "SETUP";
std::string const RTSP_METHOD_PLAY = "PLAY";
std::string const RTSP_METHOD_TEARDOWN = "TEARDOWN";
std::string const RTSP_METHOD_GET_PARAMETER = "GET_PARAMETER";
std::string const RTSP_METHOD_SET_PARAMETER = "SET_PARAMETER";
std::string const RTSP_METHOD_PAUSE = "PAUSE";

std::string const CONTENT_TYPE_SDP = "application/sdp";

std::string const RTSP_HEADER_CSEQ = "CSeq";
std::string const RTSP_HEADER_RANGE = "Range";
std::string const RTSP_HEADER_SCALE = "Scale";
std::string const RTSP_HEADER_REQUIRE = "Require";
std::string const RTSP_HEADER_IMMEDIATE = "Immediate";
std::string const RTSP_HEADER_BLOCKSIZE = "Blocksize";
std::string const RTSP_RATE_CONTROL = "Rate-Control";

bool isRtspToken(std::string const& text)
{
    if (text.empty())
        return false;
    for (char c : text) {
        unsigned char const u = static_cast<unsigned char>(c);
        // CTLs, blanks, non-ASCII and the tspecials of RFC 2326 section 15.1 are not token characters.
        if (u <= 0x20 || u >= 0x7f || std::strchr("()<>@,;:\\\"/[]?={}", c) != nullptr)
            return false;
    }
    return true;
}

} // namespace http
} // namespace Zelm
