// Program-stream parser filter (ISO/IEC 13818-1, 2.5.3 and 2.5.4): a strict block grammar over
// packs, system headers, program stream maps and the PES packets of the followed streams.
#include "filters/ps/PSParserFilter.h"

#include <algorithm>
#include <iomanip>

#include "LoggerHelper.h"
#include "core/StringUtils.h"
#include "core/Time.h"

namespace Zelm {
namespace Utility {

namespace {

unsigned char const PACK_ID = 0xBA;
unsigned char const SYSTEM_HEADER_ID = 0xBB;
unsigned char const STREAM_MAP_ID = 0xBC;
unsigned char const PRIVATE_STREAM_1_ID = 0xBD;
unsigned char const PADDING_ID = 0xBE;
unsigned char const PRIVATE_STREAM_2_ID = 0xBF;
unsigned char const PACK_START[] = {0x00, 0x00, 0x01, PACK_ID};

// The PTS counts 90 kHz ticks in 33 bits and wraps after about 26.5 hours.
std::uint64_t const PTS_WRAP = std::uint64_t(1) << 33;
// A step of more than half the PTS range is read as a wrap: backwards it is the PTS passing
// 2^33, forwards it is a late PTS from before the wrap.
std::uint64_t const PTS_HALF_RANGE = std::uint64_t(1) << 32;
unsigned int const TICKS_PER_MILLISECOND = 90;

inline std::size_t be16(unsigned char const* p)
{
    return (std::size_t(p[0]) << 8) | p[1];
}

struct Hex2 {
    unsigned int value;
};
std::ostream& operator<<(std::ostream& out, Hex2 hex)
{
    std::ios_base::fmtflags const flags = out.flags();
    char const fill = out.fill('0');
    out << std::uppercase << std::hex << std::setw(2) << (hex.value & 0xFF);
    out.flags(flags);
    out.fill(fill);
    return out;
}
inline Hex2 hex2(unsigned char value)
{
    return Hex2{value};
}

inline unsigned char const* bytes(ByteRange const& range)
{
    return reinterpret_cast<unsigned char const*>(range.begin());
}

} // namespace

PSParserFilter::PSParserFilter(unsigned char audioStreamId, std::uint64_t timestampBase, bool allowPtsBackwards)
    : payloadLength(0), state(BlockStart), videoStreamId(DEFAULT_VIDEO_STREAM_ID), videoStreamType(0),
      audioStreamId(audioStreamId), audioStreamType(0), allowPtsBackwards(allowPtsBackwards),
      timestampBase(timestampBase)
{
}

PSParserFilter::~PSParserFilter() {}

void PSParserFilter::setVideoStreamNum(unsigned int number)
{
    videoStreamId = static_cast<unsigned char>(DEFAULT_VIDEO_STREAM_ID | (number & 0x0F));
    videoStreamType = 0;
}

void PSParserFilter::setOnVideoStreamCodecFound(boost::function<void(char)> callback)
{
    onVideoStreamCodecFound = callback;
    videoStreamType = 0;
}

void PSParserFilter::setOnAudioStreamCodecFound(boost::function<void(char)> callback)
{
    onAudioStreamCodecFound = callback;
    audioStreamType = 0;
}

void PSParserFilter::setOnAudioFrame(boost::function<void(char const*, unsigned long, unsigned long)> callback)
{
    onAudioFrame = callback;
}

void PSParserFilter::setOnStreamCodecChanged(boost::function<void()> callback)
{
    onStreamCodecChanged = callback;
}

void PSParserFilter::handleInfo(boost::any const& info)
{
    if (FilterInfo::is<FilterInfo::StreamOutOfSync>(info)) {
        payloadLength = 0;
        state = BlockStart;
    }
}

ByteRange PSParserFilter::process(ByteRange& input)
{
    // Headers, audio and skipped payloads and resynchronisation go on within one call: a chain
    // fed datagram by datagram drops what a filter leaves, which would lose the rest of a pack.
    for (;;) {
        Step step = Continue;
        switch (state) {
        case BlockStart:
        case AfterPack:
        case StreamMap:
        case PesHeader:
            step = acceptBlock(input);
            break;
        case VideoPayload:
        case AudioPayload:
        case SkipPayload: {
            if (std::size_t(input.size()) < payloadLength)
                return ByteRange(input.end(), input.end());
            ByteRange const payload(input.begin(), input.begin() + payloadLength);
            State const current = state;
            input.advance_begin(payloadLength);
            payloadLength = 0;
            state = BlockStart;
            if (current == VideoPayload) {
                if (videoClock.lastTimestamp != 0)
                    emitInfo(m_timeStampInfo.with(FilterInfo::SetTimeStamp{videoClock.lastTimestamp}));
                return payload;
            }
            if (current == AudioPayload && onAudioFrame)
                onAudioFrame(payload.begin(), static_cast<unsigned long>(payload.size()),
                    static_cast<unsigned long>(audioClock.lastTimestamp));
            break;
        }
        case Resync:
        default: {
            char const* const found = std::search(input.begin(), input.end(), PACK_START,
                PACK_START + sizeof PACK_START, [](char a, unsigned char b) { return static_cast<unsigned char>(a) == b; });
            if (found == input.end()) {
                input = ByteRange(input.end(), input.end());
                payloadLength = 0;
                return input;
            }
            input = ByteRange(found, input.end());
            state = BlockStart;
            break;
        }
        }
        if (step == NeedMore)
            return ByteRange(input.end(), input.end());
    }
}

PSParserFilter::Step PSParserFilter::acceptBlock(ByteRange& input)
{
    if (input.size() < 5)
        return NeedMore;
    unsigned char const id = bytes(input)[3];
    bool const pes = id == videoStreamId || id == audioStreamId;
    if ((id == PADDING_ID || id == PRIVATE_STREAM_2_ID) && state != StreamMap) {
        // Padding and private stream 2 (navigation data) stand between the packets of recorder
        // and DVD output. They carry no optional header: skipped by their length, so that the
        // rest of their pack is kept.
        if (input.size() < 6)
            return NeedMore;
        payloadLength = static_cast<std::uint16_t>(be16(bytes(input) + 4));
        input.advance_begin(6);
        state = SkipPayload;
        return Continue;
    }
    switch (state) {
    case BlockStart:
        if (id == PACK_ID)
            return readPackHeader(input);
        if (pes || id == PRIVATE_STREAM_1_ID)
            return readPesHeader(input);
        break;
    case AfterPack:
        if (id == SYSTEM_HEADER_ID)
            return readSystemHeader(input);
        if (id == STREAM_MAP_ID)
            return readStreamMap(input);
        if (pes)
            return readPesHeader(input);
        break;
    case StreamMap:
        if (id == STREAM_MAP_ID)
            return readStreamMap(input);
        break;
    default:
        if (pes || id == PRIVATE_STREAM_1_ID)
            return readPesHeader(input);
        break;
    }
    unexpectedBlock(id);
    return Continue;
}

void PSParserFilter::unexpectedBlock(unsigned char id)
{
    ZELM_ERROR(getLogger(), " Unexpected block type 0x" << hex2(id));
    state = Resync;
}

PSParserFilter::Step PSParserFilter::readPackHeader(ByteRange& input)
{
    // The MPEG-2 layout; its marker bits are not checked.
    if (input.size() < 15)
        return NeedMore;
    std::size_t const size = 14 + (bytes(input)[13] & 7);
    if (std::size_t(input.size()) < size)
        return NeedMore;
    input.advance_begin(static_cast<std::ptrdiff_t>(size));
    state = AfterPack;
    return Continue;
}

PSParserFilter::Step PSParserFilter::readSystemHeader(ByteRange& input)
{
    if (input.size() < 7)
        return NeedMore;
    std::size_t const size = 6 + be16(bytes(input) + 4);
    if (std::size_t(input.size()) < size)
        return NeedMore;
    input.advance_begin(static_cast<std::ptrdiff_t>(size));
    state = StreamMap;
    return Continue;
}

PSParserFilter::Step PSParserFilter::readStreamMap(ByteRange& input)
{
    unsigned char const* const p = bytes(input);
    std::size_t const available = input.size();
    if (available < 11)
        return NeedMore;
    std::size_t const size = 6 + be16(p + 4);
    // A map is read only once something follows it.
    if (available <= size)
        return NeedMore;
    std::size_t const infoLength = be16(p + 8);
    if (12 + infoLength <= size) {
        if (available <= 12 + infoLength)
            return NeedMore;
        std::size_t const mapLength = be16(p + 10 + infoLength);
        if (mapLength != 0) {
            if (available <= 16 + infoLength)
                return NeedMore;
            // The entries end where the map says, and never past the map itself. An entry's size
            // is taken whole (not modulo 65536), so every entry advances the walk.
            std::size_t offset = 12 + infoLength;
            std::size_t const limit = std::min(size, offset + mapLength);
            std::size_t remaining = mapLength;
            while (offset + 4 <= limit) {
                std::size_t const entrySize = 4 + be16(p + offset + 2);
                // Descriptors are looked at only within the map.
                std::size_t const descriptors = remaining > entrySize ? std::min(entrySize, size - offset) : 0;
                readStreamMapEntry(p + offset, descriptors, p + size);
                if (remaining <= entrySize)
                    break;
                remaining -= entrySize;
                offset += entrySize;
            }
        }
    }
    // A map whose descriptors overrun it is skipped whole: its entries cannot be located.
    input.advance_begin(static_cast<std::ptrdiff_t>(size));
    state = PesHeader;
    return Continue;
}

void PSParserFilter::readStreamMapEntry(unsigned char const* entry, std::size_t descriptorsSize,
                                        unsigned char const* end)
{
    char const type = static_cast<char>(entry[0]);
    unsigned char const id = entry[1];
    ILogger* const logger = getLogger();
    std::map<char, char>::iterator const known = streamTypes.find(static_cast<char>(id));
    if (known != streamTypes.end()) {
        if (known->second == type)
            return;
        ZELM_ERROR(logger, " Type of PS stream 0x" << hex2(id) << " changed from 0x"
                                                   << hex2(static_cast<unsigned char>(known->second)) << " to 0x"
                                                   << hex2(static_cast<unsigned char>(type)));
        known->second = type;
        if ((id == videoStreamId || id == audioStreamId) && onStreamCodecChanged)
            onStreamCodecChanged();
    } else {
        streamTypes.insert(std::make_pair(static_cast<char>(id), type));
        char const* name = "unexpected";
        boost::function<void(char)>* callback = nullptr;
        if (id == videoStreamId && videoStreamType == 0) {
            name = "video";
            videoStreamType = static_cast<unsigned char>(type);
            callback = &onVideoStreamCodecFound;
        } else if (id == audioStreamId && audioStreamType == 0) {
            name = "audio";
            audioStreamType = static_cast<unsigned char>(type);
            callback = &onAudioStreamCodecFound;
        }
        ZELM_DEBUG(logger, " Found new " << name << " PS stream 0x" << hex2(id) << " type 0x"
                                         << hex2(static_cast<unsigned char>(type)));
        if (callback && *callback)
            (*callback)(type);
    }
    if (descriptorsSize == 0 || !LoggerDetail::levelPasses(logger, LogLevel::Debug))
        return;
    for (std::size_t offset = 4; offset + 2 < descriptorsSize;) {
        unsigned char const tag = entry[offset];
        std::size_t const length = entry[offset + 1];
        if (length > descriptorsSize || entry + offset + 2 + length > end)
            break;
        ZELM_DEBUG(logger, "   attrubute 0x" << hex2(tag) << " len: " << length << ": "
                                             << bytesToHex(entry + offset + 2, length));
        offset += length + 2;
    }
}

PSParserFilter::Step PSParserFilter::readPesHeader(ByteRange& input)
{
    unsigned char const* const p = bytes(input);
    std::size_t const available = input.size();
    if (available < 10)
        return NeedMore;
    std::size_t const headerDataLength = p[8];
    if (available <= headerDataLength + 9)
        return NeedMore;
    unsigned char const id = p[3];
    std::size_t const packetLength = be16(p + 4);
    if (packetLength < 3 + headerDataLength) {
        // A packet shorter than its own header: its payload length is meaningless, and waiting
        // for it (modulo 65536) would hold up to 64 KiB of the stream. Find the next pack.
        state = Resync;
        return Continue;
    }
    if ((p[7] & 0x80) && headerDataLength >= 5) {
        std::uint64_t const pts = (std::uint64_t((p[9] >> 1) & 0x07) << 30) | (std::uint64_t(p[10]) << 22)
            | (std::uint64_t(p[11] >> 1) << 15) | (std::uint64_t(p[12]) << 7) | (std::uint64_t(p[13]) >> 1);
        processTimestamp(static_cast<unsigned long>(pts), id == videoStreamId);
    }
    input.advance_begin(static_cast<std::ptrdiff_t>(9 + headerDataLength));
    payloadLength = static_cast<std::uint16_t>(packetLength - 3 - headerDataLength);
    state = id == videoStreamId ? VideoPayload : id == audioStreamId ? AudioPayload : SkipPayload;
    return Continue;
}

void PSParserFilter::processTimestamp(unsigned long ptsValue, bool video)
{
    Clock& clock = video ? videoClock : audioClock;
    // Multiplexers (GStreamer's among them) start a stream's PTS at 0: a first PTS of 0 is the
    // stream's start, not a missing one. Later, a 0 comes from devices that write an empty PTS
    // field, and is ignored.
    if (ptsValue == 0 && clock.started)
        return;
    std::uint64_t pts = std::uint64_t(ptsValue) + clock.wrapOffset;
    if (clock.started) {
        // The 33-bit PTS wraps: the clock counts on instead of freezing for the next 26.5 hours.
        if (pts + PTS_HALF_RANGE < clock.lastPts) {
            clock.wrapOffset += PTS_WRAP;
            pts += PTS_WRAP;
        } else if (clock.wrapOffset >= PTS_WRAP && pts > clock.lastPts + PTS_HALF_RANGE) {
            pts -= PTS_WRAP;
        }
    }
    if (!clock.started) {
        clock.started = true;
        clock.firstPtsMs = pts / TICKS_PER_MILLISECOND;
    }
    // A PTS before the first one (accepted backwards) counts down from the base, but never below 0.
    std::uint64_t const ptsMs = pts / TICKS_PER_MILLISECOND;
    std::uint64_t const timestamp = ptsMs >= clock.firstPtsMs ? ptsMs - clock.firstPtsMs + timestampBase
        : timestampBase > clock.firstPtsMs - ptsMs ? timestampBase - (clock.firstPtsMs - ptsMs)
                                                   : 0;
    if (!allowPtsBackwards && pts < clock.lastPts) {
        if (video)
            ZELM_ERROR(getLogger(), " Unexpected video pts was received: "
                                        << pts << "=(" << timestampToString(timestamp) << "), when prev pts="
                                        << clock.lastPts << "=(" << timestampToString(clock.previousTimestamp) << ")");
        return;
    }
    clock.previousTimestamp = clock.lastTimestamp;
    clock.lastPts = pts;
    clock.lastTimestamp = timestamp;
}

} // namespace Utility
} // namespace Zelm
