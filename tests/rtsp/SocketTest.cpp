// The ISocket wrappers over TCP and TLS on loopback: open and close, the one option they take,
// header-block reads, whole writes, the client certificate and closing a TLS connection whose
// peer has gone silent.
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>

#include "PeerTestSupport.h"
#include "core/Errors.h"
#include "rtsp/Socket.h"

using Zelm::Utility::SharedBuffer;
using Zelm::Utility::SslSocketWrapper;
using Zelm::Utility::TcpSocketWrapper;
namespace ip = boost::asio::ip;

namespace {

// A loopback listener served on a thread of its own.
struct Listener {
    Listener() : acceptor(io, ip::tcp::endpoint(ip::make_address("127.0.0.1"), 0)) {}
    ~Listener()
    {
        io.stop();
        if (thread.joinable())
            thread.join();
    }
    ip::tcp::endpoint endpoint() const { return acceptor.local_endpoint(); }
    // Accepts one connection and hands it to serve on the listener's thread.
    void acceptOne(std::function<void(ip::tcp::socket&)> serve)
    {
        thread = std::thread([this, serve] {
            boost::system::error_code ec;
            ip::tcp::socket peer(io);
            acceptor.accept(peer, ec);
            if (!ec)
                serve(peer);
        });
    }
    boost::asio::io_context io;
    ip::tcp::acceptor acceptor;
    std::thread thread;
};

template <class Condition>
bool runUntil(
    boost::asio::io_context& io, Condition condition, std::chrono::milliseconds limit = std::chrono::seconds(5))
{
    auto const deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        io.restart();
        io.run_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Connects the wrapper, running io until the handler ran; true when it connected.
bool connect(boost::asio::io_context& io, TcpSocketWrapper& socket, ip::tcp::endpoint const& endpoint)
{
    boost::optional<boost::system::error_code> connected;
    socket.async_connect(endpoint, [&](boost::system::error_code const& ec) { connected = ec; });
    return runUntil(io, [&] { return connected.has_value(); }) && !*connected;
}

TEST(TcpSocketWrapper, OpenCloseAndTheOneOptionItTakes)
{
    boost::asio::io_context io;
    TcpSocketWrapper socket(io);
    EXPECT_FALSE(socket.is_open());
    EXPECT_EQ(Zelm::Utility::makeZelmError(1), socket.set_option(boost::any(42)));
    socket.open(ip::tcp::v4());
    EXPECT_TRUE(socket.is_open());
    EXPECT_EQ(
        Zelm::Utility::makeZelmError(1), socket.set_option(boost::any(boost::asio::socket_base::keep_alive(true))));
    boost::asio::socket_base::keep_alive keepAlive;
    socket.socket().get_option(keepAlive);
    EXPECT_FALSE(keepAlive.value());
    EXPECT_FALSE(socket.set_option(boost::any(boost::asio::socket_base::receive_buffer_size(65536))));
    EXPECT_THROW(socket.remote_endpoint(), boost::system::system_error);
    socket.close();
    EXPECT_FALSE(socket.is_open());
    EXPECT_EQ(&io, &socket.get_io_context());
}

TEST(TcpSocketWrapper, HeaderBlockEndsAtLfCrStarLfAndWritesGoOutWhole)
{
    Listener listener;
    std::string const head = "RTSP/1.0 200 OK\r\nCSeq: 1\r\n\r\n";
    std::string const bare = "RTSP/1.0 200 OK\nCSeq: 2\n\n";
    std::string const odd = "X\n\r\r\n";
    std::size_t const big = 4 << 20;
    std::size_t received = 0;
    listener.acceptOne([&](ip::tcp::socket& peer) {
        boost::asio::write(peer, boost::asio::buffer(head + "body"));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        boost::asio::write(peer, boost::asio::buffer(bare + odd));
        std::vector<char> sink(big);
        boost::system::error_code ec;
        received = boost::asio::read(peer, boost::asio::buffer(sink), ec);
    });
    boost::asio::io_context io;
    TcpSocketWrapper socket(io);
    ASSERT_TRUE(connect(io, socket, listener.endpoint()));
    EXPECT_EQ(listener.endpoint(), socket.remote_endpoint());
    EXPECT_EQ(ip::make_address_v4("127.0.0.1"), socket.local_address_v4());

    boost::asio::streambuf buffer;
    std::vector<std::size_t> counts;
    std::function<void()> readNext = [&] {
        socket.async_read_until_header_end(buffer, [&](boost::system::error_code const& ec, std::size_t n) {
            ASSERT_FALSE(ec) << ec.message();
            counts.push_back(n);
            buffer.consume(n);
            if (counts.size() < 3)
                readNext();
        });
    };
    readNext();
    ASSERT_TRUE(runUntil(io, [&] { return counts.size() == 3; }));
    EXPECT_EQ(head.size(), counts[0]);
    EXPECT_EQ(bare.size() + 4 /* "body" */, counts[1]);
    EXPECT_EQ(odd.size(), counts[2]);

    std::vector<char> bytes(big, 'z');
    boost::optional<std::size_t> written;
    socket.async_write_some(SharedBuffer(std::move(bytes)), [&](boost::system::error_code const& ec, std::size_t n) {
        EXPECT_FALSE(ec);
        written = n;
    });
    ASSERT_TRUE(runUntil(io, [&] { return written.has_value(); }, std::chrono::seconds(20)));
    EXPECT_EQ(big, *written);
    socket.close();
    listener.thread.join();
    EXPECT_EQ(big, received);
}

// A read completes once at least the bytes asked for are in, however many pieces they come in;
// the end of the connection and a close reach the handler once.
TEST(TcpSocketWrapper, ReadsAtLeastWhatIsAskedAcrossPiecesThenEndAndClose)
{
    Listener listener;
    std::promise<void> closeNow;
    std::shared_future<void> closing = closeNow.get_future().share();
    listener.acceptOne([&](ip::tcp::socket& peer) {
        for (char const* piece : {"abc", "de", "fghij"}) {
            boost::asio::write(peer, boost::asio::buffer(std::string(piece)));
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
        }
        closing.wait();
        peer.close();
    });
    boost::asio::io_context io;
    TcpSocketWrapper socket(io);
    ASSERT_TRUE(connect(io, socket, listener.endpoint()));

    boost::asio::streambuf buffer;
    std::vector<std::pair<boost::system::error_code, std::size_t>> results;
    auto record = [&](boost::system::error_code const& ec, std::size_t n) { results.emplace_back(ec, n); };
    socket.async_read(buffer, 1, record);
    ASSERT_TRUE(runUntil(io, [&] { return results.size() == 1; }));
    EXPECT_EQ(results[0], std::make_pair(boost::system::error_code(), std::size_t(3)));
    socket.async_read(buffer, 7, record); // "de" and "fghij" come 30 ms apart
    ASSERT_TRUE(runUntil(io, [&] { return results.size() == 2; }));
    EXPECT_FALSE(results[1].first);
    EXPECT_EQ(results[1].second, 7u);
    std::string const text(boost::asio::buffers_begin(buffer.data()), boost::asio::buffers_end(buffer.data()));
    EXPECT_EQ(text, "abcdefghij");

    socket.async_read(buffer, 1, record);
    closeNow.set_value();
    ASSERT_TRUE(runUntil(io, [&] { return results.size() == 3; }));
    EXPECT_EQ(results[2].first, boost::asio::error::eof);
    listener.thread.join();

    // A read that waits when the socket is closed ends once, aborted.
    TcpSocketWrapper second(io);
    Listener quiet;
    quiet.acceptOne([&](ip::tcp::socket& peer) {
        boost::asio::write(peer, boost::asio::buffer(std::string("x")));
        closing.wait();
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    });
    ASSERT_TRUE(connect(io, second, quiet.endpoint()));
    results.clear();
    boost::asio::streambuf other;
    second.async_read(other, 1, record);
    ASSERT_TRUE(runUntil(io, [&] { return results.size() == 1; }));
    second.async_read(other, 1, record);
    io.restart();
    io.run_for(std::chrono::milliseconds(20));
    second.close();
    ASSERT_TRUE(runUntil(io, [&] { return results.size() == 2; }));
    io.restart();
    io.run_for(std::chrono::milliseconds(20));
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[1].first, boost::asio::error::operation_aborted);
    quiet.thread.join();
}

TEST(SslSocketWrapper, MissingCertificateFailsBeforeAnyNetworkActivity)
{
    Listener listener;
    boost::asio::io_context io;
    SslSocketWrapper socket(io, boost::asio::ssl::context::tls_client, "/nonexistent/Kovra.crt");
    boost::optional<boost::system::error_code> result;
    socket.async_connect(listener.endpoint(), [&](boost::system::error_code const& ec) { result = ec; });
    // Called inside async_connect, before anything was opened.
    ASSERT_TRUE(result.has_value());
    EXPECT_TRUE(result->failed());
    EXPECT_FALSE(socket.is_open());
    listener.acceptor.non_blocking(true);
    ip::tcp::socket nobody(listener.io);
    boost::system::error_code ec;
    listener.acceptor.accept(nobody, ec);
    EXPECT_EQ(boost::asio::error::would_block, ec);
}

TEST(SslSocketWrapper, ClosingNeverWaitsForASilentOrVanishedPeer)
{
    RtspTest::TempDir dir;
    ASSERT_TRUE(RtspTest::makeCertificate(dir.path));
    for (bool vanish : {false, true}) {
        Listener listener;
        boost::asio::ssl::context serverContext(boost::asio::ssl::context::tls_server);
        serverContext.use_certificate_chain_file(dir.path + "/server.pem");
        serverContext.use_private_key_file(dir.path + "/server.key", boost::asio::ssl::context::pem);
        std::atomic<bool> handshaken{false};
        std::atomic<bool> release{false};
        listener.acceptOne([&](ip::tcp::socket& peer) {
            boost::asio::ssl::stream<ip::tcp::socket&> tls(peer, serverContext);
            boost::system::error_code ec;
            tls.handshake(boost::asio::ssl::stream_base::server, ec);
            handshaken = !ec;
            if (vanish)
                peer.close(ec); // gone without close_notify
            while (!release)
                std::this_thread::sleep_for(std::chrono::milliseconds(5)); // silent: never reads again
        });
        boost::asio::io_context io;
        SslSocketWrapper socket(io, boost::asio::ssl::context::tls_client, dir.path + "/server.pem");
        socket.setServerName("localhost");
        boost::optional<boost::system::error_code> connected;
        socket.async_connect(listener.endpoint(), [&](boost::system::error_code const& ec) { connected = ec; });
        ASSERT_TRUE(runUntil(io, [&] { return connected.has_value() && handshaken; }));
        ASSERT_FALSE(*connected) << connected->message();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        auto const begin = std::chrono::steady_clock::now();
        socket.close();
        EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(500)) << "vanish=" << vanish;
        EXPECT_FALSE(socket.is_open());
        release = true;
    }
}

