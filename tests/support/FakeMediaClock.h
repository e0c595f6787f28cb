// Replaces the media path's clocks (the wall clock and the one that never steps) for the lifetime
// of the object, so that tests step time: both move together, unless a test sets the wall clock
// alone.
#pragma once

#include <atomic>
#include <cstdint>

#include "filters/MediaClock.h"

namespace KovraTest {

class FakeMediaClock {
public:
    explicit FakeMediaClock(std::uint64_t start)
        : m_previous(Zelm::Utility::MediaClock::setSource(&read)),
          m_previousSteady(Zelm::Utility::MediaClock::setSteadySource(&readSteady))
    {
        now() = start;
        steady() = start;
    }
    ~FakeMediaClock()
    {
        Zelm::Utility::MediaClock::setSteadySource(m_previousSteady);
        Zelm::Utility::MediaClock::setSource(m_previous);
    }
    FakeMediaClock(FakeMediaClock const&) = delete;
    FakeMediaClock& operator=(FakeMediaClock const&) = delete;

    void set(std::uint64_t time)
    {
        steady() += time - now();
        now() = time;
    }
    void advance(std::uint64_t milliseconds)
    {
        now() += milliseconds;
        steady() += milliseconds;
    }
    // The wall clock set (an operator, NTP) while the steady clock goes on as it was.
    void setWall(std::uint64_t time) { now() = time; }
    std::uint64_t get() const { return now(); }

private:
    static std::atomic<std::uint64_t>& now()
    {
        static std::atomic<std::uint64_t> time{0};
        return time;
    }
    static std::atomic<std::uint64_t>& steady()
    {
        static std::atomic<std::uint64_t> time{0};
        return time;
    }
    static std::uint64_t read() { return now(); }
    static std::uint64_t readSteady() { return steady(); }

    Zelm::Utility::MediaClock::Source m_previous;
    Zelm::Utility::MediaClock::Source m_previousSteady;
};

} // namespace KovraTest
