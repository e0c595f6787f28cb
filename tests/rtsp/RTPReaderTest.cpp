// The light RTP readers over UDP and interleaved TCP: against GStreamer's RTSP server, and against
// scripted devices for frames mixed with answers, bad frames, silence, a closing server, stops
// and keep-alives.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <sys/ioctl.h>

#include <boost/asio/ip/udp.hpp>
#include <boost/make_shared.hpp>

#include "LightRtspTestSupport.h"
#include "PeerTestSupport.h"
#include "core/Errors.h"
#include "rtsp/RTPReader.h"
#include "support/RecordingLogger.h"

using namespace LightRtsp;
using KovraTest::ScriptedConnection;
using KovraTest::ScriptedHttpServer;
using Zelm::Utility::RTPReaderTCP;
using Zelm::Utility::RTPReaderUDP;

namespace {

// Collects packets for the test. The reader's thread calls onPacket while the test's thread waits
// and copies, so the packet list is touched under the mutex in each of the three methods.
struct Sink : Zelm::http::IRTSPPacketSink {
    void onPacket(char const* b, char const* e) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        // The bytes are copied before the call returns, and an empty range is kept as an empty
        // string, so a frame without payload still counts as a packet.
        packets.emplace_back(b, e);
        changed.notify_all();
    }
    bool waitFor(std::size_t n, std::chrono::seconds limit = std::chrono::seconds(30))
    {
        std::unique_lock<std::mutex> lock(mutex);
        // n is the total since the sink was made, not the number still to come. The predicate is
        // tested before the first sleep, so packets that arrived earlier satisfy the wait at once.
        return changed.wait_for(lock, limit, [&] { return packets.size() >= n; });
    }
    std::vector<std::string> copy()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return packets;
    }
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> packets;
};

// Finds the track to set up: the value of the first "control" attribute of the first medium in the
// first description. Without a description, a medium or that attribute the result is empty.
std::string firstControl(Zelm::http::AsyncRTSPSession const& session)
{
    if (session.sessionDescriptions().empty() || session.sessionDescriptions()[0].mediaDescriptions.empty())
        return std::string();
    auto const& media = session.sessionDescriptions()[0].mediaDescriptions[0];
    if (media.fields)
        for (auto const& a : media.fields->attributes)
            if (a.name == "control" && a.value)
                return *a.value;
    return std::string();
}

// What a driver's reader adds: the SETUP of the first track, a sink per channel.
class TcpReader : public RTPReaderTCP {
public:
    TcpReader(boost::shared_ptr<Zelm::asio::ConnectionInfo> info, std::string const& url, int port,
        Zelm::ILogger* logger = nullptr)
        : RTPReaderTCP(std::move(info), url, port, logger)
    {
    }
    // Blocks until the SETUP has been answered or has failed. Returns the RTSP status, or -1 for a
    // transport error or a callback that never ran.
    int setup()
    {
        // The sinks are in place before the SETUP goes out, so no frame can come in while a
        // channel has none. 0 and 1 are the pair that the scripted answers grant as
        // interleaved=0-1.
        setSink(0, &rtp);
        setSink(1, &rtcp);
        int status = -1;
        session().setupTCP(firstControl(session()), 0,
            [&](boost::system::error_code const& ec, int s, int, int) { status = ec ? -1 : s; });
        // An io_context that has run out of work stays stopped, and run() would then return at
        // once with status still -1. The lambda's reference to status is good because run() ends
        // before this method does.
        ioContext().restart();
        ioContext().run();
        return status;
    }
    Sink rtp;
    Sink rtcp;
};

