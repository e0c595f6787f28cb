// Helpers of the tests of the light RTSP sessions and RTP readers: answers for the scripted
// server, interleaved frames, RTP packets and the steps a scripted device answers on connect.
#pragma once

#include <cstdlib>
#include <sstream>
#include <string>

#include "support/ScriptedHttpServer.h"

namespace LightRtsp {

inline std::string header(std::string const& request, std::string const& name)
{
    std::istringstream in(request);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        auto colon = line.find(':');
        if (colon == std::string::npos)
            continue;
        std::string key = line.substr(0, colon);
        bool same = key.size() == name.size();
        // The casts matter: std::tolower is undefined for negative values, which a plain char can
        // hold.
        for (std::size_t i = 0; same && i < key.size(); ++i)
            same = std::tolower(static_cast<unsigned char>(key[i])) == std::tolower(static_cast<unsigned char>(name[i]));
        if (same) {
            std::string value = line.substr(colon + 1);
            while (!value.empty() && value[0] == ' ')
                value.erase(0, 1);
            return value;
        }
    }
    return std::string();
}

inline std::string requestLine(std::string const& request)
{
    return request.substr(0, request.find("\r\n"));
}

inline std::string method(std::string const& request)
{
    return request.substr(0, request.find(' '));
}

// A request without a CSeq counts as 0, since atoi of an empty string is 0.
inline int cseq(std::string const& request)
{
    return std::atoi(header(request, "CSeq").c_str());
}

// The extra text must be whole header lines, each with its own CR LF, because the blank line
// follows directly. Content-Length is written only for a body that is not empty.
inline std::string reply(std::string const& request, int status = 200, std::string const& extra = std::string(),
    std::string const& body = std::string(), std::string const& reason = "OK")
{
    std::ostringstream out;
    out << "RTSP/1.0 " << status << ' ' << reason << "\r\nCSeq: " << cseq(request) << "\r\n" << extra;
    if (!body.empty())
        out << "Content-Length: " << body.size() << "\r\n";
    out << "\r\n" << body;
    return out.str();
}

inline std::string frame(unsigned char channel, std::string const& payload)
{
    std::string out = "$";
    out += static_cast<char>(channel);
    // The length goes high byte first: 300 bytes become 0x01 0x2C. Only 16 bits are written, so a
    // payload may hold at most 65535 bytes.
    out += static_cast<char>((payload.size() >> 8) & 0xff);
    out += static_cast<char>(payload.size() & 0xff);
    return out + payload;
}

inline std::string const SDP = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=scripted\r\nt=0 0\r\n"
                               "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=control:trackID=1\r\n";

inline std::string describeReply(std::string const& request, std::string const& extra = std::string())
{
    return reply(request, 200, "Content-Type: application/sdp\r\n" + extra, SDP);
}

// Answers OPTIONS and DESCRIBE as a device does; the requests stay recorded by the server.
inline void answerConnect(KovraTest::ScriptedConnection& c, std::string const& describeExtra = std::string())
{
    // Each request is read before its answer is built, because the answer repeats that request's
    // CSeq.
    std::string const options = c.readRequest();
    c.send(reply(options, 200, "Public: OPTIONS, DESCRIBE, SETUP, PLAY, TEARDOWN\r\n"));
    std::string const describe = c.readRequest();
    c.send(describeReply(describe, describeExtra));
}

} // namespace LightRtsp
