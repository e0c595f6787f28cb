// Helpers of the FTP tests: scripted servers speaking FTP's control and data connections, and the
// outcomes of the client's handlers.
#pragma once

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/system/error_code.hpp>
#include <gtest/gtest.h>

#include "support/Eventually.h"
#include "support/ScriptedHttpServer.h"

namespace FtpTest {

// Runs the io_context until its work is done, with a bound against a hang.
inline void run(boost::asio::io_context& io, std::chrono::seconds bound = std::chrono::seconds(60))
{
    io.restart();
    io.run_for(bound);
}

inline std::string passiveReply(unsigned short port, std::string const& address = "127,0,0,1")
{
    return "227 Entering Passive Mode (" + address + "," + std::to_string(port / 256) + "," + std::to_string(port % 256)
        + ")\r\n";
}

// Reads one command line and checks it.
inline void expectLine(KovraTest::ScriptedConnection& c, std::string const& expected)
{
    EXPECT_EQ(expected, c.readLine());
}

// Greeting, USER, PASS, TYPE I, answered as servers do.
inline void login(KovraTest::ScriptedConnection& c, std::string const& user = "bob", std::string const& password = "pw")
{
    c.send("220-Welcome\r\n220 Service ready\r\n");
    expectLine(c, "USER " + user);
    c.send("331 Password required\r\n");
    expectLine(c, "PASS " + password);
    c.send("230 Logged in\r\n");
    expectLine(c, "TYPE I");
    c.send("200 Type set to I\r\n");
}

// One transfer on the control connection: PASV naming `data`, the command, 150, then 226 once
// the data server's script has run (the data servers here close when their script ends).
inline void transfer(KovraTest::ScriptedConnection& c, KovraTest::ScriptedHttpServer& data, std::string const& command,
    std::atomic<bool>& dataSent, std::string const& final = "226 Transfer complete\r\n")
{
    expectLine(c, "PASV");
    c.send(passiveReply(data.port()));
    expectLine(c, command);
    c.send("150 Opening BINARY mode data connection\r\n");
    for (int i = 0; i < 2000 && !dataSent; ++i)
        c.pause(5);
    c.send(final);
}

// A data server script that sends the bytes and ends the stream, then, as proftpd does, waits
// until the client has closed its side before the control connection's final reply may go.
inline KovraTest::Script sendAndClose(std::string const& bytes, std::atomic<bool>& sent)
{
    return [bytes, &sent](KovraTest::ScriptedConnection& c) {
        c.send(bytes);
        c.shutdownWrite();
        c.waitForClose();
        sent = true;
    };
}

struct Outcome {
    int calls = 0;
    boost::system::error_code ec;
    std::string text;
};

} // namespace FtpTest
