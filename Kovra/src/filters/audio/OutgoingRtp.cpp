// PCM packetising, RTP headers for outgoing audio and the running media time.
#include "filters/audio/OutgoingRtp.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include <boost/asio/buffer.hpp>

#include "core/Time.h"

namespace Zelm {
namespace Utility {

// ------------------------------------------------------------------------- PcmPacketizingFilter

PcmPacketizingFilter::PcmPacketizingFilter(std::size_t packetSize) : m_buffer(packetSize), m_packetSize(packetSize)
{
    // m_buffer was given packetSize as its maximum size, so it never holds more than one packet.
    if (packetSize == 0)
        throw std::invalid_argument("PcmPacketizingFilter: the packet size must not be 0");
}

ByteRange PcmPacketizingFilter::process(ByteRange& in)
{
    std::size_t const buffered = m_buffer.size();
    // Takes just what the packet still lacks: with a packet size of 160, 100 bytes buffered and
    // 200 coming in, it takes 60 and leaves 140. The inner min keeps the subtraction from wrapping
    // below zero.
    std::size_t const take = std::min(m_packetSize - std::min(buffered, m_packetSize), in.size());
    if (take != 0) {
        auto target = m_buffer.prepare(take); // throws std::length_error past the size limit
        std::memcpy(target.data(), in.begin(), take);
        m_buffer.commit(take);
        in = ByteRange(in.begin() + take, in.end());
    }
    // Fetched only after prepare and commit, because prepare may move the buffer's memory. The
    // returned range points into m_buffer, so it holds only until the buffer next changes.
    char const* const data = static_cast<char const*>(m_buffer.data().data());
    if (m_buffer.size() < m_packetSize)
        return ByteRange(data + m_buffer.size(), data + m_buffer.size());
    // The packet stays buffered until consume is called. Without that call the next process takes
    // no input and returns the same packet again.
    return ByteRange(data, data + m_packetSize);
}

void PcmPacketizingFilter::consume(ByteRange rest)
{
    char const* const data = static_cast<char const*>(m_buffer.data().data());
    char const* const end = data + m_buffer.size();
    // Clamped to the buffered bytes. If rest starts at byte 100 of a 160-byte packet, 60 bytes
    // stay and become the start of the next packet.
    char const* const used = rest.begin() < data ? data : std::min(rest.begin(), end);
    m_buffer.consume(static_cast<std::size_t>(used - data));
}

// ----------------------------------------------------------------------------- RTPSendingFilter

RTPSendingFilter::RTPSendingFilter()
    : m_sequence(0), m_ssrc(0xFFFFFFFFu), m_payload(0), m_skipHeader(false), m_timestamp(0), m_bitsPerSample(8),
      m_pendingBits(0)
{
}

void RTPSendingFilter::setPackHandler(PackHandler handler)
{
    m_handler = std::move(handler);
}

void RTPSendingFilter::setSSRC(unsigned int ssrc)
{
    m_ssrc = ssrc;
}

void RTPSendingFilter::setPayload(unsigned char payload)
{
    m_payload = payload;
}

void RTPSendingFilter::skipRTPHeader(bool skip)
{
    m_skipHeader = skip;
}

void RTPSendingFilter::setTimestamp(std::uint32_t timestamp)
{
    m_timestamp = timestamp;
    // The pending bits were counted on from the old timestamp and have no meaning after the new
    // one.
    m_pendingBits = 0;
}

void RTPSendingFilter::setBitsPerSample(unsigned int bits)
{
    m_bitsPerSample = bits;
    // A remainder is smaller than the width it was computed with; 12 bits left over at 16 would be
    // more than a whole tick at 8.
    m_pendingBits = 0;
}

ByteRange RTPSendingFilter::process(ByteRange& in)
{
    std::size_t const size = in.size();
    std::vector<unsigned char> packet;
    // Without the header the sequence number stands still, but the timestamp below still advances.
    if (m_skipHeader) {
        packet.assign(in.begin(), in.end());
    } else {
        packet.resize(12 + size);
        // RTP version 2 with no padding, extension or contributing sources, so the header is
        // exactly 12 bytes.
        packet[0] = 0x80;
        packet[1] = m_payload;
        packet[2] = static_cast<unsigned char>(m_sequence >> 8);
        packet[3] = static_cast<unsigned char>(m_sequence);
        // The receiver places and paces the samples by this time: the first sample's tick.
        for (int i = 0; i < 4; ++i) {
            packet[4 + i] = static_cast<unsigned char>(m_timestamp >> (24 - 8 * i));
            packet[8 + i] = static_cast<unsigned char>(m_ssrc >> (24 - 8 * i));
        }
        if (size)
            std::memcpy(packet.data() + 12, in.begin(), size);
        // Wraps from 65535 to 0. It advances before the handler runs, so inside the handler
        // sequenceNumber() is already the next packet's while timestamp() is still this one's.
        ++m_sequence;
    }
    m_handler(std::move(packet), timeDuration());
    // The samples count as sent once the handler has them.
    if (m_bitsPerSample != 0) {
        // At 3 bits per sample, 100 bytes are 800 bits: 266 ticks with 2 bits pending. The next
        // 100 bytes make 802 bits: 267 ticks, 1 pending.
        std::uint64_t const bits = m_pendingBits + std::uint64_t(size) * 8;
        m_timestamp += static_cast<std::uint32_t>(bits / m_bitsPerSample);
        m_pendingBits = bits % m_bitsPerSample;
    }
    in = ByteRange(in.end(), in.end());
    return in;
}

// ------------------------------------------------------------------------ PCMTimeStampGenerator

std::uint64_t PCMTimeStampGenerator::TimeStamp::toFrequency() const
{
    // Whole seconds and the rest are scaled apart: 1500000 at 8000 gives 8000 + 4000 = 12000. The
    // rest is below 1000000, so its product with a 32-bit frequency fits easily.
    return time / 1000000 * frequency + time % 1000000 * frequency / 1000000;
}

boost::posix_time::time_duration PCMTimeStampGenerator::TimeStamp::toRegular() const
{
    return boost::posix_time::microseconds(static_cast<std::int64_t>(time));
}

PCMTimeStampGenerator::PCMTimeStampGenerator(std::uint64_t startTime, std::uint32_t samplesPerSecond,
    std::uint32_t ticksPerSecond)
    : time(startTime), sampleRate(samplesPerSecond), frequency(ticksPerSecond), m_remainder(0), m_remainderRate(0)
{
}

PCMTimeStampGenerator::TimeStamp PCMTimeStampGenerator::get() const
{
    return TimeStamp{time, frequency};
}

PCMTimeStampGenerator::TimeStamp PCMTimeStampGenerator::inc(unsigned int samples)
{
    if (sampleRate == 0)
        return get();
    // A remainder belongs to the rate it was computed at.
    if (m_remainderRate != sampleRate) {
        m_remainder = 0;
        m_remainderRate = sampleRate;
    }
    // At 44100, one sample adds 22 microseconds and carries 29800; the next has 1029800 to divide,
    // adds 23 and carries 15500.
    std::uint64_t const scaled = std::uint64_t(samples) * 1000000 + m_remainder;
    time += scaled / sampleRate;
    m_remainder = scaled % sampleRate;
    return get();
}

PCMTimeStampGenerator::TimeStamp PCMTimeStampGenerator::postInc(unsigned int samples)
{
    // Taken before inc, this is the time of the first of the samples, the one a packet is stamped
    // with.
    TimeStamp const before = get();
    inc(samples);
    return before;
}

} // namespace Utility
} // namespace Zelm
