// A list of HTTP requests (GET, POST, PUT, DELETE) run one after another against one device, with
// a pause after each, either through the asynchronous entry points or through a cloud session,
// and one report with a numeric result when the list ends.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/deadline_timer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/enable_shared_from_this.hpp>
#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/system/error_code.hpp>
#include <boost/thread/mutex.hpp>

#include "CloudServices/ISession.h"
#include "LoggerHelper.h"
#include "http/HttpHeaders.h"
#include "http/HttpMessage.h"
#include "net/ConnectionInfo.h"

namespace Zelm {
namespace Utility {

typedef boost::function<void(boost::system::error_code const&, std::vector<char> const&, http::HttpResponse const&)>
    RequestHandler;

struct requestInfo {
    enum Type { GET = 0, POST = 1, PUT = 2, DEL = 3 };

    requestInfo(std::string url, int type, std::string body, http::HttpHeaders headers, RequestHandler handler)
        : url(std::move(url)), type(type), body(std::move(body)), headers(std::move(headers)), handler(std::move(handler))
    {
    }

    std::string url;
    int type;
    std::string body;
    http::HttpHeaders headers;
    RequestHandler handler;
};

// Must be owned by a boost::shared_ptr: every request in flight and every pause holds it.
class AsyncMultiRequest : public LoggerOwner, public boost::enable_shared_from_this<AsyncMultiRequest> {
public:
    typedef boost::function<void(long)> FinalHandler;

    AsyncMultiRequest(boost::asio::io_context& io, boost::shared_ptr<asio::ConnectionInfo> connection, ILogger* logger,
        bool stopOnError, bool verbose);
    AsyncMultiRequest(boost::asio::io_context& io, boost::shared_ptr<CloudServices::ISession> session, ILogger* logger,
        bool stopOnError, bool verbose);
    ~AsyncMultiRequest() override;

    // Before start freely; during a run only from a request's handler (the request then joins the
    // run); from elsewhere during a run the run ends with 4. A kind other than 0 to 3 is refused.
    void addRequest(requestInfo const& info, boost::posix_time::time_duration const& pause);
    void addGetRequest(std::string const& url, boost::posix_time::time_duration const& pause, RequestHandler handler);
    void addGetRequest(std::string const& url, http::HttpHeaders const& headers,
        boost::posix_time::time_duration const& pause, RequestHandler handler);
    void addPostRequest(std::string const& url, std::string const& body, boost::posix_time::time_duration const& pause,
        RequestHandler handler);
    void addPutRequest(std::string const& url, std::string const& body, boost::posix_time::time_duration const& pause,
        RequestHandler handler);

    // The handler receives the run's result once: 0 or the code of the last failure of this run
    // (the failed request's code at once with stop on error), 12 after stop; 3 when a run is in
    // progress, 4 when the object is not owned by a shared pointer.
    void start(FinalHandler handler);
    // Ends a running run with 12; safe from any thread (the end runs on the io_context).
    void stop();
    std::string toString() const;

    void process();
    void handleRequest(boost::system::error_code const& error, std::vector<char> const& body,
        http::HttpResponse const& response, std::string url, boost::posix_time::time_duration pause,
        RequestHandler handler, std::uint64_t run);
    void endProcess(long result);

private:
    struct Entry {
        requestInfo info;
        boost::posix_time::time_duration pause;
    };

    bool m_verbose;
    std::atomic<std::uint32_t> m_running{0};
    std::atomic<std::uint32_t> m_inCallback{0};
    std::list<Entry> m_queue;
    mutable boost::mutex m_queueMutex;
    boost::asio::io_context& m_io;
    boost::shared_ptr<asio::ConnectionInfo> m_connection;
    boost::shared_ptr<CloudServices::ISession> m_session;
    FinalHandler m_handler;
    boost::asio::deadline_timer m_pause;
    bool m_stopOnError;
    std::uint64_t m_total = 0;
    long m_lastResult = 0;
    // Tags each run, so that a late completion of a stopped run never joins the next one.
    std::atomic<std::uint64_t> m_run{0};
};

} // namespace Utility
} // namespace Zelm
