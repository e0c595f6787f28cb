// The FTP client and its session against scripted servers: login, transfers, the session's error
// mode and replacement, refusals, cancel, and what reaches the log.
#include <atomic>
#include <deque>
#include <string>
#include <typeinfo>
#include <vector>

#include <boost/make_shared.hpp>
#include <boost/msm/front/completion_event.hpp>
#include <boost/msm/front/functor_row.hpp>
#include <gtest/gtest.h>

#include "FtpTestSupport.h"
#include "LoggerHelper.h"
#include "core/Errors.h"
#include "ftp/FTPClient.h"

#include "support/LoopbackPeers.h"
#include "support/RecordingLogger.h"

using namespace Zelm;
using Zelm::Utility::FtpClient;
using namespace FtpTest;
using KovraTest::ScriptedConnection;

namespace {

struct Listing {
    int calls = 0;
    boost::system::error_code ec;
    std::vector<std::string> names;
    std::shared_ptr<Utility::DirectoryInfo> info;
};

struct Retrieval {
    int calls = 0;
    int dataCalls = 0;
    boost::system::error_code ec;
    std::string bytes;
};

class FtpClientTest : public ::testing::Test {
protected:
    typedef Utility::NameListCallbackAdapter::Callback NameListCallback;
    typedef Utility::FileInfoCallbackAdapter::Callback FileInfoCallback;

    boost::shared_ptr<FtpClient> client(std::string const& login = "bob", std::string const& password = "pw")
    {
        return boost::make_shared<FtpClient>(
            KovraTest::loopbackConnection(control.port(), 0, login, password), io, &logger);
    }

    static NameListCallback names(Listing& listing, std::function<void()> then = nullptr)
    {
        return [&listing, then](boost::system::error_code const& ec, std::vector<std::string> const& names) {
            ++listing.calls;
            listing.ec = ec;
            listing.names = names;
            if (then)
                then();
        };
    }

    static FileInfoCallback entries(Listing& listing)
    {
        return [&listing](boost::system::error_code const& ec, std::shared_ptr<Utility::DirectoryInfo> info) {
            ++listing.calls;
            listing.ec = ec;
            listing.info = info;
        };
    }

    static void retrieve(FtpClient& client, std::string const& path, Retrieval& r, std::function<void()> then = nullptr)
    {
        client.retrieve(
            path,
            [&r, then](boost::system::error_code const& ec) {
                ++r.calls;
                r.ec = ec;
                if (then)
                    then();
            },
            [&r](char const* data, unsigned long size) {
                ++r.dataCalls;
                r.bytes.assign(data, size);
            });
    }

    // A flag the scripts set and read: it lives until the servers have joined their scripts'
    // threads, however long a script runs past the end of its part of a test.
    std::atomic<bool>& flag() { return flags.emplace_back(false); }

    // The logger outlives the io_context, whose handlers may hold sessions that log as they go.
    KovraTest::RecordingLogger logger;
    boost::asio::io_context io;
    std::deque<std::atomic<bool>> flags;
    KovraTest::ScriptedHttpServer control;
    KovraTest::ScriptedHttpServer data;
};

} // namespace

TEST_F(FtpClientTest, LoginThenTwoOperationsOnOneSession)
{
    std::atomic<bool>& listed = flag();
    std::atomic<bool>& fetched = flag();
    control.addScript([&](ScriptedConnection& c) {
        login(c);
        transfer(c, data, "NLST /dir", listed);
        transfer(c, data, "RETR /dir/b.jpg", fetched);
        c.waitForClose();
    });
    data.addScript(sendAndClose("a.jpg\r\nb.jpg\r\nc.jpg\r\n", listed));
    data.addScript(sendAndClose("JPEG bytes", fetched));
    auto ftp = client();
    Listing listing;
    Retrieval file;
    ftp->listNames("/dir", names(listing, [&] { retrieve(*ftp, "/dir/b.jpg", file); }));
    run(io);
    EXPECT_EQ(1, listing.calls);
    EXPECT_EQ(0, listing.ec.value()) << listing.ec.message();
    EXPECT_EQ((std::vector<std::string>{"a.jpg", "b.jpg", "c.jpg"}), listing.names);
    EXPECT_EQ(1, file.calls);
    EXPECT_FALSE(file.ec) << file.ec.message();
    EXPECT_EQ(1, file.dataCalls);
    EXPECT_EQ("JPEG bytes", file.bytes);
    EXPECT_EQ(1, control.connections());
    EXPECT_EQ((std::vector<std::string>{"USER bob", "PASS pw", "TYPE I", "PASV", "NLST /dir", "PASV", "RETR /dir/b.jpg"}),
        control.requests());

    std::vector<std::string> debug;
    for (auto const& record : logger.records())
        if (record.level == 0)
            debug.push_back(record.text);
    ASSERT_GE(debug.size(), 4u);
    EXPECT_EQ(std::string("Entering to ReadyState. Event: ") + typeid(boost::msm::front::none).name(), debug[0]);
    EXPECT_EQ(0u, debug[1].find("Leaving ReadyState. Event: ")) << debug[1];
    EXPECT_NE(std::string::npos, debug[1].find("EventDoComplexOperation")) << debug[1];
    EXPECT_EQ("Sending the command \"NLST /dir to FTP server", debug[2]);
    EXPECT_NE(std::string::npos, debug[3].find("EventComplexOperationOk")) << debug[3];
    EXPECT_EQ(0u, logger.count() - debug.size()) << "no warning or error";
}

