// Fuzz target: the RTSP client session's byte stream (answers, bodies, interleaved frames and
// garbage in any mix, read in chunks of any size) through an in-memory socket. Checks that the
// session always ends once the server goes away, that its StartHandler runs exactly once and
// that no ResponseHandler or StepsHandler runs twice.
//
// Input: byte 0 sets the read chunk size, byte 1 the options (bit 0 restoreTcpStream off, bit 1
// the reorder buffer, bit 2 UDP transport, bit 3 steps through performDefaultSteps, bit 4 the
// library's H.264 and H.265 chains), the rest is what the server sends. The session writes a
// caller's GET_PARAMETER (CSeq 1) first, then OPTIONS, DESCRIBE, SETUP and PLAY (CSeq 2, 3 ...).
#include <sched.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include <boost/asio/io_context.hpp>
#include <boost/make_shared.hpp>

#include "filters/StreamParsersDynamic.h"
#include "rtp/RTP.h"
#include "rtsp/RTSPClient.h"
#include "rtsp/RTSPClientSession.h"
#include "tests/support/MemorySocket.h"

namespace {

class SilentLogger : public Zelm::ILogger {
public:
    void* QueryInterface(char const*) override { return nullptr; }
    unsigned int GetLogLevel() override { return 0; } // every message is built: its text is exercised too
    void Log(unsigned int, char const*) override {}
    void Log(unsigned int, char const*, int, char const*, char const*) override {}
};

// Takes what it is given, as a sink would.
struct Drain {
    Zelm::Utility::ByteRange process(Zelm::Utility::ByteRange& in)
    {
        in = Zelm::Utility::ByteRange(in.end(), in.end());
        return Zelm::Utility::ByteRange();
    }
};

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // A SETUP answer can name a multicast group: the session would join it and send to it. The
    // fuzzer runs in a network namespace of its own so that nothing ever leaves the machine.
    if (unshare(CLONE_NEWNET) != 0) {
        std::perror("rtsp_session_stream needs its own network namespace (run as root)");
        std::abort();
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    if (size < 2)
        return 0;
    std::size_t const chunk = std::size_t(data[0]) + 1;
    std::uint8_t const options = data[1];
    std::string const stream(reinterpret_cast<char const*>(data) + 2, size - 2);

    boost::asio::io_context io;
    SilentLogger logger;
    int starts = 0;
    int responses = 0;
    int stepAnswers = 0;
    {
        Zelm::Utility::RTSPClient client(io, &logger);
        client.restoreTcpStream = !(options & 1);
        client.useRtpReorderer = (options & 2) != 0;
        client.transportProtocol = (options & 4) ? Zelm::Utility::RTSPClient::UDP : Zelm::Utility::RTSPClient::TCP;
        if (options & 16) {
            Zelm::Utility::VideoSinkParams sink; // no factory: frames are dropped
            client.videoSink = sink;
        } else {
            client.trackInitializer
                = [](Zelm::Utility::SDP::MediaTrack const&, Zelm::Utility::DynamicStreamFilter& chain) {
                      chain.append<Zelm::Utility::RTPFilter>();
                      chain.append<Drain>();
                      return true;
                  };
        }
        client.defaultSteps = (options & 8) ? 16 : 15;
        auto state = std::make_shared<KovraTest::MemorySocketState>();
        state->maxChunk = chunk;
        auto info = boost::make_shared<Zelm::asio::ConnectionInfo>();
        info->endpoint = boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 554);
        client.start(info, "/live", [&](boost::system::error_code const&) { ++starts; },
            new KovraTest::MemorySocket(io, state));
        client.sendRequest(Zelm::Utility::RTSPClient::Request(
            "GET_PARAMETER",
            [&](boost::system::error_code const&, Zelm::http::HeaderMultimap const&,
                boost::iterator_range<char const*>) { ++responses; },
            client));
        if (options & 8)
            client.performDefaultSteps(15, [&](boost::system::error_code const&,
                                               Zelm::Utility::RTSPClient::StepsResult const&) { ++stepAnswers; });
        for (int i = 0; i < 100 && !stream.empty(); ++i)
            io.poll();
        state->feed(stream);
        state->close(); // the server goes away: the session must end
        int rounds = 0;
        while (starts == 0 && rounds++ < 200000) {
            io.restart();
            if (io.poll() == 0 && client.session.expired() && starts == 0 && rounds > 100)
                break;
        }
        if (starts != 1 || responses != 1 || stepAnswers != ((options & 8) ? 1 : 0))
            std::abort();
    }
    io.restart();
    io.poll();
    if (starts != 1)
        std::abort();
    return 0;
}
