// The Transport, Session and integer-range readers of SETUP answers, on the forms devices send.
#include <gtest/gtest.h>

#include <boost/lexical_cast.hpp>

#include "support/RecordingLogger.h"
#include "rtsp/RtspHeaderParsers.h"

using namespace Zelm::http;

namespace {

TEST(ParseIntRange, ReadsOneOrTwoNumbersAndRefusesEverythingElse)
{
    auto both = parseIntRange("0-1");
    EXPECT_EQ(0, both.first);
    ASSERT_TRUE(both.second);
    EXPECT_EQ(1, *both.second);
    auto one = parseIntRange("5004");
    EXPECT_EQ(5004, one.first);
    EXPECT_FALSE(one.second);
    for (char const* bad : {" 1", "1-", "a", "", "1-2-3", "-1", "1 -2"}) {
        try {
            parseIntRange(bad);
            ADD_FAILURE() << "accepted '" << bad << "'";
        } catch (std::runtime_error const& e) {
            EXPECT_EQ(std::string("can't find integer values in ") + bad, e.what());
        }
    }
    EXPECT_THROW(parseIntRange("12345678901"), boost::bad_lexical_cast);
    EXPECT_THROW(parseIntRange("1-12345678901"), boost::bad_lexical_cast);
}

TEST(ParseSessionHeader, IdentifierEndsAtTheFirstSemicolon)
{
    struct Case {
        char const* text;
        char const* identifier;
        int timeout; // 60 when the header gives none
    } const cases[] = {
        {"12345678;timeout=30", "12345678", 30},
        {"12345678 ; timeout = 30 ", "12345678", 30},
        {"12345678", "12345678", 60},
        {"  abc  ", "abc", 60},
        // A parameter after the timeout belongs to neither the identifier nor the timeout.
        {"41EYnIXIkeO5YzAY;timeout=4;other=1", "41EYnIXIkeO5YzAY", 4},
        {"abc;other=1;timeout=9", "abc", 9},
        {"abc;TimeOut=15", "abc", 15},
        {"abc;timeout=x1", "abc", 60},
    };
    for (auto const& c : cases) {
        std::string identifier = "stale";
        int timeout = 60;
        EXPECT_TRUE(parseSessionHeader(c.text, identifier, timeout)) << c.text;
        EXPECT_EQ(c.identifier, identifier) << c.text;
        EXPECT_EQ(c.timeout, timeout) << c.text;
    }
    std::string identifier = "stale";
    int timeout = 60;
    EXPECT_FALSE(parseSessionHeader("", identifier, timeout));
    EXPECT_EQ("", identifier);
    EXPECT_FALSE(parseSessionHeader(";timeout=5", identifier, timeout));
    EXPECT_FALSE(parseSessionHeader("abc;timeout=99999999999", identifier, timeout));
    EXPECT_EQ("abc", identifier);
    EXPECT_EQ(60, timeout);
}

struct TransportResult {
    bool ok;
    int interleaved;
    int clientPort;
    int port;
    boost::optional<unsigned> ssrc;
    boost::optional<std::string> destination;
};

TransportResult readTransport(std::string const& text, KovraTest::RecordingLogger* logger = nullptr)
{
    TransportResult r{false, -1, -1, -1, boost::none, boost::none};
    r.ok = parseTransportHeaderEx(text, r.interleaved, r.clientPort, r.ssrc, r.destination, r.port, logger);
    return r;
}

TEST(ParseTransportHeaderEx, ReadsTheThreeTransports)
{
    auto tcp = readTransport("RTP/AVP/TCP;unicast;interleaved=0-1;ssrc=1A2B3C4D");
    EXPECT_TRUE(tcp.ok);
    EXPECT_EQ(0, tcp.interleaved);
    ASSERT_TRUE(tcp.ssrc);
    EXPECT_EQ(0x1A2B3C4Du, *tcp.ssrc);

    auto udp = readTransport("RTP/AVP;unicast;client_port=5000-5001;server_port=6970-6971");
    EXPECT_TRUE(udp.ok);
    EXPECT_EQ(5000, udp.clientPort);
    EXPECT_EQ(6970, udp.port);
    EXPECT_FALSE(udp.ssrc);

    auto multicast = readTransport("RTP/AVP;multicast;destination=239.255.42.1;ttl=1;port=5004-5005;mode=\"PLAY\"");
    EXPECT_TRUE(multicast.ok);
    ASSERT_TRUE(multicast.destination);
    EXPECT_EQ("239.255.42.1", *multicast.destination);
    EXPECT_EQ(5004, multicast.port);
}

TEST(ParseTransportHeaderEx, BlanksAroundParametersAreNotPartOfThem)
{
    // RFC 2326 allows linear white space here, and cameras use it.
    auto udp = readTransport("RTP/AVP; unicast; client_port = 5000-5001 ; server_port=6970-6971");
    EXPECT_TRUE(udp.ok);
    EXPECT_FALSE(udp.destination);
    EXPECT_EQ(5000, udp.clientPort);
    EXPECT_EQ(6970, udp.port);
    auto tcp = readTransport(" RTP/AVP/TCP ; interleaved= 2-3");
    EXPECT_TRUE(tcp.ok);
    EXPECT_EQ(2, tcp.interleaved);
}

TEST(ParseTransportHeaderEx, FailuresAndTheirWarnings)
{
    KovraTest::RecordingLogger logger;
    auto noServerPort = readTransport("RTP/AVP;unicast;client_port=5000-5001", &logger);
    EXPECT_TRUE(noServerPort.ok);
    EXPECT_EQ(-1, noServerPort.port);
    EXPECT_TRUE(logger.contains("No server port is defined in sdp."));

    logger.clear();
    EXPECT_FALSE(readTransport("RTP/AVP;unicast;client_port=5000-5001;server_port=0", &logger).ok);
    EXPECT_TRUE(logger.contains("Incorrect server port is defined in sdp : 0"));

    logger.clear();
    EXPECT_FALSE(readTransport("RTP/AVP/TCP;unicast", &logger).ok);
    EXPECT_EQ(0u, logger.count());
    EXPECT_FALSE(readTransport("RTP/AVP/TCP;interleaved=a-b", &logger).ok);
    EXPECT_TRUE(logger.contains("Can't parse sdp value. Error: runtime_error can't find integer values in a-b"));
    logger.clear();
    EXPECT_FALSE(readTransport("RTP/AVP/TCP;interleaved=99999999999", &logger).ok);
    EXPECT_TRUE(logger.contains("Can't parse sdp value. Error: bad_lexical_cast"));

    // Out of range for a frame's channel byte or a UDP port.
    EXPECT_FALSE(readTransport("RTP/AVP/TCP;interleaved=255-256").ok);
    EXPECT_FALSE(readTransport("RTP/AVP;unicast;client_port=70000").ok);
    EXPECT_FALSE(readTransport("RTP/AVP;unicast;client_port=5000;server_port=65535").ok);
    EXPECT_FALSE(readTransport("RTP/AVP;multicast;destination=239.1.1.1").ok);
    EXPECT_FALSE(readTransport("RTP/AVP;multicast;port=5000").ok);
    EXPECT_FALSE(readTransport("").ok);
}

TEST(ParseTransportHeaderEx, SsrcForms)
{
    EXPECT_EQ(0x1fu, *readTransport("RTP/AVP/TCP;interleaved=0-1;ssrc=0x1f").ssrc);
    EXPECT_EQ(0u, *readTransport("RTP/AVP/TCP;interleaved=0-1;ssrc=00000000").ssrc);
    EXPECT_EQ(0xabu, *readTransport("RTP/AVP/TCP;interleaved=0-1;ssrc=abzz").ssrc);
    EXPECT_FALSE(readTransport("RTP/AVP/TCP;interleaved=0-1;ssrc=123456789").ssrc);
    EXPECT_FALSE(readTransport("RTP/AVP/TCP;interleaved=0-1;ssrc=z1").ssrc);
    EXPECT_TRUE(readTransport("RTP/AVP/TCP;interleaved=0-1;ssrc=z1").ok);
    // The first occurrence of a parameter wins.
    EXPECT_EQ(4, readTransport("RTP/AVP/TCP;interleaved=4-5;interleaved=0-1").interleaved);
}

TEST(ParseTransportHeader, ShortReader)
{
    int interleaved = 7;
    int client = 7;
    int server = 7;
    EXPECT_TRUE(parseTransportHeader("RTP/AVP/TCP;unicast;interleaved=2-3", interleaved, client, &server));
    EXPECT_EQ(2, interleaved);
    EXPECT_EQ(-1, client);
    EXPECT_TRUE(parseTransportHeader("RTP/AVP;unicast;client_port=5000-5001;server_port = 6000-6001", interleaved,
        client, &server));
    EXPECT_EQ(-1, interleaved);
    EXPECT_EQ(5000, client);
    EXPECT_EQ(6000, server);
    EXPECT_FALSE(parseTransportHeader("RTP/AVP;unicast;client_port=5000-5001", interleaved, client, &server));
    EXPECT_TRUE(parseTransportHeader("RTP/AVP;unicast;client_port=5000-5001", interleaved, client, nullptr));
    EXPECT_EQ(5000, client);
    EXPECT_FALSE(parseTransportHeader("", interleaved, client, nullptr));
    EXPECT_FALSE(parseTransportHeader("RTP/AVP;multicast", interleaved, client, nullptr));
    EXPECT_FALSE(parseTransportHeader("interleaved=300-301", interleaved, client, nullptr));
    EXPECT_FALSE(parseTransportHeader("interleaved=99999999999", interleaved, client, nullptr));
}

} // namespace