class UdpReader : public RTPReaderUDP {
public:
    UdpReader(boost::shared_ptr<Zelm::asio::ConnectionInfo> info, std::string const& url, int port,
        Zelm::ILogger* logger = nullptr)
        : RTPReaderUDP(std::move(info), url, port, logger), sink(boost::make_shared<Sink>())
    {
    }
    // Binds the receiving socket before the SETUP, as the request has to name the port. It returns
    // when the io_context has no work left, so the SETUP's outcome has been handled by then.
    void setup()
    {
        using boost::asio::ip::udp;
        // Port 0 lets the system pick a free port, and local_endpoint() then tells which one it
        // was.
        m_socket = boost::make_shared<udp::socket>(ioContext(), udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
        m_packetSink = sink;
        session().setupUDP(firstControl(session()), m_socket->local_endpoint().port(),
            [this](boost::system::error_code const& ec, int status, int port, int channel) {
                handleRTSPSetup(ec, status, port, channel);
            });
        ioContext().restart();
        ioContext().run();
    }
    // Valid after setup(), which makes the socket; before that the pointer is null.
    unsigned short localPort() const { return m_socket->local_endpoint().port(); }
    boost::shared_ptr<Sink> sink;

protected:
    // Receiving starts when PLAY is accepted. After an error or a refusing status no read is begun
    // here.
    void handleRTSPPlay(boost::system::error_code const& ec, int status) override
    {
        if (!ec && Zelm::http::isSuccessStatus(status))
            receive();
    }
};

// Runs the blocking play() on a thread of its own, so that the test can wait for packets and call
// stop() meanwhile. The reader is held by reference and must outlive the Player, which the tests
// ensure by declaring the Player after it.
struct Player {
    template <class Reader>
    explicit Player(Reader& reader) : thread([this, &reader] {
        result = reader.play();
        done = true;
    })
    {
    }
    // Covers a test that leaves early through a failed ASSERT: destroying a thread that is still
    // joinable would end the whole program. The join waits until play() returns.
    ~Player()
    {
        if (thread.joinable())
            thread.join();
    }
    // Reading result after the join needs no lock, since the thread has finished writing it. Call
    // it once: a second join() on the same thread throws.
    boost::system::error_code join()
    {
        thread.join();
        return result;
    }
    boost::system::error_code result;
    std::atomic<bool> done{false};
    // Declared last on purpose of order: members are initialised in the order of declaration, and
    // the thread writes to the two above as soon as it starts.
    std::thread thread;
};

// Checks the fixed RTP header: at least 12 bytes, version 2 in the top two bits of byte 0, and the
// payload type in the low seven bits of byte 1. The mask drops the marker bit, so 0xe0 and 0x60
// both give 96.
bool isRtp(std::string const& packet, int payloadType)
{
    return packet.size() >= 12 && (static_cast<unsigned char>(packet[0]) & 0xc0) == 0x80
        && (static_cast<unsigned char>(packet[1]) & 0x7f) == payloadType;
}

// What play() returns after stop(). Error codes compare by number and category together, so the
// same number from another category would not match.
boost::system::error_code const ABORTED(125, boost::system::system_category());

TEST(RTPReaderPeer, TcpAndUdpReadersPlayAndStopAGStreamerStream)
{
    KovraTest::PeerProcess peer(
        RtspTest::gstServer({RtspTest::H264_MOUNT}, {"--auth", "digest", "--user", "admin", "--password", "secret"}),
        "READY");
    ASSERT_TRUE(peer.ready()) << peer.output();
    auto const info = KovraTest::loopbackConnection(0, 0, "admin", "secret");
    {
        // Basic with the first request, then Digest after the server's challenge.
        TcpReader reader(info, "/h264", peer.port());
        ASSERT_FALSE(reader.error()) << reader.error().message();
        ASSERT_EQ(1u, reader.session().sessionDescriptions().size());
        ASSERT_EQ(200, reader.setup());
        Player player(reader);
        // Fifty packets show a running stream and not just a first burst that came with the PLAY
        // answer.
        ASSERT_TRUE(reader.rtp.waitFor(50));
        reader.stop();
        EXPECT_EQ(ABORTED, player.join());
        for (auto const& p : reader.rtp.copy())
            ASSERT_TRUE(isRtp(p, 96));
        // play after the end sends nothing and returns the recorded error at once
        EXPECT_EQ(ABORTED, reader.play());
    }
    {
        UdpReader reader(info, "/h264", peer.port());
        ASSERT_FALSE(reader.error()) << reader.error().message();
        reader.setup();
        Player player(reader);
        ASSERT_TRUE(reader.sink->waitFor(50));
        // Taken just before stop(), so the limit below covers the TEARDOWN exchange and the end of
        // the player's thread, not the time spent streaming.
        auto const started = std::chrono::steady_clock::now();
        reader.stop();
        EXPECT_EQ(ABORTED, player.join());
        // the server answers TEARDOWN: no waiting for the command time-out
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(8));
        for (auto const& p : reader.sink->copy())
            ASSERT_TRUE(isRtp(p, 96));
    }
}

