// Fuzz target: the answers the light asynchronous RTSP session reads (status lines, headers, CSeq
// matching, bodies to keep or drop, interleaved frames in front of an answer, answers to earlier
// requests), sent by a server on the loopback interface of a private network namespace in
// writes of any size. Checks that every handler runs exactly once, also when the session is
// destroyed with an operation pending, and that the session ends once the server goes away.
//
// Input: byte 0 sets the server's write size, byte 1 the operations after connect (bits 0-1:
// SETUP over TCP, UDP or by the session's own Transport header; bit 2 PLAY; bit 3 a request
// without answer; bit 4 TEARDOWN; bit 5 destroy the session right after connect), the rest is
// what the server sends.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/make_shared.hpp>

#include "FuzzLoopback.h"
#include "net/ConnectionInfo.h"
#include "rtsp/AsyncRTSPSession.h"

namespace {

using boost::asio::ip::tcp;

boost::asio::io_context* io;
tcp::acceptor* acceptor;

using Peer = KovraFuzz::StreamingPeer;

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    KovraFuzz::enterPrivateLoopback("async_rtsp_session");
    static boost::asio::io_context context;
    static tcp::acceptor listener(context, tcp::endpoint(tcp::v4(), 554));
    io = &context;
    acceptor = &listener;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    if (size < 2)
        return 0;
    std::uint8_t const options = data[1];
    auto device = std::make_shared<Peer>(*io);
    device->chunk = std::size_t(data[0]) * 16 + 1;
    device->stream.assign(reinterpret_cast<char const*>(data) + 2, size - 2);
    acceptor->async_accept(device->socket, [device](boost::system::error_code const& ec) {
        if (!ec)
            device->start();
    });

    auto info = boost::make_shared<Zelm::asio::ConnectionInfo>();
    info->endpoint = tcp::endpoint(KovraFuzz::nextLoopbackAddress(), 554);
    info->login = "user";
    info->password = "secret";
    auto session = std::make_unique<Zelm::http::AsyncRTSPSession>(*io, info, "/live", 554);

    // The operations run one after another, each started from the handler of the one before;
    // every handler must run exactly once, whatever the server sent.
    int started = 1;
    int answered = 0;
    bool finished = false;
    std::vector<std::function<void()>> steps;
    std::size_t nextStep = 0;
    std::function<void()> advance = [&] {
        if (!session || nextStep >= steps.size()) {
            finished = true;
            return;
        }
        ++started;
        steps[nextStep++]();
    };
    auto onAnswer = [&](boost::system::error_code const&, int) {
        ++answered;
        advance();
    };
    auto onSetup = [&](boost::system::error_code const&, int, int, int) {
        ++answered;
        advance();
    };
    switch (options & 3) {
    case 0: steps.push_back([&] { session->setupTCP("trackID=1", 0, onSetup); }); break;
    case 1: steps.push_back([&] { session->setupUDP("trackID=1", 50000, onSetup); }); break;
    default: steps.push_back([&] { session->setupRTSP("rtsp://127.0.0.1/live/trackID=2", onSetup); }); break;
    }
    if (options & 4)
        steps.push_back([&] {
            if (options & 8)
                session->sendRequest("GET_PARAMETER");
            session->play(onAnswer);
        });
    if (options & 16)
        steps.push_back([&] { session->teardown(onAnswer); });
    session->connect([&](boost::system::error_code const& ec, int status) {
        onAnswer(ec, status);
        // A driver that gives up on the session inside a handler, with an operation pending: that
        // operation still answers once, with operation_aborted.
        if (options & 32)
            session.reset();
    });

    // The server closes after its stream, so every operation ends.
    for (int rounds = 0; rounds < 1000000 && !finished; ++rounds) {
        io->restart();
        if (io->run_one() == 0)
            break;
    }
    session.reset();
    for (int rounds = 0; rounds < 1000000 && !device->done; ++rounds) {
        io->restart();
        if (io->run_one() == 0)
            break;
    }
    boost::system::error_code ignored;
    acceptor->cancel(ignored);
    device->socket.close(ignored);
    io->restart();
    io->poll();
    if (answered != started)
        std::abort();
    return 0;
}
