// The serial command channel against a scripted device on the other end of a socat pty pair.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <boost/function.hpp>
#include <gtest/gtest.h>

#include "core/Errors.h"
#include "net/RS485ConnectionBase.h"
#include "support/Eventually.h"
#include "support/PtyPair.h"
#include "support/RecordingLogger.h"

using namespace std::chrono_literals;
using KovraTest::RecordingLogger;
using KovraTest::waitFor;
using Zelm::Utility::RS485ConnectionBase;
using Zelm::Utility::makeZelmError;
typedef std::vector<unsigned char> Bytes;
typedef std::chrono::steady_clock Clock;

namespace {

Bytes bytes(std::string const& text)
{
    return Bytes(text.begin(), text.end());
}

std::string text(Bytes const& value)
{
    return std::string(value.begin(), value.end());
}

// The device: commands end with '\r'; the first letter says how it answers.
//   S, N, Q  silent         P  "PAR" and nothing more      L  "LATE\r", once released
//   B        "OK-B<length>\r"  else "OK-<command>\r" after a short delay
// It can also stop reading, as a frozen bridge does, and later drop what piled up meanwhile.
class ScriptedDevice {
public:
    struct Received {
        std::string command;
        Clock::time_point at;
    };

    explicit ScriptedDevice(std::string const& path)
    {
        m_descriptor = ::open(path.c_str(), O_RDWR | O_NOCTTY);
        if (m_descriptor < 0)
            throw std::runtime_error("cannot open the device end " + path);
        termios settings{};
        ::tcgetattr(m_descriptor, &settings);
        ::cfmakeraw(&settings);
        ::tcsetattr(m_descriptor, TCSANOW, &settings);
        m_thread = std::thread([this] { run(); });
    }

    ~ScriptedDevice()
    {
        m_stop = true;
        m_thread.join();
        ::close(m_descriptor);
    }

    std::vector<Received> received() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_received;
    }

    std::vector<std::string> commands() const
    {
        std::vector<std::string> result;
        for (Received const& each : received())
            result.push_back(each.command);
        return result;
    }

    // Times at which the answers were written, in order.
    std::vector<Clock::time_point> answered() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_answered;
    }

    // Commands that arrived while the device still owed an answer.
    int overlaps() const { return m_overlaps; }

    void releaseLate() { m_releaseLate = true; }

    void stopReading() { m_reading = false; }
    // Reads again, first discarding everything until the line has been quiet for a while.
    void resumeDiscarding()
    {
        m_discarding = true;
        m_reading = true;
    }
    bool discarding() const { return m_discarding; }

private:
    void run()
    {
        std::string pending;
        bool lateOwed = false;
        while (!m_stop) {
            if (lateOwed && m_releaseLate) {
                write("LATE\r");
                lateOwed = false;
            }
            if (!m_reading) {
                std::this_thread::sleep_for(5ms);
                continue;
            }
            pollfd entry{m_descriptor, POLLIN, 0};
            if (::poll(&entry, 1, m_discarding ? 300 : 10) <= 0) {
                m_discarding = false;
                continue;
            }
            char buffer[4096];
            ssize_t const n = ::read(m_descriptor, buffer, sizeof buffer);
            if (n <= 0 || m_discarding)
                continue;
            pending.append(buffer, static_cast<std::size_t>(n));
            for (std::size_t end; (end = pending.find('\r')) != std::string::npos;) {
                std::string const command = pending.substr(0, end);
                pending.erase(0, end + 1);
                {
                    std::lock_guard<std::mutex> lock(m_mutex);
                    m_received.push_back({command, Clock::now()});
                }
                char const kind = command.empty() ? '\0' : command[0];
                if (kind == 'S' || kind == 'N' || kind == 'Q')
                    continue;
                if (kind == 'P') {
                    write("PAR");
                } else if (kind == 'L') {
                    lateOwed = true;
                } else if (kind == 'B') {
                    answer("OK-B" + std::to_string(command.size()) + "\r");
                } else {
                    answer("OK-" + command + "\r");
                }
            }
        }
    }

    void answer(std::string const& reply)
    {
        // Anything arriving before the answer is out would be a second command in flight.
        std::this_thread::sleep_for(15ms);
        pollfd entry{m_descriptor, POLLIN, 0};
        if (::poll(&entry, 1, 0) > 0)
            ++m_overlaps;
        write(reply);
        std::lock_guard<std::mutex> lock(m_mutex);
        m_answered.push_back(Clock::now());
    }

    void write(std::string const& reply)
    {
        std::size_t done = 0;
        while (done < reply.size()) {
            ssize_t const n = ::write(m_descriptor, reply.data() + done, reply.size() - done);
            if (n <= 0)
                return;
            done += static_cast<std::size_t>(n);
        }
    }

    int m_descriptor = -1;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_releaseLate{false};
    std::atomic<bool> m_reading{true};
    std::atomic<bool> m_discarding{false};
    std::atomic<int> m_overlaps{0};
    mutable std::mutex m_mutex;
    std::vector<Received> m_received;
    std::vector<Clock::time_point> m_answered;
    std::thread m_thread;
};

