// The FTP client and its session state machine (RFC 959): login (USER, PASS, TYPE I), then one
// passive-mode transfer at a time (PASV, data connection, NLST, MLSD or RETR), in Boost.MSM with
// an orthogonal region that turns the first error into the session's end.
#include "ftp/FTPClient.h"

#include <exception>
#include <typeinfo>

#include <boost/asio/post.hpp>
#include <boost/make_shared.hpp>
#include <boost/mpl/vector.hpp>
#include <boost/msm/back/state_machine.hpp>
#include <boost/msm/front/functor_row.hpp>
#include <boost/msm/front/state_machine_def.hpp>

#include "LoggerHelper.h"
#include "core/Errors.h"
#include "ftp/FTPControlConnector.h"
#include "ftp/FTPDataConnector.h"

namespace msm = boost::msm;
namespace mpl = boost::mpl;

namespace Zelm {
namespace Utility {
namespace detail {

bool parsePassiveReply(boost::string_view text, boost::asio::ip::address_v4& address, unsigned short& port)
{
    auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
    auto isBlank = [](char c) { return c == ' ' || c == '\t'; };
    for (std::size_t start = 0; start < text.size(); ++start) {
        // A match that begins inside a run of digits has the same continuation as one that begins
        // at the run's start, so only run starts are tried: the search stays linear.
        if (!isDigit(text[start]) || (start > 0 && isDigit(text[start - 1])))
            continue;
        unsigned values[6];
        bool inRange = true;
        std::size_t at = start;
        int found = 0;
        for (; found < 6; ++found) {
            if (found > 0) {
                // Some servers put blanks after the commas: "(127, 0, 0, 1, 195, 80)".
                std::size_t comma = at;
                while (comma < text.size() && isBlank(text[comma]))
                    ++comma;
                if (comma >= text.size() || text[comma] != ',')
                    break;
                at = comma + 1;
                while (at < text.size() && isBlank(text[at]))
                    ++at;
            }
            std::size_t const digits = at;
            unsigned value = 0;
            for (; at < text.size() && isDigit(text[at]); ++at) {
                value = value * 10 + static_cast<unsigned>(text[at] - '0');
                if (value > 255) {
                    inRange = false;
                    value = 256;
                }
            }
            if (at == digits)
                break;
            values[found] = value;
        }
        if (found < 6)
            continue;
        // The first six numbers decide: an address byte or port half above 255 is no address.
        if (!inRange)
            return false;
        address = boost::asio::ip::address_v4(boost::asio::ip::address_v4::bytes_type{{
            static_cast<unsigned char>(values[0]), static_cast<unsigned char>(values[1]),
            static_cast<unsigned char>(values[2]), static_cast<unsigned char>(values[3])}});
        port = static_cast<unsigned short>(values[4] * 256 + values[5]);
        return true;
    }
    return false;
}

namespace {

struct EventDoConnect {
};
struct EventOperationOk {
};
// The server logged the user in on USER alone (230): it asks for no password.
struct EventUserLoggedIn {
};
struct EventError {
    boost::system::error_code error;
};
struct EventPasvReply {
    boost::asio::ip::address_v4 address;
    unsigned short port;
};
struct EventDoComplexOperation {
    std::string command;
};
struct EventComplexOperationOk {
};

struct ReadyFlag {
};
struct ErrorModeFlag {
};

template <class Derived>
class StateMachineDef;

typedef StateMachineDef<FtpSessionStates> SessionDef;

// One transfer operation: PASV, the data connection, then the command and the data together.
struct ComplexOperationDef : msm::front::state_machine_def<ComplexOperationDef> {
    struct StartState : msm::front::state<> {
        template <class Event, class FSM>
        void on_entry(Event const&, FSM&)
        {
        }
        template <class FSM>
        void on_entry(EventDoComplexOperation const& event, FSM& fsm)
        {
            fsm.command = event.command;
            fsm.dataError.clear();
        }
    };
    struct PasvSentState : msm::front::state<> {
    };
    struct DataConnectingState : msm::front::state<> {
    };
    struct TransferState : msm::front::state<> {
    };

