// The timestamp that a filter's input came with, for filters that hand a unit on later than the
// input that brought it (a framer that sees a frame end only when the next one begins, a
// demultiplexer that completes a PES packet in a later datagram, several audio frames in one
// packet). Such a filter stamps each output itself, just before handing it on, with the time of
// the input its first byte arrived in; the sender keeps the last timestamp it was told.
#pragma once

#include <cstdint>

#include <boost/any.hpp>

#include "filters/FilterInfo.h"

namespace Zelm {
namespace Utility {

// Every link receives every record, whoever emitted it. A timestamp from the links before the
// filter arrives while the filter holds no output out; the links after it run only while its
// output is with them (from a non-empty process result to consume); and the filter's own records
// come back to it while it emits. Only the first kind is the input's time.
class InputTimestamp {
public:
    // From the filter's handleInfo, with every record.
    void handleInfo(boost::any const& info)
    {
        if (m_outputOut || m_announcing)
            return;
        if (FilterInfo::SetTimeStamp const* record = FilterInfo::get<FilterInfo::SetTimeStamp>(info)) {
            m_current = record->timestamp;
            m_known = true;
        }
    }

    // At the start of process (the previous output has been dealt with) and after a non-empty
    // output, and from consume.
    void beginProcess() { m_outputOut = false; }
    void outputHandedOn() { m_outputOut = true; }
    void outputConsumed() { m_outputOut = false; }

    bool known() const { return m_known; }
    std::uint64_t current() const { return m_current; }
    void forget() { m_known = false; }

    // Broadcasts timestamp through emit (the filter's emitInfo) without taking it for the input's.
    template <class Emit>
    void announce(Emit&& emit, std::uint64_t timestamp)
    {
        m_announcing = true;
        try {
            emit(m_record.with(FilterInfo::SetTimeStamp{timestamp}));
        } catch (...) {
            m_announcing = false;
            throw;
        }
        m_announcing = false;
    }

private:
    std::uint64_t m_current = 0;
    bool m_known = false;
    bool m_outputOut = false;
    bool m_announcing = false;
    FilterInfo::Reusable<FilterInfo::SetTimeStamp> m_record;
};

} // namespace Utility
} // namespace Zelm
