// The FTP control connection against scripted servers: greetings and replies, negative and broken
// replies, deadlines, limits and what reaches the log.
#include <atomic>
#include <chrono>
#include <string>

#include <boost/asio/steady_timer.hpp>
#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "FtpTestSupport.h"
#include "Limits.h"
#include "core/Errors.h"
#include "ftp/FTPControlConnector.h"
#include "support/LoopbackPeers.h"
#include "support/RecordingLogger.h"

using namespace Zelm;
using Zelm::Utility::detail::FTPControlConnector;
using namespace FtpTest;

namespace {

boost::asio::ip::tcp::endpoint loopback(unsigned short port)
{
    return boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port);
}

// The handler keeps a reference, so the Outcome must live until the io_context has finished. Calls
// are counted because a later call overwrites the code and text of an earlier one; a count of 1
// shows that the handler ran exactly once.
FTPControlConnector::ReplyHandler recordInto(Outcome& outcome)
{
    return [&outcome](boost::system::error_code const& ec, std::string const& text) {
        ++outcome.calls;
        outcome.ec = ec;
        outcome.text = text;
    };
}

// The connector's handlers run inside run(io) on the test's own thread, while the server plays its
// script alongside. Scripts are therefore queued before connect(), and what a script reports back
// needs a thread-safe flag or the server's own waiting functions.
class FtpControl : public ::testing::Test {
protected:
    boost::shared_ptr<FTPControlConnector> connector(unsigned short port)
    {
        return boost::make_shared<FTPControlConnector>(loopback(port), io, &logger);
    }

    // The logger outlives the io_context, whose handlers may hold connectors that log as they go.
    KovraTest::RecordingLogger logger;
    boost::asio::io_context io;
    KovraTest::ScriptedHttpServer server;
};

} // namespace

// The first digit of the reply code decides. A 1xx reply is passed over and the next one awaited,
// so "120 ..." followed by "220 Ready" gives "Ready". A 2xx reply succeeds. Among the 4xx and 5xx
// replies, 430 and 530 give error 265, while 421 and 550 give 512. A line that is no valid reply
// gives error 4 and an empty text. In the multi-line case "220 not the end" does not finish a
// reply opened with "230-", because the codes differ.
TEST_F(FtpControl, GreetingsAndTheirResults)
{
    struct Case {
        std::string bytes;
        boost::system::error_code ec;
        std::string text;
        char const* logged; // an ERROR line, and then the socket is closed
    } const cases[] = {
        {"220 Service ready\r\n", Utility::makeZelmError(0), "Service ready", nullptr},
        {"120 Ready in 5 minutes\r\n220 Ready\r\n", Utility::makeZelmError(0), "Ready", nullptr},
        {"230-Welcome\r\nfree text\r\n220 not the end\r\n230 Logged in\r\n", Utility::makeZelmError(0), "Logged in",
            nullptr},
        {"220 ok\n", Utility::makeZelmError(0), "ok", nullptr},
        {"530 Login incorrect\r\n", Utility::makeZelmError(265), "Login incorrect",
            "FTP server reply with negative completion code : 530 Login incorrect\r\n"},
        {"430 Invalid username or password\r\n", Utility::makeZelmError(265), "Invalid username or password",
            "FTP server reply with negative completion code : 430"},
        {"550 No such file\r\n", Utility::makeZelmError(512), "No such file",
            "FTP server reply with negative completion code : 550 No such file\r\n"},
        {"421 Too many users\r\n", Utility::makeZelmError(512), "Too many users",
            "FTP server reply with negative completion code : 421"},
        {"230\r\n", Utility::makeZelmError(4), "", "Unexpected response from ftp server : 230\r\n"},
        {"23 x\r\n", Utility::makeZelmError(4), "", "Unexpected response from ftp server : 23 x\r\n"},
        {" 230 x\r\n", Utility::makeZelmError(4), "", "Unexpected response from ftp server :  230 x\r\n"},
        // CR CR LF ends a line as CR LF does; it failed the login before.
        {"220 ok\r\r\n", Utility::makeZelmError(0), "ok", nullptr},
        // Empty lines before the greeting are passed over.
        {"\r\n\r\n220 Ready\r\n", Utility::makeZelmError(0), "Ready", nullptr},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.bytes));
        // Shared with the script, which may set the flag after this turn of the loop has given up
        // waiting; a plain local could be gone by then.
        auto closed = std::make_shared<std::atomic<bool>>(false);
        server.addScript([closed, &c](KovraTest::ScriptedConnection& s) {
            s.send(c.bytes);
            s.waitForClose();
            *closed = true;
        });
        // The logger serves all cases, and a successful greeting is expected to log nothing at
        // all, so records of the previous case must go.
        logger.clear();
        Outcome outcome;
        auto control = connector(server.port());
        control->connect(recordInto(outcome));
        run(io);
        EXPECT_EQ(1, outcome.calls);
        EXPECT_EQ(c.ec, outcome.ec) << outcome.ec.message();
        EXPECT_EQ(c.text, outcome.text);
        // After a failed greeting the connector closes the socket by itself: the close is awaited
        // while control still holds the connector.
        if (c.logged) {
            EXPECT_TRUE(logger.contains(c.logged));
            EXPECT_TRUE(KovraTest::waitFor([&] { return closed->load(); })) << "the socket stays open";
        } else {
            EXPECT_EQ(0u, logger.count());
        }
        // After a good greeting the connection stays with the connector, and giving up the last
        // reference is what closes it.
        control.reset();
        EXPECT_TRUE(KovraTest::waitFor([&] { return closed->load(); }));
    }
}

