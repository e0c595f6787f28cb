// Helpers of the MPEG tests: byte and RTP packet building, a capturing filter that keeps each
// output with the key flag and timestamp in force when it came, lone-filter harnesses, and the
// media of tests/peers/make-mpeg-media.sh (ffmpeg and GStreamer), made once per build tree.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <boost/any.hpp>
#include <gtest/gtest.h>

#include "filters/DynamicStreamFilter.h"
#include "filters/FilterInfo.h"
#include "filters/FilterTraits.h"
#include "sdp/MediaTrack.h"
#include "support/FrameFactoryDouble.h"
#include "support/MediaHandlersDouble.h"
#include "support/RecordingLogger.h"

namespace MpegTest {

typedef std::vector<unsigned char> Bytes;

Bytes concat(std::vector<Bytes> const& parts);
Zelm::Utility::ByteRange range(Bytes const& bytes);
Bytes rtpPacket(std::uint16_t sequence, std::uint32_t timestamp, bool marker, Bytes const& payload,
                std::uint8_t payloadType = 96, std::uint32_t ssrc = 0x1234);
// A start-code unit: 00 00 01, the value, then the body.
Bytes unit(unsigned char value, Bytes const& body = {});

struct Piece {
    Bytes bytes;
    bool key = false;          // the last SetKeyFrame before it
    std::uint64_t time = 0;    // the last SetTimeStamp before it
    bool timeKnown = false;
};

// Takes everything it is given and keeps it, with the records that came.
class Capture {
public:
    Zelm::Utility::ByteRange process(Zelm::Utility::ByteRange& in);
    void handleInfo(boost::any const& info);

    Bytes all() const;
    std::vector<Piece> pieces;
    int outOfSync = 0;
    std::vector<Bytes> userData;
    std::vector<std::uint32_t> bitrates;
    std::vector<std::uint32_t> sampleRates;
    std::vector<std::uint32_t> channels;
    std::vector<std::uint64_t> timestamps;

private:
    bool m_key = false;
    std::uint64_t m_time = 0;
    bool m_timeKnown = false;
};

// A filter alone in a chain with a Capture behind it.
template <class Filter>
struct Harness {
    Harness() : chain(&logger), filter(chain.append<Filter>()), capture(chain.append<Capture>()) {}

    // The bytes of everything the filter handed on for this input.
    Bytes feed(Bytes const& input)
    {
        std::size_t const before = capture.pieces.size();
        Zelm::Utility::ByteRange in = range(input);
        chain.filter(in);
        EXPECT_TRUE(in.empty()) << "an input is always taken whole";
        Bytes out;
        for (std::size_t i = before; i < capture.pieces.size(); ++i)
            out.insert(out.end(), capture.pieces[i].bytes.begin(), capture.pieces[i].bytes.end());
        return out;
    }
    // The pieces handed on for this input.
    std::vector<Piece> pieces(Bytes const& input)
    {
        std::size_t const before = capture.pieces.size();
        feed(input);
        return std::vector<Piece>(capture.pieces.begin() + static_cast<long>(before), capture.pieces.end());
    }
    void info(boost::any const& record) { chain.processInfo(record); }
    void loseSync() { info(boost::any(Zelm::Utility::FilterInfo::StreamOutOfSync())); }
    void time(std::uint64_t t) { info(boost::any(Zelm::Utility::FilterInfo::SetTimeStamp{t})); }
    void marker(bool m) { info(boost::any(Zelm::Utility::FilterInfo::SetRTPMarker{m})); }

    KovraTest::RecordingLogger logger;
    Zelm::Utility::DynamicStreamFilter chain;
    Filter& filter;
    Capture& capture;
};

// A video track of the SDP as the RTSP client hands it to the chain factory.
Zelm::Utility::SDP::MediaTrack videoTrack(std::string const& encoding, std::string const& protocol = "RTP/AVP",
                                          std::uint32_t payloadType = 96);

// The chain the factory builds for a track, into the host's frame factory and handler; RTP times
// (90 kHz) become milliseconds.
struct VideoChain {
    explicit VideoChain(Zelm::Utility::SDP::MediaTrack const& track);

    void feed(Bytes const& datagram);
    void feed(std::vector<Bytes> const& datagrams);
    // A byte stream (a transport stream over UDP) in datagrams of the given size.
    void feedStream(Bytes const& bytes, std::size_t datagram);
    std::vector<KovraTest::FrameRecord> frames() const { return handler.frames(); }
    Bytes stream() const;

    bool built = false;
    KovraTest::RecordingLogger logger{1};
    KovraTest::FrameFactoryDouble factory;
    KovraTest::RecordingVideoHandler handler;
    Zelm::Utility::DynamicStreamFilter chain{&logger};
};

// The RTP timestamp of every picture (run of packets with one timestamp), in packet order.
std::vector<std::uint32_t> unitTimestamps(std::vector<Bytes> const& packets);

// The media, made once per build tree (parallel test processes wait for the first).
std::string mediaDirectory();
std::string mediaPath(std::string const& file);
Bytes readFile(std::string const& path);
void writeFile(std::string const& path, Bytes const& bytes);
// Datagrams of an RFC 4571 framed file of the media directory.
std::vector<Bytes> readRtpDump(std::string const& file);
// NAME.packets (key flags in decoding order) and NAME.frames.
std::vector<bool> readKeyFlags(std::string const& name);
std::size_t readFrameCount(std::string const& name);
// The hex config of an ffmpeg SDP's fmtp line, decoded; empty without one.
std::string sdpConfig(std::string const& file);
// ffmpeg's error output from decoding the file as format (empty: it decoded cleanly).
std::string decodeErrors(std::string const& path, std::string const& format);
// The frame count ffprobe decodes from the file read as format.
std::size_t decodedFrames(std::string const& path, std::string const& format);
std::string temporaryPath(std::string const& name);

} // namespace MpegTest
