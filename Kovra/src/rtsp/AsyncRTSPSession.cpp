// The light asynchronous RTSP 1.0 control session (RFC 2326): requests written one at a time
// from a queue, answers read into one buffer and matched by CSeq, Basic or Digest authorisation.
#include "rtsp/AsyncRTSPSession.h"

#include <cstdlib>
#include <deque>
#include <istream>
#include <sstream>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/regex.hpp>
#include <boost/enable_shared_from_this.hpp>
#include <boost/make_shared.hpp>

#include "Limits.h"
#include "core/Errors.h"
#include "http/HttpAuthorizer.h"
#include "http/HttpConstants.h"
#include "http/HttpHeaders.h"
#include "http/HttpMessage.h"
#include "rtsp/RtspConstants.h"
#include "rtsp/RtspHeaderParsers.h"
#include "rtsp/RtspUrl.h"

namespace Zelm {
namespace http {

namespace {

// What one read asks for: an answer's head and body are small, interleaved media comes in
// segments of a few kilobytes.
std::size_t const READ_CHUNK = 20000;

// The one error for failures found by the session and not by the socket: no connection info, a
// request that cannot be formatted, or an answer without a usable length, Session or Transport
// header.
boost::system::error_code requestFailed()
{
    return Utility::makeZelmError(256);
}

// Runs the handler exactly once: by call, or with operation_aborted when the last copy of the
// completion that holds it is released without a call (its io_context went away).
struct OnceHandler {
    explicit OnceHandler(AsyncRTSPSession::Handler f) : function(std::move(f)) {}
    ~OnceHandler()
    {
        // Still set only when no call was made, because the call operator empties it. An exception
        // leaving a destructor would end the program, so whatever the handler throws is swallowed.
        if (function) {
            try {
                function(boost::asio::error::operation_aborted, 0);
            } catch (...) {
            }
        }
    }
    void operator()(boost::system::error_code const& ec, int status)
    {
        AsyncRTSPSession::Handler f;
        // Emptied before the call, so that a second call, or the destructor, finds nothing left to
        // run. It also frees what the handler captured as soon as it returns.
        f.swap(function);
        if (f)
            f(ec, status);
    }
    AsyncRTSPSession::Handler function;
};

// The same guarantee for SETUP, whose handler also takes the client port and the interleaved
// channel; -1 stands for none.
struct OnceSetup {
    explicit OnceSetup(AsyncRTSPSession::SetupHandler f) : function(std::move(f)) {}
    ~OnceSetup()
    {
        if (function) {
            try {
                function(boost::asio::error::operation_aborted, 0, -1, -1);
            } catch (...) {
            }
        }
    }
    void operator()(boost::system::error_code const& ec, int status, int clientPort, int channel)
    {
        AsyncRTSPSession::SetupHandler f;
        f.swap(function);
        if (f)
            f(ec, status, clientPort, channel);
    }
    AsyncRTSPSession::SetupHandler function;
};

// The path of a Content-Base that names a host and a path ("rtsp://host[:port]/path" gives
// "/path", up to a line break); false for any other value, which leaves the url as it is.
bool contentBasePath(std::string const& base, std::string& path)
{
    static boost::regex const RE_URL("rtsp://[^/]+(/[^\\r\\n]*)");
    boost::smatch match;
    if (!boost::regex_search(base, match, RE_URL, boost::match_continuous))
        return false;
    path = match[1].str();
    return true;
}

// The path of an absolute URL ("rtsp://host[:port]/path" gives "/path"), "/" without one.
std::string absoluteUrlPath(std::string const& url)
{
    std::size_t const hostStart = 7; // after "rtsp://", any letter case
    std::size_t const slash = url.find('/', hostStart);
    if (slash == std::string::npos || slash == hostStart)
        return "/";
    std::size_t const lineEnd = url.find_first_of("\r\n", slash);
    return url.substr(slash, lineEnd == std::string::npos ? std::string::npos : lineEnd - slash);
}

} // namespace

// Holds all the state of a session and is kept alive by its pending completions, so it can outlive
// the AsyncRTSPSession. Connecting runs OPTIONS, DESCRIBE and the SDP body in turn and passes one
// handler along; later requests stand alone. Each request goes through format and write, then
// readReply if its answer is wanted. Nothing is locked, so calls must not overlap the completions.
// A request that awaits an answer must not start before the previous one's handler has run, as
// both would read into the same buffer.
struct AsyncRTSPContext : boost::enable_shared_from_this<AsyncRTSPContext> {
    typedef boost::function<void(boost::system::error_code const&, boost::shared_ptr<HttpResponse>)> ReplyHandler;
    typedef boost::function<void(boost::system::error_code const&)> WriteHandler;

