// A list of GET requests to one device, issued one after another on the caller's io_context, with
// one report when the list has been worked off.
#pragma once

#include <atomic>
#include <deque>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/enable_shared_from_this.hpp>
#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/system/error_code.hpp>
#include <boost/thread/mutex.hpp>

#include "LoggerHelper.h"
#include "http/HttpMessage.h"
#include "net/ConnectionInfo.h"
#include "sdk/ErrorCode.h"

namespace Zelm {
namespace Utility {

// Must be owned by a boost::shared_ptr: every request holds the queue until its completion ran.
class AsyncGetMultiRequest : public LoggerOwner, public boost::enable_shared_from_this<AsyncGetMultiRequest> {
public:
    typedef boost::function<void(boost::system::error_code const&)> Handler;

    AsyncGetMultiRequest(boost::asio::io_context& io, boost::shared_ptr<asio::ConnectionInfo> connection, ILogger* logger);

    // From any thread, also while the queue runs: a URL added before the queue ran dry is fetched
    // in the same run.
    void addRequest(std::string const& url);
    // Begins a run: the handler receives code (in "Zelm.errors") when no request fails, otherwise
    // the translated code of the last failure. An empty queue reports code at once (posted); a
    // start while a run is in progress is refused with 3.
    void start(Handler handler, TErrorCode code);

    void process();
    void handleProcess(boost::system::error_code const& error, std::vector<char> const& body,
        http::HttpResponse const& response);
    std::string getFront() const;
    bool isQueueEmpty() const;

private:
    std::deque<std::string> m_queue;
    boost::asio::io_context& m_io;
    boost::shared_ptr<asio::ConnectionInfo> m_connection;
    Handler m_handler;
    boost::system::error_code m_result;
    mutable boost::mutex m_mutex;
    std::atomic<bool> m_running{false};
};

// The code a finished request records in a queue, 0 for success; logs each failure at ERROR.
long classifyQueuedResponse(ILogger* logger, boost::system::error_code const& error, std::vector<char> const& body,
    http::HttpResponse const& response, std::string const& url);

} // namespace Utility
} // namespace Zelm
