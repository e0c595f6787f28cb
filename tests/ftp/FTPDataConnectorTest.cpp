// The FTP data connection against scripted servers: complete, empty, cut-off, stalled, slow,
// refused and oversized transfers.
#include <atomic>
#include <chrono>
#include <string>

#include <boost/asio/steady_timer.hpp>
#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "FtpTestSupport.h"
#include "core/Errors.h"
#include "ftp/FTPDataConnector.h"
#include "support/LoopbackPeers.h"
#include "support/RecordingLogger.h"

using namespace Zelm;
using Zelm::Utility::detail::FTPDataConnector;
using namespace FtpTest;

namespace {

class FtpData : public ::testing::Test {
protected:
    // Connects, reads to the end and delivers when the read ended with eof, as the session does
    // once the server's final reply is in.
    boost::system::error_code transfer(unsigned short port, std::size_t maxSize = Limits::FTP_TRANSFER_SIZE)
    {
        received.clear();
        deliveries = 0;
        connector = boost::make_shared<FTPDataConnector>(
            io,
            [this](char const* data, std::size_t size) {
                ++deliveries;
                received.assign(data, size);
            },
            &logger, maxSize);
        boost::system::error_code result = Utility::makeZelmError(-1);
        connector->connect(boost::asio::ip::make_address("127.0.0.1"), port, [&](boost::system::error_code const& ec) {
            if (ec) {
                result = ec;
                return;
            }
            connector->read([&](boost::system::error_code const& e) {
                result = e;
                if (e == boost::asio::error::eof)
                    connector->deliver();
                connector->close();
            });
        });
        run(io);
        return result;
    }

    // The logger outlives the io_context, whose handlers may hold connectors that log as they go.
    KovraTest::RecordingLogger logger;
    boost::asio::io_context io;
    KovraTest::ScriptedHttpServer server;
    boost::shared_ptr<FTPDataConnector> connector;
    std::string received;
    int deliveries = 0;
};

} // namespace

TEST_F(FtpData, CompleteAndEmptyTransfers)
{
    std::string const listing = "a.jpg\r\nb.jpg\r\nc.jpg\r\n";
    std::string big(3000000, '\0');
    for (std::size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<char>(i * 7 + i / 4096);
    for (std::string const& bytes : {listing, big, std::string()}) {
        // Scripts copy what they send: the transfer's end comes through the socket, an ordering that a
        // race detector cannot see, so the peer's thread reads none of the test's locals.
        server.addScript([bytes](KovraTest::ScriptedConnection& s) { s.send(bytes); });
        EXPECT_EQ(boost::asio::error::eof, transfer(server.port()));
        EXPECT_EQ(bytes.empty() ? 0 : 1, deliveries);
        EXPECT_TRUE(bytes == received) << received.size() << " bytes of " << bytes.size();
    }
}

TEST_F(FtpData, ResetAfterPartOfTheFileDeliversNothing)
{
    server.addScript([](KovraTest::ScriptedConnection& s) {
        s.send(std::string(100000, 'p'));
        s.pause(100);
        s.reset();
    });
    EXPECT_EQ(boost::asio::error::connection_reset, transfer(server.port()));
    EXPECT_EQ(0, deliveries);
}

TEST_F(FtpData, RefusedConnection)
{
    EXPECT_EQ(boost::asio::error::connection_refused, transfer(KovraTest::freeTcpPort()));
}

// The deadline runs from the last bytes that came: a stalled transfer ends after 10 s, a slow one
// that keeps sending goes on for as long as it takes.
TEST_F(FtpData, StalledTransferTimesOutAndSlowOneDoesNot)
{
    server.addScript([](KovraTest::ScriptedConnection& s) {
        s.send("part");
        s.waitForClose();
    });
    auto const started = std::chrono::steady_clock::now();
    EXPECT_EQ(boost::asio::error::operation_aborted, transfer(server.port()));
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(9));
    EXPECT_EQ(0, deliveries);

    std::string const slow(26, 's');
    server.addScript([slow](KovraTest::ScriptedConnection& s) { s.trickle(slow, 1, 500); });
    auto const slowStarted = std::chrono::steady_clock::now();
    EXPECT_EQ(boost::asio::error::eof, transfer(server.port()));
    EXPECT_GE(std::chrono::steady_clock::now() - slowStarted, std::chrono::seconds(12));
    EXPECT_EQ(slow, received);
}

TEST_F(FtpData, CloseDuringTheReadDropsTheData)
{
    server.addScript([](KovraTest::ScriptedConnection& s) {
        s.send("some bytes");
        s.waitForClose();
    });
    boost::asio::steady_timer later(io, std::chrono::milliseconds(300));
    later.async_wait([this](boost::system::error_code const&) { connector->close(); });
    EXPECT_EQ(boost::asio::error::operation_aborted, transfer(server.port()));
    EXPECT_EQ(0, deliveries);
}

TEST_F(FtpData, TransferPastItsLimitIsCutOff)
{
    for (std::size_t size : {1000u, 1001u, 70000u}) {
        server.addScript([size](KovraTest::ScriptedConnection& s) { s.send(std::string(size, 'z')); });
        boost::system::error_code const ec = transfer(server.port(), 1000);
        if (size == 1000) {
            EXPECT_EQ(boost::asio::error::eof, ec);
            EXPECT_EQ(1000u, received.size());
        } else {
            EXPECT_EQ(Utility::makeSystemError(90), ec) << size;
            EXPECT_TRUE(logger.contains("FTP transfer larger than 1000 bytes"));
            EXPECT_EQ(0, deliveries);
        }
    }
}