// A TLS peer on a thread of its own that takes every connection and then stays silent: it answers
// the handshake, or with answering off not even that, and never reads or writes again.
class SilentTlsPeer {
public:
    SilentTlsPeer(std::string const& dir, bool answering)
        : m_context(boost::asio::ssl::context::tls_server),
          m_acceptor(m_io, ip::tcp::endpoint(ip::make_address("127.0.0.1"), 0)),
          m_answering(answering)
    {
        m_context.use_certificate_chain_file(dir + "/server.pem");
        m_context.use_private_key_file(dir + "/server.key", boost::asio::ssl::context::pem);
        accept();
        m_thread = std::thread([this] { m_io.run(); });
    }
    ~SilentTlsPeer()
    {
        m_io.stop();
        m_thread.join();
    }
    ip::tcp::endpoint endpoint() const { return m_acceptor.local_endpoint(); }
    int accepted() const { return m_accepted; }

private:
    typedef boost::asio::ssl::stream<ip::tcp::socket> Stream;
    void accept()
    {
        auto peer = std::make_shared<Stream>(m_io, m_context);
        m_acceptor.async_accept(peer->next_layer(), [this, peer](boost::system::error_code const& ec) {
            if (ec)
                return;
            m_peers.push_back(peer);
            ++m_accepted;
            if (m_answering)
                peer->async_handshake(boost::asio::ssl::stream_base::server, [](boost::system::error_code const&) {});
            accept();
        });
    }

