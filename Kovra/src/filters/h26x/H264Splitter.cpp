// The H.264 stream splitter: a NAL-unit state machine over the scanned byte stream. Each time a
// start code is found, the state decides what to do with the unit that has just ended; frame
// boundaries come from the slice headers (ITU-T H.264 7.4.1.2.4), parameter sets from the SPS and
// PPS (7.3.2.1, 7.3.2.2).
#include "filters/h26x/H264Splitter.h"

#include <climits>
#include <map>

#include "Limits.h"
#include "filters/h26x/NalScanner.h"

namespace {

// Parameter-set ids the standard allows; larger ones come only from damaged or hostile streams.
unsigned int const MAX_SPS_ID = 31;
unsigned int const MAX_PPS_ID = 255;
unsigned int const MAX_LOG2_MAX_FRAME_NUM_MINUS4 = 12;
unsigned int const MAX_POC_CYCLE_LENGTH = 255;

enum NalType : unsigned int {
    NAL_UNSPECIFIED = 0,
    NAL_SEI = 6,
    NAL_SPS = 7,
    NAL_PPS = 8,
    NAL_AUD = 9,
    NAL_FILLER = 12,
};

struct SpsInfo {
    std::uint32_t log2MaxFrameNumMinus4 = 0;
    bool separateColourPlane = false;
    bool frameMbsOnly = true;
};

} // namespace

// The context of one splitter: the scanned stream, the frame being built and what is known of the
// parameter sets.
class StreamContext {
public:
    enum NaluState {
        InitialState,
        IdleNaluState,
        RecoveryState,
        GatherInitialSpsState,
        GatherInitialPpsState,
        GatherSpsState,
        GatherPpsState,
        GatherSlicesState,
        GatherSEIState,
        GatherFillerState,
    };

    explicit StreamContext(H264Splitter* splitter) : owner(splitter) {}

    void split(unsigned char const* data, std::uint64_t size);
    void run();
    void reset();
    void endOfStream();

    H264Splitter* owner;
    NaluState state = InitialState;
    NaluScanner scanner;
    RubberBuffer paramSetBuffer;
    RubberBuffer frameBuffer;
    RubberBuffer seiBuffer;
    std::map<unsigned int, RubberBuffer> spsMap;
    std::map<unsigned int, RubberBuffer> ppsMap;
    std::map<unsigned int, SpsInfo> spsInfo;
    std::map<unsigned int, unsigned int> ppsToSps;
    std::uint32_t stopRequested = 0;
    bool keyFrame = true;
    bool frameStarted = false;
    bool pending = false;
    bool paramSetsChanged = false;
    // After a buffer limit was passed, frames are dropped until a key frame.
    bool skipToKeyFrame = false;
    std::uint64_t overflowCount = 0;
    std::uint64_t streamTag = 0;
    std::uint64_t frameTag = 0;

private:
    void handle();
    void commonChoice();
    void dispatch();
    void readSliceHeader();
    void continuePicture();
    void appendPending();
    void flushFrame();
    void deliver(unsigned char* data, std::uint64_t size, bool key);
    void deliverSei();
    void rebuildParamSets();
    void parseSps();
    void parsePps();
    void storeParameterSet(unsigned int id, std::map<unsigned int, RubberBuffer>& map);
    void dropToKeyFrame();
    bool gatherParameterSet(unsigned int type);

    unsigned int typeAt(NaluPosition const& position) const { return scanner.header(position) & 0x1F; }
    unsigned int newType() const { return typeAt(scanner.naluStart); }
    std::uint64_t regionSize() const { return scanner.naluStart.offset - scanner.regionStart.offset; }
    void moveRegionStart() { scanner.regionStart = scanner.naluStart; }
};

void StreamContext::split(unsigned char const* data, std::uint64_t size)
{
    // A stream without start codes, or a frame that never ends, would grow the buffer for ever.
    if (scanner.keptBytes() + size > Zelm::Limits::H264_SPLITTER_BUFFER_SIZE) {
        dropToKeyFrame();
        if (size > Zelm::Limits::H264_SPLITTER_BUFFER_SIZE)
            return;
    }
    scanner.append(data, size);
    run();
}

