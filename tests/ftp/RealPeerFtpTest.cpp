// The FTP client against real servers from Debian on 127.0.0.1: pure-ftpd and proftpd (MLSD) and
// vsftpd (anonymous, no MLSD). Names, listings, whole files of 10 bytes to 100 MB, refusals, and
// transfers cut off by cancel or by the server's death.
#include <algorithm>
#include <iostream>
#include <string>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "FtpTestSupport.h"
#include "core/Errors.h"
#include "ftp/FTPClient.h"
#include "support/FtpPeer.h"
#include "support/MediaTestSupport.h"
#include "support/RecordingLogger.h"

using namespace Zelm;
using Zelm::Utility::FtpClient;

namespace {

// Every test runs once per server name given as the parameter. The helpers below each start one
// operation on the client, drive `io` until its work is done and return what the handlers
// recorded. The handlers write into a local Result by reference, so an operation has to be over
// before its helper returns.
class RealPeerFtp : public ::testing::TestWithParam<std::string> {
protected:
    bool anonymousOnly() const { return GetParam() == "vsftpd"; }

    void TearDown() override
    {
        if (HasFailure())
            for (auto const& text : logger.texts())
                std::cerr << "log: " << text << "\n";
    }

    boost::shared_ptr<FtpClient> client(KovraTest::FtpPeer const& peer, bool rightCredentials = true)
    {
        // An anonymous login isn't refused for its password, so for vsftpd the wrong case changes
        // the user name; for the other two servers the user stays and only the password differs.
        std::string const login = anonymousOnly() ? (rightCredentials ? "anonymous" : "bob") : "ftpuser";
        std::string const password = rightCredentials ? "secret" : "wrong";
        return boost::make_shared<FtpClient>(
            KovraTest::loopbackConnection(peer.port(), 0, login, password), io, &logger);
    }

    // The counters let tests tell a handler that ran once from one that ran twice or not at all,
    // which `ec` and `bytes` alone would not show.
    struct Result {
        int calls = 0;
        int dataCalls = 0;
        boost::system::error_code ec;
        std::string bytes;
        std::vector<std::string> names;
        std::shared_ptr<Utility::DirectoryInfo> info;
    };

    Result retrieve(FtpClient& ftp, std::string const& path)
    {
        Result r;
        ftp.retrieve(
            path,
            [&r](boost::system::error_code const& ec) {
                ++r.calls;
                r.ec = ec;
            },
            [&r](char const* data, unsigned long size) {
                ++r.dataCalls;
                // Replaces instead of appending: if a file came in several calls, only the last
                // piece would remain and the comparison with the whole file would fail.
                r.bytes.assign(data, size);
            });
        // Twice the default bound, for the 100 MB file. The run returns as soon as no work is
        // left, so only a hang uses it up.
        FtpTest::run(io, std::chrono::seconds(120));
        return r;
    }

    Result listNames(FtpClient& ftp, std::string const& path)
    {
        Result r;
        ftp.listNames(path, [&r](boost::system::error_code const& ec, std::vector<std::string> const& names) {
            ++r.calls;
            r.ec = ec;
            r.names = names;
        });
        FtpTest::run(io);
        return r;
    }

    Result listDirectory(FtpClient& ftp, std::string const& path)
    {
        Result r;
        ftp.machineListDirectory(path, [&r](boost::system::error_code const& ec, std::shared_ptr<Utility::DirectoryInfo> info) {
            ++r.calls;
            r.ec = ec;
            r.info = info;
        });
        FtpTest::run(io);
        return r;
    }

    static bool hasName(std::vector<std::string> const& names, std::string const& name)
    {
        // Accepts a bare name or one with a path before it. For "a.txt", the entry "sub/a.txt" has
        // 9 characters, so the comparison starts at 9 - 5 - 1 = 3 and sees "/a.txt"; "ba.txt"
        // doesn't match. The size check keeps the unsigned subtraction from wrapping.
        for (auto const& n : names)
            if (n == name || (n.size() > name.size() && n.compare(n.size() - name.size() - 1, std::string::npos, "/" + name) == 0))
                return true;
        return false;
    }

    // The logger outlives the io_context, whose handlers may hold sessions that log as they go.
    KovraTest::RecordingLogger logger;
    // Members are destroyed in reverse order of declaration, so this one has to stay below
    // `logger`.
    boost::asio::io_context io;
};

} // namespace