// The end of the data and the final reply arrive in either order; the result comes once, after both.
TEST_F(FtpClientTest, DataEndBeforeOrAfterTheFinalReply)
{
    for (bool dataFirst : {true, false}) {
        std::atomic<bool>& sent = flag();
        std::atomic<bool>& finalSent = flag();
        control.addScript([&](ScriptedConnection& c) {
            login(c);
            if (dataFirst) {
                transfer(c, data, "RETR f", sent);
            } else {
                expectLine(c, "PASV");
                c.send(passiveReply(data.port()));
                expectLine(c, "RETR f");
                c.send("150 Opening\r\n226 Transfer complete\r\n");
                finalSent = true;
            }
            c.waitForClose();
        });
        data.addScript([&](ScriptedConnection& c) {
            KovraTest::waitFor([&] { return dataFirst || finalSent.load(); });
            c.send("content");
            c.close();
            sent = true;
        });
        auto ftp = client();
        Retrieval file;
        retrieve(*ftp, "f", file);
        run(io);
        EXPECT_EQ(1, file.calls) << dataFirst;
        EXPECT_FALSE(file.ec) << file.ec.message();
        EXPECT_EQ(1, file.dataCalls);
        EXPECT_EQ("content", file.bytes);
    }
}

// A 230 to USER logs the user in: no PASS follows (it would draw a 503).
TEST_F(FtpClientTest, NoPasswordAfterUserLoggedIn)
{
    std::atomic<bool>& sent = flag();
    control.addScript([&](ScriptedConnection& c) {
        c.send("220 Ready\r\n");
        expectLine(c, "USER bob");
        c.send("230 User logged in, proceed\r\n");
        expectLine(c, "TYPE I");
        c.send("200 Type set to I\r\n");
        transfer(c, data, "NLST ", sent);
        c.waitForClose();
    });
    data.addScript(sendAndClose("x\r\n", sent));
    auto ftp = client();
    Listing listing;
    ftp->listNames("", names(listing));
    run(io);
    EXPECT_EQ(0, listing.ec.value()) << listing.ec.message();
    EXPECT_EQ(std::vector<std::string>{"x"}, listing.names);
}

// A wrong password ends the session with 265 (and never shows in the log); the next operation
// logs in anew on a new connection.
TEST_F(FtpClientTest, RefusedLoginEndsTheSession)
{
    std::atomic<bool>& closed = flag();
    std::atomic<bool>& sent = flag();
    control.addScript([&](ScriptedConnection& c) {
        c.send("220 Ready\r\n");
        expectLine(c, "USER bob");
        c.send("331 Password required\r\n");
        expectLine(c, "PASS Very$ecret");
        c.send("530 Login incorrect: Very$ecret\r\n");
        c.waitForClose();
        closed = true;
    });
    control.addScript([&](ScriptedConnection& c) {
        login(c, "bob", "Very$ecret");
        transfer(c, data, "NLST d", sent);
        c.waitForClose();
    });
    data.addScript(sendAndClose("n\r\n", sent));
    auto ftp = client("bob", "Very$ecret");
    Listing refused, listed;
    ftp->listNames("d", names(refused));
    run(io);
    EXPECT_EQ(Utility::makeZelmError(265), refused.ec);
    EXPECT_TRUE(refused.names.empty());
    EXPECT_TRUE(logger.contains("Entering to error mode. Error CodeZelm.errors:265"));
    EXPECT_TRUE(KovraTest::waitFor([&] { return closed.load(); }));
    EXPECT_EQ(2u, control.requests().size()) << "no operation after the refusal";

    ftp->listNames("d", names(listed));
    run(io);
    EXPECT_EQ(0, listed.ec.value()) << listed.ec.message();
    EXPECT_EQ(2, control.connections());
    for (auto const& text : logger.texts())
        EXPECT_EQ(std::string::npos, text.find("Very$ecret")) << text;
}