    AsyncRTSPContext(boost::asio::io_context& context, boost::shared_ptr<asio::ConnectionInfo> description,
        std::string const& path, int port)
        : io(context), socket(context), response(Limits::RTSP_READ_BUFFER_SIZE), url(path), info(std::move(description)),
          sessionHeaders("", "")
    {
        // Only the port is set here; connect() fills in the address.
        endpoint.port(static_cast<unsigned short>(port));
        if (info)
            authorizer.reset(info->createDefaultAuthorizer());
    }

    boost::asio::io_context& io;
    Utility::TcpSocketWrapper socket;
    boost::asio::ip::tcp::endpoint endpoint;
    boost::asio::streambuf response;
    // A path, not a full URL: format() puts the scheme and host in front. A Content-Base in the
    // DESCRIBE answer replaces it.
    std::string url;
    std::string sessionId;
    // In seconds; RFC 2326 gives 60 as the default.
    int sessionTimeout = 60;
    // The number of the last request formatted, 0 before the first.
    int cseq = 0;
    boost::shared_ptr<asio::ConnectionInfo> info;
    // Serves only as a store of headers copied into every request. Session stays once a SETUP has
    // succeeded; Accept and Transport are put in for one kind of request and taken out again.
    HttpRequest sessionHeaders;
    boost::shared_ptr<IHttpAuthorizer> authorizer;
    std::vector<Utility::SDP::SessionDescription> descriptions;
    // The front entry is the one being written. It stays queued until its completion and counts
    // towards the queue limit.
    std::deque<std::pair<Utility::SharedBuffer, WriteHandler>> writes;
    bool writing = false;
    // Also counts down interleaved frames. It is a member because the bytes to drop can stretch
    // over several reads, each of which enters readReply() afresh.
    std::size_t skipBody = 0; // body bytes of an earlier answer still to drop
    // Never reset: OPTIONS and DESCRIBE draw on the same allowance for the whole session.
    unsigned authResends = 0;

    template <class F>
    void post(F f)
    {
        // Failures found before any input or output are reported this way, so that a handler does
        // not run inside the very call that was given it.
        boost::asio::post(io, std::move(f));
    }

    // Formats the request; false (nothing written) when it cannot be: not connected, or a text
    // with a line break of its own.
    bool format(std::string const& method, std::string const& path, std::string& out)
    {
        // Asking for the peer serves two purposes: it fails on a socket that is not connected, and
        // it supplies the host of the request URL.
        boost::system::error_code ec;
        auto const remote = socket.socket().remote_endpoint(ec);
        if (ec || !isRtspToken(method) || !isSingleLine(path))
            return false;
        // "live" becomes "/live" and an empty path becomes "/".
        std::string target = path;
        if (target.empty() || target[0] != '/')
            target.insert(0, 1, '/');
        std::string const requestUrl = "rtsp://" + urlHostText(remote.address()) + target;
        HttpRequest request(method, requestUrl);
        // A copy, so that the Authorization header set below stays with this request. A Digest
        // credential covers the method and the URL and does not fit another request.
        request.headers = sessionHeaders.headers;
        if (authorizer && info) {
            try {
                std::string const credential =
                    authorizer->generateAuthHeader(method, requestUrl, info->login, info->password);
                if (!credential.empty())
                    request.headers.set(HTTP_HEADER_AUTHORIZATION, credential);
            } catch (std::exception const&) {
                // no credential can be made: the request goes without and the server decides
            }
        }
        std::ostringstream text;
        // The next number is written but not yet taken: if the stream fails, cseq stays as it was.
        text << method << ' ' << requestUrl << " RTSP/1.0\r\nCSeq: " << (cseq + 1) << "\r\n" << request.headers;
        if (!text)
            return false;
        ++cseq;
        out = text.str();
        return true;
    }

