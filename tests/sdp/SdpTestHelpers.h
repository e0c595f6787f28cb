// Small helpers shared by the SDP tests: parse a text, summarise what a description gave.
#pragma once

#include <sstream>
#include <string>
#include <vector>

#include "sdp/MediaTrack.h"
#include "sdp/SessionDescription.h"

namespace SdpTest {

using namespace Zelm::Utility::SDP;

// Replaces every "\n" of an LF-written text by the given line end.
inline std::string withLineEnds(std::string const& text, std::string const& eol)
{
    // Writing to a second string means an inserted "\r\n" is not scanned again, so its "\n" is not
    // replaced a second time.
    std::string out;
    for (char c : text) {
        if (c == '\n')
            out += eol;
        else
            out += c;
    }
    return out;
}

inline bool parse(std::string const& text, SessionDescription& sd, std::size_t* consumed = nullptr)
{
    char const* first = text.data();
    // parseSDP moves first forward as it reads, which makes the distance from the start the number
    // of bytes consumed. That number is stored on failure as well, and the tests expect 0 there.
    bool ok = parseSDP(first, text.data() + text.size(), sd);
    if (consumed)
        *consumed = std::size_t(first - text.data());
    return ok;
}

inline std::vector<MediaTrack> tracksOf(std::string const& text)
{
    SessionDescription sd;
    std::vector<MediaTrack> tracks;
    // A refused text gives an empty list, the same as a description without usable tracks. Tests
    // that care about the difference must call parse themselves.
    if (parse(text, sd))
        getMediaTracksFromSDP(sd, tracks);
    return tracks;
}

// One line per track: "media pt NAME/clock/channels control".
inline std::string describe(std::vector<MediaTrack> const& tracks)
{
    std::ostringstream out;
    // Each track ends in a newline, the last one included, so expected texts need it too. No
    // tracks give an empty string.
    for (auto const& t : tracks)
        out << t.media << " " << t.format.payloadType << " " << t.format.encodingName << "/" << t.format.clockRate
            << "/" << t.format.channels << " " << t.control << "\n";
    return out.str();
}

// Everything the parser stored, as text, to compare two parses.
inline std::string dump(SessionDescription const& sd)
{
    std::ostringstream out;
    auto conn = [&](ConnectionInfo const& c) {
        // The enums are cast so that they print as plain numbers.
        out << unsigned(c.networkType) << "," << unsigned(c.addressType) << "," << c.address << ";";
    };
    auto attrs = [&](std::vector<Attribute> const& list) {
        // A missing value and an empty one stay apart: "a=recvonly" prints as a[recvonly],
        // "a=empty:" as a[empty=].
        for (auto const& a : list)
            out << "a[" << a.name << (a.value ? "=" + *a.value : std::string()) << "]";
    };
    out << "v" << sd.version << " o[" << sd.origin.userName << "," << sd.origin.sessionId << ","
        << sd.origin.sessionVersion << ",";
    conn(sd.origin.connection);
    // An absent optional text prints as "-", so two parses differ when one stored an empty text
    // and the other stored none.
    out << "] s[" << sd.sessionName << "] i[" << sd.information.value_or("-") << "] u[" << sd.uri.value_or("-")
        << "]";
    for (auto const& e : sd.emails)
        out << " e[" << e << "]";
    for (auto const& p : sd.phones)
        out << " p[" << p << "]";
    if (sd.connection) {
        out << " c[";
        conn(*sd.connection);
        out << "]";
    }
    for (auto const& b : sd.bandwidths)
        out << " b[" << b.type << ":" << b.value << "]";
    for (auto const& t : sd.times)
        out << " t[" << t.startTime << " " << t.stopTime << " " << t.repeat.value_or("-") << "]";
    if (sd.encryption)
        out << " k[" << unsigned(sd.encryption->method) << ":" << sd.encryption->key.value_or("-") << "]";
    attrs(sd.attributes);
    for (auto const& md : sd.mediaDescriptions) {
        auto const& m = md.announcement;
        out << "\nm[" << m.media << " " << m.port << "/" << m.numberOfPorts << " " << m.protocol;
        for (auto const& f : m.formats)
            out << " " << f;
        out << "]";
        // The word "fields" is printed even if the block holds nothing, so a section with an empty
        // block does not compare equal to a section without one.
        if (md.fields) {
            out << " fields";
            for (auto const& c : md.fields->connections)
                conn(c);
            out << " i[" << md.fields->information.value_or("-") << "]";
            for (auto const& b : md.fields->bandwidths)
                out << " b[" << b.type << ":" << b.value << "]";
            if (md.fields->encryption)
                out << " k[" << unsigned(md.fields->encryption->method) << "]";
            attrs(md.fields->attributes);
        }
    }
    return out.str();
}

} // namespace SdpTest
