// H.265 elementary-stream filter: takes HEVC Annex B bytes, parses each NAL unit in its stream
// context, and returns every complete access unit (ITU-T H.265 7.4.2.4.4) as one output range for
// the video sender, announcing its key-frame flag first. SDP parameter sets go in front of key
// frames that do not carry their own.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/any.hpp>
#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/signals2/trackable.hpp>

#include "filters/FilterInfo.h"
#include "filters/FilterOutputBuffer.h"
#include "filters/FilterTraits.h"
#include "filters/h26x/NalScanner.h"
#include "sdk/Logger.h"

namespace Zelm {

class LoggerDeamon;

namespace Utility {

class H265StreamContext;

class H265Filter : public boost::signals2::trackable {
public:
    H265Filter();
    virtual ~H265Filter();

    virtual void emitInfo(boost::any const& info) = 0;
    virtual ILogger* getLogger() const = 0;

    // The input holds whole NAL units, each behind its own start code. One access unit leaves per
    // output range: the input is taken up to the unit that completed it, and the rest on the
    // following calls.
    ByteRange process(ByteRange& in);
    // The access unit under assembly, complete now that no next one will begin (the chain asks
    // at the end of the stream); empty when there is none.
    ByteRange endOfStream();
    void consume(ByteRange rest);
    // FilterInfo::StreamOutOfSync, SpropParameters and FilterInfo::SetTimeStamp.
    void handleInfo(boost::any const& info);

    bool waitingForKeyFrame() const { return m_state.load() == WAITING; }

    // Handed to the stream context with every NAL unit.
    std::uint32_t contextParameter;
    // A picture that refers to a picture never received makes the filter wait for a key frame.
    bool skipOnMissingReferences;
    // Receives every parsed VPS, SPS, PPS and slice header (pointers to the context's records).
    boost::function<void(boost::any const&)> parseCallback;

private:
    enum : std::uint32_t { IN_SYNC = 0, WAITING = 1 };

    ByteRange nothing() const;
    ByteRange processUnits(ByteRange& in, bool fromSdp);
    bool place(unsigned char const* unit, std::size_t size, std::size_t startCodeLength, bool fromSdp);
    ByteRange completeAccessUnit();
    void clearAccessUnit();
    void rememberParameterSet(unsigned int type, unsigned int id, unsigned char const* unit, std::size_t size);
    RubberBuffer const& knownParameterSets();
    void startWaiting();
    void report(std::string const& text);
    bool startsAccessUnit(unsigned char const* unit, std::size_t size, std::size_t startCodeLength) const;

    boost::shared_ptr<H265StreamContext> m_context;
    FilterOutputBuffer m_output;
    std::atomic<std::uint32_t> m_state;
    std::shared_ptr<LoggerDeamon> m_logDeamon;

    // The parameter sets known from the SDP and the stream, by id, each with its start code; all
    // of them go in front of a key frame that carries none of its own.
    std::array<RubberBuffer, 16> m_vpsUnits;
    std::array<RubberBuffer, 16> m_spsUnits;
    std::array<RubberBuffer, 64> m_ppsUnits;
    RubberBuffer m_parameterSets;
    bool m_parameterSetsChanged;

    // The access unit being collected. Parameter sets after its slices wait (pendingStart): they
    // lead the next access unit when a new picture begins, and stay when another slice of this
    // picture follows them.
    FilterOutputBuffer m_collection;
    bool m_hasPicture;
    bool m_hasRandomAccess;
    bool m_hasParameterSets;
    std::uint64_t m_unitTimestamp;
    std::size_t m_pendingStart;
    bool m_pendingTimestampSet;
    std::uint64_t m_pendingTimestamp;

    // After a loss, access units are dropped until one is a random access point.
    bool m_awaitingKeyFrame;
    std::uint64_t m_latestTimestamp;
    bool m_timestampSeen;
    bool m_emitting;
    FilterInfo::Reusable<FilterInfo::SetKeyFrame> m_keyFrameInfo;
    FilterInfo::Reusable<FilterInfo::SetTimeStamp> m_timestampInfo;
    FilterInfo::Reusable<FilterInfo::UserData> m_userDataInfo;
};

} // namespace Utility
} // namespace Zelm
