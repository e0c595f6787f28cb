// The FTP control connection: command lines out, replies in (RFC 959, 4.2).
#include "ftp/FTPControlConnector.h"

#include <chrono>
#include <memory>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>

#include "Limits.h"
#include "LoggerHelper.h"
#include "core/Errors.h"
#include "net/ConnectionInfo.h"

namespace Zelm {
namespace Utility {
namespace detail {

namespace {

// A plain comparison gives the same answer in every locale and is defined for negative char
// values, which std::isdigit is not.
bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

// The limit applies to one step at a time: a multi-line reply may take longer in all, because the
// timer is started anew for each line awaited.
std::chrono::steady_clock::duration replyTimeout()
{
    return std::chrono::milliseconds(asio::DEFAULT_CONNECT_TIMEOUT.total_milliseconds());
}

// EMSGSIZE: a reply past its limit.
boost::system::error_code replyTooLong()
{
    return makeSystemError(90);
}

} // namespace

bool parseReplyLine(boost::string_view line, ReplyLine& parsed)
{
    // Five characters are the shortest line that can match: three digits, the separator and a
    // one-character terminator, with an empty text.
    if (line.size() < 5 || !isDigit(line[0]) || !isDigit(line[1]) || !isDigit(line[2]))
        return false;
    if (line[3] != '-' && line[3] != ' ')
        return false;
    std::size_t const textEnd = line.find_first_of("\r\n\f", 4);
    if (textEnd == boost::string_view::npos)
        return false;
    // For "220 Hi\r\n" textEnd is 6, terminatorEnd moves from 7 to 8, the line's size, and the
    // text is "Hi". In "220 a\rb\n" the terminator ends at 6 of 8 characters, so the line is
    // refused.
    std::size_t terminatorEnd = textEnd + 1;
    if (line[textEnd] == '\r') {
        // CR CR LF: servers that add a CR to lines that already end in CR LF.
        while (terminatorEnd < line.size() && line[terminatorEnd] == '\r')
            ++terminatorEnd;
        if (terminatorEnd < line.size() && line[terminatorEnd] == '\n')
            ++terminatorEnd;
        else if (terminatorEnd != textEnd + 1)
            return false;
    }
    if (terminatorEnd != line.size())
        return false;
    parsed.code = (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
    parsed.separator = line[3];
    parsed.text = line.substr(4, textEnd - 4);
    return true;
}

// While a multi-line reply is open, nothing but its own code followed by a blank can close it.
// After "230-Welcome", the lines "220 x" and "230-more" are text, and "230 Done" completes the
// reply.
ReplyAssembler::Outcome ReplyAssembler::add(boost::string_view line)
{
    ReplyLine parsed;
    bool const matches = parseReplyLine(line, parsed);
    if (m_openCode != 0) {
        if (!matches || parsed.separator != ' ' || parsed.code != m_openCode)
            return MORE;
        m_openCode = 0;
    } else if (!matches) {
        // A line end alone (CR LF CR LF after a reply) is no reply: the next one follows it.
        if (!line.empty() && line.find_first_not_of("\r\n") == boost::string_view::npos)
            return EMPTY;
        return UNEXPECTED;
    } else if (parsed.separator == '-') {
        m_openCode = parsed.code;
        return MORE;
    }
    m_code = parsed.code;
    // This is a view into the caller's line, so text() has to be copied before the bytes behind it
    // are released.
    m_text = parsed.text;
    // Integer division picks the class: 150 gives 1 and is preliminary, 226 gives 2 and is final.
    return parsed.code / 100 == 1 ? PRELIMINARY : FINAL;
}

FTPControlConnector::FTPControlConnector(
    boost::asio::ip::tcp::endpoint const& endpoint, boost::asio::io_context& io, ILogger* logger)
    : m_endpoint(endpoint), m_io(io), m_socket(io), m_timer(io), m_buffer(Limits::FTP_REPLY_SIZE), m_logger(logger)
{
}

FTPControlConnector::~FTPControlConnector()
{
    // Pending socket and timer operations hold a shared pointer to this object, so a handler still
    // stored here has no operation left to report to it. It is dropped without being called.
    if (m_handler) {
        ZELM_WARNING(m_logger, "Uncalled user handler detected!");
        m_handler.clear();
    }
    boost::system::error_code ignored;
    m_timer.cancel();
    m_socket.close(ignored);
}

void FTPControlConnector::connect(ReplyHandler handler)
{
    // Stored first, so that a connect that cannot even start still reaches it.
    m_handler = std::move(handler);
    startReply();
    m_greeting = true;
    m_bannerLogged = false;
    restartTimer();
    auto self = shared_from_this();
    try {
        m_socket.async_connect(m_endpoint, [self](boost::system::error_code const& ec) { self->handleConnect(ec); });
    } catch (boost::system::system_error const& e) {
        ZELM_ERROR(m_logger, "Socket async connect failed: " << e.what());
        cancelTimer();
        reportHandler(e.code(), std::string());
    }
}

void FTPControlConnector::sendCommand(std::string const& command, ReplyHandler handler)
{
    startCommand(command, std::move(handler), false);
}

void FTPControlConnector::sendTransferCommand(std::string const& command, ReplyHandler handler)
{
    startCommand(command, std::move(handler), true);
}

void FTPControlConnector::startCommand(std::string const& command, ReplyHandler handler, bool holdDeadline)
{
    m_handler = std::move(handler);
    // The hold affects the waits for reply lines alone; writing the command below stays bounded by
    // the timer.
    m_holdDeadline = holdDeadline;
    startReply();
    m_greeting = false;
    // async_write does not copy the bytes it is given, so the completion handler shares ownership
    // of them until the write has ended.
    auto bytes = std::make_shared<std::vector<char>>(command.begin(), command.end());
    bytes->push_back('\r');
    bytes->push_back('\n');
    restartTimer();
    auto self = shared_from_this();
    boost::asio::async_write(m_socket, boost::asio::buffer(*bytes),
        [self, bytes](boost::system::error_code const& ec, std::size_t) { self->handleWrite(ec); });
}

// If the final reply came before the data ended, no reply is awaited and no timer is started. If
// the command is still being written, its timer is armed, and handleWrite will then bound the
// reply wait because the hold is gone.
void FTPControlConnector::transferEnded()
{
    m_holdDeadline = false;
    if (m_awaitingReply && !m_timerArmed)
        restartTimer();
}

// The stored handler stays in place: the operation aborted by the close completes with an error
// and passes that on through reportHandler.
void FTPControlConnector::close()
{
    boost::system::error_code ignored;
    m_socket.close(ignored);
    cancelTimer();
}

void FTPControlConnector::handleConnect(boost::system::error_code const& ec)
{
    if (ec) {
        cancelTimer();
        reportHandler(ec, std::string());
        return;
    }
    // The greeting is a reply like any other.
    m_awaitingReply = true;
    restartTimer();
    readReply();
}

void FTPControlConnector::handleWrite(boost::system::error_code const& ec)
{
    cancelTimer();
    if (ec) {
        reportHandler(ec, std::string());
        return;
    }
    m_awaitingReply = true;
    awaitReplyLine();
    readReply();
}

// One read may bring in several lines, but the length reported ends at the first line feed. The
// rest stays in m_buffer for the next call, so callers must consume exactly that length.
void FTPControlConnector::readReply()
{
    auto self = shared_from_this();
    boost::asio::async_read_until(m_socket, m_buffer, '\n',
        [self](boost::system::error_code const& ec, std::size_t n) { self->handleReplyLine(ec, n); });
}

void FTPControlConnector::handleReplyLine(boost::system::error_code const& ec, std::size_t lineLength)
{
    if (ec) {
        cancelTimer();
        m_awaitingReply = false;
        // A full buffer without a line feed: a line longer than any reply may be.
        if (ec == boost::asio::error::not_found)
            failTooLong();
        else
            reportHandler(ec, std::string());
        return;
    }
    cancelTimer();
    // The sum runs over all lines read since the command or connect began, with banner text and
    // 1xx replies included, so many short lines reach the limit too.
    m_replyBytes += lineLength;
    if (m_replyBytes > Limits::FTP_REPLY_SIZE) {
        m_awaitingReply = false;
        failTooLong();
        return;
    }
    // The view points into m_buffer and holds at least the line feed, so line[0] exists. Logging
    // and copying must come before consume(), which invalidates it.
    boost::string_view const line(boost::asio::buffer_cast<char const*>(m_buffer.data()), lineLength);
    ReplyAssembler::Outcome outcome = m_reply.add(line);
    if (outcome == ReplyAssembler::UNEXPECTED && m_greeting && !isDigit(line[0]) && line[0] != ' ' && line[0] != '\t') {
        // Some servers open with banner text before the greeting's first coded line. A line that
        // starts like a reply line (a digit, a blank) but breaks the grammar is a broken reply.
        if (!m_bannerLogged)
            ZELM_WARNING(m_logger, "FTP greeting preceded by a line without reply code : " << shown(line));
        m_bannerLogged = true;
        outcome = ReplyAssembler::EMPTY;
    }
    switch (outcome) {
    case ReplyAssembler::MORE:
    case ReplyAssembler::PRELIMINARY:
    case ReplyAssembler::EMPTY:
        // The opening line and the lines inside a reply are collected; empty lines and banner text
        // are not.
        if (outcome == ReplyAssembler::MORE)
            addReplyText(line);
        else if (outcome == ReplyAssembler::PRELIMINARY)
            m_replyText.clear(); // never reported: the final reply that follows is
        m_buffer.consume(lineLength);
        awaitReplyLine();
        readReply();
        return;
    case ReplyAssembler::FINAL: {
        m_awaitingReply = false;
        m_greeting = false;
        addReplyText(line);
        int const code = m_reply.code();
        std::string const text(m_reply.text());
        // Any final code outside 4xx and 5xx reports success. The caller tells 230 from 331 by
        // replyCode().
        boost::system::error_code result = makeZelmError(0);
        if (code / 100 == 4 || code / 100 == 5) {
            ZELM_ERROR(m_logger, "FTP server reply with negative completion code : " << shown(line));
            // A refusal ends the use of this connection: a 550 reports 512, a 530
            // AUTHORIZATION_FAILED, and both close the socket.
            close();
            result = makeZelmError(code == 430 || code == 530 ? AUTHORIZATION_FAILED : 512);
        }
        // Set before the handler is posted, so that the handler can read it. Socket errors and
        // timeouts leave the previous code here.
        m_replyCode = code;
        m_buffer.consume(lineLength);
        reportHandler(result, text);
        return;
    }
    case ReplyAssembler::UNEXPECTED:
        m_awaitingReply = false;
        ZELM_ERROR(m_logger, "Unexpected response from ftp server : " << shown(line));
        close();
        m_buffer.consume(lineLength);
        reportHandler(makeZelmError(INTERNAL_ERROR), std::string());
        return;
    }
}

void FTPControlConnector::failTooLong()
{
    ZELM_ERROR(m_logger, "FTP server reply longer than " << Limits::FTP_REPLY_SIZE << " bytes. Closing command socket.");
    close();
    m_buffer.consume(m_buffer.size());
    reportHandler(replyTooLong(), std::string());
}

// Swapping the handler out first means it runs once at most and may itself start the next command,
// which stores a new one. Posting keeps it from running inside the call that reports.
void FTPControlConnector::reportHandler(boost::system::error_code const& ec, std::string const& text)
{
    if (!m_handler) {
        ZELM_WARNING(m_logger, "Operation handler is empty.");
        return;
    }
    ReplyHandler handler;
    handler.swap(m_handler);
    boost::asio::post(m_io, [handler, ec, text]() { handler(ec, text); });
}

// m_buffer is left alone, so bytes that have already arrived count towards the next reply.
void FTPControlConnector::startReply()
{
    m_reply.reset();
    m_replyBytes = 0;
    m_replyText.clear();
}

// The lines "230-Hi", "There" and "230 Done" become "Hi\nThere\nDone". Lines outside the grammar
// keep their leading blanks and lose just their line end.
void FTPControlConnector::addReplyText(boost::string_view line)
{
    ReplyLine parsed;
    boost::string_view text = line;
    if (parseReplyLine(line, parsed)) {
        text = parsed.text;
    } else {
        std::size_t const end = text.find_last_not_of("\r\n\f");
        text = end == boost::string_view::npos ? boost::string_view() : text.substr(0, end + 1);
    }
    if (!m_replyText.empty())
        m_replyText += '\n';
    m_replyText.append(text.data(), text.size());
}

void FTPControlConnector::awaitReplyLine()
{
    if (m_holdDeadline)
        cancelTimer();
    else
        restartTimer();
}

void FTPControlConnector::restartTimer()
{
    // Setting a new expiry cancels the wait already pending, whose handler then returns on its
    // error code.
    m_timer.expires_after(replyTimeout());
    m_timerArmed = true;
    auto self = shared_from_this();
    m_timer.async_wait([self](boost::system::error_code const& ec) { self->handleTimeOut(ec); });
}

void FTPControlConnector::cancelTimer()
{
    if (!m_timerArmed)
        return;
    m_timerArmed = false;
    m_timer.cancel();
}

void FTPControlConnector::handleTimeOut(boost::system::error_code const& ec)
{
    // A wait that expired just as it was cancelled or re-armed finds the timer moved on.
    if (ec || !m_timerArmed || m_timer.expiry() > std::chrono::steady_clock::now())
        return;
    m_timerArmed = false;
    ZELM_ERROR(m_logger, "FTP operation time out. Closing command socket.");
    // The user's handler is not called here: closing the socket aborts the pending connect, write
    // or read, and that completion reports the error.
    close();
}

std::string FTPControlConnector::shown(boost::string_view line) const
{
    std::string text(line);
    if (m_secret.empty())
        return text;
    // The search resumes after the three asterisks just written, so a secret that itself consists
    // of asterisks cannot be found in its own mask and loop forever.
    for (std::size_t at = text.find(m_secret); at != std::string::npos; at = text.find(m_secret, at + 3))
        text.replace(at, m_secret.size(), "***");
    return text;
}

} // namespace detail
} // namespace Utility
} // namespace Zelm
