// The base of drivers that speak to a device over a serial line (an RS-485 bus behind a serial
// port): a queue of commands written one at a time, each waiting for its answer when the driver
// says one is due, then for its pause, all on the channel's own thread and io_context.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/deadline_timer.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/serial_port.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/function.hpp>
#include <boost/system/error_code.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/thread.hpp>

#include "LoggerHelper.h"

namespace Zelm {
namespace Utility {

class RS485ConnectionBase : public LoggerOwner {
public:
    typedef boost::function<bool(const boost::system::error_code&, const std::vector<unsigned char>&)> CommandHandler;
    typedef boost::function<void(const boost::system::error_code&)> FinishHandler;

    struct command_t {
        // The bytes written to the port.
        std::vector<unsigned char> request;
        // Milliseconds to wait after the command has finished before the next one starts.
        int pause = 0;
        // Told the outcome and the answer; its result says whether the rest of the bunch goes on.
        CommandHandler handler;
    };

    struct bunch_t {
        std::list<command_t> commands;
        FinishHandler onFinished;
    };

    static const char HEX[17];

    // Starts the channel's thread; the port stays closed.
    RS485ConnectionBase(ILogger* logger, unsigned int baudRate);
    RS485ConnectionBase(RS485ConnectionBase const&) = delete;
    RS485ConnectionBase& operator=(RS485ConnectionBase const&) = delete;
    // The owner calls close() before the derived part goes. Queued commands are dropped without
    // their handlers being called.
    ~RS485ConnectionBase() override;

    // 0 of Zelm.errors on success, 3 when the port is open already, 10 when the device cannot be
    // opened or configured (it is closed again then).
    boost::system::error_code open(const std::string& address);
    // Closes the port and ends everything pending before it returns: the command under way with
    // operation_aborted (the rest of its bunch with it), everything queued behind it with 12. From
    // then on nothing of the channel calls the driver, so a destructor may call close() and free
    // what the handlers use right after. Called on the channel's thread from a handler, the
    // handlers of the outcome being told there still follow once close() has returned.
    void close();
    void setBaudRate(unsigned int rate);
    unsigned int getBaudRate() const { return m_baudRate; }
    const std::string& getPortName() const { return m_portName; }
    bool isOpened() const;
    boost::asio::io_context& ioService() { return m_ioContext; }

    void sendCommand(const std::vector<unsigned char>& request, int pause, CommandHandler handler);
    void sendCommandsBunch(const std::list<command_t>& commands, FinishHandler onFinished);
    // Removes the waiting bunches (never the first, which holds the command in flight) that the
    // predicate selects (called with the queue locked: it must not call into the channel); their
    // handlers then get 12, in the caller's thread, and may call any operation, close() among them.
    void clearCommandsQueue(boost::function<bool(const std::list<command_t>&)> predicate);

    // Letters, digits, '$', '!' and '?' as themselves, every other byte as "\xNN".
    static std::string commandToStr(const std::vector<unsigned char>& bytes);
    static bool hex2byte(unsigned char character, unsigned char& value);

protected:
    // Asked as the command starts, before its bytes are written: true when the device answers it.
    // timeout (200 milliseconds unless changed here) bounds the write and then the wait for the
    // answer, so that a device that stops taking bytes cannot hold the channel.
    virtual bool expectResponse(const std::vector<unsigned char>& request, int& timeout) = 0;
    // Each chunk of received bytes: append what belongs to the answer, true once it is complete.
    virtual bool appendResponse(const char* begin, const char* end, std::vector<unsigned char>& answer) = 0;
    // The complete answer: check it and end the command with finishCommand.
    virtual void handleResponse(std::vector<unsigned char>& answer) = 0;

    void startCommand();
    bool getRequest(std::vector<unsigned char>& request);
    void startReceiving(unsigned int timeout);
    void receiving();
    void finishCommand(const boost::system::error_code& error, const std::string& message,
        const std::vector<unsigned char>& answer);

private:
    typedef boost::asio::executor_work_guard<boost::asio::io_context::executor_type> WorkGuard;

    template <class Function>
    auto runOnWorker(Function function) -> decltype(function());

    // What the channel's thread is doing for the first command of the queue.
    enum class Stage {
        Idle,       // nothing, or a start is on its way
        Starting,   // asking expectResponse
        Writing,    // the write in flight under the deadline
        Reading,    // a read in flight under the deadline
        Answering,  // the driver holds the complete answer until it calls finishCommand
        Finishing,  // telling the handlers
        Pausing     // the pause after the command
    };

    boost::system::error_code openOnWorker(const std::string& address);
    void closeOnWorker();
    void armDeadline(unsigned int timeout);
    void onWritten(const boost::system::error_code& ec, std::uint64_t number);
    void onRead(const boost::system::error_code& ec, std::size_t n, std::uint64_t number);
    void onPauseExpired(const boost::system::error_code& ec, std::uint64_t number);
    void cancelAllCommands();
    void discardLateInput();
    std::string timeoutMessage() const;

    boost::asio::io_context m_ioContext;
    std::unique_ptr<WorkGuard> m_work;
    boost::thread m_workerThread;
    boost::asio::deadline_timer m_responseTimer;
    boost::asio::deadline_timer m_pauseTimer;
    std::atomic<unsigned int> m_baudRate;
    boost::asio::serial_port m_port;
    std::atomic<int> m_opened{0};
    std::atomic<int> m_busy{0};
    std::string m_portName;
    boost::mutex m_queueMutex;
    std::list<bunch_t> m_queue;
    std::string m_lastError;
    boost::asio::streambuf m_readBuffer;
    std::vector<unsigned char> m_response;

    // Worker thread only.
    Stage m_stage = Stage::Idle;
    // Moves on with every command started and every close(): a write or read that completes after
    // close() has ended its command finds another number and calls nothing.
    std::uint64_t m_commandNumber = 0;
    // What expectResponse said for the command under way.
    bool m_expectResponse = false;
    unsigned int m_timeout = 0;
    // Set while the driver's handleResponse runs: a close() from inside it leaves the command for
    // the driver to end with its own outcome.
    bool m_handlingResponse = false;
    // Each deadline (the write's, the answer's) has its own number, so that a response timer that
    // fired late never cancels the operations of a later step.
    std::uint64_t m_deadlineNumber = 0;
    bool m_responseTimedOut = false;
    // Likewise for pauses: only the handler of the latest pause acts.
    std::uint64_t m_pauseNumber = 0;
    std::atomic<bool> m_destroying{false};
};

} // namespace Utility
} // namespace Zelm