// The final reply may already be in the receive buffer when the preliminary one has been read, so
// it must be taken from there and not awaited from the socket. The 150 is not reported: the
// handler runs once, with the text and code of the 226.
TEST_F(FtpControl, CommandLineAndTwoRepliesInOneSegment)
{
    server.addScript([](KovraTest::ScriptedConnection& s) {
        s.send("220 Ready\r\n");
        s.readLine();
        s.send("150 Opening\r\n226 Done\r\n");
        s.waitForClose();
    });
    Outcome greeting, reply;
    auto control = connector(server.port());
    control->connect([&](boost::system::error_code const& ec, std::string const& text) {
        recordInto(greeting)(ec, text);
        // Sending from inside the greeting's handler requires the connector to have finished with
        // the greeting before it calls the handler. The command is given without its line end.
        control->sendCommand("TYPE I", recordInto(reply));
    });
    run(io);
    EXPECT_FALSE(greeting.ec);
    EXPECT_EQ(1, reply.calls);
    EXPECT_FALSE(reply.ec);
    EXPECT_EQ("Done", reply.text);
    EXPECT_EQ(226, control->replyCode());
    ASSERT_TRUE(server.waitForRequests(1));
    EXPECT_EQ("TYPE I", server.requests()[0]);
}

// Banner text before the greeting failed the connection, and the empty line after a reply was
// taken for the next command's reply; a multi-line reply's earlier lines were out of reach.
TEST_F(FtpControl, BannerEmptyLinesAndTheWholeReply)
{
    // The empty line after "220 Ready" arrives ahead of the reply to PASV and must be passed over,
    // or every later reply would be matched with the wrong command.
    server.addScript([](KovraTest::ScriptedConnection& s) {
        s.send("Camera FTP server\r\nof the north gate\r\n\r\n220 Ready\r\n\r\n");
        s.readLine();
        s.send("227-Entering Passive Mode (127,0,0,1,4,1)\r\n free text\r\n227 OK\r\n\r\n");
        s.readLine();
        s.send("200 Type set\r\n");
        s.waitForClose();
    });
    Outcome greeting, passive, type;
    std::string passiveText;
    auto control = connector(server.port());
    control->connect([&](boost::system::error_code const& ec, std::string const& text) {
        recordInto(greeting)(ec, text);
        control->sendCommand("PASV", [&](boost::system::error_code const& ec, std::string const& text) {
            recordInto(passive)(ec, text);
            // The whole reply is copied before the next command goes out, because replyText() then
            // changes to that command's reply, as the check for "Type set" shows.
            passiveText = control->replyText();
            control->sendCommand("TYPE I", recordInto(type));
        });
    });
    run(io);
    EXPECT_FALSE(greeting.ec) << greeting.ec.message();
    EXPECT_EQ("Ready", greeting.text);
    EXPECT_FALSE(passive.ec) << passive.ec.message();
    EXPECT_EQ("OK", passive.text);
    // The handler's text is the last line alone, "OK", while the address stands in the first.
    // replyText() joins all lines with "\n", without the reply code on the first and last, and
    // keeps the leading blank of the free text.
    EXPECT_EQ("Entering Passive Mode (127,0,0,1,4,1)\n free text\nOK", passiveText);
    EXPECT_EQ(1, type.calls);
    EXPECT_FALSE(type.ec) << type.ec.message();
    EXPECT_EQ("Type set", type.text);
    EXPECT_EQ("Type set", control->replyText());
    // Two banner lines come before the greeting, but just the first is logged, so a long banner
    // does not fill the log.
    EXPECT_EQ(1u, logger.count());
    EXPECT_TRUE(logger.contains("FTP greeting preceded by a line without reply code : Camera FTP server"));
}

