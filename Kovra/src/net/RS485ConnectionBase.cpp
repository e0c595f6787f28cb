// The serial command channel: opening and configuring the port, the command queue, writes, answer
// reads under a response timer, pauses between commands, and the text form of command bytes.
#include "net/RS485ConnectionBase.h"

#include <cerrno>
#include <exception>
#include <future>

#include <sys/ioctl.h>
#include <termios.h>

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/format.hpp>
#include <boost/thread/lock_guard.hpp>
#include <boost/thread/locks.hpp>

#include "core/Errors.h"
#include "core/StringUtils.h"
#include "net/ConnectionInfo.h"

namespace Zelm {
namespace Utility {

namespace {

int const DEFAULT_RESPONSE_TIMEOUT_MS = 200;
std::size_t const READ_CHUNK = 16;
int const CODE_ALREADY_OPEN = 3;
int const CODE_CANNOT_OPEN = 10;
int const CODE_CANCELLED = 12;
int const CODE_NOT_OPEN = 256;

boost::system::error_code timeoutError()
{
    return boost::system::error_code(boost::asio::error::operation_aborted);
}

} // namespace

const char RS485ConnectionBase::HEX[17] = "0123456789ABCDEF";

RS485ConnectionBase::RS485ConnectionBase(ILogger* logger, unsigned int baudRate)
    : LoggerOwner(logger, std::string()),
      m_work(new WorkGuard(m_ioContext.get_executor())),
      m_workerThread([this] { m_ioContext.run(); }),
      m_responseTimer(m_ioContext),
      m_pauseTimer(m_ioContext),
      m_baudRate(baudRate),
      m_port(m_ioContext)
{
}

RS485ConnectionBase::~RS485ConnectionBase()
{
    // Whatever is still pending ends now and finds the channel going: no driver operation and no
    // handler is called any more, and the thread's run can return.
    m_destroying = true;
    boost::asio::post(m_ioContext, [this] {
        boost::system::error_code ignored;
        m_port.close(ignored);
        m_responseTimer.cancel(ignored);
        m_pauseTimer.cancel(ignored);
    });
    m_work.reset();
    try {
        m_workerThread.join();
    } catch (std::exception const& e) {
        ZELM_ERROR(logger(), " std::exception: " << e.what());
    }
}

// The port and the timers belong to the channel's thread; calls from other threads wait for it.
template <class Function>
auto RS485ConnectionBase::runOnWorker(Function function) -> decltype(function())
{
    typedef decltype(function()) Result;
    if (m_ioContext.get_executor().running_in_this_thread())
        return function();
    auto task = std::make_shared<std::packaged_task<Result()>>(std::move(function));
    std::future<Result> result = task->get_future();
    boost::asio::post(m_ioContext, [task] { (*task)(); });
    return result.get();
}

boost::system::error_code RS485ConnectionBase::open(const std::string& address)
{
    return runOnWorker([this, &address] { return openOnWorker(address); });
}

boost::system::error_code RS485ConnectionBase::openOnWorker(const std::string& address)
{
    if (m_port.is_open()) {
        ZELM_ERROR(logger(), " Attempt to re-open serial port with address='" << address << "'");
        return makeZelmError(CODE_ALREADY_OPEN);
    }
    setPrefix(asio::addressStringToDisplay(address));
    boost::system::error_code ec;
    m_port.open(address, ec);
    if (ec) {
        ZELM_ERROR(logger(), " Cannot open serial port: " << ec.message());
        return makeZelmError(CODE_CANNOT_OPEN);
    }
    boost::system::error_code ignored;
    // A device that refuses its configuration is closed again, so that a later open can retry.
    m_port.set_option(boost::asio::serial_port_base::baud_rate(m_baudRate), ec);
    if (ec) {
        ZELM_ERROR(logger(), " Cannot open serial port: " << ec.message());
        m_port.close(ignored);
        return makeZelmError(CODE_CANNOT_OPEN);
    }
    ZELM_DEBUG(logger(), " Serial port is opened with default baud rate=" << m_baudRate);
    m_port.set_option(boost::asio::serial_port_base::stop_bits(boost::asio::serial_port_base::stop_bits::one), ec);
    if (!ec)
        m_port.set_option(boost::asio::serial_port_base::parity(boost::asio::serial_port_base::parity::none), ec);
    if (!ec)
        m_port.set_option(boost::asio::serial_port_base::character_size(8), ec);
    if (ec) {
        ZELM_ERROR(logger(), " Cannot set options to serial port: " << ec.message());
        m_port.close(ignored);
        return makeZelmError(CODE_CANNOT_OPEN);
    }
    m_portName = address;
    m_lastError.clear();
    int closed = 0;
    m_opened.compare_exchange_strong(closed, 1);
    return makeZelmError(0);
}

void RS485ConnectionBase::close()
{
    runOnWorker([this] { closeOnWorker(); });
}

// The cancelled operations' completions would only run after close() has returned, when the driver
// may be freeing what its handlers use; so the command is ended here, as those completions would
// have ended it, and the completions find a new command number and do nothing.
void RS485ConnectionBase::closeOnWorker()
{
    int opened = 1;
    m_opened.compare_exchange_strong(opened, 0);
    boost::system::error_code ignored;
    m_port.close(ignored);
    m_responseTimer.cancel(ignored);
    m_pauseTimer.cancel(ignored);
    ++m_pauseNumber;
    ZELM_DEBUG(logger(), " Serail port is closed");
    ++m_commandNumber;
    std::vector<unsigned char> const none;
    switch (m_stage) {
    case Stage::Writing:
        finishCommand(boost::asio::error::operation_aborted, "error while sending command", none);
        return;
    case Stage::Reading:
        finishCommand(boost::asio::error::operation_aborted, timeoutMessage(), none);
        return;
    case Stage::Answering:
        // From inside handleResponse the driver is about to end the command with its own outcome;
        // onRead ends it if the driver does not.
        if (!m_handlingResponse)
            finishCommand(boost::asio::error::operation_aborted, timeoutMessage(), none);
        return;
    case Stage::Idle:
    case Stage::Starting:
    case Stage::Finishing:
    case Stage::Pausing:
        break;
    }
    // Nothing is pending on the port: a command not yet written (its start posted, or close()
    // called from expectResponse), the queue behind a pause, or the bunches behind the outcome
    // whose handler called close().
    m_stage = Stage::Idle;
    bool queued = false;
    {
        boost::lock_guard<boost::mutex> lock(m_queueMutex);
        queued = !m_queue.empty();
    }
    if (queued || m_busy == 1)
        cancelAllCommands();
}

void RS485ConnectionBase::setBaudRate(unsigned int rate)
{
    runOnWorker([this, rate] {
        boost::system::error_code ec;
        m_port.set_option(boost::asio::serial_port_base::baud_rate(rate), ec);
        if (ec) {
            ZELM_ERROR(logger(), " Cannot set baud rate " << rate << ": " << ec.message());
            return;
        }
        ZELM_DEBUG(logger(), " Baud rate " << rate << " is set");
        m_lastError.clear();
        m_baudRate = rate;
    });
}

bool RS485ConnectionBase::isOpened() const
{
    RS485ConnectionBase* self = const_cast<RS485ConnectionBase*>(this);
    return self->runOnWorker([self] { return self->m_opened == 1 && self->m_port.is_open(); });
}

void RS485ConnectionBase::sendCommand(const std::vector<unsigned char>& request, int pause, CommandHandler handler)
{
    command_t command;
    command.request = request;
    command.pause = pause;
    command.handler = std::move(handler);
    sendCommandsBunch(std::list<command_t>(1, command), FinishHandler());
}

void RS485ConnectionBase::sendCommandsBunch(const std::list<command_t>& commands, FinishHandler onFinished)
{
    if (commands.empty()) {
        if (onFinished)
            onFinished(makeZelmError(0));
        return;
    }
    if (m_opened == 0) {
        std::vector<unsigned char> const none;
        for (command_t const& command : commands)
            if (command.handler)
                command.handler(makeZelmError(CODE_NOT_OPEN), none);
        if (onFinished)
            onFinished(makeZelmError(CODE_NOT_OPEN));
        return;
    }
    {
        boost::lock_guard<boost::mutex> lock(m_queueMutex);
        m_queue.push_back(bunch_t{commands, onFinished});
    }
    // The swap decides which submitter starts the queue; the command starts on the channel's
    // thread, which owns the port.
    int idle = 0;
    if (m_busy.compare_exchange_strong(idle, 1))
        boost::asio::post(m_ioContext, [this] { startCommand(); });
}

void RS485ConnectionBase::clearCommandsQueue(boost::function<bool(const std::list<command_t>&)> predicate)
{
    // The handlers of the removed bunches are told after the queue is released: close() and the
    // submissions take it too, and a driver may well stop the channel from such a handler. A
    // predicate that throws (an empty one does) leaves the bunches it has not chosen queued.
    std::list<bunch_t> removed;
    std::exception_ptr failure;
    {
        boost::lock_guard<boost::mutex> lock(m_queueMutex);
        if (m_queue.size() < 2)
            return;
        try {
            for (auto it = std::next(m_queue.begin()); it != m_queue.end();) {
                auto const next = std::next(it);
                if (predicate(it->commands))
                    removed.splice(removed.end(), m_queue, it);
                it = next;
            }
        } catch (...) {
            failure = std::current_exception();
        }
    }
    std::vector<unsigned char> const none;
    for (bunch_t const& bunch : removed) {
        for (command_t const& command : bunch.commands)
            if (command.handler)
                command.handler(makeZelmError(CODE_CANCELLED), none);
        if (bunch.onFinished)
            bunch.onFinished(makeZelmError(CODE_CANCELLED));
    }
    if (failure)
        std::rethrow_exception(failure);
}

bool RS485ConnectionBase::getRequest(std::vector<unsigned char>& request)
{
    boost::lock_guard<boost::mutex> lock(m_queueMutex);
    if (m_queue.empty())
        return false;
    request = m_queue.front().commands.front().request;
    return true;
}

void RS485ConnectionBase::startCommand()
{
    if (m_destroying)
        return;
    if (!m_ioContext.get_executor().running_in_this_thread()) {
        boost::asio::post(m_ioContext, [this] { startCommand(); });
        return;
    }
    // A start posted before a close() and one posted after the next open() can both arrive: the
    // later one finds the command under way and must not write it a second time.
    if (m_stage != Stage::Idle)
        return;
    std::vector<unsigned char> request;
    if (!getRequest(request)) {
        // After close() has cancelled the queue, a submitter's start may still arrive: that is no
        // fault, and close() has promised silence.
        if (m_opened == 1)
            ZELM_ERROR(logger(), " Empty queue");
        int busy = 1;
        m_busy.compare_exchange_strong(busy, 0);
        return;
    }
    if (m_opened == 0) {
        // Closed between the submission and its start.
        cancelAllCommands();
        return;
    }
    if (request.empty()) {
        finishCommand(makeSystemError(EOPNOTSUPP), "request does not contain a command", std::vector<unsigned char>());
        return;
    }
    discardLateInput();
    std::uint64_t const number = ++m_commandNumber;
    m_stage = Stage::Starting;
    int timeout = DEFAULT_RESPONSE_TIMEOUT_MS;
    bool const expected = expectResponse(request, timeout);
    if (number != m_commandNumber)
        return;  // closed from inside expectResponse, which cancelled the queue
    m_expectResponse = expected;
    m_timeout = timeout < 0 ? 0u : static_cast<unsigned int>(timeout);
    m_stage = Stage::Writing;
    // A device that stops taking bytes (a frozen bridge, flow control held) would hold the write,
    // and every command behind it, for ever: the command's time-out bounds the write as well.
    armDeadline(m_timeout);
    // A short write is continued until the whole command is on the line: half a frame on the bus
    // is no command at all.
    std::shared_ptr<std::vector<unsigned char> const> bytes =
        std::make_shared<std::vector<unsigned char> const>(std::move(request));
    boost::asio::async_write(m_port, boost::asio::buffer(*bytes),
        [this, bytes, number](boost::system::error_code const& ec, std::size_t) { onWritten(ec, number); });
}

// Bytes that a device sent after its command had finished (an answer that came after its timeout,
// say) would otherwise open the next command's answer.
void RS485ConnectionBase::discardLateInput()
{
    m_readBuffer.consume(m_readBuffer.size());
    int const descriptor = m_port.native_handle();
    int pending = 0;
    if (::ioctl(descriptor, FIONREAD, &pending) == 0 && pending > 0)
        ZELM_DEBUG(logger(), " Discarding " << pending << " late byte(s) before the next command");
    ::tcflush(descriptor, TCIFLUSH);
}

// A write timed out by its deadline ends with operation_aborted, the code of a command time-out,
// and only then, with nothing left in flight on the port, does the next command start.
void RS485ConnectionBase::onWritten(const boost::system::error_code& ec, std::uint64_t number)
{
    if (m_destroying || number != m_commandNumber)
        return;
    if (ec) {
        finishCommand(ec, "error while sending command", std::vector<unsigned char>());
        return;
    }
    if (m_expectResponse)
        startReceiving(m_timeout);
    else
        finishCommand(ec, std::string(), std::vector<unsigned char>());
}

void RS485ConnectionBase::armDeadline(unsigned int timeout)
{
    std::uint64_t const number = ++m_deadlineNumber;
    m_responseTimedOut = false;
    boost::system::error_code ignored;
    m_responseTimer.expires_from_now(boost::posix_time::milliseconds(timeout), ignored);
    m_responseTimer.async_wait([this, number](boost::system::error_code const& ec) {
        if (ec || m_destroying || number != m_deadlineNumber)
            return;
        m_responseTimedOut = true;
        boost::system::error_code cancelError;
        m_port.cancel(cancelError);
    });
}

void RS485ConnectionBase::startReceiving(unsigned int timeout)
{
    armDeadline(timeout);
    m_stage = Stage::Reading;
    m_response.clear();
    receiving();
}

void RS485ConnectionBase::receiving()
{
    std::uint64_t const number = m_commandNumber;
    m_port.async_read_some(m_readBuffer.prepare(READ_CHUNK),
        [this, number](boost::system::error_code const& ec, std::size_t n) { onRead(ec, n, number); });
}

std::string RS485ConnectionBase::timeoutMessage() const
{
    return (boost::format("response timeout, received from device '%1%'") % commandToStr(m_response)).str();
}

void RS485ConnectionBase::onRead(const boost::system::error_code& ec, std::size_t n, std::uint64_t number)
{
    if (m_destroying || number != m_commandNumber)
        return;
    if (ec == boost::asio::error::operation_aborted) {
        finishCommand(boost::asio::error::operation_aborted, timeoutMessage(), std::vector<unsigned char>());
        return;
    }
    if (ec) {
        finishCommand(ec, "error while reading response", std::vector<unsigned char>());
        return;
    }
    m_readBuffer.commit(n);
    char const* const begin = static_cast<char const*>(m_readBuffer.data().data());
    bool const complete = appendResponse(begin, begin + n, m_response);
    m_readBuffer.consume(n);
    if (number != m_commandNumber)
        return;  // closed from inside appendResponse, which ended the command
    if (complete) {
        m_stage = Stage::Answering;
        m_handlingResponse = true;
        handleResponse(m_response);
        m_handlingResponse = false;
        // A close() from inside handleResponse left the command to the driver; if the driver has
        // not ended it, it ends as close() ends a command in flight.
        if (number != m_commandNumber && m_stage == Stage::Answering)
            finishCommand(boost::asio::error::operation_aborted, timeoutMessage(), std::vector<unsigned char>());
        return;
    }
    if (m_responseTimedOut) {
        // The timer fired while these bytes were on their way: its cancel found no read to end.
        finishCommand(timeoutError(), timeoutMessage(), std::vector<unsigned char>());
        return;
    }
    receiving();
}

void RS485ConnectionBase::finishCommand(const boost::system::error_code& error, const std::string& message,
    const std::vector<unsigned char>& answer)
{
    if (!m_ioContext.get_executor().running_in_this_thread()) {
        boost::asio::post(m_ioContext, [this, error, message, answer] { finishCommand(error, message, answer); });
        return;
    }
    if (m_destroying)
        return;
    ++m_deadlineNumber;
    m_responseTimedOut = false;
    boost::system::error_code ignored;
    m_responseTimer.cancel(ignored);
    m_pauseTimer.cancel(ignored);
    // A handler that calls close() moves the number on; close() has then cancelled the queue.
    std::uint64_t const number = m_commandNumber;
    m_stage = Stage::Finishing;

    boost::unique_lock<boost::mutex> lock(m_queueMutex);
    if (m_queue.empty()) {
        ZELM_ERROR(logger(), " Empty queue, message:'" << message << "', rx:'" << commandToStr(answer)
                                                        << "', ec: " << error.category().name() << ":"
                                                        << error.value());
        int busy = 1;
        m_busy.compare_exchange_strong(busy, 0);
        m_stage = Stage::Idle;
        return;
    }
    bunch_t& bunch = m_queue.front();
    bunch_t const* const bunchAddress = &bunch;
    command_t& command = bunch.commands.front();
    int const pause = command.pause;
    FinishHandler const onFinished = bunch.onFinished;
    std::vector<CommandHandler> handlers;
    if (error.value() == 0) {
        m_lastError.clear();
        if (command.handler)
            handlers.push_back(command.handler);
        bunch.commands.pop_front();
    } else {
        // A failed command takes the rest of its bunch with it.
        std::string const text = message + ", sent command = '" + commandToStr(command.request)
                                 + "' error: " + std::to_string(error.value());
        if (text == m_lastError) {
            ZELM_DEBUG(logger(), " " << text);
        } else {
            ZELM_ERROR(logger(), " " << text);
            m_lastError = text;
        }
        for (command_t const& each : bunch.commands)
            if (each.handler)
                handlers.push_back(each.handler);
        bunch.commands.clear();
    }
    bool const finished = bunch.commands.empty();
    if (finished)
        m_queue.pop_front();
    lock.unlock();

    bool goOn = true;
    for (CommandHandler const& handler : handlers)
        if (!handler(error, answer))
            goOn = false;
    bool const closedMeanwhile = number != m_commandNumber;
    if (!goOn && !finished && !closedMeanwhile) {
        bool removed = false;
        lock.lock();
        // Only this function and close() remove the first bunch, so it is still first.
        if (!m_queue.empty() && &m_queue.front() == bunchAddress) {
            m_queue.pop_front();
            removed = true;
        }
        lock.unlock();
        if (removed && onFinished)
            onFinished(makeZelmError(CODE_CANCELLED));
    } else if (finished && onFinished) {
        onFinished(error);
    }

    if (closedMeanwhile)
        return;  // close() has cancelled the rest and left the channel idle
    if (m_opened == 1) {
        std::uint64_t const pauseNumber = ++m_pauseNumber;
        m_stage = Stage::Pausing;
        m_pauseTimer.expires_from_now(boost::posix_time::milliseconds(pause < 0 ? 0 : pause), ignored);
        m_pauseTimer.async_wait(
            [this, pauseNumber](boost::system::error_code const& ec) { onPauseExpired(ec, pauseNumber); });
    } else {
        cancelAllCommands();
    }
}

void RS485ConnectionBase::onPauseExpired(const boost::system::error_code& ec, std::uint64_t number)
{
    // close() during the pause has cancelled the queue itself and moved the number on.
    if (m_destroying || ec || number != m_pauseNumber)
        return;
    m_stage = Stage::Idle;
    // Decided under the lock: once busy is 0, a submitter may already have set it again and
    // posted its own start, and a second start here would put the same command on the line twice.
    bool next = true;
    {
        boost::lock_guard<boost::mutex> lock(m_queueMutex);
        if (m_queue.empty()) {
            int busy = 1;
            m_busy.compare_exchange_strong(busy, 0);
            next = false;
        }
    }
    if (next)
        startCommand();
}

void RS485ConnectionBase::cancelAllCommands()
{
    m_stage = Stage::Idle;
    ZELM_DEBUG(logger(), " Connection was closed, cancel all sendings");
    std::list<bunch_t> taken;
    {
        boost::lock_guard<boost::mutex> lock(m_queueMutex);
        taken.swap(m_queue);
        int busy = 1;
        m_busy.compare_exchange_strong(busy, 0);
    }
    std::vector<unsigned char> const none;
    for (bunch_t const& bunch : taken) {
        for (command_t const& command : bunch.commands) {
            ZELM_DEBUG(logger(), " Cancel command " << commandToStr(command.request));
            if (command.handler)
                command.handler(makeZelmError(CODE_CANCELLED), none);
        }
        if (bunch.onFinished)
            bunch.onFinished(makeZelmError(CODE_CANCELLED));
    }
}

std::string RS485ConnectionBase::commandToStr(const std::vector<unsigned char>& bytes)
{
    std::string text;
    text.reserve(bytes.size());
    for (unsigned char const byte : bytes) {
        bool const plain = (byte >= '0' && byte <= '9') || (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z')
                           || byte == '$' || byte == '!' || byte == '?';
        if (plain) {
            text += static_cast<char>(byte);
        } else {
            text += "\\x";
            text += HEX[byte >> 4];
            text += HEX[byte & 0x0F];
        }
    }
    return text;
}

bool RS485ConnectionBase::hex2byte(unsigned char character, unsigned char& value)
{
    int const digit = hexDigitValue(static_cast<char>(character));
    if (digit < 0)
        return false;
    value = static_cast<unsigned char>(digit);
    return true;
}

} // namespace Utility
} // namespace Zelm