    struct SendPasv {
        template <class Event, class FSM, class Source, class Target>
        void operator()(Event const&, FSM& fsm, Source&, Target&)
        {
            fsm.sendPasv();
        }
    };
    struct ConnectDataChannel {
        template <class FSM, class Source, class Target>
        void operator()(EventPasvReply const& event, FSM& fsm, Source&, Target&)
        {
            fsm.connectDataChannel(event);
        }
    };
    struct SendComplexRequest {
        template <class Event, class FSM, class Source, class Target>
        void operator()(Event const&, FSM& fsm, Source&, Target&)
        {
            fsm.sendComplexRequest();
        }
    };

    typedef StartState initial_state;
    // clang-format off
    struct transition_table : mpl::vector<
        msm::front::Row<StartState,          msm::front::none, PasvSentState,       SendPasv,           msm::front::none>,
        msm::front::Row<PasvSentState,       EventPasvReply,   DataConnectingState, ConnectDataChannel, msm::front::none>,
        msm::front::Row<DataConnectingState, EventOperationOk, TransferState,       SendComplexRequest, msm::front::none>
    > {};
    // clang-format on

    void sendPasv();
    void connectDataChannel(EventPasvReply const& event);
    void sendComplexRequest();
    void handlePassiveReply(boost::system::error_code const& ec, std::string const& text,
        boost::shared_ptr<FtpSessionStates> const& session);
    void onCommandComplete(boost::system::error_code const& ec, boost::shared_ptr<FtpSessionStates> const& session);
    void onTransferComplete(boost::system::error_code const& ec, boost::shared_ptr<FtpSessionStates> const& session);
    void partDone();

    template <class FSM, class Event>
    void no_transition(Event const& event, FSM&, int state);
    template <class FSM, class Event>
    void exception_caught(Event const&, FSM&, std::exception& e);