TEST(RTPReaderPeer, ReadsFromAnIPv6Device)
{
    std::vector<std::string> argv = RtspTest::gstServer({RtspTest::H264_MOUNT}, {"--log-requests"});
    // Overwrites the address that follows --bind in the list built by gstServer. The index depends
    // on the order of that list and has to move with it.
    argv[5] = "::1"; // --bind
    KovraTest::PeerProcess peer(argv, "READY");
    ASSERT_TRUE(peer.ready()) << peer.output();
    auto info = KovraTest::loopbackConnection(0);
    // This endpoint supplies the IPv6 address. Its port can stay 0 because the reader gets the
    // peer's port as an argument of its own.
    info->endpoint = boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("::1"), 0);
    TcpReader reader(info, "/h264", peer.port());
    ASSERT_FALSE(reader.error()) << reader.error().message();
    ASSERT_EQ(200, reader.setup());
    Player player(reader);
    ASSERT_TRUE(reader.rtp.waitFor(10));
    reader.stop();
    EXPECT_EQ(ABORTED, player.join());
}

// A device that answers connect, a TCP SETUP (with the session time-out given) and PLAY.
void answerUpToPlay(ScriptedConnection& c, std::string const& sessionTimeout = ";timeout=60",
    std::string const& withPlay = std::string())
{
    answerConnect(c);
    std::string const setup = c.readRequest();
    // sessionTimeout is pasted straight behind the id, so it must bring its own semicolon; an
    // empty string gives a Session header without a time-out.
    c.send(reply(setup, 200, "Session: s1" + sessionTimeout + "\r\nTransport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n"));
    std::string const play = c.readRequest();
    // withPlay goes out in the same send as the answer, so that its bytes can reach the reader
    // together with the answer's.
    c.send(reply(play, 200, "Session: s1\r\n") + withPlay);
}

TEST(RTPReaderTCP, FramesAmongAnswersGarbageAndBadFramesReachTheirSinks)
{
    ScriptedHttpServer server;
    server.addScript([](ScriptedConnection& c) {
        answerUpToPlay(c);
        std::string const stray = frame(0, "p2");
        // The stray answer's Content-Length of 7 is exactly frame(0, "zzz"): 4 bytes of frame
        // header and 3 of payload. A reader that skipped the head but not the body would deliver
        // "zzz". After it come two bytes of garbage, a channel without a sink, an empty frame, and
        // the first 3 bytes of the next frame, which cut its header before the length is complete.
        c.send(frame(0, "p1") + "RTSP/1.0 200 OK\r\nCSeq: 99\r\nContent-Length: 7\r\n\r\n" + frame(0, "zzz") + "xx"
            + frame(7, "unregistered channel") + frame(0, "") + stray.substr(0, 3));
        // Leaves time for the first part to be read alone, so the reader has to keep the 3 bytes
        // and join them to the rest.
        c.pause(200);
        c.send(stray.substr(3) + frame(1, "rtcp"));
        // The explicit length of 4 keeps the zero byte, at which a plain C string would end. The
        // header announces 65535 bytes and 9 follow, so the reader is left waiting inside a frame
        // when the connection closes.
        c.send(std::string("$\x00\xff\xff", 4) + "cut short"); // announces more than ever comes
        c.pause(100);
        c.close(); // the server goes away
    });
    TcpReader reader(KovraTest::loopbackConnection(0), "/x", server.port());
    ASSERT_EQ(200, reader.setup());
    auto const started = std::chrono::steady_clock::now();
    // Runs on the test's own thread without a stop(): the closing server has to end it.
    boost::system::error_code const result = reader.play();
    EXPECT_EQ(boost::asio::error::eof, result) << result.message();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(8));
    // The empty frame is delivered as an empty packet, while "zzz", the unregistered channel's
    // payload and the cut frame appear in neither sink.
    EXPECT_EQ((std::vector<std::string>{"p1", "", "p2"}), reader.rtp.copy());
    EXPECT_EQ((std::vector<std::string>{"rtcp"}), reader.rtcp.copy());
}