TEST_F(FtpClientTest, PassiveReplies)
{
    struct Case {
        std::string reply; // "%" stands for the data server's port as p1,p2
        boost::system::error_code ec;
        char const* logged;
    } const cases[] = {
        {"227 Entering Passive Mode (127,0,0,1,%)", Utility::makeZelmError(0), nullptr},
        {"227 =127,0,0,1,%", Utility::makeZelmError(0), nullptr},
        // Another address: the data connection still goes to the server of the control connection.
        {"227 Entering Passive Mode (10,1,2,3,%)", Utility::makeZelmError(0), "PASV reply names 10.1.2.3"},
        {"227 Entering Passive Mode (300,0,0,1,%)", Utility::makeZelmError(4),
            "Can't parse PASV reply:Entering Passive Mode (300,0,0,1,"},
        {"227 No address here", Utility::makeZelmError(4), "Can't parse PASV reply:No address here"},
        // Numbers in a refusal are no address.
        {"502 Refused (127,0,0,1,%)", Utility::makeZelmError(512), "502 Refused"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.reply);
        std::string reply = c.reply;
        std::size_t const at = reply.find('%');
        if (at != std::string::npos)
            reply.replace(at, 1, std::to_string(data.port() / 256) + "," + std::to_string(data.port() % 256));
        std::atomic<bool>& sent = flag();
        bool const succeeds = !c.ec.value();
        control.addScript([&sent, reply, succeeds](ScriptedConnection& s) {
            login(s);
            expectLine(s, "PASV");
            s.send(reply + "\r\n");
            if (succeeds) {
                expectLine(s, "NLST p");
                s.send("150 Opening\r\n");
                KovraTest::waitFor([&] { return sent.load(); });
                s.send("226 Done\r\n");
            }
            s.waitForClose();
        });
        if (succeeds)
            data.addScript(sendAndClose("p1\r\n", sent));
        int const before = data.connections();
        logger.clear();
        auto ftp = client();
        Listing listing;
        ftp->listNames("p", names(listing));
        run(io);
        EXPECT_EQ(c.ec, listing.ec) << listing.ec.message();
        EXPECT_EQ(succeeds ? std::vector<std::string>{"p1"} : std::vector<std::string>(), listing.names);
        EXPECT_EQ(before + (succeeds ? 1 : 0), data.connections());
        if (c.logged) {
            EXPECT_TRUE(logger.contains(c.logged));
        }
    }
}

// A server that drops the idle control connection fails the next operation with that loss; the
// one after it logs in again.
TEST_F(FtpClientTest, LostIdleConnection)
{
    std::atomic<bool>& first = flag();
    std::atomic<bool>& third = flag();
    std::atomic<bool>& dropped = flag();
    control.addScript([&](ScriptedConnection& c) {
        login(c);
        transfer(c, data, "NLST a", first);
        c.pause(100);
        c.close();
        dropped = true;
    });
    control.addScript([&](ScriptedConnection& c) {
        login(c);
        transfer(c, data, "NLST c", third);
        c.waitForClose();
    });
    data.addScript(sendAndClose("a\r\n", first));
    data.addScript(sendAndClose("c\r\n", third));
    auto ftp = client();
    Listing one, two, three;
    ftp->listNames("a", names(one));
    run(io);
    EXPECT_EQ(0, one.ec.value()) << one.ec.message();
    ASSERT_TRUE(KovraTest::waitFor([&] { return dropped.load(); }));
    ftp->listNames("b", names(two));
    run(io);
    EXPECT_TRUE(two.ec == boost::asio::error::eof || two.ec == boost::asio::error::connection_reset)
        << two.ec.message();
    ftp->listNames("c", names(three));
    run(io);
    EXPECT_EQ(std::vector<std::string>{"c"}, three.names);
    EXPECT_EQ(2, control.connections());
}