// A driver for the device: answers end with '\r' and start with "OK" when they are good. It keeps
// the answer to an H command without ending the command (the driver ends it later), and closes
// the channel from inside its handling of the answer to a Z command before ending it.
class TestChannel : public RS485ConnectionBase {
public:
    explicit TestChannel(Zelm::ILogger* logger, unsigned int baudRate = 9600) : RS485ConnectionBase(logger, baudRate)
    {
    }
    ~TestChannel() override { close(); }

    using RS485ConnectionBase::finishCommand;

    int expectations() const { return m_expectations; }
    bool holding() const { return m_holding; }

protected:
    bool expectResponse(const Bytes& request, int& timeout) override
    {
        ++m_expectations;
        char const kind = request.empty() ? '\0' : static_cast<char>(request[0]);
        switch (kind) {
        case 'N':
            return false;
        case 'S':
        case 'L':
            return true;  // the default wait
        case 'P':
            timeout = 2000;
            return true;
        case 'B':
        case 'Q':
            timeout = 60000;
            return true;
        case 'W':
            timeout = 300;
            return true;
        default:
            timeout = 10000;
            return true;
        }
    }

    bool appendResponse(const char* begin, const char* end, Bytes& answer) override
    {
        answer.insert(answer.end(), begin, end);
        return !answer.empty() && answer.back() == '\r';
    }

    void handleResponse(Bytes& answer) override
    {
        if (text(answer).rfind("OK-H", 0) == 0) {
            m_holding = true;
            return;
        }
        if (text(answer).rfind("OK-Z", 0) == 0) {
            close();
            finishCommand(makeZelmError(1), "closed by the driver", answer);
            return;
        }
        bool const good = answer.size() >= 2 && answer[0] == 'O' && answer[1] == 'K';
        finishCommand(good ? boost::system::error_code() : makeZelmError(1), good ? "" : "bad answer", answer);
    }

private:
    std::atomic<int> m_expectations{0};
    std::atomic<bool> m_holding{false};
};

// What the handlers were told, in order.
class Outcomes {
public:
    struct Entry {
        std::string name;
        boost::system::error_code ec;
        std::string answer;
        std::thread::id thread;
        Clock::time_point at = {};
    };

    RS485ConnectionBase::CommandHandler handler(std::string const& name, bool goOn = true)
    {
        return [this, name, goOn](boost::system::error_code const& ec, Bytes const& answer) {
            add({name, ec, text(answer), std::this_thread::get_id()});
            return goOn;
        };
    }

    RS485ConnectionBase::FinishHandler finished(std::string const& name)
    {
        return [this, name](boost::system::error_code const& ec) {
            add({name, ec, std::string(), std::this_thread::get_id()});
        };
    }

    std::vector<Entry> entries() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_entries;
    }

    std::vector<std::string> names() const
    {
        std::vector<std::string> result;
        for (Entry const& entry : entries())
            result.push_back(entry.name);
        return result;
    }

    Entry find(std::string const& name) const
    {
        for (Entry const& entry : entries())
            if (entry.name == name)
                return entry;
        return Entry{"(missing)", {}, {}, {}};
    }

    bool waitFor(std::size_t count) const
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, KovraTest::SOON, [&] { return m_entries.size() >= count; });
    }

private:
    void add(Entry entry)
    {
        entry.at = Clock::now();
        std::lock_guard<std::mutex> lock(m_mutex);
        m_entries.push_back(std::move(entry));
        m_changed.notify_all();
    }

    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    std::vector<Entry> m_entries;
};

RS485ConnectionBase::command_t command(std::string const& request, RS485ConnectionBase::CommandHandler handler,
    int pause = 0)
{
    RS485ConnectionBase::command_t result;
    result.request = bytes(request);
    result.pause = pause;
    result.handler = std::move(handler);
    return result;
}

// The pty pair, the device on its far end and a channel on its near end, opened.
class ChannelFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_pty = std::make_unique<KovraTest::PtyPair>();
        // Held open for the whole test: it keeps the near end alive across the channel's closes
        // and shows how many received bytes wait in the near end's input queue.
        m_probe = ::open(m_pty->channelPath().c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK);
        ASSERT_GE(m_probe, 0);
        m_device = std::make_unique<ScriptedDevice>(m_pty->devicePath());
        m_channel = std::make_unique<TestChannel>(&m_logger);
        ASSERT_EQ(m_channel->open(m_pty->channelPath()), makeZelmError(0));
    }

    void TearDown() override
    {
        m_channel.reset();
        m_device.reset();
        if (m_probe >= 0)
            ::close(m_probe);
        m_pty.reset();
    }

    int waitingBytes() const
    {
        int pending = 0;
        ::ioctl(m_probe, FIONREAD, &pending);
        return pending;
    }

    RecordingLogger m_logger;
    Outcomes m_outcomes;
    std::unique_ptr<KovraTest::PtyPair> m_pty;
    int m_probe = -1;
    std::unique_ptr<ScriptedDevice> m_device;
    std::unique_ptr<TestChannel> m_channel;
};

} // namespace

