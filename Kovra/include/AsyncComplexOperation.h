// The asynchronous step machine under every HTTP exchange of the library (requests, server-sent
// events, OAuth2, file upload, the RTSP-over-HTTP tunnel): a fixed list of steps run one after
// another on the caller's io_context, one deadline re-armed before every step, jumps steered by the
// codes of the "Kovra.http.changestep" category, and one final handler posted exactly once.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

#include <boost/asio/deadline_timer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/enable_shared_from_this.hpp>
#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/system/error_code.hpp>
#include <boost/weak_ptr.hpp>

#include "LoggerHelper.h"
#include "sdk/Logger.h"

namespace Zelm {
namespace asio {
class ConnectionInfo;
}

namespace http {
class IHttpAuthorizer;

namespace detail {

// Codes of this category are instructions to the step machine, not failures: -2 finishes the
// operation with success, the positive codes jump as the operation's code map says.
class change_step_category : public boost::system::error_category {
public:
    char const* name() const noexcept override;
    std::string message(int value) const override;
};

boost::system::error_category const& get_change_step_category();

inline boost::system::error_code makeChangeStep(int code)
{
    return boost::system::error_code(code, get_change_step_category());
}

// The step-change code that finishes an operation at once with success.
constexpr int FINISH_STEPS = -2;

} // namespace detail

// One entry of a code map: when step Step completes with step-change code Code, the machine
// continues at step Next. A code map is a std::tuple of these.
template <unsigned Step, int Code, unsigned Next>
struct Translate {
    static constexpr unsigned step = Step;
    static constexpr int code = Code;
    static constexpr unsigned next = Next;
};

namespace detail {

template <class Map>
struct CodesLookup;

template <class... Entries>
struct CodesLookup<std::tuple<Entries...>> {
    static bool find(unsigned step, int code, unsigned& next)
    {
        return ((step == Entries::step && code == Entries::code ? (next = Entries::next, true) : false) || ...);
    }
};

template <class Step, class = void>
struct HasReset : std::false_type {
};
template <class Step>
struct HasReset<Step, std::void_t<decltype(std::declval<Step&>().reset())>> : std::true_type {
};

// Steps that keep per-run state (the reconnect flag of the response step) start each run afresh.
template <class Step>
void resetStep(Step& step)
{
    if constexpr (HasReset<Step>::value)
        step.reset();
}

} // namespace detail

typedef boost::asio::ssl::stream<boost::asio::ip::tcp::socket> SslStream;

// The placeholder TLS stream: a context with no TLS connection of its own binds its stream to it,
// and the connect step refuses to open TLS on it.
SslStream& makeFakeSocket();

// The sockets and buffers of one exchange. At most one of the two sockets is open at a time: the
// plain socket for http, the TLS stream for https.
class SocketHolderContext {
public:
    explicit SocketHolderContext(boost::asio::io_context& io);
    SocketHolderContext(SocketHolderContext const&) = delete;
    SocketHolderContext& operator=(SocketHolderContext const&) = delete;
    ~SocketHolderContext();

    // The TLS context and stream are made on first use: building an OpenSSL context costs more
    // than a whole plain request, and most devices speak plain HTTP.
    SslStream& sslStream();
    boost::asio::ssl::context& sslContext();
    bool hasSslStream() const { return m_sslStream != nullptr; }
    // A new TLS stream over a closed socket: a TLS connection made after a shutdown starts from a
    // fresh session state. Only while no operation is pending on the old stream.
    void resetSslStream();
    // Borrowing a TLS stream of another owner: the RTSP tunnel's GET runs on the RTSP
    // connection's own stream and hands it back (or the one it made on reconnecting) afterwards.
    void adoptSslStream(std::unique_ptr<SslStream> stream) { m_sslStream = std::move(stream); }
    std::unique_ptr<SslStream> releaseSslStream() { return std::move(m_sslStream); }

    // What a step that waits on something other than a socket (the OAuth2 token) leaves for the
    // time-out and cancellation to call; closing the sockets alone would not end that wait.
    boost::function<void()> pendingAbort;