TEST_F(FtpClientTest, FailedTransfersDeliverNoData)
{
    struct Case {
        char const* name;
        // What the server does after the transfer command; the data server sends half a file.
        std::function<void(ScriptedConnection&, std::atomic<bool>&)> after;
        boost::system::error_code ec;
        bool resetData;
    } const cases[] = {
        {"missing file",
            [](ScriptedConnection& c, std::atomic<bool>&) { c.send("550 No such file or directory\r\n"); },
            Utility::makeZelmError(512), false},
        {"transfer aborted",
            [](ScriptedConnection& c, std::atomic<bool>& sent) {
                c.send("150 Opening\r\n");
                KovraTest::waitFor([&] { return sent.load(); });
                c.send("426 Connection closed; transfer aborted\r\n");
            },
            Utility::makeZelmError(512), false},
        // The server resets the data connection as it refuses the command: the refusal tells why.
        {"reset, then refused",
            [](ScriptedConnection& c, std::atomic<bool>& sent) {
                KovraTest::waitFor([&] { return sent.load(); });
                c.pause(200);
                c.send("550 No such file or directory\r\n");
            },
            Utility::makeZelmError(512), true},
        // The server process dies: both connections end, the data one as if complete.
        {"server gone",
            [](ScriptedConnection& c, std::atomic<bool>& sent) {
                c.send("150 Opening\r\n");
                KovraTest::waitFor([&] { return sent.load(); });
                c.close();
            },
            boost::asio::error::eof, false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        std::atomic<bool>& sent = flag();
        std::atomic<bool>& again = flag();
        std::atomic<bool>& commanded = flag();
        control.addScript([&](ScriptedConnection& s) {
            login(s);
            expectLine(s, "PASV");
            s.send(passiveReply(data.port()));
            expectLine(s, "RETR f");
            commanded = true;
            c.after(s, sent);
            s.waitForClose();
        });
        // The next operation logs in again on a new connection.
        control.addScript([&](ScriptedConnection& s) {
            login(s);
            transfer(s, data, "RETR g", again);
            s.waitForClose();
        });
        if (c.resetData) {
            // Once the command is in: a reset before it would only fail the client's connect.
            data.addScript([&](ScriptedConnection& s) {
                KovraTest::waitFor([&] { return commanded.load(); });
                s.reset();
                sent = true;
            });
        } else {
            data.addScript([&](ScriptedConnection& s) {
                s.send(std::string(500000, 'h'));
                s.close();
                sent = true;
            });
        }
        data.addScript(sendAndClose("whole", again));
        auto ftp = client();
        Retrieval failed, next;
        retrieve(*ftp, "f", failed, [&] { retrieve(*ftp, "g", next); });
        run(io);
        EXPECT_EQ(c.ec, failed.ec) << failed.ec.message();
        EXPECT_EQ(1, failed.calls);
        EXPECT_EQ(0, failed.dataCalls);
        EXPECT_FALSE(next.ec) << next.ec.message();
        EXPECT_EQ("whole", next.bytes);
    }
}

TEST_F(FtpClientTest, DataConnectionRefused)
{
    std::atomic<bool>& closed = flag();
    control.addScript([&](ScriptedConnection& c) {
        login(c);
        expectLine(c, "PASV");
        c.send(passiveReply(KovraTest::freeTcpPort()));
        c.waitForClose();
        closed = true;
    });
    auto ftp = client();
    Retrieval file;
    retrieve(*ftp, "f", file);
    run(io);
    EXPECT_EQ(boost::asio::error::connection_refused, file.ec);
    EXPECT_TRUE(KovraTest::waitFor([&] { return closed.load(); }));
}

TEST_F(FtpClientTest, OperationWhileAnotherRunsIsRefused)
{
    std::atomic<bool>& sent = flag();
    control.addScript([&](ScriptedConnection& c) {
        login(c);
        transfer(c, data, "NLST a", sent);
        c.waitForClose();
    });
    data.addScript(sendAndClose("a\r\n", sent));
    auto ftp = client();
    Listing first, second;
    ftp->listNames("a", names(first));
    ftp->listNames("b", names(second));
    run(io);
    EXPECT_EQ(0, first.ec.value()) << first.ec.message();
    EXPECT_EQ(boost::system::errc::make_error_code(boost::system::errc::operation_in_progress), second.ec);
    EXPECT_EQ(1, second.calls);
    EXPECT_TRUE(logger.contains("Could not process ftp command: NLST b now, another command is already processing."));
}

TEST_F(FtpClientTest, RefusalsWithoutConnecting)
{
    struct Case {
        boost::shared_ptr<asio::ConnectionInfo> connection;
        std::string path;
        char const* logged;
    } const cases[] = {
        {nullptr, "a", " Empty connection info passed."},
        // A line break would end the command line early and pass the rest as commands of its own.
        {KovraTest::loopbackConnection(control.port(), 0, "bob", "pw"), "a\r\nDELE b", "holds a line break"},
        {KovraTest::loopbackConnection(control.port(), 0, "bob\r\nDELE x", "pw"), "a", "holds a line break"},
        {KovraTest::loopbackConnection(control.port(), 0, "bob", "pw\nSITE x"), "a", "holds a line break"},
    };
    for (auto const& c : cases) {
        logger.clear();
        auto ftp = boost::make_shared<FtpClient>(c.connection, io, &logger);
        Listing listing, info;
        Retrieval file;
        ftp->listNames(c.path, names(listing));
        ftp->machineListDirectory(c.path, entries(info));
        retrieve(*ftp, c.path, file);
        ftp->cancel();
        run(io);
        EXPECT_EQ(Utility::makeZelmError(10), listing.ec);
        EXPECT_EQ(Utility::makeZelmError(10), info.ec);
        EXPECT_FALSE(info.info);
        EXPECT_EQ(Utility::makeZelmError(10), file.ec);
        EXPECT_EQ(3u, logger.countContaining(c.logged)) << c.logged;
    }
    EXPECT_EQ(0, control.connections());
}

TEST_F(FtpClientTest, CancelDuringRetrieve)
{
    std::atomic<bool>& again = flag();
    std::atomic<bool>& opened = flag();
    auto ftp = client();
    control.addScript([&](ScriptedConnection& c) {
        login(c);
        expectLine(c, "PASV");
        c.send(passiveReply(data.port()));
        expectLine(c, "RETR big");
        c.send("150 Opening\r\n");
        opened = true;
        c.waitForClose();
    });
    control.addScript([&](ScriptedConnection& c) {
        login(c);
        transfer(c, data, "RETR small", again);
        c.waitForClose();
    });
    data.addScript([&](ScriptedConnection& c) {
        // The client connects here before it sends RETR: the cancel waits for the transfer to begin.
        for (int i = 0; i < 2000 && !opened; ++i)
            c.pause(5);
        c.send(std::string(200000, 'b'));
        ftp->cancel();
        c.waitForClose();
    });
    data.addScript(sendAndClose("small", again));
    Retrieval big, small;
    retrieve(*ftp, "big", big, [&] { retrieve(*ftp, "small", small); });
    run(io);
    EXPECT_EQ(Utility::makeZelmError(12), big.ec);
    EXPECT_EQ(1, big.calls);
    EXPECT_EQ(0, big.dataCalls);
    EXPECT_TRUE(logger.contains("Entering to error mode. Error CodeZelm.errors:12"));
    EXPECT_EQ("small", small.bytes);
    EXPECT_EQ(2, control.connections());

    // Nothing to cancel: nothing happens.
    auto idle = client();
    idle->cancel();
    run(io);
    EXPECT_EQ(2, control.connections());
}

TEST_F(FtpClientTest, EmptyTransfersAndListings)
{
    std::atomic<bool>& a = flag();
    std::atomic<bool>& b = flag();
    std::atomic<bool>& c = flag();
    std::atomic<bool>& d = flag();
    control.addScript([&](ScriptedConnection& s) {
        login(s);
        transfer(s, data, "NLST e", a);
        transfer(s, data, "MLSD e", b);
        transfer(s, data, "RETR e", c);
        transfer(s, data, "MLSD d", d);
        s.waitForClose();
    });
    data.addScript(sendAndClose("", a));
    data.addScript(sendAndClose("", b));
    data.addScript(sendAndClose("", c));
    data.addScript(sendAndClose("type=cdir; .\r\ntype=file;size=10; x.bin\r\n", d));
    auto ftp = client();
    Listing names1, mlsdEmpty, mlsd;
    Retrieval file;
    ftp->listNames("e", names(names1, [&] {
        ftp->machineListDirectory("e", [&](boost::system::error_code const& ec, std::shared_ptr<Utility::DirectoryInfo> info) {
            entries(mlsdEmpty)(ec, info);
            retrieve(*ftp, "e", file, [&] { ftp->machineListDirectory("d", entries(mlsd)); });
        });
    }));
    run(io);
    EXPECT_EQ(0, names1.ec.value());
    EXPECT_TRUE(names1.names.empty());
    EXPECT_EQ(0, mlsdEmpty.ec.value());
    EXPECT_FALSE(mlsdEmpty.info);
    EXPECT_EQ(0, file.ec.value());
    EXPECT_EQ(0, file.dataCalls);
    ASSERT_TRUE(mlsd.info);
    ASSERT_EQ(2u, mlsd.info->size());
    EXPECT_EQ("x.bin", (*mlsd.info)[1]["name"].asString());
    EXPECT_EQ(10u, *(*mlsd.info)[1]["size"].asUInt());
}

// The deadlines run while nothing moves: a transfer longer than 10 s that keeps sending succeeds.
TEST_F(FtpClientTest, LongTransferWhileDataFlows)
{
    std::string const content(24, 'L');
    std::atomic<bool>& sent = flag();
    control.addScript([&](ScriptedConnection& c) {
        login(c);
        transfer(c, data, "RETR slow", sent);
        c.waitForClose();
    });
    // The script copies what it sends: the client sees the end through the socket, an ordering that a
    // race detector cannot see, so the test's own locals are not read from the peer's thread.
    data.addScript([&sent, content](ScriptedConnection& c) {
        c.trickle(content, 1, 500);
        c.close();
        sent = true;
    });
    auto ftp = client();
    Retrieval file;
    retrieve(*ftp, "slow", file);
    auto const started = std::chrono::steady_clock::now();
    run(io);
    EXPECT_FALSE(file.ec) << file.ec.message();
    EXPECT_EQ(content, file.bytes);
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(11));
}

