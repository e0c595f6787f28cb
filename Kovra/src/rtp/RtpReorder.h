// The RTP reorder buffer: puts the datagrams of one track back into sequence-number order before
// they enter the track's filter chain, waiting a bounded number of packets for a missing one.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/range/iterator_range.hpp>

#include "LoggerHelper.h"
#include "rtp/RTP.h"

namespace Zelm {
namespace rtsp {

class RtpReorderer : public LoggerOwner {
public:
    typedef std::shared_ptr<std::vector<char>> Packet;
    typedef std::vector<Packet> Packets;
    typedef std::map<unsigned short, Packet> PacketMap;

    explicit RtpReorderer(ILogger* logger);
    ~RtpReorderer() override;

    // Takes one datagram (copied) and returns the datagrams that can be released now, in order.
    Packets process(boost::iterator_range<char const*> datagram);
    Packets process(unsigned short sequenceNumber, std::vector<char> const& packet);

    void insertPacket(unsigned short sequenceNumber, std::vector<char> const& packet);
    Packets peekReadySample();
    static std::string printSequenceNumbers(PacketMap const& packets);

    std::size_t waiting() const { return m_packets.size(); }
    unsigned short expected() const { return m_expected; }

private:
    Packets accept(unsigned short sequenceNumber, Packet packet);
    void store(unsigned short sequenceNumber, Packet packet);
    void releaseAll(Packets& result);

    std::int32_t const m_bufferLimit;
    PacketMap m_packets;
    unsigned short m_expected;
    bool m_started;
    LoggerDetail::LogCollapserMaker m_collapser;
    Utility::RtpPacketHeader m_header;
};

} // namespace rtsp
} // namespace Zelm