void StreamContext::run()
{
    stopRequested = 0;
    while (scanner.nextNalu()) {
        handle();
        if (stopRequested != 0)
            return;
    }
}

void StreamContext::handle()
{
    switch (state) {
    case InitialState:
    case IdleNaluState:
        moveRegionStart();
        if (newType() == NAL_SPS)
            state = GatherInitialSpsState;
        else if (newType() == NAL_PPS)
            state = GatherInitialPpsState;
        else if (state == IdleNaluState && !spsMap.empty() && !ppsMap.empty())
            dispatch(); // a delimiter led here, but the parameter sets are known
        else
            state = IdleNaluState;
        return;
    case GatherInitialSpsState:
        gatherParameterSet(NAL_SPS);
        commonChoice();
        return;
    case GatherInitialPpsState:
        gatherParameterSet(NAL_PPS);
        commonChoice();
        return;
    case RecoveryState:
        // After a loss the bytes before the first start code are the rest of a unit whose start is
        // gone; from the first start code on, units are handled as the stream has them.
        if (scanner.regionStart.startCodeLength != 0
            && (typeAt(scanner.regionStart) == NAL_SPS || typeAt(scanner.regionStart) == NAL_PPS)) {
            gatherParameterSet(typeAt(scanner.regionStart));
        } else {
            moveRegionStart();
        }
        commonChoice();
        return;
    case GatherSpsState:
        gatherParameterSet(NAL_SPS);
        dispatch();
        return;
    case GatherPpsState:
        gatherParameterSet(NAL_PPS);
        dispatch();
        return;
    case GatherSEIState:
        if (owner->seiEnabled) {
            deliverSei();
            std::uint64_t const payload = scanner.seiStart.headerOffset() + 1;
            seiBuffer.clear();
            if (scanner.naluStart.offset > payload)
                seiBuffer.append(scanner.at(payload), scanner.naluStart.offset - payload);
            moveRegionStart();
        }
        dispatch();
        return;
    case GatherFillerState:
        moveRegionStart();
        dispatch();
        return;
    case GatherSlicesState:
        dispatch();
        return;
    }
}

// Parses the SPS or PPS that makes up the region and stores it; one that cannot be read is
// dropped, and the unit after it is handled as usual.
bool StreamContext::gatherParameterSet(unsigned int type)
{
    try {
        if (regionSize() > Zelm::Limits::H264_PARAMETER_SET_SIZE)
            throw BitReader::Invalid();
        if (type == NAL_SPS)
            parseSps();
        else
            parsePps();
        return true;
    } catch (std::runtime_error const&) {
        moveRegionStart();
        return false;
    }
}

void StreamContext::commonChoice()
{
    unsigned int const type = newType();
    if (type == NAL_AUD) {
        state = IdleNaluState;
    } else if (!spsMap.empty() && !ppsMap.empty()) {
        dispatch();
    } else if (type == NAL_SPS) {
        state = GatherInitialSpsState;
    } else if (type == NAL_PPS) {
        state = GatherInitialPpsState;
    } else {
        state = IdleNaluState;
    }
}

void StreamContext::dispatch()
{
    unsigned char const header = scanner.header(scanner.naluStart);
    unsigned int const type = header & 0x1F;
    bool const invalid = (header & 0x80) != 0;
    if (invalid || type == NAL_AUD || type == NAL_FILLER || type == NAL_UNSPECIFIED || type == NAL_SEI) {
        if (pending) {
            appendPending();
        } else {
            moveRegionStart();
            scanner.seiStart = scanner.naluStart;
        }
        state = (!invalid && type == NAL_SEI) ? GatherSEIState : GatherFillerState;
        return;
    }
    switch (type) {
    case NAL_SPS:
    case NAL_PPS:
        // Parameter sets may stand between the slices of one picture (GStreamer's payloader puts
        // them in front of every IDR slice): the frame ends with the next picture's first slice.
        if (pending)
            appendPending();
        else
            moveRegionStart();
        state = type == NAL_SPS ? GatherSpsState : GatherPpsState;
        return;
    case 1:
    case 2:
    case 3:
    case 4:
    case 5:
        state = GatherSlicesState;
        readSliceHeader();
        return;
    default:
        // Other units are not interpreted: they stay in the region and travel with it.
        return;
    }
}