TEST(RTPReaderTCP, KeepAlivesGoOutAtThreeQuartersOfTheSessionTimeout)
{
    struct Case {
        char const* timeout;
        // Three quarters in whole seconds: 30 gives 22.5 and so 22, and 4 gives 3. Without a
        // time-out the period is 45, which is three quarters of 60. For 1 the quotient would be 0,
        // and the period is held at 1.
        long seconds;
    } const cases[] = {{";timeout=30", 22}, {"", 45}, {";timeout=1", 1}, {";timeout=4", 3}};
    for (auto const& k : cases) {
        ScriptedHttpServer server;
        // Just the case with the 3-second period is played through; the others check the computed
        // period, as waiting for a keep-alive there would take up to 45 s.
        bool const live = std::string(k.timeout) == ";timeout=4";
        server.addScript([&](ScriptedConnection& c) {
            answerUpToPlay(c, k.timeout, live ? frame(0, "with play") : std::string());
            if (!live)
                return c.waitForClose();
            // The keep-alive's answer arrives among the frames and is skipped there.
            std::string const keepAlive = c.readRequest();
            // The frame directly behind the answer shows that skipping the answer consumes no byte
            // of the media after it.
            c.send(reply(keepAlive, 200, "Session: s1\r\n") + frame(0, "after keep-alive"));
            c.readRequest(); // the TEARDOWN
            c.waitForClose();
        });
        TcpReader reader(KovraTest::loopbackConnection(0), "/x", server.port());
        ASSERT_EQ(200, reader.setup());
        EXPECT_EQ(boost::posix_time::seconds(k.seconds), reader.keepAlivePeriod()) << k.timeout;
        if (!live)
            continue;
        Player player(reader);
        // A frame that came with the PLAY answer is delivered at once, not after the next read.
        ASSERT_TRUE(reader.rtp.waitFor(1));
        // OPTIONS, DESCRIBE, SETUP and PLAY make four. The keep-alive would be the fifth, so the
        // first frame was delivered before anything more was sent.
        EXPECT_EQ(4u, server.requests().size());
        ASSERT_TRUE(reader.rtp.waitFor(2));
        reader.stop();
        EXPECT_EQ(ABORTED, player.join());
        EXPECT_EQ((std::vector<std::string>{"with play", "after keep-alive"}), reader.rtp.copy());
        // The server records requests on its own side, so the test waits for the TEARDOWN to be
        // counted before it looks at indexes 4 and 5.
        ASSERT_TRUE(server.waitForRequests(6));
        auto const requests = server.requests();
        EXPECT_EQ("OPTIONS", method(requests[4]));
        // The keep-alive carries the bare id: the ";timeout=4" of the SETUP answer is a parameter
        // and not part of it.
        EXPECT_EQ("s1", header(requests[4], "Session"));
        EXPECT_EQ("TEARDOWN", method(requests[5]));
    }
}

TEST(RTPReaderTCP, StopBeforePlaySendsNoPlayAndAFailedConnectSendsNothing)
{
    ScriptedHttpServer server;
    server.addScript([](ScriptedConnection& c) {
        answerUpToPlay(c); // PLAY is never read: its answer is not awaited
    });
    // The second script serves the second connection, that of the reader with the logger, and
    // refuses its very first request.
    server.addScript([](ScriptedConnection& c) {
        std::string const options = c.readRequest();
        c.send(reply(options, 404, "", "", "Not Found"));
        c.waitForClose();
    });
    {
        TcpReader reader(KovraTest::loopbackConnection(0), "/x", server.port());
        ASSERT_EQ(200, reader.setup());
        // Stopped before play() has begun: the stop has to be remembered, so that the later play()
        // returns at once.
        reader.stop();
        EXPECT_EQ(ABORTED, reader.play());
        ASSERT_TRUE(server.waitForRequests(4));
        auto const requests = server.requests();
        // Index 3 is where a PLAY would stand, after OPTIONS, DESCRIBE and SETUP.
        EXPECT_EQ("TEARDOWN", method(requests[3]));
        EXPECT_EQ(4u, requests.size());
    }
    KovraTest::RecordingLogger logger;
    TcpReader reader(KovraTest::loopbackConnection(0), "/x", server.port(), &logger);
    EXPECT_TRUE(logger.contains("Socket async connect failed: Request have been completed unsuccessfully"));
    EXPECT_TRUE(reader.session().sessionDescriptions().empty());
    EXPECT_TRUE(reader.play());
    // Four requests from the first reader and the one refused OPTIONS from the second.
    EXPECT_EQ(5u, server.requests().size()); // no PLAY after the failed OPTIONS
}