TEST(RS485Text, CommandToStrAndHex2Byte)
{
    EXPECT_EQ(RS485ConnectionBase::commandToStr({0x02, 'A', '?', 0x0D}), "\\x02A?\\x0D");
    EXPECT_EQ(RS485ConnectionBase::commandToStr(bytes("az09$!?")), "az09$!?");
    EXPECT_EQ(RS485ConnectionBase::commandToStr({' ', 0xFF, '-', 0x7F}), "\\x20\\xFF\\x2D\\x7F");
    EXPECT_EQ(RS485ConnectionBase::commandToStr({}), "");

    struct Case {
        unsigned char character;
        bool ok;
        unsigned char value;
    };
    Case const cases[] = {{'0', true, 0}, {'9', true, 9}, {'A', true, 10}, {'f', true, 15}, {'F', true, 15},
        {'g', false, 77}, {'G', false, 77}, {' ', false, 77}};
    for (Case const& test : cases) {
        unsigned char value = 77;
        EXPECT_EQ(RS485ConnectionBase::hex2byte(test.character, value), test.ok) << test.character;
        EXPECT_EQ(value, test.value) << test.character;
    }
}

TEST_F(ChannelFixture, OpeningTwiceAndRefusedConfigurationsAndSettings)
{
    EXPECT_EQ(m_channel->open(m_pty->channelPath()), makeZelmError(3));
    EXPECT_TRUE(m_logger.contains(" Attempt to re-open serial port with address='" + m_pty->channelPath() + "'"));
    EXPECT_TRUE(m_channel->isOpened());
    EXPECT_EQ(m_channel->getPortName(), m_pty->channelPath());
    EXPECT_TRUE(m_logger.contains(" Serial port is opened with default baud rate=9600"));

    m_channel->setBaudRate(19200);
    EXPECT_EQ(m_channel->getBaudRate(), 19200u);
    EXPECT_TRUE(m_logger.contains(" Baud rate 19200 is set"));
    m_channel->close();
    EXPECT_FALSE(m_channel->isOpened());
    EXPECT_TRUE(m_logger.contains(" Serail port is closed"));
    m_channel->setBaudRate(38400);
    EXPECT_TRUE(m_logger.contains(" Cannot set baud rate 38400: "));
    EXPECT_EQ(m_channel->getBaudRate(), 19200u);

    // A device that cannot be opened, and one that refuses its configuration: the latter is
    // closed again, so a second attempt is not taken for a re-open.
    TestChannel other(&m_logger, 12345);
    EXPECT_EQ(other.open(m_pty->channelPath() + ".missing"), makeZelmError(10));
    EXPECT_TRUE(m_logger.contains(" Cannot open serial port: No such file or directory"));
    EXPECT_EQ(other.open(m_pty->channelPath()), makeZelmError(10));
    EXPECT_EQ(other.open(m_pty->channelPath()), makeZelmError(10));
    EXPECT_FALSE(other.isOpened());

    // Submissions to a closed channel are refused in the caller's thread.
    m_channel->sendCommandsBunch({command("A1\r", m_outcomes.handler("a")), command("A2\r", m_outcomes.handler("b"))},
        m_outcomes.finished("done"));
    ASSERT_EQ(m_outcomes.names(), (std::vector<std::string>{"a", "b", "done"}));
    for (auto const& entry : m_outcomes.entries()) {
        EXPECT_EQ(entry.ec, makeZelmError(256));
        EXPECT_EQ(entry.thread, std::this_thread::get_id());
    }
    EXPECT_TRUE(m_device->commands().empty());
}

TEST_F(ChannelFixture, CommandsGoOutOneAtATimeInQueueOrder)
{
    m_channel->sendCommandsBunch({}, m_outcomes.finished("empty"));
    ASSERT_EQ(m_outcomes.names(), (std::vector<std::string>{"empty"}));
    EXPECT_EQ(m_outcomes.entries()[0].ec.value(), 0);

    m_channel->sendCommandsBunch({command("A1\r", m_outcomes.handler("A1")), command("A2\r", m_outcomes.handler("A2"))},
        m_outcomes.finished("first bunch"));
    m_channel->sendCommandsBunch({command("B1\r", m_outcomes.handler("B1"))}, m_outcomes.finished("second bunch"));
    m_channel->sendCommand(bytes("C1\r"), 0, m_outcomes.handler("C1"));
    m_channel->sendCommand(bytes("N1\r"), 0, m_outcomes.handler("N1"));
    ASSERT_TRUE(m_outcomes.waitFor(8));

    EXPECT_EQ(m_outcomes.names(),
        (std::vector<std::string>{"empty", "A1", "A2", "first bunch", "B1", "second bunch", "C1", "N1"}));
    // N1's handler runs once it is written, perhaps before the device has read it.
    EXPECT_TRUE(waitFor([&] { return m_device->commands().size() == 5; }));
    EXPECT_EQ(m_device->commands(), (std::vector<std::string>{"A1", "A2", "B1", "C1", "N1"}));
    EXPECT_EQ(m_device->overlaps(), 0);
    EXPECT_EQ(m_outcomes.find("A2").answer, "OK-A2\r");
    EXPECT_EQ(m_outcomes.find("C1").answer, "OK-C1\r");
    for (std::string const name : {"A1", "A2", "first bunch", "B1", "C1"}) {
        EXPECT_EQ(m_outcomes.find(name).ec.value(), 0) << name;
        EXPECT_NE(m_outcomes.find(name).thread, std::this_thread::get_id()) << name;
    }
    // Not answered: finished with the write's success and no answer.
    EXPECT_EQ(m_outcomes.find("N1").ec.value(), 0);
    EXPECT_EQ(m_outcomes.find("N1").answer, "");
}