    boost::asio::ssl::context m_context;
    boost::asio::io_context m_io;
    ip::tcp::acceptor m_acceptor;
    bool const m_answering;
    std::vector<std::shared_ptr<Stream>> m_peers;
    std::atomic<int> m_accepted{0};
    std::thread m_thread;
};

// What a wrapper's handler saw: each call, and whether the wrapper was already gone.
struct Outcome {
    std::vector<boost::system::error_code> calls;
    bool afterDestruction = false;
    bool destroyed = false;
    void record(boost::system::error_code const& ec)
    {
        calls.push_back(ec);
        afterDestruction = destroyed;
    }
};

std::unique_ptr<Zelm::Utility::ISocket> makeWrapper(boost::asio::io_context& io, bool tls, std::string const& dir)
{
    if (!tls)
        return std::make_unique<TcpSocketWrapper>(io);
    auto socket = std::make_unique<SslSocketWrapper>(io, boost::asio::ssl::context::tls_client, dir + "/server.pem");
    socket->setServerName("localhost");
    return socket;
}

// Mends a TLS wrapper that freed its stream under a pending read or write: the operation ended on
// freed memory as its cancellation came in. The TCP wrapper is held to the same.
TEST(SocketWrappers, DestroyedWithAReadOrWritePendingEndItOnceAbortedOnLiveMemory)
{
    RtspTest::TempDir dir;
    ASSERT_TRUE(RtspTest::makeCertificate(dir.path));
    SilentTlsPeer peer(dir.path, true);
    enum class Operation { ReadSome, ReadAtLeast, ReadHeaderBlock, Write };
    struct Case {
        char const* name;
        Operation operation;
    };
    Case const cases[] = {
        {"read some", Operation::ReadSome},
        {"read at least", Operation::ReadAtLeast},
        {"read a header block", Operation::ReadHeaderBlock},
        {"write to a peer that does not read", Operation::Write},
    };
    for (bool tls : {false, true}) {
        for (auto const& item : cases) {
            SCOPED_TRACE(std::string(tls ? "tls: " : "tcp: ") + item.name);
            boost::asio::io_context io;
            std::unique_ptr<Zelm::Utility::ISocket> socket = makeWrapper(io, tls, dir.path);
            boost::optional<boost::system::error_code> connected;
            socket->async_connect(peer.endpoint(), [&](boost::system::error_code const& ec) { connected = ec; });
            ASSERT_TRUE(runUntil(io, [&] { return connected.has_value(); }));
            ASSERT_FALSE(*connected) << connected->message();

            Outcome outcome;
            auto const record = [&outcome](boost::system::error_code const& ec, std::size_t) { outcome.record(ec); };
            char bytes[64];
            boost::asio::streambuf buffer;
            switch (item.operation) {
            case Operation::ReadSome:
                socket->async_read_some(boost::asio::buffer(bytes), record);
                break;
            case Operation::ReadAtLeast:
                socket->async_read(buffer, 1, record);
                break;
            case Operation::ReadHeaderBlock:
                socket->async_read_until_header_end(buffer, record);
                break;
            case Operation::Write:
                // Far more than the loopback buffers take: the write stays pending.
                socket->async_write_some(SharedBuffer(std::vector<char>(64 << 20, 'w')), record);
                break;
            }
            io.restart();
            io.run_for(std::chrono::milliseconds(30));
            ASSERT_TRUE(outcome.calls.empty()) << outcome.calls[0].message();
            socket.reset();
            outcome.destroyed = true;
            ASSERT_TRUE(runUntil(io, [&] { return !outcome.calls.empty(); }));
            io.restart();
            io.run_for(std::chrono::milliseconds(20));
            ASSERT_EQ(outcome.calls.size(), 1u);
            EXPECT_EQ(outcome.calls[0], boost::asio::error::operation_aborted) << outcome.calls[0].message();
        }
    }
}

