// Fuzz target: the FTP control connection's reply loop (banner lines before the greeting, multi-line
// and preliminary replies, line ends of every kind, replies past their size bound, negative and
// unexpected replies), read from a server on the loopback interface of a private network namespace
// in writes of any size. Checks that every handler runs exactly once, with a reply text without
// line ends, also when the connection is closed with a reply pending, and that the loop ends once
// the server goes away.
//
// Input: byte 0 sets the server's write size (bits 0-6: 1 to 128 bytes, or with bit 7 as many KiB;
// never less than a 256th of the stream, so that long replies do not take a write per byte), byte 1
// the commands after the greeting (bits 0-5: command n is a transfer command, whose final reply
// follows its data; bit 6: the connection is closed right after the third command is sent; bit 7:
// the password is a secret to mask), the rest is what the server sends.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/make_shared.hpp>

#include "FuzzLoopback.h"
#include "ftp/FTPControlConnector.h"

namespace {

using boost::asio::ip::tcp;
using Zelm::Utility::detail::FTPControlConnector;

boost::asio::io_context* io;
tcp::acceptor* acceptor;

using Peer = KovraFuzz::StreamingPeer;

char const* const COMMANDS[] = {"USER fuzz", "PASS secret", "TYPE I", "PASV", "RETR clip.mp4", "QUIT"};

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    KovraFuzz::enterPrivateLoopback("ftp_control_reply");
    static boost::asio::io_context context;
    static tcp::acceptor listener(context, tcp::endpoint(tcp::v4(), 21));
    io = &context;
    acceptor = &listener;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    if (size < 2)
        return 0;
    std::uint8_t const options = data[1];
    auto server = std::make_shared<Peer>(*io);
    server->stream.assign(reinterpret_cast<char const*>(data) + 2, size - 2);
    server->chunk = std::max((std::size_t(data[0] & 0x7F) + 1) * (data[0] & 0x80 ? 1024 : 1), server->stream.size() / 256);
    acceptor->async_accept(server->socket, [server](boost::system::error_code const& ec) {
        if (!ec)
            server->start();
    });

    auto connector = boost::make_shared<FTPControlConnector>(
        tcp::endpoint(KovraFuzz::nextLoopbackAddress(), 21), *io, nullptr);
    if (options & 0x80)
        connector->setSecret("secret");

    // The commands run one after another, each sent from the handler of the reply before, until a
    // reply fails; every handler must run exactly once, whatever the server sent.
    int started = 1;
    int answered = 0;
    std::size_t next = 0;
    bool finished = false;
    FTPControlConnector::ReplyHandler onReply = [&](boost::system::error_code const& ec, std::string const& text) {
        ++answered;
        if (text.find_first_of("\r\n\f") != std::string::npos)
            std::abort();
        if (ec || next == sizeof COMMANDS / sizeof COMMANDS[0]) {
            finished = true;
            return;
        }
        ++started;
        std::size_t const n = next++;
        if (options & (1u << n)) {
            connector->sendTransferCommand(COMMANDS[n], onReply);
            connector->transferEnded();
        } else {
            connector->sendCommand(COMMANDS[n], onReply);
        }
        if (n == 2 && (options & 0x40))
            connector->close();
    };
    connector->connect(onReply);

    // The server closes after its stream, so every reply ends.
    for (int rounds = 0; rounds < 1000000 && !finished; ++rounds) {
        io->restart();
        if (io->run_one() == 0)
            break;
    }
    connector->close();
    connector.reset();
    for (int rounds = 0; rounds < 1000000 && !server->done; ++rounds) {
        io->restart();
        if (io->run_one() == 0)
            break;
    }
    boost::system::error_code ignored;
    acceptor->cancel(ignored);
    server->socket.close(ignored);
    io->restart();
    io->poll();
    if (answered != started || !finished)
        std::abort();
    return 0;
}
