// The RTP reorder buffer. Sequence numbers are compared as serial numbers (RFC 1982), so the
// order is right across the 16-bit wrap.
#include "rtp/RtpReorder.h"

#include <algorithm>
#include <exception>
#include <sstream>

#include "Limits.h"

namespace Zelm {
namespace rtsp {

namespace {

unsigned int const COLLAPSE_PERIOD = 500;

// A datagram at most this far behind the next expected number arrived after its number was
// released or given up: it is dropped, since delivering it would put the stream out of order.
// Further behind, the device has restarted its numbering: the buffer starts over from it.
int const LATE_PACKET_WINDOW = 256;

// Position of a sequence number relative to the expected one: negative behind, positive ahead.
inline int serialDistance(unsigned short sequenceNumber, unsigned short expected)
{
    return static_cast<std::int16_t>(static_cast<std::uint16_t>(sequenceNumber - expected));
}

} // namespace

RtpReorderer::RtpReorderer(ILogger* logger)
    : LoggerOwner(logger, "rtpReorder"), m_bufferLimit(static_cast<std::int32_t>(Limits::RTP_REORDER_WAITING_PACKETS)),
      m_expected(0), m_started(false)
{
    ZELM_DEBUG(this->logger(), " Initialization");
}

RtpReorderer::~RtpReorderer() {}

RtpReorderer::Packets RtpReorderer::process(boost::iterator_range<char const*> datagram)
{
    Packet packet = std::make_shared<std::vector<char>>(datagram.begin(), datagram.end());
    Utility::ByteRange header(packet->data(), packet->data() + packet->size());
    try {
        // Into the kept header, whose extension storage is reused from packet to packet.
        Utility::parseRtpDatagram(header, m_header);
    } catch (std::exception const& error) {
        ZELM_LOG_COLLAPSED(m_collapser, logger(), LogLevel::Warning, COLLAPSE_PERIOD,
                           " Dropped RTP packet with result: " << error.what());
        return Packets();
    }
    return accept(m_header.sequenceNumber, std::move(packet));
}

RtpReorderer::Packets RtpReorderer::process(unsigned short sequenceNumber, std::vector<char> const& packet)
{
    return accept(sequenceNumber, std::make_shared<std::vector<char>>(packet));
}

RtpReorderer::Packets RtpReorderer::accept(unsigned short sequenceNumber, Packet packet)
{
    if (!m_started) {
        m_expected = sequenceNumber;
        m_started = true;
    }
    int const distance = serialDistance(sequenceNumber, m_expected);
    if (distance < 0 && -distance <= LATE_PACKET_WINDOW) {
        ZELM_LOG_COLLAPSED(m_collapser, logger(), LogLevel::Warning, COLLAPSE_PERIOD,
                           " Late RTP packet " << sequenceNumber << " dropped: its place in the stream has passed (expected "
                                               << m_expected << ")");
        return Packets();
    }
    if (distance < 0) {
        ZELM_WARNING(logger(), " Next packet in buffer " << sequenceNumber << " less then expected packet("
                                                         << m_expected << "). Looks like sync is lost. Continue with packet in buffer ("
                                                         << sequenceNumber << ")");
        Packets result;
        releaseAll(result);
        m_expected = sequenceNumber;
        store(sequenceNumber, std::move(packet));
        Packets ready = peekReadySample();
        result.insert(result.end(), ready.begin(), ready.end());
        return result;
    }
    store(sequenceNumber, std::move(packet));
    return peekReadySample();
}

void RtpReorderer::insertPacket(unsigned short sequenceNumber, std::vector<char> const& packet)
{
    store(sequenceNumber, std::make_shared<std::vector<char>>(packet));
}

void RtpReorderer::store(unsigned short sequenceNumber, Packet packet)
{
    if (!m_packets.emplace(sequenceNumber, std::move(packet)).second)
        ZELM_LOG_COLLAPSED(m_collapser, logger(), LogLevel::Error, COLLAPSE_PERIOD,
                           " Packet already in buffer, skipping " << sequenceNumber);
}

RtpReorderer::Packets RtpReorderer::peekReadySample()
{
    Packets result;
    while (!m_packets.empty()) {
        PacketMap::iterator next = m_packets.find(m_expected);
        if (next != m_packets.end()) {
            result.push_back(std::move(next->second));
            m_packets.erase(next);
            ++m_expected;
            continue;
        }
        if (m_packets.size() <= static_cast<std::size_t>(m_bufferLimit))
            break;
        // Every waiting datagram lies ahead of the expected one; the nearest is the next to go.
        PacketMap::iterator nearest = m_packets.begin();
        for (PacketMap::iterator it = m_packets.begin(); it != m_packets.end(); ++it)
            if (static_cast<std::uint16_t>(it->first - m_expected)
                < static_cast<std::uint16_t>(nearest->first - m_expected))
                nearest = it;
        ZELM_LOG_COLLAPSED(m_collapser, logger(), LogLevel::Warning, COLLAPSE_PERIOD,
                           " Expected packet (" << m_expected
                                                << ") has not been received while biffer is full. Looks like expected packet and sync are lost. Continue with packet in buffer ("
                                                << nearest->first << ")");
        m_expected = nearest->first;
    }
    return result;
}

void RtpReorderer::releaseAll(Packets& result)
{
    std::vector<PacketMap::value_type*> waiting;
    for (PacketMap::value_type& entry : m_packets)
        waiting.push_back(&entry);
    unsigned short const expected = m_expected;
    std::sort(waiting.begin(), waiting.end(), [expected](PacketMap::value_type* a, PacketMap::value_type* b) {
        return static_cast<std::uint16_t>(a->first - expected) < static_cast<std::uint16_t>(b->first - expected);
    });
    for (PacketMap::value_type* entry : waiting)
        result.push_back(std::move(entry->second));
    m_packets.clear();
}

std::string RtpReorderer::printSequenceNumbers(PacketMap const& packets)
{
    std::ostringstream text;
    for (PacketMap::value_type const& entry : packets)
        text << entry.first << " ";
    return text.str();
}

} // namespace rtsp
} // namespace Zelm