void StreamContext::readSliceHeader()
{
    std::uint64_t const headerOffset = scanner.naluStart.headerOffset();
    try {
        BitReader reader(scanner.at(headerOffset), scanner.end - headerOffset);
        reader.skipBits(8);
        if (reader.readUe() != 0) {
            continuePicture(); // a later slice of the current picture
            return;
        }
        reader.readUe(); // slice_type
        std::uint32_t const ppsId = reader.readUe();
        auto const pps = ppsId <= MAX_PPS_ID ? ppsToSps.find(ppsId) : ppsToSps.end();
        auto const sps = pps != ppsToSps.end() ? spsInfo.find(pps->second) : spsInfo.end();
        if (sps == spsInfo.end()) {
            continuePicture(); // nothing known to read further with: it continues the picture
            return;
        }
        if (sps->second.separateColourPlane)
            reader.skipBits(2);
        reader.readBits(sps->second.log2MaxFrameNumMinus4 + 4); // frame_num
        if (!sps->second.frameMbsOnly && reader.readFlag() && reader.readFlag()) {
            continuePicture(); // the bottom field belongs to the frame of its top field
            return;
        }
    } catch (BitReader::EndOfData const&) {
        // The header is not all here yet: look at the same unit again with the next bytes.
        stopRequested = 1;
        scanner.requestRecheck();
        return;
    } catch (BitReader::Invalid const&) {
        // A header no encoder writes: leave the unit with the picture it came in.
        continuePicture();
        return;
    }

    flushFrame();
    // The byte after the NAL header starts with first_mb_in_slice (0, one bit "1") and then
    // slice_type: I (2, 7) and SI (4, 9) make a key frame.
    unsigned char const b = *scanner.at(headerOffset + 1);
    keyFrame = (b & 0x80) != 0 && ((b & 0x70) == 0x30 || (b & 0x7C) == 0x14 || (b & 0x7D) == 0x08);
    pending = true;
    frameTag = streamTag;
    // An SEI collected since the last frame belongs to this one: hand it over before this frame.
    deliverSei();
}

void StreamContext::continuePicture()
{
    if (pending || frameStarted) {
        pending = true;
        return;
    }
    // The picture this slice belongs to began before a loss (or was dropped): without its first
    // slice the rest is no frame, and its flag would be that of the frame before.
    moveRegionStart();
    state = GatherFillerState;
}

void StreamContext::rebuildParamSets()
{
    paramSetBuffer.clear();
    for (auto const& sps : spsMap)
        paramSetBuffer.append(sps.second.data(), sps.second.size());
    for (auto const& pps : ppsMap)
        paramSetBuffer.append(pps.second.data(), pps.second.size());
    paramSetsChanged = false;
}

void StreamContext::appendPending()
{
    if (regionSize() == 0) {
        pending = false;
        moveRegionStart();
        return;
    }
    if (!frameStarted) {
        frameBuffer.clear();
        if (keyFrame) {
            if (paramSetsChanged)
                rebuildParamSets();
            frameBuffer.append(paramSetBuffer.data(), paramSetBuffer.size());
        }
        frameStarted = true;
    }
    if (frameBuffer.size() + regionSize() > Zelm::Limits::H264_FRAME_BUFFER_SIZE
        || frameBuffer.append(scanner.at(scanner.regionStart.offset), regionSize()) == 0) {
        // A frame that outgrows any real one: drop it and resume at the next key frame.
        frameBuffer.clear();
        frameStarted = false;
        pending = false;
        skipToKeyFrame = true;
        ++overflowCount;
        moveRegionStart();
        return;
    }
    pending = false;
    scanner.seiStart = scanner.naluStart;
    moveRegionStart();
}

void StreamContext::deliver(unsigned char* data, std::uint64_t size, bool key)
{
    if (skipToKeyFrame && !key)
        return;
    skipToKeyFrame = false;
    stopRequested = static_cast<std::uint32_t>(owner->CallBack(data, static_cast<unsigned long>(size), key));
}

