// What an RTSP client session needs of the HTTP tunnel it runs through for the "rtspoverhttp" and
// "rtspoverhttps" transports: the tunnel carries the session's requests on its POST connection
// and back-channel frames; answers and media come back on the session's own socket (the GET).
#pragma once

#include <string>
#include <vector>

#include <boost/function.hpp>
#include <boost/system/error_code.hpp>

namespace Zelm {
namespace http {

class RtspTunnel {
public:
    typedef boost::function<void(boost::system::error_code const&)> WriteHandler;

    virtual ~RtspTunnel() {}
    // Sets the tunnel up; its completion (given when it was made) runs once with the result.
    virtual void start() = 0;
    // One serialised RTSP request.
    virtual void postRequest(std::string const& request) = 0;
    // One complete interleaved frame; the handler runs once.
    virtual void writeData(std::vector<char> const& frame, WriteHandler handler) = 0;
};

} // namespace http
} // namespace Zelm
