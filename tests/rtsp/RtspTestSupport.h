// Helpers of the RTSP client tests: requests as the session wrote them, answers built for them,
// a client on an in-memory socket with a scripted responder, and running the io_context until a
// condition holds.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/make_shared.hpp>
#include <boost/optional.hpp>

#include "rtsp/RTSPClient.h"
#include "rtsp/RTSPClientSession.h"
#include "support/MemorySocket.h"
#include "support/RecordingLogger.h"

namespace RtspTest {

struct WrittenRequest {
    std::string method;
    std::string uri;
    std::string version;
    std::uint32_t cseq = 0;
    Zelm::http::HeaderMultimap headers;

    std::string header(std::string const& name) const
    {
        auto found = headers.find(name);
        return found == headers.end() ? std::string() : found->second;
    }
};

// False for a write that is not a request (an interleaved frame).
inline bool parseRequest(std::string const& bytes, WrittenRequest& out)
{
    if (bytes.empty() || bytes[0] == '$')
        return false;
    std::istringstream in(bytes);
    std::string line;
    if (!std::getline(in, line))
        return false;
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    std::istringstream first(line);
    first >> out.method >> out.uri >> out.version;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.empty())
            break;
        auto colon = line.find(':');
        if (colon == std::string::npos)
            continue;
        std::string value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ')
            value.erase(0, 1);
        out.headers.emplace(line.substr(0, colon), value);
    }
    out.cseq = static_cast<std::uint32_t>(std::stoul(out.header("CSeq").empty() ? "0" : out.header("CSeq")));
    return true;
}

inline std::string answer(std::uint32_t cseq, std::string const& status = "200 OK", std::string const& headers = "",
    std::string const& body = "")
{
    std::string text = "RTSP/1.0 " + status + "\r\nCSeq: " + std::to_string(cseq) + "\r\n" + headers;
    if (!body.empty())
        text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    return text + "\r\n" + body;
}

inline std::string frame(int channel, std::string const& payload)
{
    std::string out = "$";
    out += static_cast<char>(channel);
    out += static_cast<char>(payload.size() >> 8);
    out += static_cast<char>(payload.size() & 0xff);
    return out + payload;
}

// A minimal RTP packet: version 2, the payload type, sequence, timestamp, SSRC, then the payload.
inline std::string rtpPacket(std::uint16_t sequence, std::uint32_t timestamp, std::uint32_t ssrc, bool marker,
    std::string const& payload, std::uint8_t payloadType = 96)
{
    std::string p(12, '\0');
    p[0] = static_cast<char>(0x80);
    p[1] = static_cast<char>((marker ? 0x80 : 0) | payloadType);
    p[2] = static_cast<char>(sequence >> 8);
    p[3] = static_cast<char>(sequence);
    for (int i = 0; i < 4; ++i) {
        p[4 + i] = static_cast<char>(timestamp >> (24 - 8 * i));
        p[8 + i] = static_cast<char>(ssrc >> (24 - 8 * i));
    }
    return p + payload;
}

inline std::string const& h264Sdp()
{
    static std::string const sdp = "v=0\r\n"
                                   "o=- 1 1 IN IP4 127.0.0.1\r\n"
                                   "s=Session\r\n"
                                   "t=0 0\r\n"
                                   "m=video 0 RTP/AVP 96\r\n"
                                   "a=rtpmap:96 H264/90000\r\n"
                                   "a=control:trackID=1\r\n";
    return sdp;
}

inline std::string const& twoTrackSdp()
{
    static std::string const sdp = "v=0\r\n"
                                   "o=- 1 1 IN IP4 127.0.0.1\r\n"
                                   "s=Session\r\n"
                                   "t=0 0\r\n"
                                   "m=video 0 RTP/AVP 96\r\n"
                                   "a=rtpmap:96 H264/90000\r\n"
                                   "a=control:trackID=1\r\n"
                                   "m=audio 0 RTP/AVP 0\r\n"
                                   "a=rtpmap:0 PCMU/8000\r\n"
                                   "a=control:trackID=2\r\n";
    return sdp;
}

// A filter at the end of a test chain: keeps every unit it is given.
struct RecordingFilter {
    Zelm::Utility::ByteRange process(Zelm::Utility::ByteRange& in)
    {
        units->push_back(std::string(in.begin(), in.end()));
        in = Zelm::Utility::ByteRange(in.end(), in.end());
        return Zelm::Utility::ByteRange();
    }
    std::shared_ptr<std::vector<std::string>> units = std::make_shared<std::vector<std::string>>();
};