    void write(std::string&& text, WriteHandler done)
    {
        std::vector<char> bytes(text.begin(), text.end());
        // The refused request has already used its CSeq. The gap does not disturb readReply(),
        // which only asks whether a number is lower than the expected one.
        if (writes.size() >= Limits::RTSP_WRITE_QUEUE) {
            post([done] { done(boost::asio::error::no_buffer_space); });
            return;
        }
        writes.emplace_back(Utility::SharedBuffer(std::move(bytes)), std::move(done));
        // With a write in flight the entry just waits; the completion in writeNext() picks it up.
        if (!writing)
            writeNext();
    }

    void writeNext()
    {
        if (writes.empty()) {
            writing = false;
            return;
        }
        writing = true;
        auto self = shared_from_this();
        socket.async_write_some(writes.front().first, [self](boost::system::error_code const& ec, std::size_t) {
            // The handler is moved out first because pop_front() destroys the entry. After a
            // failed write the rest of the queue is still tried, so every queued handler hears of
            // its own result.
            WriteHandler done = std::move(self->writes.front().second);
            self->writes.pop_front();
            self->writeNext();
            if (done)
                done(ec);
        });
    }

    // Sends the method for the path and reads its answer (with reply) or not.
    void request(std::string const& method, std::string const& path, ReplyHandler reply)
    {
        // Only the DESCRIBE body is wanted. It is left at the front of the buffer for readBody();
        // any other body is dropped before the reply.
        bool const keepBody = method == RTSP_METHOD_DESCRIBE;
        std::string text;
        if (!format(method, path, text)) {
            post([reply] { reply(requestFailed(), boost::shared_ptr<HttpResponse>()); });
            return;
        }
        // Kept by value, since a keep-alive sent while this answer is awaited moves cseq on.
        int const expected = cseq;
        auto self = shared_from_this();
        write(std::move(text), [self, reply, expected, keepBody](boost::system::error_code const& ec) {
            if (ec)
                reply(ec, boost::shared_ptr<HttpResponse>());
            else
                self->readReply(expected, reply, keepBody);
        });
    }

    // An answer that still comes stays unread until the next readReply(), which drops it by its
    // lower CSeq.
    void requestWithoutReply(std::string const& method, bool closeAfter)
    {
        std::string text;
        // A request that cannot be formatted, for example on a lost connection, must still close
        // when it was the last one.
        if (!format(method, url, text)) {
            if (closeAfter)
                close();
            return;
        }
        auto self = shared_from_this();
        write(std::move(text), [self, closeAfter](boost::system::error_code const&) {
            if (closeAfter)
                self->close(); // handleTeardownRequest(): the answer is not awaited
        });
    }

    void close()
    {
        socket.close();
    }

    // A failed read ends the connection, so that every later request fails at once: the end of
    // the stream is signalled only once, and a server that closes only its own half (as a
    // lingering close does) sends no reset, so a later read would wait for ever.
    void readFailed()
    {
        close();
    }