TEST_F(FtpControl, ServerClosingOrRefusing)
{
    server.addScript([](KovraTest::ScriptedConnection& s) {
        s.send("220 Ready\r\n");
        // The command is read before closing, so that the client sees an orderly end of the
        // stream; closing with unread data can reset the connection and give another error.
        s.readLine();
        s.close();
    });
    Outcome greeting, reply;
    auto control = connector(server.port());
    control->connect([&](boost::system::error_code const& ec, std::string const& text) {
        recordInto(greeting)(ec, text);
        control->sendCommand("NOOP", recordInto(reply));
    });
    run(io);
    EXPECT_EQ(boost::asio::error::eof, reply.ec);
    EXPECT_EQ("", reply.text);

    Outcome refused;
    // The returned pointer is a temporary, gone before run(io) starts, so the pending connect has
    // to keep the connector alive until the handler has been called.
    connector(KovraTest::freeTcpPort())->connect(recordInto(refused));
    run(io);
    EXPECT_EQ(boost::asio::error::connection_refused, refused.ec);
}

// Deadlines of 10 s: the greeting, and (unlike a wait without end) the reply to a command.
TEST_F(FtpControl, SilentServerTimesOut)
{
    // The first turn is silent right after accepting, the second after the greeting, so that each
    // of the two deadlines runs out once.
    for (bool greet : {false, true}) {
        server.addScript([greet](KovraTest::ScriptedConnection& s) {
            if (greet) {
                s.send("220 Ready\r\n");
                s.readLine();
            }
            s.waitForClose();
        });
        logger.clear();
        Outcome outcome;
        auto control = connector(server.port());
        auto const started = std::chrono::steady_clock::now();
        control->connect([&](boost::system::error_code const& ec, std::string const& text) {
            // An error always ends up in the outcome, even if it hits the greeting in the second
            // turn; PASV is sent only after a good greeting.
            if (ec || !greet)
                return recordInto(outcome)(ec, text);
            control->sendCommand("PASV", recordInto(outcome));
        });
        run(io);
        EXPECT_EQ(boost::asio::error::operation_aborted, outcome.ec) << greet;
        // The bound is one second below the deadline to allow for timer inaccuracy. There is no
        // upper bound, so a slow machine does not fail the test.
        EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(9));
        // operation_aborted is also what a cancelled operation reports, so the message is what
        // tells a timeout apart.
        EXPECT_TRUE(logger.contains("FTP operation time out. Closing command socket."));
    }
}

