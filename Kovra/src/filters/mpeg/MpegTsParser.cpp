// MPEG-2 transport-stream demultiplexer (ISO/IEC 13818-1).
#include "filters/mpeg/MpegTsParser.h"

#include <cstring>

#include "Limits.h"
#include "filters/MediaClock.h"
#include "sdp/SdpConstants.h"

namespace Zelm {
namespace Utility {

namespace {

unsigned char const SYNC_BYTE = 0x47;
int const PAT_PID = 0;
unsigned char const PAT_TABLE_ID = 0x00;
unsigned char const PMT_TABLE_ID = 0x02;
int const NO_PCR_PID = 0x1FFF;
unsigned int const COLLAPSE_PERIOD = 500;

// The streams offered to the selector, by PMT stream_type.
struct StreamType {
    unsigned int type;
    char const* media;
    char const* encoding;
};
StreamType const STREAM_TYPES[] = {
    {0x02, SDP::VIDEO_MEDIA_DESCRIPTION, SDP::MIME_TYPE_MPV},
    {0x10, SDP::VIDEO_MEDIA_DESCRIPTION, SDP::MIME_TYPE_MP4VES},
    {0x1B, SDP::VIDEO_MEDIA_DESCRIPTION, SDP::MIME_TYPE_H264},
};

StreamType const* findStreamType(unsigned int type)
{
    for (StreamType const& row : STREAM_TYPES)
        if (row.type == type)
            return &row;
    return nullptr;
}

// The PES stream ids whose packets carry the optional header that is stripped: audio, video,
// private stream 1 and extended streams.
bool hasStrippedHeader(unsigned char streamId)
{
    return (streamId >= 0xC0 && streamId <= 0xEF) || streamId == 0xBD || streamId == 0xFD;
}

inline unsigned int be16(unsigned char const* p)
{
    return (unsigned(p[0]) << 8) | p[1];
}

// The PCR counts 27 MHz ticks; its 33-bit base (in 90 kHz units) wraps after about 26.5 hours.
std::uint64_t const PCR_WRAP = (std::uint64_t(1) << 33) * 300;
std::uint64_t const TICKS_PER_MILLISECOND = 27000;
// A step of the programme clock beyond this, or backwards, is a restart of the clock (a device
// that restarts its encoder, a spliced stream): the clock is anchored on the wall clock again.
std::uint64_t const PCR_MAXIMUM_STEP = 10 * 1000 * TICKS_PER_MILLISECOND;

} // namespace

MPEG2TSParser::MPEG2TSParser()
    : pmtPid(-1), esPid(-1), m_patSectionLength(-1), m_pmtSectionLength(-1), m_pcrPid(NO_PCR_PID),
      m_expectedPesSize(0), m_collecting(false), m_pesTime(0), m_pesTimeKnown(false), m_pesComplete(false),
      m_readyTime(0), m_readyTimeKnown(false), m_readyOffset(0), m_lastContinuityCounter(-1), m_lastPacket{},
      m_continuityErrors(0), m_clockKnown(false), m_lastTicks(0), m_anchorTime(0), m_ticksSinceAnchor(0)
{
}

MPEG2TSParser::~MPEG2TSParser() {}

ByteRange MPEG2TSParser::process(ByteRange& in)
{
    m_time.beginProcess();
    if (m_pesComplete) {
        // The PES packet that the last packet both began and ended goes out before more is read.
        m_pesComplete = false;
        if (int const size = finishPes())
            return handOn(static_cast<std::size_t>(size));
    }
    for (;;) {
        if (in.size() < PACKET_SIZE)
            return ByteRange(in.begin(), in.begin());
        if (static_cast<unsigned char>(in.front()) != SYNC_BYTE) {
            ZELM_DEBUG(getLogger(), "MPEGTS, out of sync.");
            char const* const sync = static_cast<char const*>(std::memchr(in.begin(), SYNC_BYTE, in.size()));
            in = ByteRange(sync ? sync : in.end(), in.end());
            continue;
        }
        unsigned char const* const packet = reinterpret_cast<unsigned char const*>(in.begin());
        in = ByteRange(in.begin() + PACKET_SIZE, in.end());
        if (int const size = processTSPacket(packet))
            return handOn(static_cast<std::size_t>(size));
    }
}

int MPEG2TSParser::processTSPacket(unsigned char const* packet)
{
    unsigned char const* const end = packet + PACKET_SIZE;
    int const pid = int((packet[1] & 0x1F) << 8) | packet[2];
    bool const unitStart = (packet[1] & 0x40) != 0;
    unsigned int const control = (packet[3] >> 4) & 3;
    if (control == 0)
        return 0;
    std::size_t start = 4;
    bool discontinuity = false;
    if (control & 2) {
        unsigned int const length = packet[4];
        if (pid == m_pcrPid)
            processAdaptationField(packet + 4, end);
        discontinuity = length > 0 && (packet[5] & 0x80) != 0;
        start += length + 1;
    }
    // An adaptation field that claims the whole packet or more leaves no payload.
    unsigned char const* const payload = start < PACKET_SIZE ? packet + start : end;
    if (control == 2)
        return 0;
    if (pid == esPid) {
        // Counted for every packet that carries payload, also one whose adaptation field leaves
        // it none.
        int const counter = packet[3] & 0x0F;
        if (m_lastContinuityCounter >= 0 && !discontinuity) {
            if (counter == m_lastContinuityCounter) {
                // A packet sent twice is taken once; a counter that does not move at all (some
                // muxers never advance it) is taken as continuing.
                if (std::memcmp(packet, m_lastPacket, PACKET_SIZE) == 0)
                    return 0;
            } else if (counter != ((m_lastContinuityCounter + 1) & 0x0F)) {
                ++m_continuityErrors;
                ZELM_LOG_COLLAPSED(*this, getLogger(), LogLevel::Warning, COLLAPSE_PERIOD,
                                   "MPEGTS, continuity counter of pid " << pid << " jumped from "
                                       << m_lastContinuityCounter << " to " << counter
                                       << ": the PES packet being reassembled is dropped.");
                emitInfo(m_outOfSyncInfo.any());
            }
        }
        m_lastContinuityCounter = counter;
        std::memcpy(m_lastPacket, packet, PACKET_SIZE);
        return payload < end ? processPESPacket(payload, end, unitStart) : 0;
    }
    if (payload >= end)
        return 0;
    if (pid == pmtPid) {
        if (esPid < 0)
            processPMTPacket(payload, end, unitStart);
        return 0;
    }
    if (pid == PAT_PID && pmtPid < 0)
        processPATPacket(payload, end, unitStart);
    return 0;
}

void MPEG2TSParser::processAdaptationField(unsigned char const* field, unsigned char const* packetEnd)
{
    std::size_t const length = field[0];
    if (length > static_cast<std::size_t>(packetEnd - field) - 1 || length < 7 || (field[1] & 0x10) == 0)
        return;
    std::uint64_t const base = (std::uint64_t(field[2]) << 25) | (std::uint64_t(field[3]) << 17)
                               | (std::uint64_t(field[4]) << 9) | (std::uint64_t(field[5]) << 1) | (field[6] >> 7);
    std::uint64_t const extension = (std::uint64_t(field[6] & 1) << 8) | field[7];
    updateClock(base * 300 + extension, (field[1] & 0x80) != 0);
}

void MPEG2TSParser::updateClock(std::uint64_t ticks, bool discontinuity)
{
    if (m_clockKnown && !discontinuity) {
        std::uint64_t const step = (ticks + PCR_WRAP - m_lastTicks) % PCR_WRAP;
        if (step <= PCR_MAXIMUM_STEP) {
            m_ticksSinceAnchor += step;
            m_lastTicks = ticks;
            return;
        }
    }
    m_clockKnown = true;
    m_anchorTime = MediaClock::now();
    m_ticksSinceAnchor = 0;
    m_lastTicks = ticks;
}

std::uint64_t MPEG2TSParser::inputTime(bool& known) const
{
    known = true;
    if (m_time.known())
        return m_time.current();
    if (m_clockKnown)
        return m_anchorTime + m_ticksSinceAnchor / TICKS_PER_MILLISECOND;
    // No clock in the stream and none from the transport: the time the packet came.
    return MediaClock::now();
}

bool MPEG2TSParser::addSectionData(unsigned char const* begin, unsigned char const* end, bool payloadUnitStart,
                                   std::vector<unsigned char>& section, int& sectionLength)
{
    if (payloadUnitStart) {
        unsigned int const pointer = *begin;
        if (pointer != 0)
            ZELM_INFO(getLogger(),
                      "MPEGTS, encountered section with non-zero pointer field. This is not supported yet.");
        section.clear();
        sectionLength = -1;
        if (static_cast<std::size_t>(end - begin) < 1 + pointer)
            return false;
        begin += 1 + pointer;
    } else if (section.empty() || (sectionLength >= 0 && section.size() >= static_cast<std::size_t>(sectionLength))) {
        // A continuation of a section whose start was not seen, or of one already complete.
        return false;
    }
    section.insert(section.end(), begin, end);
    if (sectionLength < 0) {
        if (section.size() < 3)
            return false;
        sectionLength = int(be16(&section[1]) & 0x0FFF) + 3;
        if (static_cast<std::size_t>(sectionLength) > Limits::MPEG_TS_SECTION_SIZE) {
            ZELM_LOG_COLLAPSED(*this, getLogger(), LogLevel::Warning, COLLAPSE_PERIOD,
                               "MPEGTS, section of " << sectionLength
                                                     << " bytes is longer than a PAT or PMT may be: dropped.");
            section.clear();
            sectionLength = -1;
            return false;
        }
    }
    if (section.size() < static_cast<std::size_t>(sectionLength))
        return false;
    section.resize(static_cast<std::size_t>(sectionLength));
    return true;
}

void MPEG2TSParser::processPATPacket(unsigned char const* begin, unsigned char const* end, bool payloadUnitStart)
{
    if (!addSectionData(begin, end, payloadUnitStart, m_patSection, m_patSectionLength)
        || m_patSection[0] != PAT_TABLE_ID)
        return;
    std::size_t const size = m_patSection.size();
    ZELM_DEBUG(getLogger(), "MPEGTS, Got PAT of size: " << size);
    // Four-byte entries from byte 8 up to the CRC.
    for (std::size_t p = 8; size >= 4 && p + 4 <= size - 4; p += 4) {
        unsigned int const program = be16(&m_patSection[p]);
        int const pid = int(be16(&m_patSection[p + 2]) & 0x1FFF);
        if (program == 0)
            continue; // the network PID
        ZELM_DEBUG(getLogger(), "MPEGTS, program: num=" << program << ", PMT pid=" << pid);
        if (pmtPid < 0)
            pmtPid = pid;
        else if (pid != pmtPid)
            ZELM_INFO(getLogger(), "MPEGTS, more than one PMT table in stream. Current PMT pid = "
                                       << pmtPid << ", while in the stream found pid = " << pid);
    }
}

void MPEG2TSParser::processPMTPacket(unsigned char const* begin, unsigned char const* end, bool payloadUnitStart)
{
    if (!addSectionData(begin, end, payloadUnitStart, m_pmtSection, m_pmtSectionLength)
        || m_pmtSection[0] != PMT_TABLE_ID || m_pmtSection.size() < 12)
        return;
    std::vector<unsigned char> const& s = m_pmtSection;
    std::size_t const size = s.size();
    int const pcrPid = int(be16(&s[8]) & 0x1FFF);
    ZELM_DEBUG(getLogger(), "MPEGTS, Got PMT of size: " << size << ". program=" << be16(&s[3])
                                                        << ", pcrPID=" << pcrPid);
    std::size_t const entriesEnd = size - 4; // the CRC
    std::size_t p = 12 + (be16(&s[10]) & 0x0FFF);
    while (p + 5 <= entriesEnd) {
        unsigned int const type = s[p];
        int const pid = int(be16(&s[p + 1]) & 0x1FFF);
        std::size_t const descriptors = be16(&s[p + 3]) & 0x0FFF;
        ZELM_DEBUG(getLogger(), "MPEGTS, found PES: pid=" << pid << ", type=" << type);
        p += 5 + descriptors;
        if (!onStreamFound) {
            selectStream(pid, pcrPid);
            return;
        }
        if (StreamType const* const row = findStreamType(type)) {
            if (onStreamFound(row->media, row->encoding)) {
                selectStream(pid, pcrPid);
                return;
            }
        }
    }
    ZELM_INFO(getLogger(), "MPEGTS, no PES stream selected from PMT.");
}

void MPEG2TSParser::selectStream(int pid, int pcrPid)
{
    m_pcrPid = pcrPid;
    if (esPid == pid)
        return;
    if (esPid >= 0)
        ZELM_INFO(getLogger(), "MPEGTS, changing PES pid from " << esPid << " to " << pid);
    esPid = pid;
    m_lastContinuityCounter = -1;
    dropPes();
}

int MPEG2TSParser::processPESPacket(unsigned char const* begin, unsigned char const* end, bool payloadUnitStart)
{
    int ready = 0;
    if (payloadUnitStart) {
        // The packet before ends here: its end is signalled only by the start of this one when
        // its length was left open.
        if (m_collecting)
            ready = finishPes();
        if (end - begin < 3 || begin[0] != 0 || begin[1] != 0 || begin[2] != 1) {
            ZELM_LOG_COLLAPSED(*this, getLogger(), LogLevel::Warning, COLLAPSE_PERIOD,
                               "MPEGTS, PES packet of pid " << esPid << " without its start code dropped.");
            return ready;
        }
        getPTSfromPES(begin, end);
        bool known = false;
        m_pesTime = inputTime(known);
        m_pesTimeKnown = known;
        m_pesBuffer.assign(begin, end);
        m_collecting = true;
        m_expectedPesSize = 0;
        if (m_pesBuffer.size() >= 6) {
            std::size_t const length = be16(reinterpret_cast<unsigned char const*>(&m_pesBuffer[4]));
            if (length != 0)
                m_expectedPesSize = length + 6;
        }
    } else {
        if (!m_collecting)
            return 0; // the rest of a PES packet whose beginning was not seen or was damaged
        std::size_t const n = static_cast<std::size_t>(end - begin);
        if (m_pesBuffer.size() + n > Limits::MPEG_TS_PES_SIZE) {
            ZELM_LOG_COLLAPSED(*this, getLogger(), LogLevel::Error, COLLAPSE_PERIOD,
                               "MPEGTS, PES packet of pid " << esPid << " outgrew " << Limits::MPEG_TS_PES_SIZE
                                                            << " bytes: it is dropped.");
            emitInfo(m_outOfSyncInfo.any());
            return 0;
        }
        m_pesBuffer.insert(m_pesBuffer.end(), begin, end);
    }
    if (m_expectedPesSize == 0 || m_pesBuffer.size() < m_expectedPesSize)
        return ready;
    // Complete by its declared size.
    if (ready > 0) {
        // The older packet goes out first and this one with the next call, so neither is broken;
        // the line still tells that one transport packet ended two PES packets.
        ZELM_INFO(getLogger(), "MPEGTS, two consequential PES packets in single TS packet. The returned packet "
                               "may be broken.");
        m_pesComplete = true;
        return ready;
    }
    return finishPes();
}

int MPEG2TSParser::finishPes()
{
    m_collecting = false;
    if (m_expectedPesSize != 0 && m_pesBuffer.size() > m_expectedPesSize)
        m_pesBuffer.resize(m_expectedPesSize);
    m_ready.swap(m_pesBuffer);
    m_pesBuffer.clear();
    m_readyTime = m_pesTime;
    m_readyTimeKnown = m_pesTimeKnown;
    parsePES();
    return static_cast<int>(m_ready.size() - m_readyOffset);
}

bool MPEG2TSParser::parsePES()
{
    // The packet begins with its start code (checked when it began): only the header is skipped.
    m_readyOffset = 0;
    std::size_t const size = m_ready.size();
    if (size < 9 || !hasStrippedHeader(static_cast<unsigned char>(m_ready[3])))
        return false;
    std::size_t const header = 9 + static_cast<unsigned char>(m_ready[8]);
    m_readyOffset = header < size ? header : size;
    return true;
}

void MPEG2TSParser::getPTSfromPES(unsigned char const*, unsigned char const*)
{
    // A PES packet's time is the time its first transport packet came (inputTime), not its PTS.
}

ByteRange MPEG2TSParser::handOn(std::size_t size)
{
    if (m_readyTimeKnown)
        m_time.announce([this](boost::any const& info) { emitInfo(info); }, m_readyTime);
    m_time.outputHandedOn();
    char const* const begin = m_ready.data() + m_readyOffset;
    return ByteRange(begin, begin + size);
}

void MPEG2TSParser::dropPes()
{
    m_pesBuffer.clear();
    m_collecting = false;
    m_pesComplete = false;
    m_expectedPesSize = 0;
}

void MPEG2TSParser::consume(ByteRange)
{
    m_time.outputConsumed();
}

void MPEG2TSParser::handleInfo(boost::any const& info)
{
    m_time.handleInfo(info);
    if (FilterInfo::is<FilterInfo::StreamOutOfSync>(info)) {
        dropPes();
        m_lastContinuityCounter = -1;
    }
}

} // namespace Utility
} // namespace Zelm
