// Request queue over the asynchronous entry points or a cloud session.
#include "http/AsyncMultiRequest.h"

#include <boost/asio/post.hpp>
#include <boost/make_shared.hpp>

#include "AsyncHttp.h"
#include "core/Errors.h"
#include "http/AsyncGetMultiRequest.h"
#include "http/UrlMask.h"

namespace Zelm {
namespace Utility {

namespace {

char const* const KIND_NAMES[] = {"GET", "POST", "PUT", "DEL"};

bool validKind(int type)
{
    return type >= requestInfo::GET && type <= requestInfo::DEL;
}

} // namespace

AsyncMultiRequest::AsyncMultiRequest(boost::asio::io_context& io, boost::shared_ptr<asio::ConnectionInfo> connection,
    ILogger* logger, bool stopOnError, bool verbose)
    : LoggerOwner(logger, ""), m_verbose(verbose), m_io(io), m_connection(std::move(connection)), m_pause(io),
      m_stopOnError(stopOnError)
{
}

AsyncMultiRequest::AsyncMultiRequest(boost::asio::io_context& io, boost::shared_ptr<CloudServices::ISession> session,
    ILogger* logger, bool stopOnError, bool verbose)
    : LoggerOwner(logger, ""), m_verbose(verbose), m_io(io), m_session(std::move(session)), m_pause(io),
      m_stopOnError(stopOnError)
{
}

AsyncMultiRequest::~AsyncMultiRequest()
{
    // Nothing is in flight here (every request and pause holds the object): the end is reported
    // directly.
    if (m_running)
        endProcess(12);
    boost::system::error_code ignored;
    m_pause.cancel(ignored);
}

void AsyncMultiRequest::addRequest(requestInfo const& info, boost::posix_time::time_duration const& pause)
{
    if (!validKind(info.type)) {
        ZELM_ERROR(this->logger(), " Unknown request kind " << info.type << ", request: "
                                                            << http::detail::maskUrlPassword(info.url));
        return;
    }
    if (m_running && !m_inCallback) {
        ZELM_ERROR(this->logger(), " Cannot add requstes during processing, request: "
                                       << http::detail::maskUrlPassword(info.url));
        // From another thread the end is taken to the io_context like stop.
        boost::shared_ptr<AsyncMultiRequest> self = weak_from_this().lock();
        std::uint64_t const run = m_run.load();
        if (self)
            boost::asio::post(m_io, [self, run]() {
                if (self->m_running && self->m_run.load() == run)
                    self->endProcess(4);
            });
        return;
    }
    std::size_t size;
    {
        boost::mutex::scoped_lock lock(m_queueMutex);
        m_queue.push_back(Entry{info, pause});
        size = m_queue.size();
    }
    if (m_verbose)
        ZELM_DEBUG(this->logger(), " Push request to queue : " << size << "." << http::detail::maskUrlPassword(info.url));
}

void AsyncMultiRequest::addGetRequest(std::string const& url, boost::posix_time::time_duration const& pause,
    RequestHandler handler)
{
    addRequest(requestInfo(url, requestInfo::GET, std::string(), http::HttpHeaders(), handler), pause);
}

void AsyncMultiRequest::addGetRequest(std::string const& url, http::HttpHeaders const& headers,
    boost::posix_time::time_duration const& pause, RequestHandler handler)
{
    addRequest(requestInfo(url, requestInfo::GET, std::string(), headers, handler), pause);
}

void AsyncMultiRequest::addPostRequest(std::string const& url, std::string const& body,
    boost::posix_time::time_duration const& pause, RequestHandler handler)
{
    addRequest(requestInfo(url, requestInfo::POST, body, http::HttpHeaders(), handler), pause);
}

void AsyncMultiRequest::addPutRequest(std::string const& url, std::string const& body,
    boost::posix_time::time_duration const& pause, RequestHandler handler)
{
    addRequest(requestInfo(url, requestInfo::PUT, body, http::HttpHeaders(), handler), pause);
}

void AsyncMultiRequest::start(FinalHandler handler)
{
    std::uint32_t expected = 0;
    if (!m_running.compare_exchange_strong(expected, 1)) {
        ZELM_DEBUG(this->logger(), " Start is already called");
        if (handler)
            handler(3);
        return;
    }
    boost::shared_ptr<AsyncMultiRequest> self = weak_from_this().lock();
    if (!self) {
        ZELM_DEBUG(this->logger(), " Object was created incorrectly or expired");
        m_running = 0;
        if (handler)
            handler(4);
        return;
    }
    m_run.fetch_add(1);
    m_handler = handler;
    // Each run reports its own failures, not those of an earlier run.
    m_lastResult = 0;
    {
        boost::mutex::scoped_lock lock(m_queueMutex);
        m_total = m_queue.size();
    }
    if (m_verbose)
        ZELM_DEBUG(this->logger(), " Begin of multi-request, size:" << m_total);
    process();
}

void AsyncMultiRequest::stop()
{
    if (!m_running)
        return;
    boost::shared_ptr<AsyncMultiRequest> self = weak_from_this().lock();
    if (!self) {
        endProcess(12);
        return;
    }
    std::uint64_t const run = m_run.load();
    boost::asio::post(m_io, [self, run]() {
        if (self->m_running && self->m_run.load() == run)
            self->endProcess(12);
    });
}

std::string AsyncMultiRequest::toString() const
{
    boost::mutex::scoped_lock lock(m_queueMutex);
    std::string text;
    for (Entry const& entry : m_queue) {
        if (!text.empty())
            text += "\r\n";
        text += KIND_NAMES[entry.info.type];
        text += ": " + entry.info.url;
        if (!entry.info.body.empty())
            text += " " + entry.info.body;
    }
    return text;
}

void AsyncMultiRequest::process()
{
    if (!m_running)
        return;
    std::list<Entry> front;
    std::size_t left;
    {
        boost::mutex::scoped_lock lock(m_queueMutex);
        if (!m_queue.empty())
            front.splice(front.begin(), m_queue, m_queue.begin());
        left = m_queue.size();
    }
    if (front.empty()) {
        endProcess(m_lastResult);
        return;
    }
    Entry const& entry = front.front();
    std::uint64_t const position = m_total > left ? m_total - left : 1;
    if (m_verbose)
        ZELM_DEBUG(this->logger(), " Send " << position << "." << http::detail::maskUrlPassword(entry.info.url));
    boost::shared_ptr<AsyncMultiRequest> self = shared_from_this();
    std::uint64_t const run = m_run.load();
    std::string const url = entry.info.url;
    boost::posix_time::time_duration const pause = entry.pause;
    RequestHandler const handler = entry.info.handler;
    // One completion per request even if a session both refuses and calls back.
    auto done = boost::make_shared<std::atomic<bool>>(false);
    RequestHandler completion = [self, url, pause, handler, run, done](boost::system::error_code const& error,
                                    std::vector<char> const& body, http::HttpResponse const& response) {
        if (done->exchange(true))
            return;
        self->handleRequest(error, body, response, url, pause, handler, run);
    };
    if (m_session) {
        CloudServices::RequestType const types[] = {
            CloudServices::GET, CloudServices::POST, CloudServices::PUT, CloudServices::DELETE};
        boost::shared_ptr<http::ICancellation> const started = m_session->AsyncRequest(m_io, types[entry.info.type],
            url, entry.info.body, completion, entry.info.headers, 0, nullptr);
        if (!started) {
            // The session started nothing: the request fails instead of holding the run for ever.
            boost::asio::post(m_io, [completion]() {
                completion(makeZelmError(256), std::vector<char>(), http::HttpResponse());
            });
        }
        return;
    }
    // Every kind with the queue's logger (a timeout of 0 keeps the default): why a device refuses
    // the credentials is said there.
    http::HttpRequest request(http::HTTP_METHOD_GET, url);
    request.headers = entry.info.headers;
    switch (entry.info.type) {
    case requestInfo::GET:
        http::asyncGetEx(m_connection, request, m_io, 0, completion, nullptr, this->logger());
        break;
    case requestInfo::POST:
        http::asyncPostEx(m_connection, url, entry.info.body, m_io, 0, completion, entry.info.headers, nullptr,
            this->logger());
        break;
    case requestInfo::PUT:
        http::asyncPutEx(m_connection, url, entry.info.body, m_io, completion, this->logger(), entry.info.headers,
            nullptr);
        break;
    default:
        request.method = http::HTTP_METHOD_DELETE;
        http::asyncGetEx(m_connection, request, m_io, 0, completion, nullptr, this->logger());
        break;
    }
}

void AsyncMultiRequest::handleRequest(boost::system::error_code const& error, std::vector<char> const& body,
    http::HttpResponse const& response, std::string url, boost::posix_time::time_duration pause,
    RequestHandler handler, std::uint64_t run)
{
    if (!m_running || run != m_run.load())
        return;
    std::size_t left;
    {
        boost::mutex::scoped_lock lock(m_queueMutex);
        left = m_queue.size();
    }
    std::uint64_t const position = m_total > left ? m_total - left : 1;
    if (m_verbose)
        ZELM_DEBUG(this->logger(), " Sent " << position << "." << http::detail::maskUrlPassword(url));
    long const code = classifyQueuedResponse(this->logger(), error, body, response, url);
    if (code != 0) {
        m_lastResult = code;
        if (m_stopOnError) {
            endProcess(code);
            return;
        }
    }
    if (handler) {
        m_inCallback = 1;
        handler(error, body, response);
        m_inCallback = 0;
    }
    if (!m_running || run != m_run.load())
        return;
    boost::system::error_code ignored;
    m_pause.expires_at(boost::posix_time::microsec_clock::universal_time() + pause, ignored);
    boost::shared_ptr<AsyncMultiRequest> self = shared_from_this();
    m_pause.async_wait([self, run](boost::system::error_code const& ec) {
        if (ec == boost::asio::error::operation_aborted || run != self->m_run.load())
            return;
        self->process();
    });
}

void AsyncMultiRequest::endProcess(long result)
{
    if (m_verbose)
        ZELM_DEBUG(this->logger(), " End of multi-request, result=" << result);
    boost::system::error_code ignored;
    m_pause.cancel(ignored);
    FinalHandler handler;
    handler.swap(m_handler);
    m_running = 0;
    if (handler)
        handler(result);
}

} // namespace Utility
} // namespace Zelm
