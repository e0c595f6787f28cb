// Fuzz target: the answers the blocking RTSP session reads while it sets up its one interleaved
// stream (OPTIONS, DESCRIBE with its SDP body, SETUP with Session and Transport, PLAY) and then
// one request of the caller's, sent by a server thread on the loopback interface of a private
// network namespace in writes of any size. Checks that the session either stands or throws one
// of the errors it names, and never waits once the server has gone.
//
// Input: byte 0 sets the server's write size, the rest is what the server sends.
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/lexical_cast.hpp>
#include <boost/make_shared.hpp>
#include <boost/system/system_error.hpp>

#include "FuzzLoopback.h"
#include "net/ConnectionInfo.h"
#include "rtsp/RTSPSession.h"

namespace {

// One connection per input: the stream is written in pieces, then the server's half closes and
// what the session writes is read until it closes too.
class Device {
public:
    Device()
    {
        m_listener = socket(AF_INET, SOCK_STREAM, 0);
        int const on = 1;
        setsockopt(m_listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(554);
        if (bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(m_listener, 16) != 0)
            std::abort();
        m_thread = std::thread([this] { run(); });
    }

    void serve(std::string stream, std::size_t chunk)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stream = std::move(stream);
        m_chunk = chunk;
    }

private:
    void run()
    {
        for (;;) {
            int const connection = accept(m_listener, nullptr, nullptr);
            if (connection < 0)
                continue;
            std::string stream;
            std::size_t chunk;
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                stream = m_stream;
                chunk = m_chunk;
            }
            for (std::size_t sent = 0; sent < stream.size();) {
                std::size_t const n = std::min(chunk, stream.size() - sent);
                ssize_t const written = send(connection, stream.data() + sent, n, MSG_NOSIGNAL);
                if (written <= 0)
                    break;
                sent += static_cast<std::size_t>(written);
            }
            shutdown(connection, SHUT_WR);
            char sink[4096];
            while (recv(connection, sink, sizeof sink, 0) > 0) {
            }
            close(connection);
        }
    }

    int m_listener = -1;
    std::mutex m_mutex;
    std::string m_stream;
    std::size_t m_chunk = 1;
    std::thread m_thread;
};

Device* device;

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    KovraFuzz::enterPrivateLoopback("rtsp_session_reply");
    device = new Device; // its thread serves for the whole run
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    if (size < 1)
        return 0;
    device->serve(std::string(reinterpret_cast<char const*>(data) + 1, size - 1), std::size_t(data[0]) * 16 + 1);
    boost::asio::io_context io;
    auto info = boost::make_shared<Zelm::asio::ConnectionInfo>();
    info->endpoint = boost::asio::ip::tcp::endpoint(KovraFuzz::nextLoopbackAddress(), 554);
    try {
        Zelm::http::RTSPSession session(io, info, "rtsp://127.0.0.1:554/live");
        session.sendRTPRequest("GET_PARAMETER", session.requestHeaders(), session.url());
    } catch (Zelm::http::HttpError const&) {
    } catch (boost::system::system_error const&) {
    } catch (boost::bad_lexical_cast const&) {
    } catch (std::runtime_error const&) {
    } catch (std::invalid_argument const&) {
    }
    return 0;
}