TEST_F(ChannelFixture, PausesHoldTheNextCommand)
{
    m_channel->sendCommand(bytes("A1\r"), 400, m_outcomes.handler("A1"));
    ASSERT_TRUE(m_outcomes.waitFor(1));
    // Submitted after the first finished, still behind its pause.
    m_channel->sendCommand(bytes("A2\r"), 0, m_outcomes.handler("A2"));
    ASSERT_TRUE(m_outcomes.waitFor(2));
    auto const received = m_device->received();
    auto const answered = m_device->answered();
    ASSERT_EQ(received.size(), 2u);
    ASSERT_GE(answered.size(), 1u);
    EXPECT_GE(received[1].at - answered[0], 390ms);
}

TEST_F(ChannelFixture, AnAnswerThatNeverCompletesTimesOutAndTakesItsBunchWithIt)
{
    // Silent: the default wait of 200 ms, then the rest of the bunch fails with it unsent.
    m_channel->sendCommandsBunch({command("S1\r", m_outcomes.handler("S1")), command("X1\r", m_outcomes.handler("X1")),
                                     command("X2\r", m_outcomes.handler("X2"))},
        m_outcomes.finished("bunch"));
    ASSERT_TRUE(m_outcomes.waitFor(4));
    EXPECT_EQ(m_outcomes.names(), (std::vector<std::string>{"S1", "X1", "X2", "bunch"}));
    for (auto const& entry : m_outcomes.entries())
        EXPECT_EQ(entry.ec, boost::asio::error::operation_aborted) << entry.name;
    EXPECT_EQ(m_device->commands(), (std::vector<std::string>{"S1"}));
    EXPECT_EQ(m_logger.countContaining(
                  " response timeout, received from device '', sent command = 'S1\\x0D' error: 125"),
        1u);

    // The same failure again is logged at DEBUG only; a partial answer shows in the message.
    m_channel->sendCommand(bytes("S1\r"), 0, m_outcomes.handler("S1 again"));
    ASSERT_TRUE(m_outcomes.waitFor(5));
    auto const repeated = m_logger.records();
    std::size_t errors = 0;
    for (auto const& record : repeated)
        if (record.text.find("sent command = 'S1\\x0D'") != std::string::npos && record.level == 3)
            ++errors;
    EXPECT_EQ(errors, 1u);
    m_channel->sendCommand(bytes("P1\r"), 0, m_outcomes.handler("P1"));
    ASSERT_TRUE(m_outcomes.waitFor(6));
    EXPECT_EQ(m_outcomes.find("P1").ec, boost::asio::error::operation_aborted);
    EXPECT_TRUE(waitFor([&] { return m_logger.contains(" response timeout, received from device 'PAR', sent command = 'P1\\x0D'"); }));
}

TEST_F(ChannelFixture, LateAnswerBytesNeverBecomePartOfTheNextAnswer)
{
    m_channel->sendCommand(bytes("L1\r"), 0, m_outcomes.handler("L1"));
    ASSERT_TRUE(m_outcomes.waitFor(1));
    EXPECT_EQ(m_outcomes.find("L1").ec, boost::asio::error::operation_aborted);
    // The answer comes after the command has given up, and waits in the channel's input.
    m_device->releaseLate();
    ASSERT_TRUE(waitFor([&] { return waitingBytes() >= 5; }));

    m_channel->sendCommand(bytes("E1\r"), 0, m_outcomes.handler("E1"));
    ASSERT_TRUE(m_outcomes.waitFor(2));
    EXPECT_EQ(m_outcomes.find("E1").ec.value(), 0);
    EXPECT_EQ(m_outcomes.find("E1").answer, "OK-E1\r");
    EXPECT_TRUE(m_logger.contains(" Discarding 5 late byte(s) before the next command"));
}

TEST_F(ChannelFixture, AHandlerThatSaysStopEndsItsBunch)
{
    m_channel->sendCommandsBunch({command("A1\r", m_outcomes.handler("A1", false)),
                                     command("A2\r", m_outcomes.handler("A2")), command("A3\r", m_outcomes.handler("A3"))},
        m_outcomes.finished("bunch"));
    m_channel->sendCommand(bytes("B1\r"), 0, m_outcomes.handler("B1"));
    ASSERT_TRUE(m_outcomes.waitFor(3));
    EXPECT_EQ(m_outcomes.names(), (std::vector<std::string>{"A1", "bunch", "B1"}));
    EXPECT_EQ(m_outcomes.find("bunch").ec, makeZelmError(12));
    EXPECT_EQ(m_device->commands(), (std::vector<std::string>{"A1", "B1"}));
}

