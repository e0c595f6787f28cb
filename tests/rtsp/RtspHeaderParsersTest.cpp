// The Transport, Session and integer-range readers of SETUP answers and the RTP-Info reader of PLAY
// answers, on the forms devices send.
#include <gtest/gtest.h>

#include <boost/lexical_cast.hpp>
#include <boost/optional/optional_io.hpp>

#include "http/HttpAuthorizer.h"
#include "http/HttpHeaders.h"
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

TEST(AnswerHeaders, StrayBlanksAndTabsAroundValuesCostNoValue)
{
    // Every value the client reads from an answer's headers, written with the blanks and tabs
    // cameras leave around values, separators and line ends.
    struct Case {
        char const* line;
        std::string (*read)(HeaderMultimap const&);
        char const* expected;
    } const cases[] = {
        {"CSeq: \t7\t \r\n", [](HeaderMultimap const& h) { return h.find("CSeq")->second; }, "7"},
        {"Content-Length:\t 12 \r\n", [](HeaderMultimap const& h) { return h.find("Content-Length")->second; },
            "12"},
        {"Content-Base: rtsp://cam/live/ \t\r\n",
            [](HeaderMultimap const& h) { return h.find("Content-Base")->second; }, "rtsp://cam/live/"},
        {"Session:\t abc123 ;\ttimeout = 30 \t\r\n",
            [](HeaderMultimap const& h) {
                std::string id;
                int timeout = 0;
                return parseSessionHeader(h.find("Session")->second, id, timeout) ? id + " " + std::to_string(timeout)
                                                                                   : std::string("refused");
            },
            "abc123 30"},
        {"Transport: RTP/AVP/TCP ;\tunicast ; interleaved =\t2-3 \t\r\n",
            [](HeaderMultimap const& h) {
                TransportAnswer answer;
                return readTransportAnswer(h.find("Transport")->second, "RTP/AVP/TCP;unicast;interleaved=0-1", answer,
                           nullptr)
                    ? std::to_string(answer.interleaved)
                    : std::string("refused");
            },
            "2"},
        {"Transport: RTP/AVP;unicast;\tclient_port= 5000-5001 ;\tserver_port =6970-6971\t;ssrc= 1234ABCD \r\n",
            [](HeaderMultimap const& h) {
                TransportAnswer answer;
                return readTransportAnswer(h.find("Transport")->second, "RTP/AVP;unicast;client_port=5000-5001",
                           answer, nullptr)
                    ? std::to_string(answer.serverPort) + " " + std::to_string(answer.ssrc.value_or(0))
                    : std::string("refused");
            },
            "6970 305441741"},
        {"Public: OPTIONS,\tDESCRIBE ,SETUP\tPLAY,\tGET_PARAMETER \t\r\n",
            [](HeaderMultimap const& h) {
                std::string joined;
                for (std::string const& method : publicMethods(h.find("Public")->second))
                    joined += method + "|";
                return joined;
            },
            "OPTIONS|DESCRIBE|SETUP|PLAY|GET_PARAMETER|"},
        {"WWW-Authenticate: Digest realm = \"cam\" ,\tnonce=\t\"n0\" , algorithm= MD5 \t\r\n",
            [](HeaderMultimap const& h) {
                auto const challenges = Zelm::http::detail::parseChallenges(h.find("WWW-Authenticate")->second);
                if (challenges.size() != 1)
                    return std::string("refused");
                auto parameters = challenges[0].parameters;
                return challenges[0].scheme + " " + parameters["realm"] + " " + parameters["nonce"] + " "
                    + parameters["algorithm"];
            },
            "Digest cam n0 MD5"},
    };
    for (auto const& c : cases) {
        std::string const block = std::string(c.line) + "\r\n";
        char const* first = block.data();
        HeaderMultimap headers;
        ASSERT_TRUE(Zelm::Utility::parseHeaders(first, block.data() + block.size(), headers)) << c.line;
        ASSERT_EQ(1u, headers.size()) << c.line;
        EXPECT_EQ(c.expected, c.read(headers)) << c.line;
    }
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

std::string logged(KovraTest::RecordingLogger const& logger)
{
    std::string out;
    for (std::string const& text : logger.texts())
        out += text + "\n";
    return out;
}

std::string const ASKED_UDP = "RTP/AVP;unicast;client_port=5000-5001";
std::string const ASKED_TCP = "RTP/AVP/TCP;unicast;interleaved=2-3";
std::string const ASKED_MULTICAST = "RTP/AVP;multicast";

TEST(ReadTransportAnswer, SilentOrOtherwiseWrittenAnswersKeepWhatWasAskedFor)
{
    typedef TransportAnswer A;
    struct Case {
        char const* what;
        std::string const& asked;
        std::string answer;
        A::Kind kind;
        int interleaved;
        int clientPort;
        int serverPort;
    } const cases[] = {
        {"as asked over UDP", ASKED_UDP, "RTP/AVP;unicast;client_port=5000-5001;server_port=6970-6971", A::UNICAST, -1,
            5000, 6970},
        {"UDP without unicast", ASKED_UDP, "RTP/AVP;client_port=5000-5001;server_port=6970-6971", A::UNICAST, -1, 5000,
            6970},
        {"UDP with the server port alone", ASKED_UDP, "RTP/AVP;server_port=6970-6971", A::UNICAST, -1, 5000, 6970},
        {"UDP answer with other client ports", ASKED_UDP, "RTP/AVP;unicast;client_port=7000-7001;server_port=6970",
            A::UNICAST, -1, 5000, 6970},
        {"bare profile to UDP", ASKED_UDP, "RTP/AVP", A::UNICAST, -1, 5000, -1},
        {"no Transport header to UDP", ASKED_UDP, "", A::UNICAST, -1, 5000, -1},
        {"server port 0 is no server port", ASKED_UDP, "RTP/AVP;unicast;client_port=5000-5001;server_port=0",
            A::UNICAST, -1, 5000, -1},
        {"as asked over TCP", ASKED_TCP, "RTP/AVP/TCP;unicast;interleaved=2-3", A::INTERLEAVED, 2, -1, -1},
        {"TCP without /TCP", ASKED_TCP, "RTP/AVP;unicast;interleaved=0-1", A::INTERLEAVED, 0, -1, -1},
        {"TCP without channels", ASKED_TCP, "RTP/AVP/TCP;unicast;ssrc=1234ABCD", A::INTERLEAVED, 2, -1, -1},
        {"no Transport header to TCP", ASKED_TCP, "", A::INTERLEAVED, 2, -1, -1},
        {"unicast alone to TCP", ASKED_TCP, "RTP/AVP;unicast", A::INTERLEAVED, 2, -1, -1},
        {"unicast alone to UDP", ASKED_UDP, "RTP/AVP;unicast", A::UNICAST, -1, 5000, -1},
        {"names in other letter case", ASKED_TCP, "rtp/avp/tcp;Unicast;Interleaved=4-5", A::INTERLEAVED, 4, -1, -1},
        {"server forcing TCP on a UDP request", ASKED_UDP, "RTP/AVP;unicast;interleaved=0-1", A::INTERLEAVED, 0, -1,
            -1},
        {"server choosing UDP on a TCP request", ASKED_TCP, "RTP/AVP;unicast;client_port=6000-6001;server_port=9000",
            A::UNICAST, -1, 6000, 9000},
        {"a list of transports: the first counts", ASKED_TCP,
            "RTP/AVP/TCP;unicast;interleaved=6-7,RTP/AVP;unicast;client_port=5000-5001", A::INTERLEAVED, 6, -1, -1},
        {"multicast without the flag", ASKED_MULTICAST, "RTP/AVP;destination=239.1.2.3;port=5004-5005", A::MULTICAST,
            -1, -1, -1},
    };
    for (Case const& c : cases) {
        KovraTest::RecordingLogger logger;
        TransportAnswer out;
        ASSERT_TRUE(readTransportAnswer(c.answer, c.asked, out, &logger)) << c.what << "\n" << logged(logger);
        EXPECT_EQ(c.kind, out.kind) << c.what;
        if (c.kind == A::INTERLEAVED) {
            EXPECT_EQ(c.interleaved, out.interleaved) << c.what;
        }
        if (c.kind == A::UNICAST) {
            EXPECT_EQ(c.clientPort, out.clientPort) << c.what;
            EXPECT_EQ(c.serverPort, out.serverPort) << c.what;
        }
    }
}

TEST(ReadTransportAnswer, MulticastSsrcAndSource)
{
    TransportAnswer out;
    ASSERT_TRUE(readTransportAnswer(
        "RTP/AVP;multicast;destination=239.255.42.1;ttl=1;port=5000-5001;ssrc=0x1f;mode=\"PLAY\"", ASKED_UDP, out,
        nullptr));
    EXPECT_EQ(TransportAnswer::MULTICAST, out.kind);
    EXPECT_EQ("239.255.42.1", out.destination.value_or(""));
    EXPECT_EQ(5000, out.port);
    EXPECT_EQ(0x1fu, out.ssrc.value_or(0));

    TransportAnswer sourced;
    ASSERT_TRUE(readTransportAnswer(
        "RTP/AVP;unicast;client_port=5000-5001;server_port=6970-6971;source=10.0.0.9", ASKED_UDP, sourced, nullptr));
    EXPECT_EQ("10.0.0.9", sourced.source.value_or(""));
}

TEST(ReadTransportAnswer, AnswersNamingWhatCannotWorkFailWithTheirReason)
{
    struct Case {
        std::string const& asked;
        char const* answer;
    } const cases[] = {
        {ASKED_TCP, "RTP/AVP/TCP;unicast;interleaved=255-256"},
        {ASKED_TCP, "RTP/AVP/TCP;unicast;interleaved=a-b"},
        {ASKED_UDP, "RTP/AVP/TCP;unicast"},
        {ASKED_MULTICAST, "RTP/AVP;multicast;port=5000"},
        {ASKED_MULTICAST, "RTP/AVP;multicast;destination=239.1.1.1"},
        {ASKED_MULTICAST, "RTP/AVP;multicast;destination=239.1.1.1;port=65535"},
        {ASKED_MULTICAST, ""},
        {ASKED_TCP, "RTP/AVP;unicast;client_port=99999;server_port=9000"},
    };
    for (Case const& c : cases) {
        KovraTest::RecordingLogger logger;
        TransportAnswer out;
        EXPECT_FALSE(readTransportAnswer(c.answer, c.asked, out, &logger)) << c.answer;
        EXPECT_TRUE(logger.contains("Transport of the SETUP answer cannot be used: ")) << c.answer << logged(logger);
    }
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

TEST(ParseRtpInfo, ReadsEveryStreamInTheFormsServersWrite)
{
    struct Stream {
        std::string url;
        boost::optional<std::uint16_t> seq;
        boost::optional<std::uint32_t> rtptime;
    };
    struct Case {
        char const* text;
        std::vector<Stream> streams;
    } const cases[] = {
        {"url=rtsp://127.0.0.1:8554/rec/stream=0;seq=25318;rtptime=3570681888",
            {{"rtsp://127.0.0.1:8554/rec/stream=0", 25318, 3570681888u}}},
        {"url=trackID=1;seq=100;rtptime=4294949295, url=trackID=2;seq=7;rtptime=0",
            {{"trackID=1", 100, 4294949295u}, {"trackID=2", 7, 0u}}},
        {" URL = trackID=1 ; RTPTIME = 5 ; Seq = 65535 ", {{"trackID=1", 65535, 5u}}},
        // Either number may be missing, or out of range, or no number at all.
        {"url=trackID=1;rtptime=90000", {{"trackID=1", boost::none, 90000u}}},
        {"url=trackID=1;seq=12", {{"trackID=1", 12, boost::none}}},
        {"url=trackID=1;seq=65536;rtptime=4294967296", {{"trackID=1", boost::none, boost::none}}},
        {"url=trackID=1;seq=-1;rtptime=12345678901;ssrc=1", {{"trackID=1", boost::none, boost::none}}},
        {"url=trackID=1;seq=;rtptime=0x10", {{"trackID=1", boost::none, boost::none}}},
        // Commas and semicolons inside URLs that are not followed by a parameter belong to them.
        {"url=rtsp://cam/rec;profile=1,ch=2/trackID=1;seq=1;rtptime=2",
            {{"rtsp://cam/rec;profile=1,ch=2/trackID=1", 1, 2u}}},
        {"url=\"rtsp://cam/a,b\";seq=3", {{"rtsp://cam/a,b", 3, boost::none}}},
        // Text before the first stream and parameters without a URL are passed over.
        {"seq=1;rtptime=2, url=trackID=1;seq=3", {{"trackID=1", 3, boost::none}}},
        {"", {}},
        {"seq=1", {}},
        {"url=", {{"", boost::none, boost::none}}},
    };
    for (Case const& c : cases) {
        std::vector<RtpInfoEntry> const read = parseRtpInfo(c.text);
        ASSERT_EQ(c.streams.size(), read.size()) << c.text;
        for (std::size_t i = 0; i < read.size(); ++i) {
            EXPECT_EQ(c.streams[i].url, read[i].url) << c.text;
            EXPECT_EQ(c.streams[i].seq, read[i].sequence) << c.text;
            EXPECT_EQ(c.streams[i].rtptime, read[i].rtpTime) << c.text;
        }
    }
}

TEST(SameStreamUrl, AbsoluteAndRelativeFormsOfOneTrackMatchAndOtherTracksDoNot)
{
    struct Case {
        char const* info;
        char const* control;
        bool same;
    } const cases[] = {
        {"trackID=1", "trackID=1", true},
        {"rtsp://127.0.0.1:8554/rec/stream=0", "stream=0", true},
        {"stream=0", "rtsp://127.0.0.1:8554/rec/stream=0", true},
        // Behind NAT the device names itself by another address.
        {"rtsp://192.0.2.7:554/rec/trackID=1", "rtsp://10.0.0.5/rec/trackID=1", true},
        {"rtsp://cam/rec/trackID=1/", "/rec/trackID=1", true},
        {"RTSP://cam/rec/trackID=1", "trackID=1", true},
        {"rtsp://cam/rec/trackID=11", "trackID=1", false},
        {"rtsp://cam/rec/xtrackID=1", "trackID=1", false},
        {"rtsp://cam/rec/trackID=2", "trackID=1", false},
        {"rtsp://cam/rec", "trackID=1", false},
        {"rtsp://cam/", "rtsp://cam/", false},
        {"", "trackID=1", false},
        {"trackID=1", "", false},
        {"rtsp://cam/rec/trackID=1", "*", false},
    };
    for (Case const& c : cases)
        EXPECT_EQ(c.same, sameStreamUrl(c.info, c.control)) << c.info << " / " << c.control;
}

} // namespace