    SessionDef* owner = nullptr;
    std::string command;
    bool firstPartPending = true;
    // A failed data connection, held until the command's final reply says why.
    boost::system::error_code dataError;
};

typedef msm::back::state_machine<ComplexOperationDef> ComplexOperation;

template <class Derived>
class StateMachineDef : public msm::front::state_machine_def<StateMachineDef<Derived>>,
                        public boost::enable_shared_from_this<Derived> {
public:
    typedef boost::function<void(char const*, unsigned long)> DataHandler;
    typedef boost::function<void(boost::system::error_code const&)> CompletionHandler;

    StateMachineDef(boost::shared_ptr<asio::ConnectionInfo> const& connection, boost::asio::io_context& io,
        ILogger* logger)
        : m_connection(connection), m_io(io), m_logger(logger),
          m_control(boost::make_shared<FTPControlConnector>(connection->endpoint, io, logger))
    {
        m_control->setSecret(connection->password);
    }

    // The login is still to come in states 0 to 5: an operation waits for it.
    struct Deferring : msm::front::state<> {
        typedef mpl::vector1<EventDoComplexOperation> deferred_events;
    };
    struct InitialState : Deferring {
    };
    struct ConnectingState : Deferring {
    };
    struct UserSentState : Deferring {
    };
    struct PasswordSentState : Deferring {
    };
    struct TypeSentState : Deferring {
    };
    struct LoggedInState : Deferring {
    };
    struct ReadyState : msm::front::state<> {
        typedef mpl::vector1<ReadyFlag> flag_list;
        template <class Event, class FSM>
        void on_entry(Event const&, FSM& fsm)
        {
            ZELM_DEBUG(fsm.m_logger, "Entering to ReadyState. Event: " << typeid(Event).name());
        }
        // The operation ends here rather than in the transition's action, after the entry's line:
        // its handler is the last thing that uses the caller's logger, which a driver may free in
        // it, along with the client.
        template <class FSM>
        void on_entry(EventComplexOperationOk const&, FSM& fsm)
        {
            ZELM_DEBUG(fsm.m_logger, "Entering to ReadyState. Event: " << typeid(EventComplexOperationOk).name());
            fsm.completeComplexOperation();
        }
        template <class Event, class FSM>
        void on_exit(Event const&, FSM& fsm)
        {
            ZELM_DEBUG(fsm.m_logger, "Leaving ReadyState. Event: " << typeid(Event).name());
        }
    };
    struct NoErrorState : msm::front::state<> {
    };
    struct ErrorModeState : msm::front::terminate_state<> {
        // The terminate state's own flag is named too, so that it stays whatever the base does.
        typedef mpl::vector2<ErrorModeFlag, msm::TerminateFlag> flag_list;
        template <class Event, class FSM>
        void on_entry(Event const&, FSM&)
        {
        }
        template <class FSM>
        void on_entry(EventError const& event, FSM& fsm)
        {
            ZELM_ERROR(fsm.m_logger,
                "Entering to error mode. Error Code" << event.error.category().name() << ":" << event.error.value());
            fsm.finishOperation(event.error);
        }
    };

    struct StartConnect {
        template <class Event, class FSM, class Source, class Target>
        void operator()(Event const&, FSM& fsm, Source&, Target&)
        {
            fsm.startConnect();
        }
    };
    struct SendUser {
        template <class Event, class FSM, class Source, class Target>
        void operator()(Event const&, FSM& fsm, Source&, Target&)
        {
            fsm.sendUser();
        }
    };
    struct SendPassword {
        template <class Event, class FSM, class Source, class Target>
        void operator()(Event const&, FSM& fsm, Source&, Target&)
        {
            fsm.sendPassword();
        }
    };
    struct SendTypeImage {
        template <class Event, class FSM, class Source, class Target>
        void operator()(Event const&, FSM& fsm, Source&, Target&)
        {
            fsm.sendTypeImage();
        }
    };
    typedef mpl::vector2<InitialState, NoErrorState> initial_state;
    // Region 1's row comes last: the machine numbers its states in the order of the rows.
    // clang-format off
    struct transition_table : mpl::vector<
        msm::front::Row<InitialState,      EventDoConnect,          ConnectingState,   StartConnect,             msm::front::none>,
        msm::front::Row<ConnectingState,   EventOperationOk,        UserSentState,     SendUser,                 msm::front::none>,
        msm::front::Row<UserSentState,     EventOperationOk,        PasswordSentState, SendPassword,             msm::front::none>,
        msm::front::Row<UserSentState,     EventUserLoggedIn,       TypeSentState,     SendTypeImage,            msm::front::none>,
        msm::front::Row<PasswordSentState, EventOperationOk,        TypeSentState,     SendTypeImage,            msm::front::none>,
        msm::front::Row<TypeSentState,     EventOperationOk,        LoggedInState,     msm::front::none,         msm::front::none>,
        msm::front::Row<LoggedInState,     msm::front::none,        ReadyState,        msm::front::none,         msm::front::none>,
        msm::front::Row<ReadyState,        EventDoComplexOperation, ComplexOperation,  msm::front::none,         msm::front::none>,
        msm::front::Row<ComplexOperation,  EventComplexOperationOk, ReadyState,        msm::front::none,         msm::front::none>,
        msm::front::Row<NoErrorState,      EventError,              ErrorModeState,    msm::front::none,         msm::front::none>
    > {};
    // clang-format on

    template <class FSM, class Event>
    void no_transition(Event const& event, FSM&, int state)
    {
        ZELM_WARNING(m_logger,
            " NO transition available in main state machine . Event: " << typeid(Event).name() << " state = " << state);
    }

    // An exception from an action (a caller's handler that throws, say) ends the session as an
    // error would; it never reaches the io_context's thread.
    template <class FSM, class Event>
    void exception_caught(Event const&, FSM& fsm, std::exception& e)
    {
        ZELM_ERROR(m_logger, "Exception in the FTP session: " << e.what());
        fsm.process_event(EventError{makeZelmError(INTERNAL_ERROR)});
    }

    void startConnect()
    {
        auto self = this->shared_from_this();
        m_control->connect([self](boost::system::error_code const& ec, std::string const&) {
            self->onOperationComplete(ec);
        });
    }

    void sendUser()
    {
        auto self = this->shared_from_this();
        m_control->sendCommand("USER " + m_connection->login,
            [self](boost::system::error_code const& ec, std::string const&) { self->onUserReply(ec); });
    }

    void sendPassword()
    {
        auto self = this->shared_from_this();
        m_control->sendCommand("PASS " + m_connection->password,
            [self](boost::system::error_code const& ec, std::string const&) { self->onOperationComplete(ec); });
    }

    void sendTypeImage()
    {
        auto self = this->shared_from_this();
        m_control->sendCommand("TYPE I",
            [self](boost::system::error_code const& ec, std::string const&) { self->onOperationComplete(ec); });
    }

    void onOperationComplete(boost::system::error_code const& ec)
    {
        if (ec)
            derived().process_event(EventError{ec});
        else
            derived().process_event(EventOperationOk());
    }

    // A 230 to USER logs the user in: sending PASS then would only draw a 503 from the server.
    void onUserReply(boost::system::error_code const& ec)
    {
        if (ec)
            derived().process_event(EventError{ec});
        else if (m_control->replyCode() == 230)
            derived().process_event(EventUserLoggedIn());
        else
            derived().process_event(EventOperationOk());
    }

    void completeComplexOperation() { finishOperation(makeZelmError(0)); }

    void finishOperation(boost::system::error_code const& ec)
    {
        if (ec) {
            if (m_dataConnector)
                m_dataConnector->close();
            m_control->close();
        } else if (m_dataConnector) {
            m_dataConnector->deliver();
            m_dataConnector->close();
        }
        // Taken out before the call: a handler that throws is not called a second time when the
        // session then ends in error mode.
        CompletionHandler completion;
        completion.swap(m_completionHandler);
        m_dataHandler.clear();
        if (completion)
            completion(ec);
    }

    Derived& derived() { return static_cast<Derived&>(*this); }

    boost::shared_ptr<asio::ConnectionInfo> const m_connection;
    boost::asio::io_context& m_io;
    ILogger* const m_logger;
    boost::shared_ptr<FTPControlConnector> const m_control;
    boost::shared_ptr<FTPDataConnector> m_dataConnector;
    DataHandler m_dataHandler;
    CompletionHandler m_completionHandler;
};

} // namespace

class FtpSessionStates : public msm::back::state_machine<SessionDef> {
public:
    FtpSessionStates(boost::shared_ptr<asio::ConnectionInfo> const& connection, boost::asio::io_context& io,
        ILogger* logger)
        : msm::back::state_machine<SessionDef>(connection, boost::ref(io), logger)
    {
        operation().owner = this;
    }