// A caller's data handler that throws ends the session like an error: the completion handler is
// told once, and nothing reaches the io_context's thread.
TEST_F(FtpClientTest, ThrowingHandlerEndsTheSession)
{
    std::atomic<bool>& sent = flag();
    control.addScript([&](ScriptedConnection& c) {
        login(c);
        transfer(c, data, "RETR f", sent);
        c.waitForClose();
    });
    data.addScript(sendAndClose("bytes", sent));
    auto ftp = client();
    int calls = 0;
    boost::system::error_code result;
    ftp->retrieve(
        "f",
        [&](boost::system::error_code const& ec) {
            ++calls;
            result = ec;
        },
        [](char const*, unsigned long) { throw std::runtime_error("caller's fault"); });
    EXPECT_NO_THROW(run(io));
    EXPECT_EQ(1, calls);
    EXPECT_EQ(Utility::makeZelmError(4), result);
    EXPECT_TRUE(logger.contains("caller's fault"));
}

// Mends the session logging "Entering to ReadyState" after it had called the operation's handler,
// into the logger of a driver that ends in that handler: here a LoggerOwner decorator, freed with
// the driver and its client.
TEST_F(FtpClientTest, AHandlerThatEndsItsDriverIsTheLastThingToUseItsLogger)
{
    struct Driver : Zelm::LoggerOwner {
        Driver(boost::shared_ptr<asio::ConnectionInfo> const& connection, boost::asio::io_context& io, ILogger* host)
            : LoggerOwner(host, "driver"), ftp(boost::make_shared<FtpClient>(connection, io, LoggerOwner::logger()))
        {
        }
        boost::shared_ptr<FtpClient> ftp;
    };
    enum class Operation { Retrieve, ListNames, ListEntries };
    struct Case {
        char const* name;
        Operation operation;
        char const* command;
        // Empty: the server refuses the command.
        char const* content;
        boost::system::error_code ec;
    } const cases[] = {
        {"a whole file", Operation::Retrieve, "RETR f", "bytes", Utility::makeZelmError(0)},
        {"names", Operation::ListNames, "NLST d", "a\r\nb\r\n", Utility::makeZelmError(0)},
        {"entries, one unreadable", Operation::ListEntries, "MLSD d", "type=file;size=1; a\r\nnonsense\r\n",
            Utility::makeZelmError(0)},
        {"a refused file", Operation::Retrieve, "RETR f", nullptr, Utility::makeZelmError(512)},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        logger.clear();
        std::atomic<bool>& sent = flag();
        control.addScript([&](ScriptedConnection& s) {
            login(s);
            if (c.content) {
                transfer(s, data, c.command, sent);
            } else {
                expectLine(s, "PASV");
                s.send(passiveReply(data.port()));
                expectLine(s, c.command);
                s.send("550 No such file or directory\r\n");
            }
            s.waitForClose();
        });
        if (c.content)
            data.addScript(sendAndClose(c.content, sent));
        else
            data.addScript([](ScriptedConnection& s) { s.waitForClose(); });
        auto driver =
            std::make_unique<Driver>(KovraTest::loopbackConnection(control.port(), 0, "bob", "pw"), io, &logger);
        int calls = 0;
        boost::system::error_code result;
        std::size_t loggedBefore = 0;
        auto done = [&](boost::system::error_code const& ec) {
            ++calls;
            result = ec;
            loggedBefore = logger.count();
            driver.reset();
        };
        switch (c.operation) {
        case Operation::Retrieve:
            driver->ftp->retrieve("f", done, [](char const*, unsigned long) {});
            break;
        case Operation::ListNames:
            driver->ftp->listNames(
                "d", [&](boost::system::error_code const& ec, std::vector<std::string> const&) { done(ec); });
            break;
        case Operation::ListEntries:
            driver->ftp->machineListDirectory(
                "d", [&](boost::system::error_code const& ec, std::shared_ptr<Utility::DirectoryInfo>) { done(ec); });
            break;
        }
        run(io);
        EXPECT_EQ(1, calls);
        EXPECT_EQ(c.ec, result) << result.message();
        EXPECT_EQ(loggedBefore, logger.count()) << logger.texts().back();
        EXPECT_TRUE(logger.contains(c.content ? "Entering to ReadyState. Event: " : "Entering to error mode."));
    }
}