    void readMore(int expected, ReplyHandler reply, bool keepBody)
    {
        // A full buffer without a complete item cannot make progress. Reading on would also make
        // prepare() throw, as it may not grow the buffer past max_size(); the room below is
        // limited for the same reason.
        if (response.size() >= response.max_size()) {
            reply(boost::asio::error::no_buffer_space, boost::shared_ptr<HttpResponse>());
            return;
        }
        std::size_t const room = response.max_size() - response.size();
        auto buffer = response.prepare(room < READ_CHUNK ? room : READ_CHUNK);
        auto self = shared_from_this();
        socket.async_read_some(boost::asio::mutable_buffer(buffer.data(), buffer.size()),
            [self, expected, reply, keepBody](boost::system::error_code const& ec, std::size_t n) {
                self->response.commit(n);
                if (ec) {
                    // Closed before the reply, so that a request made from inside the handler
                    // already fails in format().
                    self->readFailed();
                    reply(ec, boost::shared_ptr<HttpResponse>());
                } else {
                    self->readReply(expected, reply, keepBody);
                }
            });
    }

    // Drops the body of an answer whose body nobody reads (a SETUP or PLAY answer with text), so
    // that it is not taken for the next answer or for media.
    void dropBody(std::size_t remaining, boost::shared_ptr<HttpResponse> answer, ReplyHandler reply)
    {
        // With 300 bytes to drop and 120 in the buffer, 120 go now and 180 remain for the next
        // read. Bytes beyond the body are left for the next reader.
        std::size_t const n = response.size() < remaining ? response.size() : remaining;
        response.consume(n);
        remaining -= n;
        if (!remaining) {
            reply(boost::system::error_code(), answer);
            return;
        }
        // Reached only when the buffer has been emptied, so its whole capacity is free.
        auto buffer = response.prepare(READ_CHUNK);
        auto self = shared_from_this();
        socket.async_read_some(boost::asio::mutable_buffer(buffer.data(), buffer.size()),
            [self, remaining, answer, reply](boost::system::error_code const& ec, std::size_t got) {
                self->response.commit(got);
                if (ec) {
                    self->readFailed();
                    // The answer goes along with the error, so the caller still learns the status.
                    reply(ec, answer);
                } else
                    self->dropBody(remaining, answer, reply);
            });
    }