TEST_F(ChannelFixture, ClosingDuringAPauseCancelsTheQueueAndLeavesTheChannelUsable)
{
    m_channel->sendCommand(bytes("A1\r"), 3000, m_outcomes.handler("A1"));
    m_channel->sendCommandsBunch({command("A2\r", m_outcomes.handler("A2")), command("A3\r", m_outcomes.handler("A3"))},
        m_outcomes.finished("waiting"));
    ASSERT_TRUE(m_outcomes.waitFor(1));
    m_channel->close();  // in A1's pause
    ASSERT_TRUE(m_outcomes.waitFor(4));
    EXPECT_EQ(m_outcomes.names(), (std::vector<std::string>{"A1", "A2", "A3", "waiting"}));
    EXPECT_EQ(m_outcomes.find("A2").ec, makeZelmError(12));
    EXPECT_EQ(m_outcomes.find("waiting").ec, makeZelmError(12));
    EXPECT_TRUE(m_logger.contains(" Connection was closed, cancel all sendings"));
    EXPECT_TRUE(m_logger.contains(" Cancel command A2\\x0D"));

    ASSERT_EQ(m_channel->open(m_pty->channelPath()), makeZelmError(0));
    m_channel->sendCommand(bytes("C1\r"), 0, m_outcomes.handler("C1"));
    ASSERT_TRUE(m_outcomes.waitFor(5));
    EXPECT_EQ(m_outcomes.find("C1").answer, "OK-C1\r");
    EXPECT_EQ(m_device->commands(), (std::vector<std::string>{"A1", "C1"}));
}

TEST_F(ChannelFixture, ClosingWhileAnAnswerIsAwaitedEndsTheCommandAndTheQueue)
{
    m_channel->sendCommand(bytes("L1\r"), 0, m_outcomes.handler("L1"));
    m_channel->sendCommand(bytes("A1\r"), 0, m_outcomes.handler("A1"));
    ASSERT_TRUE(waitFor([&] { return m_device->commands().size() == 1; }));
    m_channel->close();
    ASSERT_TRUE(m_outcomes.waitFor(2));
    EXPECT_EQ(m_outcomes.find("L1").ec, boost::asio::error::operation_aborted);
    EXPECT_EQ(m_outcomes.find("A1").ec, makeZelmError(12));
    EXPECT_FALSE(m_channel->isOpened());
}

// The owner closes before its derived part goes: a write that completed just before the close must
// not call into the driver afterwards.
TEST_F(ChannelFixture, AWriteThatCompletesAfterCloseCallsNoDriverFunction)
{
    std::promise<void> gate;
    std::shared_future<void> released = gate.get_future().share();
    boost::asio::post(m_channel->ioService(), [released] { released.wait(); });
    // Behind the gate: the command's start, which writes at once and queues its completion after
    // the close, which is queued next.
    m_channel->sendCommand(bytes("S1\r"), 0, m_outcomes.handler("S1"));
    boost::asio::post(m_channel->ioService(), [this] { m_channel->close(); });
    gate.set_value();
    ASSERT_TRUE(m_outcomes.waitFor(1));
    EXPECT_EQ(m_outcomes.find("S1").ec, boost::asio::error::operation_aborted);
    // Asked once, as the command started, and never by the completion that came after the close.
    EXPECT_EQ(m_channel->expectations(), 1);
    EXPECT_FALSE(m_logger.contains("error while reading response"));
}

TEST_F(ChannelFixture, ALongCommandIsWrittenWhole)
{
    // Far more than a pseudo-terminal takes in one write.
    std::string const request = "B" + std::string(200000, 'x') + "\r";
    m_channel->sendCommand(bytes(request), 0, m_outcomes.handler("big"));
    ASSERT_TRUE(m_outcomes.waitFor(1));
    EXPECT_EQ(m_outcomes.find("big").ec.value(), 0);
    EXPECT_EQ(m_outcomes.find("big").answer, "OK-B200001\r");
}

TEST_F(ChannelFixture, AnEmptyRequestIsRefusedWithOperationNotSupported)
{
    m_channel->sendCommand(Bytes(), 0, m_outcomes.handler("empty"));
    ASSERT_TRUE(m_outcomes.waitFor(1));
    EXPECT_EQ(m_outcomes.find("empty").ec, Zelm::Utility::makeSystemError(95));
    EXPECT_TRUE(m_logger.contains(" request does not contain a command, sent command = '' error: 95"));
}

TEST_F(ChannelFixture, ClearingTheQueueRemovesSelectedWaitingBunchesButNeverTheFirst)
{
    auto const selectA = [](std::list<RS485ConnectionBase::command_t> const& commands) {
        return !commands.empty() && commands.front().request[0] == 'A';
    };
    // One bunch queued: nothing is removed.
    m_channel->sendCommand(bytes("A1\r"), 2000, m_outcomes.handler("A1"));
    m_channel->clearCommandsQueue(selectA);
    ASSERT_TRUE(m_outcomes.waitFor(1));
    EXPECT_EQ(m_outcomes.find("A1").ec.value(), 0);

    // In A1's pause: A2 is first, the others wait.
    m_channel->sendCommand(bytes("A2\r"), 0, m_outcomes.handler("A2"));
    m_channel->sendCommandsBunch({command("A3\r", m_outcomes.handler("A3"))}, m_outcomes.finished("A3 bunch"));
    m_channel->sendCommand(bytes("B1\r"), 0, m_outcomes.handler("B1"));
    EXPECT_THROW(m_channel->clearCommandsQueue(boost::function<bool(std::list<RS485ConnectionBase::command_t> const&)>()),
        boost::bad_function_call);
    m_channel->clearCommandsQueue(selectA);
    EXPECT_EQ(m_outcomes.find("A3").ec, makeZelmError(12));
    EXPECT_EQ(m_outcomes.find("A3 bunch").ec, makeZelmError(12));
    ASSERT_TRUE(m_outcomes.waitFor(5));
    EXPECT_EQ(m_outcomes.names(), (std::vector<std::string>{"A1", "A3", "A3 bunch", "A2", "B1"}));
    EXPECT_EQ(m_device->commands(), (std::vector<std::string>{"A1", "A2", "B1"}));
}

