// Demultiplexer of MPEG-2 transport streams (ISO/IEC 13818-1, 188-byte packets) into the bytes of
// one video elementary stream: the first program of the PAT, its PMT, one stream chosen from it,
// that stream's PES packets reassembled and handed on one payload at a time, each stamped with
// the time its first packet came (the RTP layer's wall-clock time, or without one the stream's
// programme clock anchored to the wall clock).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <boost/any.hpp>
#include <boost/function.hpp>

#include "LoggerHelper.h"
#include "filters/FilterInfo.h"
#include "filters/FilterTraits.h"
#include "filters/mpeg/InputTimestamp.h"

namespace Zelm {
namespace Utility {

class MPEG2TSParser : public LoggerDetail::LogCollapserMaker {
public:
    static std::size_t const PACKET_SIZE = 188;

    MPEG2TSParser();
    virtual ~MPEG2TSParser();

    virtual ILogger* getLogger() const = 0;
    virtual void emitInfo(boost::any const& info) = 0;

    // Takes whole transport packets from the front of in until one completes a PES payload, and
    // returns that payload; leaves a trailing partial packet in in.
    ByteRange process(ByteRange& in);
    // The payload handed on last is done with.
    void consume(ByteRange rest);
    // A loss of sync drops the PES packet being reassembled; program and stream stay.
    void handleInfo(boost::any const& info);

    // One 188-byte packet; the size of a PES payload that became ready, or 0.
    int processTSPacket(unsigned char const* packet);
    // Reads a PCR at field (the adaptation field's length byte).
    void processAdaptationField(unsigned char const* field, unsigned char const* packetEnd);
    // Appends one payload to a section; true when the section is complete.
    bool addSectionData(unsigned char const* begin, unsigned char const* end, bool payloadUnitStart,
                        std::vector<unsigned char>& section, int& sectionLength);
    void processPATPacket(unsigned char const* begin, unsigned char const* end, bool payloadUnitStart);
    void processPMTPacket(unsigned char const* begin, unsigned char const* end, bool payloadUnitStart);
    int processPESPacket(unsigned char const* begin, unsigned char const* end, bool payloadUnitStart);
    // Skips the header of the completed packet (for the stream ids that carry one); false when
    // there is none to skip and the bytes go out as they are.
    bool parsePES();
    // Reads nothing: PES time stamps are not used.
    void getPTSfromPES(unsigned char const* begin, unsigned char const* end);

    // Given a stream's media ("video") and encoding name ("MPV", "MP4V-ES", "H264"), answers
    // whether the owner takes it. Empty: the first stream of the PMT is taken, whatever its type.
    boost::function<bool(std::string const&, std::string const&)> onStreamFound;

    int pmtPid; // -1 until the PAT has been read
    int esPid;  // -1 until a PMT has yielded a stream

    // PES packets dropped for a gap in the continuity counter.
    std::uint64_t continuityErrors() const { return m_continuityErrors; }

private:
    void selectStream(int pid, int pcrPid);
    int finishPes();
    ByteRange handOn(std::size_t size);
    void dropPes();
    void updateClock(std::uint64_t ticks, bool discontinuity);
    std::uint64_t inputTime(bool& known) const;

    std::vector<unsigned char> m_patSection;
    int m_patSectionLength;
    std::vector<unsigned char> m_pmtSection;
    int m_pmtSectionLength;
    int m_pcrPid;

    // The PES packet being reassembled, header included, and its declared size (0: unbounded).
    std::vector<char> m_pesBuffer;
    std::size_t m_expectedPesSize;
    bool m_collecting;  // a unit start was seen and nothing of the packet has been lost since
    std::uint64_t m_pesTime;
    bool m_pesTimeKnown;
    bool m_pesComplete; // reassembled while the previous payload was still out
    // The payload handed on last (header stripped from the front).
    std::vector<char> m_ready;
    std::uint64_t m_readyTime;
    bool m_readyTimeKnown;
    std::size_t m_readyOffset;

    int m_lastContinuityCounter; // -1: none yet
    unsigned char m_lastPacket[PACKET_SIZE];
    std::uint64_t m_continuityErrors;

    // The programme clock on the wall clock: the wall time of the PCR the clock was anchored at,
    // and the 27 MHz ticks since then.
    bool m_clockKnown;
    std::uint64_t m_lastTicks;
    std::uint64_t m_anchorTime;
    std::uint64_t m_ticksSinceAnchor;

    InputTimestamp m_time;
    FilterInfo::Reusable<FilterInfo::StreamOutOfSync> m_outOfSyncInfo;
};

} // namespace Utility
} // namespace Zelm