void StreamContext::flushFrame()
{
    if (frameStarted) {
        if (pending)
            appendPending();
        if (frameStarted) {
            deliver(frameBuffer.data(), frameBuffer.size(), keyFrame);
            frameBuffer.clear();
        }
        pending = false;
        frameStarted = false;
    } else if (pending) {
        if (regionSize() != 0) {
            if (keyFrame) {
                if (paramSetsChanged)
                    rebuildParamSets();
                frameBuffer.clear();
                frameBuffer.append(paramSetBuffer.data(), paramSetBuffer.size());
                if (frameBuffer.append(scanner.at(scanner.regionStart.offset), regionSize()) != 0)
                    deliver(frameBuffer.data(), frameBuffer.size(), true);
                frameBuffer.clear();
            } else {
                // A frame not interrupted by other units is handed over from the scanner's buffer.
                deliver(scanner.at(scanner.regionStart.offset), regionSize(), false);
            }
        }
        pending = false;
    }
    moveRegionStart();
}

void StreamContext::deliverSei()
{
    if (seiBuffer.empty())
        return;
    unsigned char const* const bytes = seiBuffer.data();
    std::uint64_t const size = seiBuffer.size();
    std::uint64_t position = 0;
    auto readRun = [&](std::uint64_t& value) {
        value = 0;
        while (position < size && bytes[position] == 0xFF) {
            value += 255;
            ++position;
        }
        if (position >= size)
            return false;
        value += bytes[position++];
        return true;
    };
    std::uint64_t payloadType = 0;
    std::uint64_t payloadSize = 0;
    if (readRun(payloadType) && readRun(payloadSize)) {
        std::uint64_t const available = size - position;
        unsigned char const* const payload = bytes + position;
        if (payloadSize >= 4 && payloadSize < size) {
            // The bytes go out as they are in the stream, so each emulation-prevention byte
            // inside the payload lengthens it by one.
            for (std::uint64_t i = 2; i < payloadSize && i < available; ++i) {
                if (payload[i - 2] == 0 && payload[i - 1] == 0 && payload[i] == 3)
                    ++payloadSize;
            }
        }
        if (payloadSize != 0 && payloadSize <= available && payloadType <= INT_MAX)
            owner->CallBackSEI(static_cast<int>(payloadType), static_cast<unsigned long>(payloadSize),
                               seiBuffer.data() + position);
    }
    seiBuffer.clear();
}

void StreamContext::parseSps()
{
    std::uint64_t const headerOffset = scanner.regionStart.headerOffset();
    std::uint64_t const size = scanner.naluStart.offset - headerOffset;
    if (size < 2)
        throw BitReader::EndOfData();
    unsigned int const profile = *scanner.at(headerOffset + 1);
    BitReader reader(scanner.at(headerOffset), size);
    reader.skipBits(32);
    std::uint32_t const id = reader.readUe();
    if (id > MAX_SPS_ID)
        throw BitReader::Invalid();
    SpsInfo info;
    switch (profile) {
    case 100:
    case 110:
    case 122:
    case 244:
    case 44:
    case 83:
    case 86:
    case 118:
    case 128:
    case 138:
    case 144: {
        std::uint32_t const chromaFormat = reader.readUe();
        if (chromaFormat > 3)
            throw BitReader::Invalid();
        if (chromaFormat == 3)
            info.separateColourPlane = reader.readFlag();
        reader.readUe(); // bit_depth_luma_minus8
        reader.readUe(); // bit_depth_chroma_minus8
        reader.skipBits(1);
        if (reader.readFlag()) {
            unsigned int const lists = chromaFormat != 3 ? 8 : 12;
            for (unsigned int i = 0; i < lists; ++i) {
                if (!reader.readFlag())
                    continue;
                unsigned int const coefficients = i < 6 ? 16 : 64;
                std::int32_t lastScale = 8;
                std::int32_t nextScale = 8;
                for (unsigned int j = 0; j < coefficients && nextScale != 0; ++j) {
                    std::int32_t const delta = reader.readSe();
                    nextScale = static_cast<std::int32_t>((std::int64_t(lastScale) + delta + 256) % 256);
                    if (nextScale != 0)
                        lastScale = nextScale;
                }
            }
        }
        break;
    }
    default:
        break;
    }
    info.log2MaxFrameNumMinus4 = reader.readUe();
    if (info.log2MaxFrameNumMinus4 > MAX_LOG2_MAX_FRAME_NUM_MINUS4)
        throw BitReader::Invalid();
    std::uint32_t const pocType = reader.readUe();
    if (pocType == 0) {
        reader.readUe();
    } else if (pocType == 1) {
        reader.skipBits(1);
        reader.readSe();
        reader.readSe();
        std::uint32_t const cycle = reader.readUe();
        if (cycle > MAX_POC_CYCLE_LENGTH)
            throw BitReader::Invalid();
        for (std::uint32_t i = 0; i < cycle; ++i)
            reader.readSe();
    } else if (pocType != 2) {
        throw BitReader::Invalid();
    }
    reader.readUe();     // max_num_ref_frames
    reader.skipBits(1);  // gaps_in_frame_num_value_allowed_flag
    reader.readUe();     // pic_width_in_mbs_minus1
    reader.readUe();     // pic_height_in_map_units_minus1
    info.frameMbsOnly = reader.readFlag();
    spsInfo[id] = info;
    storeParameterSet(id, spsMap);
}

