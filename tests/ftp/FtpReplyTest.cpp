// The reply-line grammar, the assembly of lines into replies, and the address of a PASV reply.
#include <gtest/gtest.h>

#include "ftp/FTPClient.h"
#include "ftp/FTPControlConnector.h"

using namespace Zelm::Utility::detail;

TEST(FtpReplyLine, Grammar)
{
    struct Case {
        char const* line;
        bool matches;
        int code;
        char separator;
        char const* text;
    } const cases[] = {
        {"220 Service ready\r\n", true, 220, ' ', "Service ready"},
        {"230-Welcome\r\n", true, 230, '-', "Welcome"},
        {"200 ok\n", true, 200, ' ', "ok"},
        {"200 ok\r", true, 200, ' ', "ok"},
        {"200 ok\f", true, 200, ' ', "ok"},
        {"200 \r\n", true, 200, ' ', ""},
        // CR CR LF, from servers that add a CR to lines already ended with CR LF, ends the line too.
        {"200 ok\r\r\n", true, 200, ' ', "ok"},
        {"200 ok\r\r\r\n", true, 200, ' ', "ok"},
        {"200 ok\r\rx\n", false, 0, 0, nullptr},
        {"200 ok\r\r", false, 0, 0, nullptr},
        {"230\r\n", false, 0, 0, nullptr},
        {"23 x\r\n", false, 0, 0, nullptr},
        {" 230 x\r\n", false, 0, 0, nullptr},
        {"2300 x\r\n", false, 0, 0, nullptr},
        {"abc def\r\n", false, 0, 0, nullptr},
        {"200 a\nb", false, 0, 0, nullptr},
        {"200 no end", false, 0, 0, nullptr},
    };
    for (auto const& c : cases) {
        ReplyLine parsed;
        ASSERT_EQ(c.matches, parseReplyLine(c.line, parsed)) << testing::PrintToString(std::string(c.line));
        if (!c.matches)
            continue;
        EXPECT_EQ(c.code, parsed.code);
        EXPECT_EQ(c.separator, parsed.separator);
        EXPECT_EQ(c.text, std::string(parsed.text));
    }
}

TEST(FtpReplyLine, RepliesAreAssembledFromLines)
{
    struct Case {
        std::vector<char const*> lines;
        std::vector<ReplyAssembler::Outcome> outcomes;
        int code;
        char const* text;
    } const cases[] = {
        {{"220 Ready\r\n"}, {ReplyAssembler::FINAL}, 220, "Ready"},
        {{"120 Ready in 5 minutes\r\n", "220 Ready\r\n"}, {ReplyAssembler::PRELIMINARY, ReplyAssembler::FINAL}, 220,
            "Ready"},
        // Free text and lines with another code stay inside the multi-line reply until its own code.
        {{"230-Welcome\r\n", "free text\r\n", "220 not the end\r\n", "230-still not\r\n", "230 Logged in\r\n"},
            {ReplyAssembler::MORE, ReplyAssembler::MORE, ReplyAssembler::MORE, ReplyAssembler::MORE,
                ReplyAssembler::FINAL},
            230, "Logged in"},
        {{"150-Opening\r\n", "150 data connection\r\n", "226 Done\r\n"},
            {ReplyAssembler::MORE, ReplyAssembler::PRELIMINARY, ReplyAssembler::FINAL}, 226, "Done"},
        {{"garbage\r\n"}, {ReplyAssembler::UNEXPECTED}, 0, nullptr},
        // Empty lines where a reply must begin (a reply ended with CR LF CR LF) are passed over;
        // inside a multi-line reply they are its text.
        {{"\r\n", "\n", "\r\r\n", "226 Done\r\n"},
            {ReplyAssembler::EMPTY, ReplyAssembler::EMPTY, ReplyAssembler::EMPTY, ReplyAssembler::FINAL}, 226, "Done"},
        {{"150 Opening\r\n", "\r\n", "226 Done\r\n"},
            {ReplyAssembler::PRELIMINARY, ReplyAssembler::EMPTY, ReplyAssembler::FINAL}, 226, "Done"},
        {{"230-Welcome\r\n", "\r\n", "230 Logged in\r\n"},
            {ReplyAssembler::MORE, ReplyAssembler::MORE, ReplyAssembler::FINAL}, 230, "Logged in"},
        {{" \r\n"}, {ReplyAssembler::UNEXPECTED}, 0, nullptr},
    };
    for (auto const& c : cases) {
        ReplyAssembler reply;
        for (std::size_t i = 0; i < c.lines.size(); ++i)
            EXPECT_EQ(c.outcomes[i], reply.add(c.lines[i])) << c.lines[i];
        if (c.text) {
            EXPECT_EQ(c.code, reply.code());
            EXPECT_EQ(c.text, std::string(reply.text()));
        }
    }
}

TEST(FtpPassiveReply, AddressAndPort)
{
    struct Case {
        char const* text;
        char const* address;
        unsigned short port;
    } const cases[] = {
        {"Entering Passive Mode (192,168,1,2,19,137)", "192.168.1.2", 5001},
        {"=10,0,0,5,4,1", "10.0.0.5", 1025},
        {"Entering Passive Mode (127,0,0,1,117,252).", "127.0.0.1", 30204},
        {"a12,3,4,5,6,7", "12.3.4.5", 1543},
        {"see 1,2 then (127,0,0,1,4,1)", "127.0.0.1", 1025},
        {"(0255,0,0,1,0,21)", "255.0.0.1", 21},
        {"no address", nullptr, 0},
        {"(1,2,3,4,5)", nullptr, 0},
        {"", nullptr, 0},
        // Numbers above 255 are no address bytes: not taken modulo 256.
        {"(256,0,0,1,1,1)", nullptr, 0},
        {"(127,0,0,1,300,1)", nullptr, 0},
        {"(127,0,0,1,1,99999999999999999999999999)", nullptr, 0},
        // Blanks around the commas, as some servers write the address.
        {"Entering Passive Mode (127, 0, 0, 1, 195, 80)", "127.0.0.1", 50000},
        {"(10 ,0,\t0 , 5,4,1)", "10.0.0.5", 1025},
        {"(127, 0, 0, 1, 195)", nullptr, 0},
        {"(127,,0,0,1,4,1)", nullptr, 0},
    };
    for (auto const& c : cases) {
        boost::asio::ip::address_v4 address;
        unsigned short port = 0;
        bool const found = parsePassiveReply(c.text, address, port);
        ASSERT_EQ(c.address != nullptr, found) << c.text;
        if (!found)
            continue;
        EXPECT_EQ(c.address, address.to_string()) << c.text;
        EXPECT_EQ(c.port, port) << c.text;
    }
}
