// Method and header names shared by the HTTP, RTSP, WebSocket, FTP and cloud clients. They are
// written out exactly as spelled here; the header set compares them without regard to case.
#pragma once

#include <string>

namespace Zelm {
namespace http {

extern std::string const HTTP_METHOD_GET;
extern std::string const HTTP_METHOD_POST;
extern std::string const HTTP_METHOD_PUT;
extern std::string const HTTP_METHOD_DELETE;

extern std::string const HTTP_HEADER_AUTHORIZATION;
extern std::string const HTTP_HEADER_CONTENT_LENGTH;
extern std::string const HTTP_HEADER_CONTENT_TYPE;
// Drivers link against these two names as spelled (CONTEXT).
extern std::string const CONTEXT_TYPE_TEXT;
extern std::string const CONTEXT_TYPE_JPEG;
extern std::string const HTTP_HEADER_CONTENT_BASE;
extern std::string const HTTP_HEADER_CONTENT_DESCRIPTION;
extern std::string const HTTP_HEADER_HOST;
extern std::string const HTTP_HEADER_ACCEPT;
extern std::string const HTTP_HEADER_SESSION;
extern std::string const HTTP_HEADER_TRANSPORT;
extern std::string const HTTP_HEADER_TRANSFER_ENCODING;
extern std::string const HTTP_HEADER_CONNECTION;
extern std::string const HTTP_HEADER_SET_COOKIE;
extern std::string const HTTP_HEADER_COOKIE;
extern std::string const HTTP_HEADER_WWW_AUTHENTICATE;
extern std::string const HTTP_HEADER_USER_AGENT;
extern std::string const HTTP_HEADER_XSESSIONCOOKIE;
extern std::string const HTTP_HEADER_PRAGMA;
extern std::string const HTTP_HEADER_CACHE_CONTROL;
extern std::string const HTTP_HEADER_XLOCATION;
extern std::string const HTTP_HEADER_XCSRFTOKEN;

} // namespace http
} // namespace Zelm