    ~FtpSessionStates()
    {
        if (m_dataConnector)
            m_dataConnector->close();
        m_control->close();
    }

    ComplexOperation& operation() { return get_state<ComplexOperation&>(); }
};

namespace {

void ComplexOperationDef::sendPasv()
{
    auto session = owner->shared_from_this();
    owner->m_control->sendCommand("PASV", [session](boost::system::error_code const& ec, std::string const& text) {
        session->operation().handlePassiveReply(ec, text, session);
    });
}

void ComplexOperationDef::handlePassiveReply(
    boost::system::error_code const& ec, std::string const& text, boost::shared_ptr<FtpSessionStates> const& session)
{
    // A failed PASV is that failure (a lost connection, a negative reply), never an address found
    // in the text of a refusal.
    if (ec) {
        session->process_event(EventError{ec});
        return;
    }
    boost::asio::ip::address_v4 address;
    unsigned short port = 0;
    // A multi-line 227 may name the address on a line before its last one.
    if (!parsePassiveReply(text, address, port) && !parsePassiveReply(owner->m_control->replyText(), address, port)) {
        ZELM_ERROR(owner->m_logger, "Can't parse PASV reply:" << owner->m_control->shown(text));
        session->process_event(EventError{makeZelmError(INTERNAL_ERROR)});
        return;
    }
    session->process_event(EventPasvReply{address, port});
}

void ComplexOperationDef::connectDataChannel(EventPasvReply const& event)
{
    auto session = owner->shared_from_this();
    if (owner->m_dataConnector)
        owner->m_dataConnector->close();
    owner->m_dataConnector = boost::make_shared<FTPDataConnector>(owner->m_io, owner->m_dataHandler, owner->m_logger);
    // The data connection goes to the server the control connection reached, whatever address
    // the reply names: following it would let a server aim the client at any host (the FTP bounce),
    // and servers behind NAT name their inner address anyway.
    boost::asio::ip::address const peer = owner->m_control->endpoint().address();
    if (peer != boost::asio::ip::address(event.address))
        ZELM_INFO(owner->m_logger, "PASV reply names " << event.address << "; the data connection goes to " << peer
                                                       << ", the server of the control connection");
    owner->m_dataConnector->connect(
        peer, event.port, [session](boost::system::error_code const& ec) { session->onOperationComplete(ec); });
}

void ComplexOperationDef::sendComplexRequest()
{
    ZELM_DEBUG(owner->m_logger, "Sending the command \"" << command << " to FTP server");
    auto session = owner->shared_from_this();
    owner->m_control->sendTransferCommand(command, [session](boost::system::error_code const& ec, std::string const&) {
        session->operation().onCommandComplete(ec, session);
    });
    owner->m_dataConnector->read(
        [session](boost::system::error_code const& ec) { session->operation().onTransferComplete(ec, session); });
}

void ComplexOperationDef::onCommandComplete(
    boost::system::error_code const& ec, boost::shared_ptr<FtpSessionStates> const& session)
{
    if (ec)
        session->process_event(EventError{ec});
    else
        partDone();
}

void ComplexOperationDef::onTransferComplete(
    boost::system::error_code const& ec, boost::shared_ptr<FtpSessionStates> const& session)
{
    // A server that refuses the command (a missing file) may reset the data connection before
    // its refusal arrives: the reply tells the cause, so a data error waits for it.
    if (ec && ec != boost::asio::error::eof)
        dataError = ec;
    // The server sends its final reply once the data is in: from now on that wait is bounded.
    owner->m_control->transferEnded();
    partDone();
}

void ComplexOperationDef::partDone()
{
    if (firstPartPending) {
        firstPartPending = false;
        return;
    }
    if (dataError) {
        owner->derived().process_event(EventError{dataError});
        return;
    }
    owner->derived().process_event(EventComplexOperationOk());
    firstPartPending = true;
}

template <class FSM, class Event>
void ComplexOperationDef::no_transition(Event const&, FSM&, int state)
{
    ZELM_WARNING(owner->m_logger,
        " NO transition available in ComplexOperationDef . Event: " << typeid(Event).name() << " state = " << state);
}

template <class FSM, class Event>
void ComplexOperationDef::exception_caught(Event const&, FSM&, std::exception& e)
{
    ZELM_ERROR(owner->m_logger, "Exception in the FTP session: " << e.what());
    owner->derived().process_event(EventError{makeZelmError(INTERNAL_ERROR)});
}

bool hasLineBreak(std::string const& text)
{
    return text.find_first_of("\r\n") != std::string::npos;
}

} // namespace
} // namespace detail

void NameListCallbackAdapter::onDone(boost::system::error_code const& ec)
{
    std::vector<std::string> names;
    if (!ec) {
        std::size_t at = 0;
        while (at < m_buffer.size()) {
            std::size_t const end = std::min(m_buffer.find_first_of("\r\n", at), m_buffer.size());
            if (end > at)
                names.emplace_back(m_buffer, at, end - at);
            at = end + 1;
        }
    }
    m_callback(ec, names);
}

void FileInfoCallbackAdapter::onDone(boost::system::error_code const& ec)
{
    if (ec || m_buffer.empty()) {
        m_callback(ec, std::shared_ptr<DirectoryInfo>());
        return;
    }
    auto info = std::make_shared<DirectoryInfo>(std::move(m_buffer));
    if (info->unreadableLines() > 0) {
        // Enough of the line to recognise it; a server may send lines of any length.
        std::size_t const shownLength = 200;
        boost::string_view const first = info->firstUnreadableLine();
        ZELM_WARNING(m_logger, "MLSD listing of " << m_path << ": " << info->unreadableLines()
                                                  << " line(s) are no entries and were skipped, the first: \""
                                                  << first.substr(0, shownLength)
                                                  << (first.size() > shownLength ? "..." : "") << "\"");
    }
    m_callback(ec, info);
}

FtpClient::FtpClient(boost::shared_ptr<asio::ConnectionInfo> connection, boost::asio::io_context& io, ILogger* logger)
    : m_connection(std::move(connection)), m_io(io), m_logger(logger)
{
}

FtpClient::~FtpClient() = default;

void FtpClient::listNames(std::string const& path, NameListCallbackAdapter::Callback callback)
{
    auto adapter = boost::make_shared<NameListCallbackAdapter>(std::move(callback));
    boost::asio::post(m_io, [self = shared_from_this(), path, adapter]() {
        self->scheduleComplexOperation(
            "NLST " + path, [adapter](boost::system::error_code const& ec) { adapter->onDone(ec); },
            [adapter](char const* data, unsigned long size) { adapter->onData(data, size); });
    });
}

void FtpClient::machineListDirectory(std::string const& path, FileInfoCallbackAdapter::Callback callback)
{
    auto adapter = boost::make_shared<FileInfoCallbackAdapter>(std::move(callback), m_logger, path);
    boost::asio::post(m_io, [self = shared_from_this(), path, adapter]() {
        self->scheduleComplexOperation(
            "MLSD " + path, [adapter](boost::system::error_code const& ec) { adapter->onDone(ec); },
            [adapter](char const* data, unsigned long size) { adapter->onData(data, size); });
    });
}

void FtpClient::retrieve(std::string const& path, DoneHandler done, DataHandler data)
{
    boost::asio::post(m_io, [self = shared_from_this(), path, done, data]() {
        self->scheduleComplexOperation("RETR " + path, done, data);
    });
}

void FtpClient::cancel()
{
    boost::asio::post(m_io, [self = shared_from_this()]() { self->doCancel(); });
}

void FtpClient::scheduleComplexOperation(std::string const& command, DoneHandler done, DataHandler data)
{
    using detail::ErrorModeFlag;
    using detail::ReadyFlag;
    if (!m_connection) {
        ZELM_ERROR(m_logger, " Empty connection info passed.");
        boost::asio::post(m_io, [done]() { done(makeZelmError(INVALID_PARAMETERS)); });
        return;
    }
    // A line break would end the command line early and let the rest pass as commands of its own.
    if (detail::hasLineBreak(command) || detail::hasLineBreak(m_connection->login)
        || detail::hasLineBreak(m_connection->password)) {
        ZELM_ERROR(m_logger, "Refused an ftp command: its path, the login or the password holds a line break.");
        boost::asio::post(m_io, [done]() { done(makeZelmError(INVALID_PARAMETERS)); });
        return;
    }
    if (m_session && !m_session->is_flag_active<ErrorModeFlag>()) {
        if (!m_session->is_flag_active<ReadyFlag>()) {
            ZELM_ERROR(m_logger,
                "Could not process ftp command: " << command << " now, another command is already processing.");
            boost::asio::post(m_io, [done]() {
                done(boost::system::errc::make_error_code(boost::system::errc::operation_in_progress));
            });
            return;
        }
        m_session->m_completionHandler = done;
        m_session->m_dataHandler = data;
        m_session->process_event(detail::EventDoComplexOperation{command});
        return;
    }
    m_session.reset(new detail::FtpSessionStates(m_connection, m_io, m_logger));
    m_session->start();
    m_session->process_event(detail::EventDoConnect());
    m_session->m_completionHandler = done;
    m_session->m_dataHandler = data;
    m_session->process_event(detail::EventDoComplexOperation{command});
}

void FtpClient::doCancel()
{
    if (m_session)
        m_session->process_event(detail::EventError{makeZelmError(12)});
}

boost::shared_ptr<asio::ConnectionInfo> setDefaultFtpPort(boost::shared_ptr<asio::ConnectionInfo> connection)
{
    if (!connection)
        return connection;
    auto copy = boost::make_shared<asio::ConnectionInfo>(*connection);
    copy->endpoint.port(21);
    return copy;
}

} // namespace Utility
} // namespace Zelm