TEST(FtpNameList, NamesAreTheRunsBetweenLineEnds)
{
    struct Case {
        char const* data;
        std::vector<std::string> names;
    } const cases[] = {
        {"a.jpg\r\nb.jpg\r\nc.jpg\r\n", {"a.jpg", "b.jpg", "c.jpg"}},
        {"a.jpg\nb.jpg\nc.jpg\n", {"a.jpg", "b.jpg", "c.jpg"}},
        {"a.jpg\r\nb.jpg\r\nc.jpg", {"a.jpg", "b.jpg", "c.jpg"}},
        {"\r\n a b.jpg \r\n\r\n\nx\r\r", {" a b.jpg ", "x"}},
        {"", {}},
        {"\r\n", {}},
    };
    for (auto const& c : cases) {
        std::vector<std::string> names;
        auto adapter = boost::make_shared<Utility::NameListCallbackAdapter>(
            [&names](boost::system::error_code const&, std::vector<std::string> const& n) { names = n; });
        adapter->onData(c.data, std::string(c.data).size());
        adapter->onDone(Utility::makeZelmError(0));
        EXPECT_EQ(c.names, names) << testing::PrintToString(std::string(c.data));
        adapter->onDone(Utility::makeZelmError(512));
        EXPECT_TRUE(names.empty());
    }
}

TEST(FtpDefaultPort, CopyWithPort21)
{
    auto given = KovraTest::loopbackConnection(2121, 1, "bob", "pw");
    given->isHttps = 1;
    auto const copy = Utility::setDefaultFtpPort(given);
    ASSERT_TRUE(copy);
    EXPECT_NE(given.get(), copy.get());
    EXPECT_EQ(21, copy->endpoint.port());
    EXPECT_EQ(given->endpoint.address(), copy->endpoint.address());
    EXPECT_EQ("bob", copy->login);
    EXPECT_EQ("pw", copy->password);
    EXPECT_EQ(1u, copy->authKind);
    EXPECT_EQ(1u, copy->isHttps);
    EXPECT_EQ(2121, given->endpoint.port());
    EXPECT_FALSE(Utility::setDefaultFtpPort(nullptr));
}
