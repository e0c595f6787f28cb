// Replaces the media path's wall clock for the lifetime of the object, so that tests step time.
#pragma once

#include <atomic>
#include <cstdint>

#include "filters/MediaClock.h"

namespace KovraTest {

class FakeMediaClock {
public:
    explicit FakeMediaClock(std::uint64_t start) : m_previous(Zelm::Utility::MediaClock::setSource(&read))
    {
        now() = start;
    }
    ~FakeMediaClock() { Zelm::Utility::MediaClock::setSource(m_previous); }
    FakeMediaClock(FakeMediaClock const&) = delete;
    FakeMediaClock& operator=(FakeMediaClock const&) = delete;

    void set(std::uint64_t time) { now() = time; }
    void advance(std::uint64_t milliseconds) { now() += milliseconds; }
    std::uint64_t get() const { return now(); }

private:
    static std::atomic<std::uint64_t>& now()
    {
        static std::atomic<std::uint64_t> time{0};
        return time;
    }
    static std::uint64_t read() { return now(); }

    Zelm::Utility::MediaClock::Source m_previous;
};

} // namespace KovraTest