    // Takes the answer to the request with CSeq expected from the buffer, reading as needed.
    // Interleaved frames ahead of it (media that follows PLAY before its answer is read) and the
    // answers of earlier requests written without a reader (keep-alives) are dropped.
    void readReply(int expected, ReplyHandler reply, bool keepBody)
    {
        // Each turn takes one item off the front of the buffer: bytes to skip, line breaks, a
        // media frame or an answer. The pointer and size are fetched anew because consume() makes
        // the old ones invalid.
        for (;;) {
            char const* data = static_cast<char const*>(response.data().data());
            std::size_t size = response.size();
            if (skipBody) {
                std::size_t const n = size < skipBody ? size : skipBody;
                response.consume(n);
                skipBody -= n;
                if (skipBody)
                    return readMore(expected, reply, keepBody);
                continue;
            }
            std::size_t blank = 0;
            while (blank < size && (data[blank] == '\r' || data[blank] == '\n'))
                ++blank;
            // Line breaks between messages are removed so that the first byte tells a media frame
            // from an answer.
            if (blank) {
                response.consume(blank);
                continue;
            }
            if (size && data[0] == RTSP_INTERLEAVED_MAGIC) {
                // The length lies in the third and fourth byte of the frame header, so all four
                // must be there before it can be read.
                if (size < 4)
                    return readMore(expected, reply, keepBody);
                // The four header bytes plus the payload length, high byte first: 0x05 and 0x78
                // give 1400, so 1404 bytes are skipped. Without the unsigned casts a byte above
                // 0x7F would turn negative.
                skipBody = 4u + ((static_cast<unsigned char>(data[2]) << 8) | static_cast<unsigned char>(data[3]));
                continue;
            }
            auto const head = http::findHeadEnd(data, data + size);
            char const* const headEnd = head.first;
            if (!head.second) {
                // The limit is checked only while the end of the head has not been found. It stops
                // a peer that never ends its head from filling the buffer.
                if (size >= Limits::RTSP_HEADER_BLOCK_SIZE) {
                    reply(boost::asio::error::message_size, boost::shared_ptr<HttpResponse>());
                    return;
                }
                return readMore(expected, reply, keepBody);
            }
            auto answer = boost::make_shared<HttpResponse>();
            {
                std::istringstream head(std::string(data, headEnd));
                head >> *answer;
            }
            // From here on data and headEnd point at consumed bytes; only the parsed answer may be
            // used. The body, if there is one, is now at the front.
            response.consume(static_cast<std::size_t>(headEnd - data));
            std::string const& sequence = answer->headers.get(RTSP_HEADER_CSEQ);
            char* last = nullptr;
            long const number = sequence.empty() ? -1 : std::strtol(sequence.c_str(), &last, 10);
            // Only a clean number below the expected one marks an old answer. With 7 expected, "5"
            // is dropped, while "7", "7x" and a missing CSeq are all taken as the answer, so a
            // server that leaves the header out still works.
            if (number >= 0 && number < expected && last && *last == '\0') {
                int const length = answer->contentLength();
                if (length > 0) {
                    if (static_cast<std::size_t>(length) > Limits::RTSP_CONTENT_LENGTH) {
                        reply(boost::asio::error::message_size, boost::shared_ptr<HttpResponse>());
                        return;
                    }
                    // The next turn of the loop drops this body, reading more if needed. Otherwise
                    // its text would be taken for the next head.
                    skipBody = static_cast<std::size_t>(length);
                }
                continue;
            }
            // For DESCRIBE the length is treated as 0 here, which leaves the body in the buffer
            // and hands over the answer at once.
            int const length = keepBody ? 0 : answer->contentLength();
            if (length > 0) {
                if (static_cast<std::size_t>(length) > Limits::RTSP_CONTENT_LENGTH)
                    reply(boost::asio::error::message_size, answer);
                else
                    dropBody(static_cast<std::size_t>(length), answer, reply);
                return;
            }
            reply(boost::system::error_code(), answer);
            return;
        }
    }

    // A status of 0 means that no answer was received.
    static int statusOf(boost::shared_ptr<HttpResponse> const& answer)
    {
        return answer ? answer->status : 0;
    }

    // A challenge that the authorizer can answer sends the same request again (a bounded number
    // of times: a server that keeps challenging would otherwise be asked for ever).
    bool resendAuthorized(boost::shared_ptr<HttpResponse> const& answer)
    {
        if (!answer || !info || authResends >= Limits::RTSP_AUTH_RESENDS)
            return false;
        if (!updateHttpAuthorizer(authorizer, *answer, info->authKind == 1, nullptr))
            return false;
        // Counted only when the caller is about to send again. A challenge that cannot be answered
        // uses up nothing.
        ++authResends;
        return true;
    }

    void connect(boost::shared_ptr<OnceHandler> handler)
    {
        if (!info) {
            post([handler] { (*handler)(requestFailed(), 0); });
            return;
        }
        // Read at connect time, so an address put into the shared info after construction still
        // counts. The port remains the one given to the constructor.
        endpoint.address(info->endpoint.address());
        auto self = shared_from_this();
        socket.async_connect(endpoint, [self, handler](boost::system::error_code const& ec) {
            self->handleConnect(ec, handler);
        });
    }

    void handleConnect(boost::system::error_code const& ec, boost::shared_ptr<OnceHandler> handler)
    {
        if (ec) {
            (*handler)(ec, 0);
            return;
        }
        sendOptions(handler);
    }

    // Also the way back in after a challenge: the repeated request gets a new CSeq and a
    // credential from the updated authorizer.
    void sendOptions(boost::shared_ptr<OnceHandler> handler)
    {
        auto self = shared_from_this();
        request(RTSP_METHOD_OPTIONS, url, [self, handler](boost::system::error_code const& ec,
                                              boost::shared_ptr<HttpResponse> answer) {
            self->handleOptionsRequest(ec, answer, handler);
        });
    }