// Mends a deadlock: the removed bunches' handlers were called with the queue locked, which close()
// now takes to tell the pending handlers before it returns.
TEST_F(ChannelFixture, AHandlerOfARemovedBunchMayCloseTheChannel)
{
    m_channel->sendCommand(bytes("A1\r"), 3000, m_outcomes.handler("A1"));
    ASSERT_TRUE(m_outcomes.waitFor(1));  // in A1's pause: A1's bunch is first
    m_channel->sendCommand(bytes("B1\r"), 0, m_outcomes.handler("B1"));
    auto const recordB2 = m_outcomes.handler("B2");
    m_channel->sendCommand(bytes("B2\r"), 0, [this, recordB2](boost::system::error_code const& ec, Bytes const& answer) {
        bool const goOn = recordB2(ec, answer);
        m_channel->close();
        return goOn;
    });
    auto const inThisThread = std::async(std::launch::async, [this] {
        m_channel->clearCommandsQueue([](std::list<RS485ConnectionBase::command_t> const& commands) {
            return commands.front().request[0] == 'B' && commands.front().request[1] == '2';
        });
    });
    ASSERT_EQ(inThisThread.wait_for(KovraTest::SOON), std::future_status::ready);
    ASSERT_TRUE(m_outcomes.waitFor(3));
    EXPECT_EQ(m_outcomes.find("B2").ec, makeZelmError(12));
    EXPECT_EQ(m_outcomes.find("B1").ec, makeZelmError(12));
    EXPECT_EQ(m_device->commands(), (std::vector<std::string>{"A1"}));
}

TEST_F(ChannelFixture, DestroyingWithoutCloseDoesNotHangAndCallsNoHandler)
{
    // The test's channel closes in its destructor; this one does not, and waits long for answers.
    // Without close() the worker may still call an override while the derived part is going, which
    // the owner's close() rules out: so the test destroys the channel only once the worker has asked
    // its one question and waits for the answer, and shows the base's own teardown.
    class Bare : public RS485ConnectionBase {
    public:
        using RS485ConnectionBase::RS485ConnectionBase;
        bool expectResponse(const Bytes&, int& timeout) override
        {
            timeout = 60000;
            asked = true;
            return true;
        }
        std::atomic<bool> asked{false};
        bool appendResponse(const char*, const char*, Bytes&) override { return false; }
        void handleResponse(Bytes&) override {}
    };
    auto bare = std::make_unique<Bare>(&m_logger, 9600);
    m_channel.reset();
    ASSERT_EQ(bare->open(m_pty->channelPath()), makeZelmError(0));
    bare->sendCommand(bytes("S1\r"), 0, m_outcomes.handler("S1"));
    bare->sendCommand(bytes("S2\r"), 0, m_outcomes.handler("S2"));
    ASSERT_TRUE(waitFor([&] { return m_device->commands().size() == 1; }));
    ASSERT_TRUE(waitFor([&] { return bare->asked.load(); }));
    auto const started = Clock::now();
    bare.reset();
    EXPECT_LT(Clock::now() - started, 10s);
    EXPECT_TRUE(m_outcomes.entries().empty());
}

namespace {

// A driver whose destructor closes the channel and then, after the rest of its teardown, frees
// what its handlers use.
class FreeingChannel : public TestChannel {
public:
    FreeingChannel(Zelm::ILogger* logger, std::vector<std::string>& toldAtClose)
        : TestChannel(logger), m_toldAtClose(toldAtClose)
    {
    }

    ~FreeingChannel() override
    {
        close();
        m_toldAtClose = m_state->told;
        std::this_thread::sleep_for(1ms);  // the rest of the driver's teardown
        delete m_state;
    }

    CommandHandler handler(std::string const& name)
    {
        State* const state = m_state;
        std::atomic<int>* const count = &m_told;
        return [state, count, name](boost::system::error_code const& ec, Bytes const&) {
            std::this_thread::sleep_for(2ms);  // a handler with some work to do
            state->told.push_back(name + ":" + std::to_string(ec.value()));
            ++*count;
            return true;
        };
    }

    FinishHandler finished(std::string const& name)
    {
        State* const state = m_state;
        return [state, name](boost::system::error_code const& ec) {
            std::this_thread::sleep_for(2ms);
            state->told.push_back(name + ":" + std::to_string(ec.value()));
        };
    }

    int told() const { return m_told; }

private:
    struct State {
        std::vector<std::string> told;
    };
    State* m_state = new State;
    std::atomic<int> m_told{0};
    std::vector<std::string>& m_toldAtClose;
};

} // namespace