// A client on an in-memory socket whose "server" answers through respond (by default: every
// request with 200 and its CSeq).
struct ClientFixture {
    ClientFixture() : client(io, &logger), state(std::make_shared<KovraTest::MemorySocketState>())
    {
        client.transportProtocol = Zelm::Utility::RTSPClient::TCP;
        state->onWrite = [this](std::string const& bytes) {
            WrittenRequest request;
            if (!parseRequest(bytes, request)) {
                frames.push_back(bytes);
                return;
            }
            requests.push_back(request);
            if (respond)
                respond(request);
        };
    }

    // A session still running is ended, and its completions run, before the io_context goes:
    // the in-memory socket holds its pending read itself (a real socket's lives in the io_context).
    ~ClientFixture()
    {
        if (auto live = session())
            live->finish(boost::system::error_code(), __LINE__, "~ClientFixture");
        for (int i = 0; i < 20 && !client.session.expired(); ++i) {
            io.restart();
            io.poll();
        }
        io.restart();
        io.poll();
    }

    boost::shared_ptr<Zelm::asio::ConnectionInfo> info(unsigned short port = 554) const
    {
        auto made = boost::make_shared<Zelm::asio::ConnectionInfo>();
        made->endpoint = boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port);
        return made;
    }

    // start with the in-memory socket; the StartHandler's result lands in result.
    void start(std::string const& path = "/live")
    {
        client.start(info(), path, [this](boost::system::error_code const& ec) { result = ec; },
            new KovraTest::MemorySocket(io, state));
    }
    // A session that connects and runs no step (as initialize makes one), on the in-memory
    // socket: a step set without any of the four step bits starts nothing.
    void startWithoutSteps(std::string const& path = "/live")
    {
        client.defaultSteps = 16;
        start(path);
    }

    boost::shared_ptr<Zelm::Utility::RTSPClient::Session> session() const { return client.session.lock(); }

    // Runs handlers until the condition holds (true) or the time is up (false).
    bool runUntil(std::function<bool()> condition, std::chrono::milliseconds limit = std::chrono::milliseconds(5000))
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
    bool ended()
    {
        return runUntil([this] { return result.has_value(); });
    }

    void feed(std::string const& bytes) { state->feed(bytes); }

    // Answers OPTIONS, DESCRIBE (with sdp), SETUP (interleaved, in the asked channels) and PLAY.
    void serveDefaultSteps(std::string const& sdp, std::string const& sessionHeader = "12345678;timeout=60")
    {
        respond = [this, sdp, sessionHeader](WrittenRequest const& r) {
            if (r.method == "OPTIONS")
                feed(answer(r.cseq, "200 OK", "Public: OPTIONS, DESCRIBE, SETUP, PLAY, TEARDOWN, GET_PARAMETER\r\n"));
            else if (r.method == "DESCRIBE")
                feed(answer(r.cseq, "200 OK", "Content-Type: application/sdp\r\n", sdp));
            else if (r.method == "SETUP")
                feed(answer(r.cseq, "200 OK",
                    "Session: " + sessionHeader + "\r\nTransport: " + r.header("Transport") + "\r\n"));
            else
                feed(answer(r.cseq));
        };
    }

    // A track initialiser that takes every track with a recording filter behind an RTP filter.
    void recordTracks(bool withRtpFilter = true)
    {
        client.trackInitializer = [this, withRtpFilter](Zelm::Utility::SDP::MediaTrack const& track,
                                      Zelm::Utility::DynamicStreamFilter& chain) {
            if (withRtpFilter) {
                auto& rtp = chain.append<Zelm::Utility::RTPFilter>();
                rtp.collectFrames = false;
            }
            auto& recorder = chain.append<RecordingFilter>();
            units[track.control] = recorder.units;
            return true;
        };
    }

    std::size_t count(std::string const& method) const
    {
        std::size_t n = 0;
        for (auto const& r : requests)
            n += r.method == method;
        return n;
    }

    boost::asio::io_context io;
    KovraTest::RecordingLogger logger;
    Zelm::Utility::RTSPClient client;
    std::shared_ptr<KovraTest::MemorySocketState> state;
    std::vector<WrittenRequest> requests;
    std::vector<std::string> frames;
    std::function<void(WrittenRequest const&)> respond;
    boost::optional<boost::system::error_code> result;
    std::map<std::string, std::shared_ptr<std::vector<std::string>>> units;
};

} // namespace RtspTest
