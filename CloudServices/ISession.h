// The cloud session as the HTTP request queue and plug-in cloud protocols see it: a session yields
// connection descriptions, rewrites URLs and performs asynchronous HTTP requests on a driver's behalf.
#pragma once

#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/system/error_code.hpp>

#include "AsyncComplexOperation.h"
#include "http/HttpHeaders.h"
#include "http/HttpMessage.h"
#include "net/ConnectionInfo.h"

namespace CloudServices {

enum RequestType {
    GET = 1,
    POST = 2,
    PUT = 3,
    DELETE = 4,
    SSE = 5,
};

// Slot order is binding: plug-in sessions implement this table. Sessions are owned by
// boost::shared_ptr, whose control block knows the concrete type, so there is no virtual
// destructor and none may be deleted through this interface.
class ISession {
public:
    virtual boost::shared_ptr<Zelm::asio::ConnectionInfo> GetConnection(unsigned short port) = 0;
    virtual std::string WrapUrl(std::string const& url, boost::function<std::string(std::string const&)> wrapper) = 0;
    // Starts one request of the kind on io and calls callback once when it ends, as the
    // asynchronous HTTP entry points do. timeout is the step timeout in seconds (0: default);
    // operation an optional out-pointer for the operation. Empty when no request was started.
    virtual boost::shared_ptr<Zelm::http::ICancellation> AsyncRequest(boost::asio::io_context& io, RequestType type,
        std::string const& url, std::string const& body,
        boost::function<void(boost::system::error_code const&, std::vector<char> const&,
            Zelm::http::HttpResponse const&)>
            callback,
        Zelm::http::HttpHeaders const& headers, int timeout, void* operation)
        = 0;
    virtual std::string GetText() = 0;

protected:
    ~ISession() = default;
};

} // namespace CloudServices