    void handleOptionsRequest(boost::system::error_code const& ec, boost::shared_ptr<HttpResponse> answer,
        boost::shared_ptr<OnceHandler> handler)
    {
        if (!ec && resendAuthorized(answer))
            return sendOptions(handler);
        int const status = statusOf(answer);
        // A refusal by the server reaches the handler with no error code and just its status, so
        // callers must check both.
        if (ec || !isSuccessStatus(status)) {
            (*handler)(ec, status);
            return;
        }
        // Set before the first DESCRIBE and kept for its repeats; handleSDPData() takes it out.
        sessionHeaders.headers.set(HTTP_HEADER_ACCEPT, CONTENT_TYPE_SDP);
        sendDescribe(handler);
    }

    void sendDescribe(boost::shared_ptr<OnceHandler> handler)
    {
        auto self = shared_from_this();
        request(RTSP_METHOD_DESCRIBE, url, [self, handler](boost::system::error_code const& ec,
                                               boost::shared_ptr<HttpResponse> answer) {
            self->handleDescribeRequest(ec, answer, handler);
        });
    }

    void handleDescribeRequest(boost::system::error_code const& ec, boost::shared_ptr<HttpResponse> answer,
        boost::shared_ptr<OnceHandler> handler)
    {
        if (!ec && resendAuthorized(answer))
            return sendDescribe(handler);
        int const status = statusOf(answer);
        if (ec || !isSuccessStatus(status)) {
            (*handler)(ec, status);
            return;
        }
        // A negative length means the header gave no usable one. A length of 0 is accepted and
        // leads to an empty body.
        int const length = answer->contentLength();
        if (length < 0 || static_cast<std::size_t>(length) > Limits::RTSP_CONTENT_LENGTH) {
            // "No content length": the body cannot be told from what follows it
            (*handler)(requestFailed(), status);
            return;
        }
        // The Content-Base is the base of later requests; it is taken before the handler runs so
        // that a SETUP started from the handler already uses it.
        contentBasePath(answer->headers.get(HTTP_HEADER_CONTENT_BASE), url);
        readBody(static_cast<std::size_t>(length), handler);
    }

    void readBody(std::size_t length, boost::shared_ptr<OnceHandler> handler)
    {
        // Nothing is consumed while the body gathers, so the whole buffer is compared with the
        // whole length each time.
        if (response.size() >= length) {
            handleSDPData(length, boost::system::error_code(), handler);
            return;
        }
        auto buffer = response.prepare(READ_CHUNK);
        auto self = shared_from_this();
        socket.async_read_some(boost::asio::mutable_buffer(buffer.data(), buffer.size()),
            [self, length, handler](boost::system::error_code const& ec, std::size_t n) {
                self->response.commit(n);
                if (ec) {
                    self->readFailed();
                    // A failed read takes the same way out, so that the descriptions and the
                    // Accept header are cleaned up before the handler gets the error.
                    self->handleSDPData(length, ec, handler);
                } else
                    self->readBody(length, handler);
            });
    }

    void handleSDPData(std::size_t length, boost::system::error_code const& ec, boost::shared_ptr<OnceHandler> handler)
    {
        // Less than the length only after a failed read. Bytes behind the body belong to what
        // follows and must stay.
        std::size_t const available = response.size() < length ? response.size() : length;
        descriptions.resize(1);
        // The assignment clears what an earlier connect may have left in the entry that resize()
        // keeps.
        descriptions[0] = Utility::SDP::SessionDescription();
        char const* first = static_cast<char const*>(response.data().data());
        char const* const last = first + available;
        // After an error the part that did arrive is not parsed, so a cut-off description is never
        // shown.
        bool parsed = !ec && Utility::SDP::parseSDP(first, last, descriptions[0]);
        while (parsed && first != last) {
            // Only white space may follow the parsed text: a closing "\r\n\r\n" is accepted, any
            // other character rejects the description.
            char const c = *first++;
            parsed = c == ' ' || c == '\t' || c == '\r' || c == '\n';
        }
        // An unreadable description is not reported as an error: the handler still gets status
        // 200, and the empty list is the only sign of it.
        if (!parsed)
            descriptions.clear();
        // Must come after the parsing, because first and last point into this buffer.
        response.consume(available);
        sessionHeaders.headers.remove(HTTP_HEADER_ACCEPT);
        (*handler)(ec, 200);
    }

