// Fuzz target: the readers of a SETUP answer's Transport header (alone, and against the request's
// Transport: the answer, a line feed, then the request, or one of the client's own requests), the
// Session header, a PLAY answer's RTP-Info header (and its URLs against the text's first line as a
// track's control) and integer ranges, on whatever a device writes. Checks that nothing throws out
// of the readers that must not throw and that every value they report lies in its range.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/lexical_cast.hpp>

#include "rtsp/RtspHeaderParsers.h"

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    std::string const text(reinterpret_cast<char const*>(data), size);
    using namespace Zelm::http;

    int interleaved = -1;
    int clientPort = -1;
    int port = -1;
    boost::optional<unsigned int> ssrc;
    boost::optional<std::string> destination;
    if (parseTransportHeaderEx(text, interleaved, clientPort, ssrc, destination, port, nullptr)) {
        if (interleaved < -1 || interleaved > 254 || clientPort < -1 || clientPort > 65535 || port < -1
            || port > 65534)
            std::abort();
        if (destination && destination->empty())
            std::abort();
    }

    int serverPort = -1;
    if (parseTransportHeader(text, interleaved, clientPort, &serverPort)) {
        if (interleaved > 255 || clientPort > 65535 || serverPort > 65535 || (interleaved < 0 && clientPort < 0))
            std::abort();
    }

    static std::string const requests[] = {"RTP/AVP;unicast;client_port=5000-5001",
        "RTP/AVP/TCP;unicast;interleaved=2-3", "RTP/AVP;multicast"};
    std::size_t const newline = text.find('\n');
    std::string const answer = text.substr(0, newline);
    std::string const request = newline == std::string::npos ? requests[size % 3] : text.substr(newline + 1);
    TransportAnswer read;
    if (readTransportAnswer(answer, request, read, nullptr)) {
        switch (read.kind) {
        case TransportAnswer::INTERLEAVED:
            if (read.interleaved < 0 || read.interleaved > 254)
                std::abort();
            break;
        case TransportAnswer::MULTICAST:
            if (!read.destination || read.destination->empty() || read.port < 0 || read.port > 65534)
                std::abort();
            break;
        case TransportAnswer::UNICAST:
            if (read.clientPort < -1 || read.clientPort > 65535 || read.serverPort == 0 || read.serverPort < -1
                || read.serverPort > 65534)
                std::abort();
            break;
        }
    }

    std::string identifier;
    int timeout = 60;
    if (parseSessionHeader(text, identifier, timeout)) {
        // The identifier is what stands before the first ';', without surrounding blanks.
        if (identifier.empty() || identifier.find(';') != std::string::npos || identifier.front() == ' '
            || identifier.back() == ' ' || timeout < 0)
            std::abort();
    }

    // Every stream's URL is a piece of the text, and at most one stream starts per "url=".
    std::vector<RtpInfoEntry> const streams = parseRtpInfo(text);
    if (streams.size() > size / 4)
        std::abort();
    for (RtpInfoEntry const& stream : streams) {
        if (text.find(stream.url) == std::string::npos)
            std::abort();
        if (sameStreamUrl(stream.url, answer) != sameStreamUrl(answer, stream.url))
            std::abort();
    }

    try {
        auto range = parseIntRange(text);
        if (range.first < 0 || (range.second && *range.second < 0))
            std::abort();
    } catch (std::runtime_error const&) {
    } catch (boost::bad_lexical_cast const&) {
    }
    return 0;
}