// Mends handlers that ran after close() had returned, into a driver that had freed their state,
// or never ran at all: close() now ends every pending command itself, whatever the channel is
// doing, before it returns.
TEST_F(ChannelFixture, CloseTellsEveryPendingHandlerBeforeItReturnsSoTheDriverMayFreeItsState)
{
    struct Case {
        char const* what;
        // Submits the commands and waits until the channel is in the state to close in.
        std::function<void(FreeingChannel&)> arrange;
        std::vector<std::string> expected;
    };
    Case const cases[] = {
        {"a write that flow control holds",
            [this](FreeingChannel& channel) {
                ASSERT_EQ(::tcflow(m_probe, TCOOFF), 0);
                channel.sendCommandsBunch(
                    {command("A1\r", channel.handler("A1")), command("A2\r", channel.handler("A2"))},
                    channel.finished("bunch"));
                channel.sendCommand(bytes("X1\r"), 0, channel.handler("X1"));
                // Asked as the write starts, on the pass of the channel's thread that starts it.
                ASSERT_TRUE(waitFor([&] { return channel.expectations() == 1; }));
            },
            {"A1:125", "A2:125", "bunch:125", "X1:12"}},
        {"an answer awaited",
            [this](FreeingChannel& channel) {
                channel.sendCommandsBunch(
                    {command("Q1\r", channel.handler("Q1")), command("Q2\r", channel.handler("Q2"))},
                    channel.finished("bunch"));
                channel.sendCommand(bytes("X1\r"), 0, channel.handler("X1"));
                ASSERT_TRUE(waitFor([&] { return m_device->commands().size() == 1; }));
            },
            {"Q1:125", "Q2:125", "bunch:125", "X1:12"}},
        {"a pause",
            [](FreeingChannel& channel) {
                channel.sendCommand(bytes("A1\r"), 60000, channel.handler("A1"));
                channel.sendCommandsBunch(
                    {command("A2\r", channel.handler("A2")), command("A3\r", channel.handler("A3"))},
                    channel.finished("bunch"));
                ASSERT_TRUE(waitFor([&] { return channel.told() == 1; }));
            },
            {"A1:0", "A2:12", "A3:12", "bunch:12"}},
        {"an answer the driver holds",
            [](FreeingChannel& channel) {
                channel.sendCommand(bytes("H1\r"), 0, channel.handler("H1"));
                channel.sendCommand(bytes("X1\r"), 0, channel.handler("X1"));
                ASSERT_TRUE(waitFor([&] { return channel.holding(); }));
            },
            {"H1:125", "X1:12"}},
    };
    m_channel.reset();
    for (Case const& test : cases) {
        SCOPED_TRACE(test.what);
        std::vector<std::string> toldAtClose;
        auto channel = std::make_unique<FreeingChannel>(&m_logger, toldAtClose);
        ASSERT_EQ(channel->open(m_pty->channelPath()), makeZelmError(0));
        test.arrange(*channel);
        channel.reset();
        ::tcflow(m_probe, TCOON);
        EXPECT_EQ(toldAtClose, test.expected);
    }
}

// A close() on the channel's own thread: from inside a handler, from inside the driver's handling
// of an answer, and before a submitter's start has run. None may deadlock or tell a handler twice.
TEST_F(ChannelFixture, ClosingFromTheChannelsOwnThread)
{
    m_channel->close();
    m_channel->close();
    EXPECT_FALSE(m_channel->isOpened());
    EXPECT_FALSE(m_logger.contains("Connection was closed"));

    // From a handler: the rest of its bunch and the bunch behind are cancelled, once each.
    ASSERT_EQ(m_channel->open(m_pty->channelPath()), makeZelmError(0));
    RS485ConnectionBase::CommandHandler const record = m_outcomes.handler("A1");
    RS485ConnectionBase::CommandHandler const closing = [this, record](boost::system::error_code const& ec,
                                                             Bytes const& answer) {
        record(ec, answer);
        m_channel->close();
        return true;
    };
    m_channel->sendCommandsBunch({command("A1\r", closing), command("A2\r", m_outcomes.handler("A2"))},
        m_outcomes.finished("first"));
    m_channel->sendCommandsBunch({command("B1\r", m_outcomes.handler("B1"))}, m_outcomes.finished("second"));
    ASSERT_TRUE(m_outcomes.waitFor(5));
    EXPECT_EQ(m_outcomes.names(), (std::vector<std::string>{"A1", "A2", "first", "B1", "second"}));
    EXPECT_EQ(m_outcomes.find("A1").ec.value(), 0);
    EXPECT_EQ(m_outcomes.find("A2").ec, makeZelmError(12));
    EXPECT_EQ(m_outcomes.find("second").ec, makeZelmError(12));

    // From the driver's handling of an answer: the driver's own outcome reaches the handler.
    ASSERT_EQ(m_channel->open(m_pty->channelPath()), makeZelmError(0));
    m_channel->sendCommand(bytes("Z1\r"), 0, m_outcomes.handler("Z1"));
    m_channel->sendCommand(bytes("X1\r"), 0, m_outcomes.handler("X1"));
    ASSERT_TRUE(m_outcomes.waitFor(7));
    EXPECT_EQ(m_outcomes.find("Z1").ec, makeZelmError(1));
    EXPECT_EQ(m_outcomes.find("Z1").answer, "OK-Z1\r");
    EXPECT_EQ(m_outcomes.find("X1").ec, makeZelmError(12));

    // Before a submitter's start has run: the start comes after close() has told the handlers, and
    // after an open and a new submission whose own start follows; the command goes out once.
    ASSERT_EQ(m_channel->open(m_pty->channelPath()), makeZelmError(0));
    std::promise<void> submitted;
    std::shared_future<void> const ready = submitted.get_future().share();
    std::promise<std::size_t> toldAtClose;
    boost::asio::post(m_channel->ioService(), [&, ready] {
        ready.wait();
        m_channel->close();
        toldAtClose.set_value(m_outcomes.entries().size());
        EXPECT_EQ(m_channel->open(m_pty->channelPath()), makeZelmError(0));
        m_channel->sendCommand(bytes("E1\r"), 0, m_outcomes.handler("E1"));
    });
    m_channel->sendCommandsBunch({command("D1\r", m_outcomes.handler("D1")), command("D2\r", m_outcomes.handler("D2"))},
        m_outcomes.finished("posted"));
    submitted.set_value();
    EXPECT_EQ(toldAtClose.get_future().get(), 10u);
    EXPECT_EQ(m_outcomes.find("D1").ec, makeZelmError(12));
    EXPECT_EQ(m_outcomes.find("posted").ec, makeZelmError(12));
    ASSERT_TRUE(m_outcomes.waitFor(11));
    EXPECT_EQ(m_outcomes.find("E1").answer, "OK-E1\r");
    EXPECT_TRUE(waitFor([&] { return m_device->commands().size() == 3; }));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(m_device->commands(), (std::vector<std::string>{"A1", "Z1", "E1"}));
    EXPECT_EQ(m_outcomes.entries().size(), 11u);
    EXPECT_FALSE(m_logger.contains("Empty queue"));
}

