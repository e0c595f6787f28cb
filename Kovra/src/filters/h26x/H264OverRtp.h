// Depacketiser of the RTP payload format for H.264 (RFC 6184): single NAL unit packets, STAP-A
// and FU-A/FU-B become an Annex B byte stream, each NAL unit behind the start code 00 00 00 01.
// Parameter sets from the SDP (sprop-parameter-sets) are put in front of the first packet.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include <boost/any.hpp>

#include "LoggerHelper.h"
#include "filters/FilterInfo.h"
#include "filters/FilterOutputBuffer.h"
#include "filters/FilterTraits.h"
#include "sdp/SessionDescription.h"

namespace Zelm {
namespace Utility {

// A packet's NAL units are handed to the next link without copying: the start codes come from
// the filter, the units straight from the packet, one range per process call. Only what the next
// link leaves, and the SDP parameter sets, are kept in the filter's own buffer.
class H264OverRTPFilter : public LoggerDetail::LogCollapserMaker {
public:
    H264OverRTPFilter();
    virtual ~H264OverRTPFilter();

    virtual ILogger* getLogger() const = 0;
    // A fragmented unit that will never be finished tells the chain that the stream lost sync.
    virtual void emitInfo(boost::any const& info) = 0;

    ByteRange process(ByteRange& in);
    void consume(ByteRange rest);
    void handleInfo(boost::any const& info);

    // text: the value of sprop-parameter-sets, Base64 NAL units separated by commas.
    void addSpropParameterSets(std::string const& text);
    // The sprop-parameter-sets of the video section of a session description of its own.
    void addSdp(std::vector<SDP::SessionDescription> const& sessions);

    // A fragmentation unit with its start bit has been seen since the last loss of sync.
    bool fragmentStarted() const { return m_fragmentStarted; }

private:
    enum class Packet { None, Single, Raw, Fragment, Aggregation };

    bool beginPacket(ByteRange& in);
    ByteRange nextPiece(ByteRange& in);
    ByteRange copyRemainingPieces(ByteRange& in);
    ByteRange dropPacket(ByteRange& in);
    void loseSync(char const* reason);
    void addParameterSets(std::vector<std::string> const& pieces);

    FilterOutputBuffer m_output;
    bool m_fragmentStarted;
    bool m_fragmentOpen;          // a started fragmented unit has not seen its end bit

    // The packet being handed on.
    Packet m_packet;
    bool m_bodyNext;              // the start code (or rebuilt header) was handed on; the unit follows
    char const* m_body;           // fragment payload
    char const* m_lastUnit;       // aggregation: size field of the last unit that holds bytes
    char m_startCode[5];          // start code and, for a first fragment, the rebuilt NAL header
    std::size_t m_startCodeSize;

    ByteRange m_handedOut;        // last range given to the next link
    bool m_handedOutFromBuffer;
    bool m_packetUntouched = false; // the last piece straight from the packet left the input as it came
    FilterInfo::Reusable<FilterInfo::StreamOutOfSync> m_outOfSyncInfo;
};

} // namespace Utility
} // namespace Zelm
