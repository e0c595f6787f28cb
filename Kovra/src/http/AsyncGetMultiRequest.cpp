// Sequential GET queue.
#include "http/AsyncGetMultiRequest.h"

#include <boost/asio/post.hpp>

#include "AsyncHttp.h"
#include "core/Errors.h"
#include "http/UrlMask.h"

namespace Zelm {
namespace Utility {

long classifyQueuedResponse(ILogger* logger, boost::system::error_code const& error, std::vector<char> const& body,
    http::HttpResponse const& response, std::string const& url)
{
    std::string const shown = http::detail::maskUrlPassword(url);
    if (error) {
        ZELM_ERROR(logger, " HTTP request is finished with error: " << error.message() << ", request: " << shown);
        return translateSystemError(error);
    }
    if (http::isSuccessStatus(response.status)) {
        if (!body.empty())
            return 0;
        ZELM_ERROR(logger, " HTTP responce is empty, request: " << shown);
        return GENERAL_ERROR;
    }
    ZELM_ERROR(logger, " HTTP response has error: " << response.reason << ", request: " << shown);
    return http::translateResponseError(response);
}

AsyncGetMultiRequest::AsyncGetMultiRequest(boost::asio::io_context& io,
    boost::shared_ptr<asio::ConnectionInfo> connection, ILogger* logger)
    : LoggerOwner(logger, ""), m_io(io), m_connection(std::move(connection)), m_result(0, get_zelm_category())
{
}

void AsyncGetMultiRequest::addRequest(std::string const& url)
{
    ZELM_DEBUG(this->logger(), " Push request too queue : " << http::detail::maskUrlPassword(url));
    boost::mutex::scoped_lock lock(m_mutex);
    m_queue.push_back(url);
}

void AsyncGetMultiRequest::start(Handler handler, TErrorCode code)
{
    boost::system::error_code const result(static_cast<int>(code), get_zelm_category());
    if (isQueueEmpty()) {
        // The caller waits for its handler: an empty queue is a finished run.
        ZELM_DEBUG(this->logger(), " Queue is empty");
        if (handler)
            boost::asio::post(m_io, [handler, result]() { handler(result); });
        return;
    }
    bool expected = false;
    if (!m_running.compare_exchange_strong(expected, true)) {
        // A second run would issue the front request twice and drop two entries for it.
        ZELM_DEBUG(this->logger(), " Start is already called");
        if (handler)
            boost::asio::post(m_io, [handler]() { handler(boost::system::error_code(ALREADY_IN_PROGRESS, get_zelm_category())); });
        return;
    }
    m_handler = handler;
    m_result = result;
    ZELM_DEBUG(this->logger(), " Begin of multi-request");
    process();
}

void AsyncGetMultiRequest::process()
{
    if (isQueueEmpty()) {
        ZELM_DEBUG(this->logger(), " End of multi-request");
        m_running = false;
        if (m_handler)
            m_handler(m_result);
        return;
    }
    boost::shared_ptr<AsyncGetMultiRequest> self = shared_from_this();
    // With the queue's logger (a timeout of 0 keeps the default): why a device refuses the
    // credentials is said there.
    http::asyncGetEx(m_connection, http::HttpRequest(http::HTTP_METHOD_GET, getFront()), m_io, 0,
        [self](boost::system::error_code const& error, std::vector<char> const& body, http::HttpResponse const& response) {
            self->handleProcess(error, body, response);
        },
        nullptr, this->logger());
}

void AsyncGetMultiRequest::handleProcess(boost::system::error_code const& error, std::vector<char> const& body,
    http::HttpResponse const& response)
{
    std::string const url = getFront();
    long const code = classifyQueuedResponse(this->logger(), error, body, response, url);
    if (code != 0)
        m_result = boost::system::error_code(static_cast<int>(code), get_zelm_category());
    {
        boost::mutex::scoped_lock lock(m_mutex);
        m_queue.pop_front();
    }
    process();
}

std::string AsyncGetMultiRequest::getFront() const
{
    boost::mutex::scoped_lock lock(m_mutex);
    return m_queue.empty() ? std::string() : m_queue.front();
}

bool AsyncGetMultiRequest::isQueueEmpty() const
{
    boost::mutex::scoped_lock lock(m_mutex);
    return m_queue.empty();
}

} // namespace Utility
} // namespace Zelm