// While a transfer runs, its final reply is waited for as long as it takes; once the data is in,
// for 10 s more.
TEST_F(FtpControl, TransferHoldsTheDeadlineUntilTheDataEnds)
{
    server.addScript([](KovraTest::ScriptedConnection& s) {
        s.send("220 Ready\r\n");
        s.readLine();
        s.send("150 Opening\r\n");
        s.waitForClose();
    });
    Outcome outcome;
    auto control = connector(server.port());
    control->connect([&](boost::system::error_code const&, std::string const&) {
        control->sendTransferCommand("RETR big", recordInto(outcome));
    });
    // 12 s is longer than the usual 10 s deadline: had that deadline been running during the
    // transfer, the outcome would be there before this timer fires.
    boost::asio::steady_timer dataEnd(io, std::chrono::seconds(12));
    // Starts as true so that the test also fails if the timer's handler never runs.
    bool calledBeforeDataEnd = true;
    dataEnd.async_wait([&](boost::system::error_code const&) {
        // Read before transferEnded(), the call that starts the deadline for the final reply.
        calledBeforeDataEnd = outcome.calls > 0;
        control->transferEnded();
    });
    auto const started = std::chrono::steady_clock::now();
    run(io);
    EXPECT_FALSE(calledBeforeDataEnd);
    EXPECT_EQ(boost::asio::error::operation_aborted, outcome.ec);
    // The server never sends the final reply, so the end is due 12 + 10 = 22 s after the start; 21
    // leaves a second of tolerance.
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(21));
}

TEST_F(FtpControl, ReplyPastItsLimitEndsTheConnection)
{
    // Two ways past the limit: a single line whose end comes too late, and short lines in a reply
    // that is never finished. With the 65536 bytes named in the message, the single line has 4 +
    // 65536 + 2 = 65542 bytes. The limit thus has to cover the reply as a whole and not just one
    // line.
    std::string const longLine = "220 " + std::string(Limits::FTP_REPLY_SIZE, 'x') + "\r\n";
    std::string manyLines = "220-Welcome\r\n";
    while (manyLines.size() <= Limits::FTP_REPLY_SIZE)
        manyLines += "220-a line of a banner that never ends\r\n";
    for (std::string const& bytes : {longLine, manyLines}) {
        // The script takes its own copy of the text, since nothing here waits for it to finish
        // before the loop moves on.
        server.addScript([bytes](KovraTest::ScriptedConnection& s) {
            s.send(bytes);
            s.waitForClose();
        });
        Outcome outcome;
        connector(server.port())->connect(recordInto(outcome));
        run(io);
        EXPECT_EQ(Utility::makeSystemError(90), outcome.ec) << outcome.ec.message();
        EXPECT_TRUE(logger.contains("FTP server reply longer than 65536 bytes"));
    }
}

// A server that quotes a refused PASS in its reply does not put the password into the log.
TEST_F(FtpControl, SecretIsMaskedInLoggedReplies)
{
    server.addScript([](KovraTest::ScriptedConnection& s) {
        s.send("220 Ready\r\n");
        s.readLine();
        s.send("500 'PASS s3cret' not understood, s3cret\r\n");
        s.waitForClose();
    });
    Outcome outcome;
    auto control = connector(server.port());
    // Set before connecting, so that it is in force for everything the connection logs.
    control->setSecret("s3cret");
    control->connect([&](boost::system::error_code const&, std::string const&) {
        control->sendCommand("PASS s3cret", recordInto(outcome));
    });
    run(io);
    EXPECT_EQ(Utility::makeZelmError(512), outcome.ec);
    // A negative reply is logged with its text, which is how the password could get there. Both
    // occurrences in the line are replaced, not just the one after PASS.
    EXPECT_TRUE(logger.contains("500 'PASS ***' not understood, ***"));
    EXPECT_FALSE(logger.contains("s3cret"));
}