// Mends a TLS wrapper destroyed while connecting: the handshake ended on the freed stream, and a
// connection made just before the destruction started a handshake on the freed wrapper.
TEST(SslSocketWrapper, DestroyedWhileConnectingEndsTheConnectOnceAbortedOnLiveMemory)
{
    RtspTest::TempDir dir;
    ASSERT_TRUE(RtspTest::makeCertificate(dir.path));
    auto const destroyAfter = [&dir](SilentTlsPeer& peer, std::function<void(boost::asio::io_context&)> const& wait) {
        boost::asio::io_context io;
        auto socket = makeWrapper(io, true, dir.path);
        Outcome outcome;
        socket->async_connect(peer.endpoint(), [&outcome](boost::system::error_code const& ec) { outcome.record(ec); });
        wait(io);
        socket.reset();
        outcome.destroyed = true;
        ASSERT_TRUE(runUntil(io, [&] { return !outcome.calls.empty(); }));
        io.restart();
        io.run_for(std::chrono::milliseconds(20));
        ASSERT_EQ(outcome.calls.size(), 1u);
        // A connect that completed before the destruction reported then, whatever its outcome.
        if (outcome.afterDestruction)
            EXPECT_EQ(outcome.calls[0], boost::asio::error::operation_aborted) << outcome.calls[0].message();
    };
    {
        SCOPED_TRACE("handshake stalled: a peer that accepts and never answers");
        SilentTlsPeer mute(dir.path, false);
        destroyAfter(mute, [&mute](boost::asio::io_context& io) {
            ASSERT_TRUE(runUntil(io, [&] { return mute.accepted() == 1; }));
            io.restart();
            io.run_for(std::chrono::milliseconds(30));
        });
    }
    // A few moments into the connect: the TCP connection pending, made with its handler still to
    // run, or the handshake under way.
    SilentTlsPeer answering(dir.path, true);
    for (int round = 0; round < 3; ++round) {
        for (int micros : {0, 100, 250, 500, 1000, 1500, 2000, 3000}) {
            SCOPED_TRACE("destroyed " + std::to_string(micros) + " us into the connect");
            destroyAfter(answering, [micros](boost::asio::io_context& io) {
                if (micros == 0)
                    return;
                std::this_thread::sleep_for(std::chrono::microseconds(micros / 2));
                io.run_for(std::chrono::microseconds(micros / 2));
            });
        }
    }
}

} // namespace