    boost::asio::io_context& ioContext;
    boost::asio::ip::tcp::socket socket;
    boost::asio::streambuf responseBuffer;
    ILogger* logger = nullptr;
    boost::shared_ptr<IHttpAuthorizer> authorizer;
    boost::shared_ptr<asio::ConnectionInfo> connection;
    // The name sent as TLS server name indication; the endpoint's address when empty.
    std::string serverName;
    // The last answer's head said the server keeps the connection open (set by the head reader).
    bool persistent = false;

    // Called by the engine when the operation ends, whatever the outcome; contexts that hold a
    // shared resource across steps release it here.
    void onFinish() {}
    // Called by the engine when a new run starts.
    void onStart() {}

private:
    std::unique_ptr<boost::asio::ssl::context> m_sslContext;
    std::unique_ptr<SslStream> m_sslStream;
};

// Closes the context's connection: the plain socket when it is open, otherwise the TLS stream's
// socket (shut down both ways, then closed). It never blocks: no close_notify exchange is awaited,
// since a device that does not answer it would hold the calling thread. Errors are ignored.
void handleTimeout(SocketHolderContext& context);

// True when the socket of the TLS stream is open.
inline bool isSslOpen(SocketHolderContext& context)
{
    return context.hasSslStream() && context.sslStream().lowest_layer().is_open();
}

class ICancellation {
public:
    virtual void cancel() = 0;
    virtual ~ICancellation() {}
};

// Cancels one operation; never keeps it alive.
template <class Op>
class BaseCancellation : public ICancellation {
public:
    explicit BaseCancellation(boost::weak_ptr<Op> operation) : m_operation(std::move(operation)) {}
    void cancel() override
    {
        if (boost::shared_ptr<Op> operation = m_operation.lock())
            operation->cancel();
    }

private:
    boost::weak_ptr<Op> m_operation;
};

template <class Steps, class Context, class CodesMap>
class AsyncComplexOperation : public Context,
                              public boost::enable_shared_from_this<AsyncComplexOperation<Steps, Context, CodesMap>> {
public:
    typedef AsyncComplexOperation<Steps, Context, CodesMap> This;
    typedef boost::function<void(boost::system::error_code const&)> FinalHandler;
    static constexpr unsigned DONE = std::tuple_size<Steps>::value;

    // The completion handed to every step: continues the machine on the operation it holds.
    // Usable directly as an Asio completion handler (with or without a byte count).
    class StepCompletion {
    public:
        explicit StepCompletion(boost::shared_ptr<This> operation) : m_operation(std::move(operation)) {}
        void operator()(boost::system::error_code const& ec) const { m_operation->handleStep(ec); }
        void operator()(boost::system::error_code const& ec, std::size_t) const { m_operation->handleStep(ec); }
        This& operation() const { return *m_operation; }

    private:
        boost::shared_ptr<This> m_operation;
    };

    template <class... Args>
    explicit AsyncComplexOperation(boost::asio::io_context& io, Args&&... args)
        : Context(io, std::forward<Args>(args)...), deadline(io)
    {
    }

    // Stores the final handler and runs the step at the index. A reused operation must not have a
    // run in progress; each run starts with fresh step-machine state.
    void start(FinalHandler handler, unsigned index)
    {
        finalHandler = std::move(handler);
        step = index;
        m_running = true;
        m_cancelled = false;
        m_timedOut = false;
        m_run.fetch_add(1);
        resetSteps(std::make_index_sequence<DONE>());
        Context::onStart();
        doStep();
    }

    void doStep()
    {
        if (!m_running)
            return;
        if (m_cancelled) {
            finish(boost::asio::error::operation_aborted);
            return;
        }
        if (step >= DONE) {
            finish(boost::system::error_code());
            return;
        }
        armDeadline();
        runStep(std::make_index_sequence<DONE>());
    }

    void handleStep(boost::system::error_code const& ec)
    {
        if (!m_running)
            return;
        disarmDeadline();
        if (m_cancelled) {
            finish(boost::asio::error::operation_aborted);
            return;
        }
        if (!ec) {
            ++step;
            doStep();
            return;
        }
        if (ec.category() == detail::get_change_step_category()) {
            unsigned next = 0;
            if (ec.value() == detail::FINISH_STEPS) {
                finish(boost::system::error_code());
            } else if (detail::CodesLookup<CodesMap>::find(step, ec.value(), next)) {
                step = next;
                doStep();
            } else {
                finish(ec);
            }
            return;
        }
        // A step that failed after its deadline had closed the connection reports the time-out,
        // not the socket error the closing produced.
        finish(m_timedOut ? boost::system::error_code(110, boost::system::system_category()) : ec);
    }

    void handleTimer(boost::system::error_code const& ec, std::uint64_t generation)
    {
        if (ec || generation != m_timerGeneration || !m_running)
            return;
        ZELM_ERROR(Context::logger, " [aco " << static_cast<void const*>(this) << "] timeout");
        m_timedOut = true;
        abortPending();
    }

    // Posts the final handler once, bound to the code, and empties it.
    void finish(boost::system::error_code const& ec)
    {
        if (!m_running)
            return;
        m_running = false;
        disarmDeadline();
        this->pendingAbort.clear();
        Context::onFinish();
        FinalHandler handler;
        handler.swap(finalHandler);
        if (handler) {
            boost::shared_ptr<This> self = this->shared_from_this();
            boost::asio::post(this->ioContext, [self, handler, ec]() { handler(ec); });
        }
    }

    // Safe from any thread: the work is posted to the operation's io_context and touches only the
    // run that was in progress when cancel was called.
    void cancel()
    {
        boost::shared_ptr<This> self = this->shared_from_this();
        std::uint64_t const run = m_run.load();
        boost::asio::post(this->ioContext, [self, run]() {
            if (!self->m_running || self->m_run.load() != run)
                return;
            self->m_cancelled = true;
            self->abortPending();
        });
    }

    bool running() const { return m_running; }

    // Gives the pending step a fresh deadline: for steps that see progress within one run (a body
    // that keeps arriving, interim answers of a server at work), so that the deadline bounds a
    // silence rather than a whole long transfer. Nothing after the deadline has expired.
    void extendDeadline()
    {
        if (m_running && !m_timedOut)
            armDeadline();
    }

    Steps steps;
    unsigned step = 0;
    boost::asio::deadline_timer deadline;
    boost::posix_time::time_duration timeout = boost::posix_time::seconds(10);
    bool deadlineDisabled = false;
    FinalHandler finalHandler;

private:
    template <std::size_t... I>
    void runStep(std::index_sequence<I...>)
    {
        StepCompletion completion(this->shared_from_this());
        unsigned const current = step;
        (void)((current == I ? (std::get<I>(steps)(*this, completion), true) : false) || ...);
    }

    template <std::size_t... I>
    void resetSteps(std::index_sequence<I...>)
    {
        (detail::resetStep(std::get<I>(steps)), ...);
    }

    void armDeadline()
    {
        ++m_timerGeneration;
        m_timedOut = false;
        // No deadline at all when disabled or infinite (the uploader's choice): a step then ends
        // only by its own completion, and its errors are reported as they are.
        if (deadlineDisabled || timeout.is_special() || timeout.is_negative())
            return;
        boost::system::error_code ignored;
        deadline.expires_from_now(timeout, ignored);
        boost::shared_ptr<This> self = this->shared_from_this();
        std::uint64_t const generation = m_timerGeneration;
        deadline.async_wait(
            [self, generation](boost::system::error_code const& ec) { self->handleTimer(ec, generation); });
    }

    void disarmDeadline()
    {
        // A wait that completed but has not run yet is told apart by its generation.
        ++m_timerGeneration;
        boost::system::error_code ignored;
        deadline.cancel(ignored);
    }

    void abortPending()
    {
        handleTimeout(*this);
        if (this->pendingAbort) {
            boost::function<void()> abort;
            abort.swap(this->pendingAbort);
            abort();
        }
    }

    bool m_running = false;
    bool m_cancelled = false;
    bool m_timedOut = false;
    std::uint64_t m_timerGeneration = 0;
    std::atomic<std::uint64_t> m_run{0};
};

} // namespace http
} // namespace Zelm