    // The Transport header has to be in place already; setupUDP() and setupTCP() see to that.
    void setup(std::string const& track, boost::shared_ptr<OnceSetup> handler)
    {
        std::string path;
        // Of an absolute track URL only the path is used, since format() adds the connected host
        // itself. Any other track is appended to the session's path.
        if (isRtspUrl(track))
            path = absoluteUrlPath(track);
        else
            appendUrlPath(path, url, track);
        auto self = shared_from_this();
        request(RTSP_METHOD_SETUP, path, [self, handler](boost::system::error_code const& ec,
                                             boost::shared_ptr<HttpResponse> answer) {
            self->handleSetupRequest(ec, answer, handler);
        });
    }

    // A challenge is not answered here: its status goes to the handler like any other refusal.
    void handleSetupRequest(boost::system::error_code const& ec, boost::shared_ptr<HttpResponse> answer,
        boost::shared_ptr<OnceSetup> handler)
    {
        int const status = statusOf(answer);
        if (ec || !isSuccessStatus(status)) {
            sessionHeaders.headers.remove(HTTP_HEADER_TRANSPORT);
            (*handler)(ec, status, -1, -1);
            return;
        }
        std::string id;
        int timeout = sessionTimeout;
        int interleaved = -1;
        int clientPort = -1;
        bool const sessionRead = parseSessionHeader(answer->headers.get(HTTP_HEADER_SESSION), id, timeout);
        bool const transportRead =
            sessionRead && parseTransportHeader(answer->headers.get(HTTP_HEADER_TRANSPORT), interleaved, clientPort, nullptr);
        // Transport belongs to this one SETUP and would otherwise go out with PLAY too. It is
        // removed before the handler runs, because the handler may start the next SETUP, and a
        // later removal would take away that one's header.
        sessionHeaders.headers.remove(HTTP_HEADER_TRANSPORT);
        if (!sessionRead || !transportRead) {
            // "Bad session field" / "Bad transport field": the session cannot go on with this answer
            (*handler)(requestFailed(), status, -1, -1);
            return;
        }
        // Stored only after both headers were read, so a bad answer to a second SETUP leaves the
        // session of the first in place.
        sessionId = id;
        sessionTimeout = timeout;
        // Every later request carries the id, the next SETUP included, which puts further tracks
        // into the same session.
        sessionHeaders.headers.set(HTTP_HEADER_SESSION, id);
        (*handler)(ec, status, clientPort, interleaved);
    }