void StreamContext::parsePps()
{
    std::uint64_t const headerOffset = scanner.regionStart.headerOffset();
    BitReader reader(scanner.at(headerOffset), scanner.naluStart.offset - headerOffset);
    reader.skipBits(8);
    std::uint32_t const ppsId = reader.readUe();
    std::uint32_t const spsId = reader.readUe();
    if (ppsId > MAX_PPS_ID || spsId > MAX_SPS_ID)
        throw BitReader::Invalid();
    ppsToSps[ppsId] = spsId;
    storeParameterSet(ppsId, ppsMap);
}

void StreamContext::storeParameterSet(unsigned int id, std::map<unsigned int, RubberBuffer>& map)
{
    RubberBuffer& stored = map[id];
    unsigned char const* const region = scanner.at(scanner.regionStart.offset);
    // Cameras repeat their parameter sets before every key frame; an unchanged one changes nothing.
    if (!stored.equals(region, regionSize())) {
        stored.clear();
        stored.append(region, regionSize());
        paramSetsChanged = true;
    }
    moveRegionStart();
}

void StreamContext::reset()
{
    pending = false;
    state = RecoveryState;
    stopRequested = 0;
    scanner.reset();
    // The frame under assembly lost its rest: handing it over would give the host a broken frame,
    // possibly flagged as a key frame that ends its wait.
    frameBuffer.clear();
    frameStarted = false;
    keyFrame = false;
    seiBuffer.clear();
}

void StreamContext::endOfStream()
{
    // The last unit ends where the next start code begins; a delimiter put behind it is that
    // start code, after which the frame under assembly is complete.
    static unsigned char const delimiter[] = {0, 0, 0, 1, NAL_AUD, 0xF0};
    split(delimiter, sizeof delimiter);
    if (frameStarted || pending)
        flushFrame();
    reset();
}

void StreamContext::dropToKeyFrame()
{
    reset();
    skipToKeyFrame = true;
    ++overflowCount;
}

H264Splitter::H264Splitter() : seiEnabled(false), context(new StreamContext(this)) {}

H264Splitter::~H264Splitter() {}

void H264Splitter::CallBackSEI(int, unsigned long, unsigned char*) {}

void H264Splitter::Split(unsigned char const* data, int size)
{
    if (size < 0 || (size > 0 && !data))
        return;
    context->split(data, static_cast<std::uint64_t>(size));
}

void H264Splitter::Reset()
{
    context->reset();
}

void H264Splitter::EndOfStream()
{
    context->endOfStream();
}

void H264Splitter::setStreamTag(std::uint64_t tag)
{
    context->streamTag = tag;
}

std::uint64_t H264Splitter::frameStreamTag() const
{
    return context->frameTag;
}

std::uint64_t H264Splitter::overflows() const
{
    return context->overflowCount;
}
