// The FTP client against tests/peers/scripted-ftp-server.py, which behaves as the FTP servers of
// cameras and recorders do: replies with extra line ends, banner text, PASV replies in other
// shapes, MLSD listings with unusual names, fact names in capitals and lines that are no entries.
// Every case logs in, lists the directory and fetches each file it lists, byte for byte.
#include <iostream>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "FtpTestSupport.h"
#include "core/Errors.h"
#include "ftp/FTPClient.h"
#include "support/PeerProcess.h"
#include "support/RecordingLogger.h"

using namespace Zelm;
using Zelm::Utility::FtpClient;

namespace {

// The files the scripted server serves: every byte value, CR and LF among them.
std::string served(std::size_t index)
{
    std::string frame;
    for (int round = 0; round < 16; ++round)
        for (int b = 0; b < 256; ++b)
            frame += static_cast<char>(b);
    frame += "\r\n\r\n\xff\xd9";
    return frame.substr(0, frame.size() - 7 * index);
}

struct Scenario {
    char const* name;
    std::vector<std::string> files; // as the listing names them
    char const* logged;             // a line the client logs, or null for none above DEBUG
};

void PrintTo(Scenario const& s, std::ostream* out)
{
    *out << s.name;
}

std::vector<std::string> const plainFiles{"frame.jpg", "clip 1.jpg"};

KovraTest::PeerProcess scripted(char const* scenario)
{
    return KovraTest::PeerProcess(
        {"/usr/bin/python3", KovraTest::peerScript(KOVRA_SOURCE_DIR, "scripted-ftp-server.py"), scenario}, "READY");
}

boost::shared_ptr<FtpClient> client(KovraTest::PeerProcess const& server, boost::asio::io_context& io, ILogger* logger)
{
    return boost::make_shared<FtpClient>(
        KovraTest::loopbackConnection(static_cast<unsigned short>(server.port()), 0, "camera", "pa55word"), io, logger);
}

class ScriptedPeerFtp : public ::testing::TestWithParam<Scenario> {
protected:
    void TearDown() override
    {
        if (HasFailure())
            for (auto const& text : logger.texts())
                std::cerr << "log: " << text << "\n";
    }

    KovraTest::RecordingLogger logger;
    boost::asio::io_context io;
};

TEST_P(ScriptedPeerFtp, ListsAndFetchesEveryFile)
{
    Scenario const s = GetParam();
    auto server = scripted(s.name);
    ASSERT_TRUE(server.ready()) << server.output();
    auto ftp = client(server, io, &logger);

    boost::system::error_code listed = Utility::makeZelmError(Utility::INTERNAL_ERROR);
    std::shared_ptr<Utility::DirectoryInfo> info;
    ftp->machineListDirectory("/", [&](boost::system::error_code const& ec, std::shared_ptr<Utility::DirectoryInfo> i) {
        listed = ec;
        info = i;
    });
    FtpTest::run(io);
    ASSERT_FALSE(listed) << listed.message() << "\n" << server.output();
    ASSERT_TRUE(info);

    std::vector<std::string> files;
    std::vector<std::uint64_t> sizes;
    std::vector<std::string> others;
    for (auto const& entry : *info) {
        if (entry["type"].asString() == "file") {
            files.push_back(entry["name"].asString());
            sizes.push_back(entry["size"].asUInt().value_or(0));
        } else {
            others.push_back(entry["type"].asString() + " " + entry["name"].asString());
        }
    }
    EXPECT_EQ(s.files, files);
    EXPECT_EQ((std::vector<std::string>{"cdir .", "dir events"}), others);

    for (std::size_t i = 0; i < files.size(); ++i) {
        boost::system::error_code fetched = Utility::makeZelmError(Utility::INTERNAL_ERROR);
        std::string bytes;
        ftp->retrieve(
            "/" + files[i], [&](boost::system::error_code const& ec) { fetched = ec; },
            [&](char const* data, unsigned long size) { bytes.assign(data, size); });
        FtpTest::run(io);
        EXPECT_FALSE(fetched) << files[i] << ": " << fetched.message();
        EXPECT_TRUE(bytes == served(i)) << files[i] << ": " << bytes.size() << " bytes";
        EXPECT_EQ(served(i).size(), sizes[i]) << files[i];
    }
    // One session served it all: no reply was taken for another one.
    EXPECT_EQ(1u, server.countLines("COMMAND USER camera"));

    std::vector<std::string> logged;
    for (auto const& record : logger.records())
        if (record.level > 0) // above DEBUG
            logged.push_back(record.text);
    if (s.logged) {
        ASSERT_EQ(1u, logged.size()) << testing::PrintToString(logged);
        EXPECT_EQ(0u, logged[0].find(s.logged)) << logged[0];
    } else {
        EXPECT_TRUE(logged.empty()) << testing::PrintToString(logged);
    }
    EXPECT_FALSE(logger.contains("pa55word"));
}

INSTANTIATE_TEST_SUITE_P(FieldServers, ScriptedPeerFtp,
    ::testing::Values(Scenario{"plain", plainFiles, nullptr},
        // An empty line after each reply is not the reply to the next command.
        Scenario{"blank-after-reply", plainFiles, nullptr},
        // CR CR LF ends a reply line as CR LF does.
        Scenario{"cr-cr-lf", plainFiles, nullptr},
        // Text without a code before the greeting is the server's banner, not a broken reply.
        Scenario{"banner", plainFiles,
            "FTP greeting preceded by a line without reply code : Welcome to the recorder of the north gate"},
        // Blanks after the commas of the PASV address.
        Scenario{"pasv-blanks", plainFiles, nullptr},
        // A multi-line 227 with the address on its first line.
        Scenario{"pasv-multiline", plainFiles, nullptr},
        // Names holding "; " keep all of it; the facts end at the first "; ".
        Scenario{"mlsd-semicolon-names", {"event; 2024-01-01.jpg", "a; b; c.jpg"}, nullptr},
        // Fact names in capitals are the same facts.
        Scenario{"mlsd-capital-facts", plainFiles, nullptr},
        // Lines that are no entries are said once per listing, not passed over in silence.
        Scenario{"mlsd-unreadable", plainFiles,
            "MLSD listing of /: 3 line(s) are no entries and were skipped, the first: \"total 2\""}),
    [](::testing::TestParamInfo<Scenario> const& info) {
        std::string name = info.param.name;
        for (char& c : name)
            if (c == '-')
                c = '_';
        return name;
    });

// A PASV reply without an address that quotes the password: the operation fails with 4 and the
// logged reply has the password masked, as every other logged reply line has.
TEST(ScriptedPeerFtpPasv, UnreadableReplyIsLoggedWithThePasswordMasked)
{
    KovraTest::RecordingLogger logger;
    boost::asio::io_context io;
    auto server = scripted("pasv-quotes-password");
    ASSERT_TRUE(server.ready()) << server.output();
    auto ftp = client(server, io, &logger);
    int calls = 0;
    boost::system::error_code fetched;
    ftp->retrieve(
        "/frame.jpg",
        [&](boost::system::error_code const& ec) {
            ++calls;
            fetched = ec;
        },
        [](char const*, unsigned long) {});
    FtpTest::run(io);
    EXPECT_EQ(1, calls);
    EXPECT_EQ(Utility::makeZelmError(Utility::INTERNAL_ERROR), fetched);
    EXPECT_TRUE(logger.contains("Can't parse PASV reply:No passive address for the session of password ***"));
    EXPECT_FALSE(logger.contains("pa55word"));
}

} // namespace