TEST(RTPReaderTCP, ARefusedPlayEndsPlayWithTheReason)
{
    ScriptedHttpServer server;
    server.addScript([](ScriptedConnection& c) {
        answerConnect(c);
        std::string const setup = c.readRequest();
        c.send(reply(setup, 200, "Session: s1\r\nTransport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n"));
        std::string const play = c.readRequest();
        c.send(reply(play, 454, "", "", "Session Not Found"));
        c.waitForClose();
    });
    TcpReader reader(KovraTest::loopbackConnection(0), "/x", server.port());
    ASSERT_EQ(200, reader.setup());
    auto const started = std::chrono::steady_clock::now();
    // The refusal alone ends play(), and it is reported as the library's own error, not as the
    // abort that stop() gives.
    EXPECT_EQ(Zelm::Utility::makeZelmError(256), reader.play());
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(8));
    EXPECT_FALSE(reader.session().socket().is_open());
}

TEST(RTPReaderUDP, DatagramsWholeOnlyFromTheServerAndAStopThatIsNeverAnswered)
{
    ScriptedHttpServer server;
    server.addScript([](ScriptedConnection& c) {
        answerConnect(c);
        std::string const setup = c.readRequest();
        std::string const transport = header(setup, "Transport");
        // The 12 is the length of "client_port=". atoi stops at the dash, so
        // "client_port=40000-40001" gives 40000.
        int const port = std::atoi(transport.substr(transport.find("client_port=") + 12).c_str());
        // A device that answers with a client port of its own choosing.
        c.send(reply(setup, 200, "Session: u1\r\nTransport: RTP/AVP;unicast;client_port=5000-5001\r\n"));
        std::string const play = c.readRequest();
        c.send(reply(play, 200, "Session: u1\r\n"));
        boost::asio::io_context io;
        using boost::asio::ip::udp;
        udp::endpoint const client(boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port));
        // Another loopback address stands for a foreign sender. Its datagram goes out first, so a
        // reader that did not check the source would put the 'f' packet ahead of the expected one.
        udp::socket foreign(io, udp::endpoint(boost::asio::ip::make_address("127.0.0.2"), 0));
        foreign.send_to(boost::asio::buffer(std::string(100, 'f')), client);
        udp::socket device(io, udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
        // Far larger than a usual 1500-byte network packet: the sink must get all 9000 bytes as
        // one packet. The sending port is one the SETUP answer never named, so the reader has to
        // accept the server by its address.
        device.send_to(boost::asio::buffer(std::string(9000, 'd')), client);
        c.readRequest(); // TEARDOWN, never answered
        c.waitForClose();
    });
    KovraTest::RecordingLogger logger;
    UdpReader reader(KovraTest::loopbackConnection(0), "/x", server.port(), &logger);
    reader.setup();
    // The port in the answer is logged and not adopted: the device above goes on sending to the
    // port that the request named, and that datagram must arrive.
    EXPECT_TRUE(logger.contains(
        "client_port is not valid: was requested port 5000, returned port " + std::to_string(reader.localPort())));
    Player player(reader);
    ASSERT_TRUE(reader.sink->waitFor(1));
    auto const started = std::chrono::steady_clock::now();
    reader.stop();
    EXPECT_EQ(ABORTED, player.join());
    // With no answer to the TEARDOWN the stop has to end by a time-out, hence a wider limit than
    // where the server answers.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
    EXPECT_EQ((std::vector<std::string>{std::string(9000, 'd')}), reader.sink->copy());
}