    // Sends one request for the session's path and passes on its result. For TEARDOWN the
    // connection is closed before the handler runs, whether or not the request succeeded.
    void simple(std::string const& method, boost::shared_ptr<OnceHandler> handler, bool closeAfter)
    {
        auto self = shared_from_this();
        request(method, url, [self, handler, closeAfter](boost::system::error_code const& ec,
                                 boost::shared_ptr<HttpResponse> answer) {
            if (closeAfter)
                self->close();
            (*handler)(ec, statusOf(answer));
        });
    }
};

AsyncRTSPSession::AsyncRTSPSession(boost::asio::io_context& io, boost::shared_ptr<asio::ConnectionInfo> info,
    std::string const& url, int port)
    : m_state(boost::make_shared<AsyncRTSPContext>(io, std::move(info), url, port))
{
}

AsyncRTSPSession::~AsyncRTSPSession()
{
    // Pending operations end with an error and their completions hold the state, so handlers can
    // still run after the session object is gone and must not use it.
    m_state->close();
}

void AsyncRTSPSession::connect(Handler handler)
{
    // The completions copy their handler. Sharing one OnceHandler among the copies is what makes
    // its single call hold for all of them.
    m_state->connect(boost::make_shared<OnceHandler>(std::move(handler)));
}

void AsyncRTSPSession::setupUDP(std::string const& track, int clientPort, SetupHandler handler)
{
    // RTP comes to the given port and RTCP to the next one: 5000 is announced as "5000-5001".
    m_state->sessionHeaders.headers.set(HTTP_HEADER_TRANSPORT,
        "RTP/AVP;unicast;client_port=" + std::to_string(clientPort) + "-" + std::to_string(clientPort + 1));
    setupRTSP(track, std::move(handler));
}

void AsyncRTSPSession::setupTCP(std::string const& track, int channel, SetupHandler handler)
{
    // The channel and the next form a pair, so a first track on 0 takes "0-1" and a second one
    // must start at 2 or above.
    m_state->sessionHeaders.headers.set(HTTP_HEADER_TRANSPORT,
        "RTP/AVP/TCP;unicast;interleaved=" + std::to_string(channel) + "-" + std::to_string(channel + 1));
    setupRTSP(track, std::move(handler));
}

void AsyncRTSPSession::setupRTSP(std::string const& track, SetupHandler handler)
{
    m_state->setup(track, boost::make_shared<OnceSetup>(std::move(handler)));
}

void AsyncRTSPSession::play(Handler handler)
{
    m_state->simple(RTSP_METHOD_PLAY, boost::make_shared<OnceHandler>(std::move(handler)), false);
}

// Waits for the server's answer before closing. The overload without a handler closes as soon as
// the request is written.
void AsyncRTSPSession::teardown(Handler handler)
{
    m_state->simple(RTSP_METHOD_TEARDOWN, boost::make_shared<OnceHandler>(std::move(handler)), true);
}

void AsyncRTSPSession::sendRequest(std::string const& method, Handler handler)
{
    m_state->simple(method, boost::make_shared<OnceHandler>(std::move(handler)), false);
}

void AsyncRTSPSession::teardown()
{
    m_state->requestWithoutReply(RTSP_METHOD_TEARDOWN, true);
}

void AsyncRTSPSession::sendRequest(std::string const& method)
{
    m_state->requestWithoutReply(method, false);
}

void AsyncRTSPSession::close()
{
    m_state->close();
}

// Empty until a description has been read in full. The reference shows the live list, which the
// next DESCRIBE answer replaces.
std::vector<Utility::SDP::SessionDescription> const& AsyncRTSPSession::sessionDescriptions() const
{
    return m_state->descriptions;
}

std::string const& AsyncRTSPSession::url() const
{
    return m_state->url;
}

std::string const& AsyncRTSPSession::sessionId() const
{
    return m_state->sessionId;
}

int AsyncRTSPSession::sessionTimeout() const
{
    return m_state->sessionTimeout;
}

int AsyncRTSPSession::cseq() const
{
    return m_state->cseq;
}

HttpHeaders const& AsyncRTSPSession::sessionHeaders() const
{
    return m_state->sessionHeaders.headers;
}

Utility::TcpSocketWrapper& AsyncRTSPSession::socket()
{
    return m_state->socket;
}

// Bytes received behind the last answer, such as the first media after PLAY, are in this buffer.
// Whoever reads the socket directly must take them first to keep the stream in order.
boost::asio::streambuf& AsyncRTSPSession::responseBuffer()
{
    return m_state->response;
}

// The context holds no TLS stream, so the argument is ignored and nothing of the session passes
// through the result.
SslStream& getSslSocket(AsyncRTSPContext&)
{
    return makeFakeSocket();
}

} // namespace http
} // namespace Zelm