// Mends a channel stalled for ever behind a write that a device never took: the command's time-out
// bounds its write, and the commands behind it go on.
TEST_F(ChannelFixture, AWriteFlowControlHoldsEndsAtTheCommandsTimeOut)
{
    ASSERT_EQ(::tcflow(m_probe, TCOOFF), 0);
    m_channel->sendCommandsBunch({command("S1\r", m_outcomes.handler("S1")), command("X1\r", m_outcomes.handler("X1"))},
        m_outcomes.finished("bunch"));
    std::vector<std::string> const singles = {"S2", "S3", "S4", "S5", "S6"};
    for (std::string const& name : singles)
        m_channel->sendCommand(bytes(name + "\r"), 0, m_outcomes.handler(name));
    m_channel->sendCommand(bytes("E1\r"), 0, m_outcomes.handler("E1"));
    ASSERT_TRUE(m_outcomes.waitFor(8));
    EXPECT_EQ(m_outcomes.names(), (std::vector<std::string>{"S1", "X1", "bunch", "S2", "S3", "S4", "S5", "S6"}));
    for (auto const& entry : m_outcomes.entries())
        EXPECT_EQ(entry.ec, boost::asio::error::operation_aborted) << entry.name;
    // Each write had its full 200 ms: the deadline is the command's time-out, not a shorter one.
    for (std::size_t i = 1; i < singles.size(); ++i)
        EXPECT_GE(m_outcomes.find(singles[i]).at - m_outcomes.find(singles[i - 1]).at, 190ms) << singles[i];
    EXPECT_TRUE(m_logger.contains(" error while sending command, sent command = 'S1\\x0D' error: 125"));

    // E1 waits up to ten seconds for its write: once the line flows again it goes out and is
    // answered, the only command the device ever saw.
    ::tcflow(m_probe, TCOON);
    ASSERT_TRUE(m_outcomes.waitFor(9));
    EXPECT_EQ(m_outcomes.find("E1").ec.value(), 0);
    EXPECT_EQ(m_outcomes.find("E1").answer, "OK-E1\r");
    EXPECT_EQ(m_device->commands(), (std::vector<std::string>{"E1"}));
}

// The same stall through the whole line: a device that stops reading fills socat's and the
// pseudo-terminals' buffers until the channel's write can go no further.
TEST_F(ChannelFixture, AWriteToADeviceThatStopsReadingEndsAtTheCommandsTimeOut)
{
    m_device->stopReading();
    std::string const flood = "W" + std::string(4 << 20, 'x') + "\r";
    m_channel->sendCommand(bytes(flood), 0, m_outcomes.handler("W1"));
    m_channel->sendCommand(bytes("W2\r"), 0, m_outcomes.handler("W2"));
    ASSERT_TRUE(m_outcomes.waitFor(2));
    EXPECT_EQ(m_outcomes.find("W1").ec, boost::asio::error::operation_aborted);
    EXPECT_EQ(m_outcomes.find("W2").ec, boost::asio::error::operation_aborted);

    // Once the device reads again and has dropped what piled up, the channel serves it as before
    // (on a slow machine a tail of the flood may still come through and lead E1's line).
    m_device->resumeDiscarding();
    ASSERT_TRUE(waitFor([&] { return !m_device->discarding(); }));
    m_channel->sendCommand(bytes("E1\r"), 0, m_outcomes.handler("E1"));
    ASSERT_TRUE(m_outcomes.waitFor(3));
    std::string const answer = m_outcomes.find("E1").answer;
    EXPECT_EQ(m_outcomes.find("E1").ec.value(), 0);
    ASSERT_GE(answer.size(), 6u);
    EXPECT_EQ(answer.substr(0, 3), "OK-");
    EXPECT_EQ(answer.substr(answer.size() - 3), "E1\r");
}
