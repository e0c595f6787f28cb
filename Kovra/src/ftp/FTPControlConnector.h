// The control connection of an FTP session (RFC 959): connects, sends one command line at a time,
// puts the reply lines together into one reply per command and reports its result and text to a
// single pending handler. One deadline bounds the connect, the greeting, each write and every wait
// for a reply line, except while a transfer runs (its final reply follows the end of the data).
#pragma once

#include <cstddef>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/enable_shared_from_this.hpp>
#include <boost/function.hpp>
#include <boost/system/error_code.hpp>
#include <boost/utility/string_view.hpp>

#include "sdk/Logger.h"

namespace Zelm {
namespace Utility {
namespace detail {

// One reply line as the grammar splits it: exactly three digits, "-" or " ", a text without CR,
// LF or FF, one terminator (CR LF, LF, CR or FF; CR CR LF too, as some servers write it) and
// nothing after it.
struct ReplyLine {
    int code = 0;
    char separator = 0;
    boost::string_view text;
};

// False when the line (terminator included) breaks the grammar.
bool parseReplyLine(boost::string_view line, ReplyLine& parsed);

// Puts reply lines together into replies. A multi-line reply opens with "nnn-" and runs to the
// line that starts with its own code and a blank (RFC 959, 4.2): lines in between are text,
// whatever they look like. A 1xx reply is preliminary: the final one follows.
class ReplyAssembler {
public:
    enum Outcome {
        MORE,        // a line inside an open multi-line reply, or the line that opens one
        PRELIMINARY, // a complete 1xx reply
        FINAL,       // a complete final reply: code() and text() tell it
        UNEXPECTED,  // a line outside the grammar where a reply must begin
        EMPTY        // an empty line where a reply must begin: some servers end replies with two line ends
    };

    Outcome add(boost::string_view line);
    // The code and text of the reply that add() completed last; the text views the line given.
    int code() const { return m_code; }
    boost::string_view text() const { return m_text; }
    void reset() { m_openCode = 0; }

private:
    int m_openCode = 0; // the code of an open multi-line reply, 0 when none is open
    int m_code = 0;
    boost::string_view m_text;
};

class FTPControlConnector : public boost::enable_shared_from_this<FTPControlConnector> {
public:
    typedef boost::function<void(boost::system::error_code const&, std::string const&)> ReplyHandler;

    FTPControlConnector(boost::asio::ip::tcp::endpoint const& endpoint, boost::asio::io_context& io, ILogger* logger);
    ~FTPControlConnector();
    FTPControlConnector(FTPControlConnector const&) = delete;
    FTPControlConnector& operator=(FTPControlConnector const&) = delete;

    // Connects; the handler gets the greeting.
    void connect(ReplyHandler handler);
    // Writes the command and CR LF; the handler gets the final reply.
    void sendCommand(std::string const& command, ReplyHandler handler);
    // The same for a transfer command (NLST, MLSD, RETR): its final reply comes only after the data
    // connection has ended, which may take longer than any fixed time, so the reply waits are not
    // bounded until transferEnded() says the data is in (the data connection has its own deadline).
    void sendTransferCommand(std::string const& command, ReplyHandler handler);
    void transferEnded();
    // Closes the socket; a pending operation then ends with operation_aborted.
    void close();

    // A text never written to the log as it is (the password): a server may quote a refused
    // command in its reply, and reply lines are logged.
    void setSecret(std::string const& secret) { m_secret = secret; }
    // The code of the reply reported last (the greeting or a command's final reply), 0 before.
    int replyCode() const { return m_replyCode; }
    // The texts of every line of the reply reported last, without codes and line ends, one per
    // line joined by LF: a multi-line reply may carry what matters on a line before its last.
    std::string const& replyText() const { return m_replyText; }
    // The line as it may be logged: the secret masked.
    std::string shown(boost::string_view line) const;
    boost::asio::ip::tcp::endpoint const& endpoint() const { return m_endpoint; }

private:
    void startCommand(std::string const& command, ReplyHandler handler, bool holdDeadline);
    void handleConnect(boost::system::error_code const& ec);
    void handleWrite(boost::system::error_code const& ec);
    void readReply();
    void handleReplyLine(boost::system::error_code const& ec, std::size_t lineLength);
    void failTooLong();
    void reportHandler(boost::system::error_code const& ec, std::string const& text);
    void handleTimeOut(boost::system::error_code const& ec);
    void restartTimer();
    void cancelTimer();
    // Bounds the wait for the next reply line, unless a transfer holds the deadline.
    void awaitReplyLine();
    void startReply();
    void addReplyText(boost::string_view line);

    boost::asio::ip::tcp::endpoint const m_endpoint;
    boost::asio::io_context& m_io;
    boost::asio::ip::tcp::socket m_socket;
    boost::asio::steady_timer m_timer;
    boost::asio::streambuf m_buffer;
    ILogger* const m_logger;
    ReplyHandler m_handler;
    ReplyAssembler m_reply;
    std::size_t m_replyBytes = 0;
    bool m_timerArmed = false;
    bool m_holdDeadline = false;
    bool m_awaitingReply = false;
    int m_replyCode = 0;
    // The greeting is awaited: lines without a code before it are a banner's text.
    bool m_greeting = false;
    bool m_bannerLogged = false; // the banner's first line is logged, not every one
    std::string m_replyText;
    std::string m_secret;
};

} // namespace detail
} // namespace Utility
} // namespace Zelm
