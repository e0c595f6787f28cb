// RTP (RFC 3550) header parsing and the RTP filter.
#include "rtp/RTP.h"

#include <ios>
#include <stdexcept>

#include "Limits.h"
#include "core/Time.h"
#include "filters/MediaClock.h"
#include "rtp/RTCP.h"

namespace Zelm {
namespace Utility {

namespace {

std::uint32_t const NO_SEQUENCE = 0xFFFFFFFF;
unsigned int const COLLAPSE_PERIOD = 500;

// Some devices restart their encoder in the middle of a session and go on under a new SSRC, and
// some announce a source they never send under. When the source was fixed by the stream itself,
// or announced by the owner and never seen, and this many packets in a row come from one other
// source while the fixed one is silent, the stream follows the new source. Packets of two sources
// that interleave never reach this.
std::uint32_t const SOURCE_SWITCH_PACKETS = 64;

inline std::uint16_t readBe16(unsigned char const* p)
{
    return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}

inline std::uint32_t readBe32(unsigned char const* p)
{
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}

} // namespace

namespace {

// The header parse of every packet, inline in the RTP filter and without an exception on its
// path: null on success, else the reason a malformed datagram is refused.
inline char const* readRtpHeader(ByteRange& datagram, RtpPacketHeader& header)
{
    unsigned char const* const p = reinterpret_cast<unsigned char const*>(datagram.begin());
    std::size_t const size = datagram.size();
    if (size < 12)
        return "Invalid buffer";
    unsigned int const first = p[0];
    if ((first >> 6) != 2)
        return "Invalid rtp version";
    header.padding = (first & 0x20) != 0;
    header.marker = (p[1] & 0x80) != 0;
    header.payloadType = static_cast<std::uint8_t>(p[1] & 0x7F);
    header.sequenceNumber = readBe16(p + 2);
    header.timestamp = readBe32(p + 4);
    header.ssrc = readBe32(p + 8);

    // The CSRC count is at most 15, so the position cannot overflow.
    std::size_t position = 12 + std::size_t(first & 0x0F) * 4;
    if (position > size)
        return "Invalid CSRC identifiers length";

    if ((first & 0x10) != 0) {
        // The profile and length words themselves must be there before the length is believed.
        if (size - position < 4)
            return "Invalid extension length";
        std::uint16_t const profile = readBe16(p + position);
        std::size_t const length = std::size_t(readBe16(p + position + 2)) * 4;
        position += 4;
        if (length > size - position)
            return "Invalid extension length";
        if (!header.extension)
            header.extension.emplace();
        header.extension->profile = profile;
        header.extension->data.assign(datagram.begin() + position, datagram.begin() + position + length);
        position += length;
    } else if (header.extension) {
        header.extension = boost::none;
    }
    datagram = ByteRange(datagram.begin() + position, datagram.end());
    return nullptr;
}

} // namespace

void parseRtpDatagram(ByteRange& datagram, RtpPacketHeader& header)
{
    if (char const* const error = readRtpHeader(datagram, header))
        throw std::runtime_error(error);
}

RtpPacketHeader parseRtpDatagram(ByteRange& datagram)
{
    RtpPacketHeader header;
    parseRtpDatagram(datagram, header);
    return header;
}

std::int64_t rtpTime2PeltoTime(std::int64_t ticks, std::uint32_t clockRate)
{
    if (clockRate == 0)
        return 0;
    return ticks * 1000 / static_cast<std::int64_t>(clockRate);
}

RTPFilter::RTPFilter()
    : collectFrames(true), initEmptySsrc(false), receptionStats(nullptr), convertTimestamps(true),
      m_maximumBufferSize(Limits::RTP_FRAME_BUFFER_SIZE), m_outputInBuffer(false), m_lastSequenceNumber(NO_SEQUENCE),
      m_skippingToMarker(false), m_ssrcFromStream(false), m_sourceSeen(false), m_seenSource(0), m_otherSource(0),
      m_otherSourceRun(0),
      m_foreignSourcePackets(0), m_pullPeriod(0), m_lastPullTime(0), m_lastRelativeTimestamp(0)
{
}

RTPFilter::~RTPFilter() {}

ByteRange RTPFilter::process(ByteRange& input)
{
    return doProcess(input);
}

ByteRange RTPFilter::doProcess(ByteRange& input)
{
    ByteRange const datagram = input;
    input = ByteRange(input.end(), input.end());
    ByteRange const nothing(datagram.end(), datagram.end());
    m_output = nothing;

    ByteRange payload = datagram;
    if (char const* const error = readRtpHeader(payload, m_header)) {
        ZELM_LOG_COLLAPSED(*this, getLogger(), LogLevel::Info, COLLAPSE_PERIOD, "Failed to parse RTP header: " << error);
        return nothing;
    }
    RtpPacketHeader const& header = m_header;

    if (payloadType && *payloadType != header.payloadType) {
        unsigned int const level = (ssrc && *ssrc == header.ssrc) ? LogLevel::Warning : LogLevel::Error;
        ZELM_LOG_COLLAPSED(*this, getLogger(), level, COLLAPSE_PERIOD,
                           "Packet with unknown RTP payload type: " << unsigned(header.payloadType) << " seqnum: "
                                                                    << header.sequenceNumber << " ssrc: " << header.ssrc
                                                                    << " skipped.");
        return nothing;
    }
    if (!acceptSource(header))
        return nothing;

    if (m_lastSequenceNumber != NO_SEQUENCE) {
        std::uint16_t const expected = static_cast<std::uint16_t>(m_lastSequenceNumber + 1);
        if (header.sequenceNumber != expected) {
            ZELM_LOG_COLLAPSED(*this, getLogger(), LogLevel::Warning, COLLAPSE_PERIOD,
                               "RTP sequence number mismatch expected: " << expected
                                                                         << ", got: " << header.sequenceNumber);
            loseSync();
        }
    }
    m_lastSequenceNumber = header.sequenceNumber;

    if (receptionStats) {
        receptionStats->processPacket(header);
        updateLostPackets(receptionStats->lost);
    }

    if (convertTimestamps && timestampConverter) {
        boost::optional<std::uint64_t> const converted = timestampConverter(header.timestamp);
        if (converted)
            emitInfo(m_timestampInfo.with(FilterInfo::SetTimeStamp{anchorTimestamp(*converted)}));
    }

    if (header.extension && m_headerExtensionHandler)
        m_headerExtensionHandler(*header.extension);

    emitInfo(m_markerInfo.with(FilterInfo::SetRTPMarker{header.marker}));

    ByteRange data = payload;
    if (header.padding) {
        // The count is the datagram's last byte (the payload's last one when there is a payload).
        std::size_t const count = static_cast<unsigned char>(*(datagram.end() - 1));
        if (count > payload.size()) {
            ZELM_LOG_COLLAPSED(*this, getLogger(), LogLevel::Info, COLLAPSE_PERIOD,
                               "Failed to parse RTP packet: incorrect memory padding size. Rtp packet is invalid.");
            // The packet was accepted into the sequence, so a frame without it is broken.
            loseSync();
            if (header.marker)
                m_skippingToMarker = false;
            return nothing;
        }
        data = ByteRange(payload.begin(), payload.end() - count);
    }

    if (m_skippingToMarker) {
        if (header.marker)
            m_skippingToMarker = false;
        return nothing;
    }
    bool const unitEnds = header.marker || !collectFrames;
    if (m_buffer.empty() && unitEnds) {
        // A unit made of this packet alone is handed on from the datagram itself, without a copy:
        // the datagram stays valid until the chain returns, and consume ends the unit.
        m_output = data;
        m_outputInBuffer = false;
        return m_output;
    }
    if (!storeBuffer(data, header))
        return nothing;
    if (!unitEnds)
        return nothing;
    m_output = ByteRange(m_buffer.data(), m_buffer.data() + m_buffer.size());
    m_outputInBuffer = true;
    return m_output;
}

bool RTPFilter::storeBuffer(ByteRange payload, RtpPacketHeader const& header)
{
    if (m_buffer.size() + payload.size() > m_maximumBufferSize) {
        ZELM_LOG_COLLAPSED(*this, getLogger(), LogLevel::Error, COLLAPSE_PERIOD,
                           "RTPFilter internal buffer is overflowed. Probably we have bad input stream. The frame is "
                           "dropped and the stream resumes at the next frame. Buffer limit: "
                               << m_maximumBufferSize << " bytes, seqnum: " << header.sequenceNumber);
        std::vector<char>().swap(m_buffer);
        loseSync();
        if (header.marker)
            m_skippingToMarker = false;
        return false;
    }
    m_buffer.insert(m_buffer.end(), payload.begin(), payload.end());
    return true;
}

void RTPFilter::consume(ByteRange rest)
{
    char const* const end = m_output.end();
    if (!rest.empty() && rest.begin() >= m_output.begin() && rest.begin() < end) {
        ZELM_LOG_COLLAPSED(*this, getLogger(), LogLevel::Warning, COLLAPSE_PERIOD,
                           "Dropped " << (end - rest.begin()) << " bytes that the next filter left of RTP packet seqnum: "
                                      << m_header.sequenceNumber);
    }
    if (m_outputInBuffer)
        m_buffer.clear();
    m_outputInBuffer = false;
    m_output = ByteRange();
}

void RTPFilter::loseSync()
{
    emitInfo(m_outOfSyncInfo.any());
    m_buffer.clear();
    if (collectFrames)
        m_skippingToMarker = true;
}

bool RTPFilter::acceptSource(RtpPacketHeader const& header)
{
    if (!ssrc) {
        ssrc = header.ssrc;
        m_ssrcFromStream = true;
        ZELM_INFO(getLogger(), " Initializing ssrc from RTP packet to " << std::hex << header.ssrc << " value");
        return true;
    }
    if (*ssrc == header.ssrc) {
        m_otherSourceRun = 0;
        m_seenSource = header.ssrc;
        m_sourceSeen = true;
        return true;
    }
    if (*ssrc == 0 && initEmptySsrc) {
        ssrc = header.ssrc;
        ZELM_INFO(getLogger(), " Initializing ssrc from RTP packet to " << std::hex << header.ssrc << " value");
        return true;
    }
    ++m_foreignSourcePackets;
    // Cameras announce a source in their SETUP answer and send under another: an announced source
    // that no packet has carried is followed away from as one the stream fixed. One that has been
    // seen is never given up.
    bool const neverSeen = !m_sourceSeen || m_seenSource != *ssrc;
    if (m_ssrcFromStream || neverSeen) {
        if (header.ssrc == m_otherSource) {
            ++m_otherSourceRun;
        } else {
            m_otherSource = header.ssrc;
            m_otherSourceRun = 1;
        }
        if (m_otherSourceRun >= SOURCE_SWITCH_PACKETS) {
            ZELM_INFO(getLogger(), " RTP source changed from " << std::hex << *ssrc << " to " << header.ssrc
                                                               << " after " << std::dec << m_otherSourceRun
                                                               << " packets of the new source only");
            ssrc = header.ssrc;
            m_otherSourceRun = 0;
            m_lastSequenceNumber = NO_SEQUENCE;
            loseSync();
            return true;
        }
    }
    ZELM_LOG_COLLAPSED(*this, getLogger(), LogLevel::Debug, COLLAPSE_PERIOD,
                       "Dropping RTP packet with invalid source. expected source = "
                           << std::hex << *ssrc << " received = " << header.ssrc);
    return false;
}

void RTPFilter::headerExtensionHandler(HeaderExtensionHandler handler)
{
    m_headerExtensionHandler = std::move(handler);
}

void RTPFilter::setPullDeviceTimeHandler(DeviceTimeHandler handler, std::uint32_t period)
{
    m_deviceTime = std::make_shared<std::atomic<std::uint64_t>>(0);
    m_deviceTimeHandler = std::move(handler);
    m_pullPeriod = period;
    pullDeviceTime();
}

void RTPFilter::pullDeviceTime()
{
    if (!m_deviceTimeHandler)
        return;
    // Periods and round trips on the clock that never steps: a wall clock set back between the
    // request and the answer would make the round trip wrap to centuries.
    std::uint64_t const now = MediaClock::steady();
    if (m_lastPullTime != 0 && now - m_lastPullTime <= m_pullPeriod)
        return;
    m_lastPullTime = now;
    // The callback keeps the anchor alive after the filter or the handler is gone.
    std::shared_ptr<std::atomic<std::uint64_t>> const deviceTime = m_deviceTime;
    m_deviceTimeHandler(DeviceTimeCallback([deviceTime, now](std::uint64_t const& device) {
        if (device == 0)
            return;
        std::uint64_t const answered = MediaClock::steady();
        std::uint64_t const roundTrip = answered > now ? answered - now : 0;
        // Corrected by half the round trip of the request.
        deviceTime->store(device - roundTrip / 2);
    }));
}

std::uint64_t RTPFilter::anchorTimestamp(std::uint64_t timestamp)
{
    if (!m_deviceTimeHandler || (timestamp & RELATIVE_TIMESTAMP_FLAG) == 0)
        return timestamp;
    pullDeviceTime();
    std::uint64_t const device = m_deviceTime->load();
    // Until the device has answered there is no anchor: the time stays relative, so the host is
    // never handed a bare difference that would read as a date in 1970.
    if (device == 0 || m_lastRelativeTimestamp == 0) {
        m_lastRelativeTimestamp = timestamp;
        return timestamp;
    }
    std::uint64_t const anchored = timestamp - m_lastRelativeTimestamp + device;
    m_deviceTime->store(anchored);
    m_lastRelativeTimestamp = timestamp;
    return anchored;
}

} // namespace Utility
} // namespace Zelm