TEST_P(RealPeerFtp, ListsNamesAndDirectories)
{
    KovraTest::FtpPeer peer(GetParam());
    ASSERT_TRUE(peer.started()) << peer.failure();
    auto ftp = client(peer);

    Result root = listNames(*ftp, "");
    ASSERT_FALSE(root.ec) << root.ec.message();
    for (char const* name : {"hello.txt", "1m.bin", "100m.bin", "sub"})
        EXPECT_TRUE(hasName(root.names, name)) << name << " in " << testing::PrintToString(root.names);
    Result sub = listNames(*ftp, "sub");
    ASSERT_FALSE(sub.ec) << sub.ec.message();
    EXPECT_TRUE(hasName(sub.names, "a.txt")) << testing::PrintToString(sub.names);

    Result listing = listDirectory(*ftp, "");
    if (anonymousOnly()) {
        // vsftpd has no MLSD: "500 Unknown command." ends the session like any refusal.
        EXPECT_EQ(Utility::makeZelmError(512), listing.ec);
        EXPECT_TRUE(logger.contains("FTP server reply with negative completion code : 500 Unknown command."));
        EXPECT_FALSE(listing.info);
        // The refusal must not leave the client unusable: the same object has to complete another
        // operation.
        Result again = listNames(*ftp, "sub");
        EXPECT_FALSE(again.ec) << again.ec.message();
        return;
    }
    ASSERT_FALSE(listing.ec) << listing.ec.message();
    ASSERT_TRUE(listing.info);
    bool hello = false, subdir = false;
    // Entries may come in any order, and others than these two are ignored.
    for (auto const& entry : *listing.info) {
        std::string const name = entry["name"].asString();
        if (name == "hello.txt") {
            hello = true;
            EXPECT_EQ("file", entry["type"].asString());
            // An entry without a size gives 0 here and fails against the 10 bytes of "hello
            // ftp\n".
            EXPECT_EQ(10u, entry["size"].asUInt().value_or(0));
        }
        if (name == "sub") {
            subdir = true;
            EXPECT_EQ("dir", entry["type"].asString());
        }
    }
    EXPECT_TRUE(hello && subdir);
}

TEST_P(RealPeerFtp, RetrievesWholeFiles)
{
    KovraTest::FtpPeer peer(GetParam());
    ASSERT_TRUE(peer.started()) << peer.failure();
    auto ftp = client(peer);
    for (char const* name : {"hello.txt", "1m.bin", "100m.bin", "sub/a.txt"}) {
        Result file = retrieve(*ftp, name);
        KovraTest::Bytes const content = KovraTest::readFile(peer.contentDir() + "/" + name);
        std::string const expected(content.begin(), content.end());
        // With empty expected content, a transfer that delivered nothing would pass the comparison
        // below.
        ASSERT_FALSE(expected.empty()) << name;
        EXPECT_FALSE(file.ec) << name << ": " << file.ec.message();
        EXPECT_EQ(1, file.calls);
        EXPECT_EQ(1, file.dataCalls) << name;
        // Compared inside EXPECT_TRUE so that a mismatch prints two sizes, not up to 100 MB of
        // content.
        EXPECT_TRUE(expected == file.bytes) << name << ": " << file.bytes.size() << " bytes of " << expected.size();
    }
    Result missing = retrieve(*ftp, "missing.bin");
    EXPECT_EQ(Utility::makeZelmError(512), missing.ec);
    EXPECT_EQ(0, missing.dataCalls);
    Result after = retrieve(*ftp, "hello.txt");
    EXPECT_EQ("hello ftp\n", after.bytes);
}

TEST_P(RealPeerFtp, WrongCredentialsAreRefused)
{
    KovraTest::FtpPeer peer(GetParam());
    ASSERT_TRUE(peer.started()) << peer.failure();
    auto ftp = client(peer, false);
    Result r = listNames(*ftp, "");
    // A refused login has its own code, distinct from the 512 of a refused command.
    EXPECT_EQ(Utility::makeZelmError(265), r.ec) << r.ec.message();
    EXPECT_TRUE(r.names.empty());
}

// A throttled server keeps the 100 MB transfer going while it is cancelled or the server dies:
// neither delivers a part of the file.
TEST_P(RealPeerFtp, TransferCutOffByCancelOrCrash)
{
    for (bool crash : {false, true}) {
        SCOPED_TRACE(crash ? "server killed" : "cancelled");
        KovraTest::FtpPeer peer(GetParam(), 4096);
        ASSERT_TRUE(peer.started()) << peer.failure();
        auto ftp = client(peer);
        // The timer shares `io` with the client, so its handler runs inside the retrieve() below,
        // while the transfer is under way.
        boost::asio::steady_timer later(io, std::chrono::milliseconds(1500));
        later.async_wait([&](boost::system::error_code const&) {
            if (crash)
                peer.kill();
            else
                ftp->cancel();
        });
        auto const started = std::chrono::steady_clock::now();
        Result file = retrieve(*ftp, "100m.bin");
        EXPECT_EQ(1, file.calls);
        EXPECT_TRUE(file.ec);
        if (!crash) {
            // Cancelling must give exactly this code; after a crash any error will do. The time
            // limit shows that cancel itself ended the operation, not the 120-second bound of the
            // run.
            EXPECT_EQ(Utility::makeZelmError(12), file.ec);
            EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(15));
            // The next operation logs in anew.
            Result after = retrieve(*ftp, "hello.txt");
            EXPECT_EQ("hello ftp\n", after.bytes);
        }
        EXPECT_EQ(0, file.dataCalls) << file.ec.message();
    }
}

INSTANTIATE_TEST_SUITE_P(Servers, RealPeerFtp, ::testing::Values("pure-ftpd", "proftpd", "vsftpd"),
    [](::testing::TestParamInfo<std::string> const& info) {
        // GoogleTest allows only letters, digits and underscores in these names, so "pure-ftpd"
        // becomes "pureftpd".
        std::string name = info.param;
        name.erase(std::remove(name.begin(), name.end(), '-'), name.end());
        return name;
    });