TEST(RTPReaderUDP, KeepAliveAnswersAreReadSoThatTheConnectionNeverFills)
{
    ScriptedHttpServer server;
    std::atomic<int> answered{0};
    server.addScript([&](ScriptedConnection& c) {
        answerConnect(c);
        std::string const setup = c.readRequest();
        std::string const transport = header(setup, "Transport");
        int const port = std::atoi(transport.substr(transport.find("client_port=") + 12).c_str());
        // The time-out of 1 gives the shortest keep-alive period, 1 s, so two keep-alives pass
        // well before the reader's ten-second limit for silence. The Transport is echoed, so the
        // client port agrees with the requested one.
        c.send(reply(setup, 200, "Session: k1;timeout=1\r\nTransport: " + transport + "\r\n"));
        std::string const play = c.readRequest();
        c.send(reply(play, 200, "Session: k1\r\n"));
        boost::asio::io_context io;
        using boost::asio::ip::udp;
        udp::socket device(io, udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
        device.send_to(boost::asio::buffer(std::string(200, 'm')),
            udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
        for (;;) {
            std::string const r = c.readRequest();
            // An empty request means that there is nothing more to read, and the script ends.
            if (r.empty())
                return;
            if (method(r) == "TEARDOWN")
                return c.send(reply(r));
            // The 3000-byte body makes unread answers show up clearly in the count of waiting
            // bytes below.
            c.send(reply(r, 200, "Session: k1\r\n", std::string(3000, 'k')));
            ++answered;
        }
    });
    UdpReader reader(KovraTest::loopbackConnection(0), "/x", server.port());
    reader.setup();
    Player player(reader);
    ASSERT_TRUE(reader.sink->waitFor(1));
    auto const end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (answered < 2 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_GE(answered.load(), 2);
    // Starting at -1 keeps a failing ioctl from passing as an empty buffer. FIONREAD tells how
    // many bytes wait unread on the RTSP connection; the loop allows 250 times 20 ms, about 5 s,
    // since an answer may be arriving just then.
    int unread = -1;
    for (int i = 0; i < 250 && unread != 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ioctl(reader.session().socket().socket().native_handle(), FIONREAD, &unread);
    }
    EXPECT_EQ(0, unread);
    auto const started = std::chrono::steady_clock::now();
    reader.stop();
    EXPECT_EQ(ABORTED, player.join());
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(8)); // TEARDOWN answered
}

TEST(RTPReaderUDP, TenSecondsWithoutADatagramEndPlayWithATimeout)
{
    ScriptedHttpServer server;
    std::atomic<bool> closed{false};
    server.addScript([&](ScriptedConnection& c) {
        answerConnect(c);
        std::string const setup = c.readRequest();
        c.send(reply(setup, 200, "Session: u1\r\nTransport: " + header(setup, "Transport") + "\r\n"));
        std::string const play = c.readRequest();
        c.send(reply(play, 200, "Session: u1\r\n"));
        c.waitForClose();
        closed = true;
    });
    UdpReader reader(KovraTest::loopbackConnection(0), "/x", server.port());
    reader.setup();
    auto const started = std::chrono::steady_clock::now();
    // No datagram is ever sent, so play() must end by itself with the system's time-out error.
    EXPECT_EQ(boost::system::error_code(110, boost::system::system_category()), reader.play());
    // The limit is ten seconds; one second of slack keeps timer rounding from failing the test.
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(9));
    // The socket object is still there but closed, and so is the RTSP connection. The reader is
    // alive here, so it is the end of play() that closed them, not a destructor.
    EXPECT_TRUE(reader.m_socket && !reader.m_socket->is_open());
    EXPECT_FALSE(reader.session().socket().is_open());
    // The device notices the close on its own thread, so the flag is polled for up to 100 times 50
    // ms, about 5 s.
    for (int i = 0; i < 100 && !closed; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(closed);
}

} // namespace
