// H.265 filter: access-unit assembly over the HEVC stream context.
#include "filters/h26x/H265Filter.h"

#include <boost/make_shared.hpp>

#include "Limits.h"
#include "LoggerHelper.h"
#include "core/LoggerDaemon.h"
#include "core/StringUtils.h"
#include "filters/h26x/H265StreamContext.h"

namespace Zelm {
namespace Utility {

using H265FilterException::StreamError;

namespace {

std::size_t const NONE = static_cast<std::size_t>(-1);

bool isParameterSet(unsigned int type)
{
    return type >= H265Nal::VPS && type <= H265Nal::PPS;
}

std::size_t startCodeLength(unsigned char const* p, std::size_t size)
{
    if (size >= 4 && p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 1)
        return 4;
    if (size >= 3 && p[0] == 0 && p[1] == 0 && p[2] == 1)
        return 3;
    return 0;
}

} // namespace

H265Filter::H265Filter()
    : contextParameter(0), skipOnMissingReferences(false), m_output(Limits::H265_OUTPUT_BUFFER_SIZE),
      m_state(IN_SYNC), m_parameterSetsChanged(false), m_collection(Limits::H265_ACCESS_UNIT_SIZE),
      m_hasPicture(false), m_hasRandomAccess(false), m_hasParameterSets(false), m_unitTimestamp(0),
      m_pendingStart(NONE), m_pendingTimestampSet(false), m_pendingTimestamp(0), m_awaitingKeyFrame(true),
      m_latestTimestamp(0), m_timestampSeen(false), m_emitting(false)
{
}

H265Filter::~H265Filter() {}

ByteRange H265Filter::nothing() const
{
    ByteRange const offered = m_output.readable();
    return ByteRange(offered.end(), offered.end());
}

void H265Filter::report(std::string const& text)
{
    if (!m_logDeamon || !LoggerDetail::levelPasses(m_logDeamon->logger(), LogLevel::Error))
        return;
    std::string const line = m_logDeamon->registerLog(text, LogLevel::Error);
    if (!line.empty())
        ZELM_ERROR(m_logDeamon->logger(), line);
}

void H265Filter::clearAccessUnit()
{
    m_collection.releaseAll();
    m_hasPicture = false;
    m_hasRandomAccess = false;
    m_hasParameterSets = false;
    m_pendingStart = NONE;
}

void H265Filter::rememberParameterSet(unsigned int type, unsigned int id, unsigned char const* unit, std::size_t size)
{
    RubberBuffer* slot = nullptr;
    if (type == H265Nal::VPS && id < m_vpsUnits.size())
        slot = &m_vpsUnits[id];
    else if (type == H265Nal::SPS && id < m_spsUnits.size())
        slot = &m_spsUnits[id];
    else if (type == H265Nal::PPS && id < m_ppsUnits.size())
        slot = &m_ppsUnits[id];
    if (!slot || slot->equals(unit, size) || size > Limits::H265_PARAMETER_SET_PARSE_SIZE)
        return;
    slot->clear();
    slot->append(unit, size);
    m_parameterSetsChanged = true;
}

RubberBuffer const& H265Filter::knownParameterSets()
{
    if (m_parameterSetsChanged) {
        m_parameterSets.clear();
        for (auto const* units : {&m_vpsUnits, &m_spsUnits})
            for (RubberBuffer const& unit : *units)
                m_parameterSets.append(unit.data(), unit.size());
        for (RubberBuffer const& unit : m_ppsUnits)
            m_parameterSets.append(unit.data(), unit.size());
        m_parameterSetsChanged = false;
    }
    return m_parameterSets;
}

void H265Filter::startWaiting()
{
    std::uint32_t expected = IN_SYNC;
    m_state.compare_exchange_strong(expected, WAITING);
}

ByteRange H265Filter::process(ByteRange& in)
{
    if (in.empty())
        return nothing();
    if (!m_logDeamon)
        m_logDeamon = std::make_shared<LoggerDeamon>(getLogger(), 25u, 0.9f);

    if (m_state.load() == WAITING) {
        unsigned char const* const p = reinterpret_cast<unsigned char const*>(in.begin());
        unsigned int type = 0;
        if (in.size() >= 5 && H265Nal::startsRandomAccess(p, in.size(), type)) {
            std::uint32_t expected = WAITING;
            if (m_state.compare_exchange_strong(expected, IN_SYNC)) {
                ZELM_INFO(getLogger(), "Got keyframe (nalu type: " << type << "). Stream will be restored.");
                m_awaitingKeyFrame = true;
                if (m_context)
                    m_context->restart();
            }
        }
        m_output.releaseAll();
        clearAccessUnit();
        if (m_state.load() == WAITING) {
            in = ByteRange(in.end(), in.end());
            return nothing();
        }
    }
    return processUnits(in, false);
}

ByteRange H265Filter::endOfStream()
{
    if (m_state.load() == WAITING || !m_hasPicture)
        return nothing();
    return completeAccessUnit();
}

bool H265Filter::startsAccessUnit(unsigned char const* unit, std::size_t size, std::size_t startCodeLength) const
{
    if (size < startCodeLength + 2)
        return false;
    unsigned int const type = (unit[startCodeLength] >> 1) & 0x3F;
    // Parameter sets may also stand between the slices of one picture: they wait (see place).
    if (H265Nal::beginsAccessUnit(type))
        return !isParameterSet(type);
    // first_slice_segment_in_pic_flag opens a new picture.
    return H265Nal::isSlice(type) && size > startCodeLength + 2 && (unit[startCodeLength + 2] & 0x80) != 0;
}

ByteRange H265Filter::processUnits(ByteRange& in, bool fromSdp)
{
    try {
        while (!in.empty()) {
            unsigned char const* const p = reinterpret_cast<unsigned char const*>(in.begin());
            std::size_t const size = in.size();
            std::size_t const codeLength = startCodeLength(p, size);
            if (codeLength == 0)
                throw StreamError(10, "process", 112, "Expected h.265 stream with AnnexB format");
            std::size_t unitEnd = findStartCodeTriple(p, codeLength, size);
            if (unitEnd < size && unitEnd > codeLength && p[unitEnd - 1] == 0)
                --unitEnd; // the next start code is the 4-byte form
            if (unitEnd == codeLength) {
                in = ByteRange(in.begin() + unitEnd, in.end());
                continue;
            }
            if (!fromSdp && m_hasPicture && startsAccessUnit(p, unitEnd, codeLength)) {
                ByteRange const complete = completeAccessUnit();
                if (!complete.empty())
                    return complete; // this unit opens the next access unit: it waits for the next call
                if (m_state.load() == WAITING) {
                    in = ByteRange(in.end(), in.end());
                    return nothing();
                }
                continue;
            }
            if (!m_context) {
                m_context = boost::make_shared<H265StreamContext>(m_logDeamon.get());
                m_context->skipOnMissingReferences = skipOnMissingReferences;
                m_context->parseCallback = parseCallback;
            }
            m_context->doParse(p, unitEnd, codeLength, contextParameter);
            if (!place(p, unitEnd, codeLength, fromSdp)) {
                in = ByteRange(in.end(), in.end());
                return nothing();
            }
            in = ByteRange(in.begin() + unitEnd, in.end());
        }
    } catch (StreamError const& error) {
        report(error.what());
        if (m_context)
            clearAccessUnit();
        else
            ZELM_ERROR(getLogger(), "Stream Context construction failed.");
        startWaiting();
        in = ByteRange(in.end(), in.end());
        m_output.releaseAll();
        return nothing();
    }
    return nothing();
}

bool H265Filter::place(unsigned char const* unit, std::size_t size, std::size_t startCodeLength, bool fromSdp)
{
    H265StreamContext& context = *m_context;
    unsigned int const type = context.naluHeader().nal_unit_type;
    switch (context.parseResult) {
    case H265StreamContext::DELIMITER:
    case H265StreamContext::DROP:
        return true;
    case H265StreamContext::PREFIX_SEI:
        if (!fromSdp) {
            ByteRange const data(reinterpret_cast<char const*>(unit), reinterpret_cast<char const*>(unit) + size);
            emitInfo(m_userDataInfo.with(FilterInfo::UserData{&data}));
        }
        return true;
    default:
        break;
    }
    bool const parameterSet = isParameterSet(type);
    if (parameterSet)
        rememberParameterSet(type, context.parameterSetId, unit, size);
    // Parameter sets from the SDP are remembered, not placed: they go in front of key frames.
    if (fromSdp)
        return true;
    // A unit with nothing after its header carries nothing.
    if (size <= startCodeLength + 2)
        return true;
    // Leading pictures that refer to pictures before the stream's first random access point
    // cannot be decoded (a RASL picture of such a CRA, or of a BLA).
    if (H265Nal::isRasl(type) && context.raslSkipped())
        return true;
    // A suffix SEI belongs to the picture before it; without one it belonged to a dropped one.
    if (type == H265Nal::SUFFIX_SEI && !m_hasPicture)
        return true;

    if (m_collection.empty())
        m_unitTimestamp = m_latestTimestamp;
    if (parameterSet && m_hasPicture && m_pendingStart == NONE) {
        m_pendingStart = m_collection.size();
        m_pendingTimestamp = m_latestTimestamp;
        m_pendingTimestampSet = true;
    }
    if (!m_collection.append(unit, size)) {
        report("The access unit outgrew " + std::to_string(m_collection.maximum())
               + " bytes. It is dropped and the stream waits for the next key frame.");
        clearAccessUnit();
        startWaiting();
        m_output.releaseAll();
        return false;
    }
    if (parameterSet && m_pendingStart == NONE)
        m_hasParameterSets = true;
    if (H265Nal::isSlice(type)) {
        // Another slice of this picture: the parameter sets before it were the picture's own.
        if (m_pendingStart != NONE) {
            m_pendingStart = NONE;
            m_hasParameterSets = true;
        }
        m_hasPicture = true;
        if (H265Nal::isIrap(type))
            m_hasRandomAccess = true;
    }
    context.irapFlag = H265Nal::isIrap(context.previousType);
    context.previousType = static_cast<std::uint8_t>(type);
    return true;
}

ByteRange H265Filter::completeAccessUnit()
{
    bool const key = m_hasRandomAccess;
    ByteRange const collected = m_collection.readable();
    // What belongs to the next access unit (parameter sets that came after the slices) stays.
    std::size_t const cut = m_pendingStart == NONE ? collected.size() : m_pendingStart;
    bool const nextHasParameterSets = m_pendingStart != NONE;
    std::uint64_t const nextTimestamp = m_pendingTimestamp;
    bool const nextTimestampSet = m_pendingStart != NONE && m_pendingTimestampSet;
    std::uint64_t const timestamp = m_unitTimestamp;
    auto keepRest = [&] {
        if (cut == collected.size())
            m_collection.releaseAll();
        else
            m_collection.releaseTo(collected.begin() + cut);
        m_hasPicture = false;
        m_hasRandomAccess = false;
        m_hasParameterSets = nextHasParameterSets;
        m_pendingStart = NONE;
        if (nextTimestampSet)
            m_unitTimestamp = nextTimestamp;
    };
    if (m_awaitingKeyFrame && !key) {
        keepRest();
        return nothing();
    }
    bool const inject = key && !m_hasParameterSets && !knownParameterSets().empty();
    bool stored = true;
    if (m_output.empty() && !inject && cut == collected.size()) {
        m_output.swap(m_collection); // the collected bytes become the output as they are
    } else {
        RubberBuffer const& parameterSets = m_parameterSets;
        stored = (!inject || m_output.append(parameterSets.data(), static_cast<std::size_t>(parameterSets.size())))
                 && m_output.append(collected.begin(), cut);
    }
    keepRest();
    if (!stored) {
        report("The output outgrew " + std::to_string(m_output.maximum())
               + " bytes. The access unit is dropped and the stream waits for the next key frame.");
        m_output.releaseAll();
        clearAccessUnit();
        startWaiting();
        return nothing();
    }
    m_emitting = true;
    if (m_timestampSeen)
        emitInfo(m_timestampInfo.with(FilterInfo::SetTimeStamp{timestamp}));
    emitInfo(m_keyFrameInfo.with(FilterInfo::SetKeyFrame{key}));
    m_emitting = false;
    if (key)
        m_awaitingKeyFrame = false;
    return m_output.readable();
}

void H265Filter::consume(ByteRange rest)
{
    m_output.releaseTo(rest.begin());
}

void H265Filter::handleInfo(boost::any const& info)
{
    // One look at the record's type for the records this filter knows.
    switch (FilterInfo::indexOf<FilterInfo::SetTimeStamp, FilterInfo::StreamOutOfSync, SpropParameters>(info)) {
    case 0:
        // The access unit's own timestamp, announced by this filter, is not a new one.
        if (!m_emitting) {
            m_latestTimestamp = boost::unsafe_any_cast<FilterInfo::SetTimeStamp>(&info)->timestamp;
            m_timestampSeen = true;
        }
        return;
    case 1:
        m_output.releaseAll();
        clearAccessUnit();
        startWaiting();
        return;
    case 2:
        break;
    default:
        return;
    }
    std::string const& bytes = boost::unsafe_any_cast<SpropParameters>(&info)->parameterSets;
    if (bytes.empty())
        return;
    ZELM_DEBUG(getLogger(), "H265Filter. Set sprops params. "
                                << "Value : '"
                                << bytesToHex(reinterpret_cast<unsigned char const*>(bytes.data()), bytes.size())
                                << "'");
    // The sets are parsed and remembered by id: a later record replaces what it repeats.
    if (!m_logDeamon)
        m_logDeamon = std::make_shared<LoggerDeamon>(getLogger(), 25u, 0.9f);
    unsigned int type = 0;
    if (m_state.load() == WAITING && bytes.size() >= 5
        && H265Nal::startsRandomAccess(reinterpret_cast<unsigned char const*>(bytes.data()), bytes.size(), type)) {
        std::uint32_t expected = WAITING;
        if (m_state.compare_exchange_strong(expected, IN_SYNC))
            m_awaitingKeyFrame = true;
    }
    if (m_state.load() == WAITING)
        return;
    ByteRange units(bytes.data(), bytes.data() + bytes.size());
    processUnits(units, true);
}

} // namespace Utility
} // namespace Zelm
