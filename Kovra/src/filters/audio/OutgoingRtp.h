// Audio a driver sends to a device (the back channel): PCM cut into packets of a fixed size, each
// packet put behind a 12-byte RTP header (RFC 3550) that carries the media time of its first
// sample, and a running media time in microseconds with its conversion to clock ticks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include <boost/asio/streambuf.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/function.hpp>

#include "filters/FilterTraits.h"

namespace Zelm {
namespace Utility {

// Cuts a continuous byte stream into packets of packetSize bytes. A chain gets one packet per
// call while input remains; a last partial packet waits in the buffer for the next call.
class PcmPacketizingFilter {
public:
    // Throws std::invalid_argument for a packet size of 0 (no packet could ever be cut).
    explicit PcmPacketizingFilter(std::size_t packetSize);

    ByteRange process(ByteRange& in);
    // The next link used the packet up to the start of rest; those bytes leave the buffer.
    void consume(ByteRange rest);

    std::size_t packetSize() const { return m_packetSize; }
    std::size_t buffered() const { return m_buffer.size(); }

private:
    boost::asio::streambuf m_buffer;
    std::size_t m_packetSize;
};

class RTPSendingFilter {
public:
    typedef boost::function<void(std::vector<unsigned char>, boost::posix_time::time_duration const&)> PackHandler;

    RTPSendingFilter();

    void setPackHandler(PackHandler handler);
    // Written as given, most significant byte first: 0x11223344 gives 11 22 33 44.
    void setSSRC(unsigned int ssrc);
    // The second header byte, whole (the marker bit too, when the caller sets bit 7).
    void setPayload(unsigned char payload);
    void skipRTPHeader(bool skip);
    // The RTP timestamp of the next packet; it then advances by the samples each packet carries.
    void setTimestamp(std::uint32_t timestamp);
    // Bits of payload per RTP clock tick, that is per sample of all channels: 8 for G.711 (the
    // default), 16 for mono L16, 32 for stereo L16, 4 for G.726-32. 0 keeps the timestamp still.
    void setBitsPerSample(unsigned int bits);

    // Sends the whole input as one packet through the pack handler, with the current time; throws
    // boost::bad_function_call without a handler (the input then stays). Returns an empty range.
    ByteRange process(ByteRange& in);
    void consume(ByteRange) {}

    std::uint16_t sequenceNumber() const { return m_sequence; }
    // The RTP timestamp of the packet in the pack handler while it runs (what a caller that sends
    // the payload without this header, such as the RTSP back channel, puts into its own), of the
    // next packet otherwise.
    std::uint32_t timestamp() const { return m_timestamp; }

private:
    PackHandler m_handler;
    std::uint16_t m_sequence;
    std::uint32_t m_ssrc;
    unsigned char m_payload;
    bool m_skipHeader;
    std::uint32_t m_timestamp;
    unsigned int m_bitsPerSample;
    // Bits of the last packets that did not make a whole clock tick yet (G.726 packets of an odd
    // number of code words).
    std::uint64_t m_pendingBits;
};

// A running media time in microseconds, advanced by sample counts at sampleRate and reported in
// ticks of frequency (an RTP clock). The time never drifts: the part of a microsecond that a
// count does not fill is carried to the next one.
class PCMTimeStampGenerator {
public:
    struct TimeStamp {
        std::uint64_t time;     // microseconds
        std::uint32_t frequency;

        // time × frequency / 1000000, exact for every time (no overflow of the product).
        std::uint64_t toFrequency() const;
        boost::posix_time::time_duration toRegular() const;
    };

    PCMTimeStampGenerator(
        std::uint64_t startTime = 0, std::uint32_t samplesPerSecond = 0, std::uint32_t ticksPerSecond = 0);

    TimeStamp get() const;
    // Advances by the duration of samples at the sample rate (nothing at a rate of 0); the new time.
    TimeStamp inc(unsigned int samples);
    // The time from before the advance.
    TimeStamp postInc(unsigned int samples);

    std::uint64_t time;
    std::uint32_t sampleRate;
    std::uint32_t frequency;

private:
    std::uint64_t m_remainder; // microseconds × sampleRate not yet added to time
    std::uint32_t m_remainderRate;
};

} // namespace Utility
} // namespace Zelm
