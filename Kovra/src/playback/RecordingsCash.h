// The per-device cache of searched recording intervals and the cached archive search: ranges of
// a device's archive already searched are answered from memory, only the gaps are asked of the
// device, and what the device finds is merged into the cache.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "sdk/GdrvTypes.h"
#include "sdk/Logger.h"

namespace Zelm {
namespace Utility {

class RecordingsCash {
public:
    typedef std::map<std::uint64_t, std::uint64_t> Fragments; // begin -> end
    typedef std::function<bool(std::uint64_t, std::uint64_t)> FragmentCallback;
    typedef std::function<void(long)> DoneCallback;
    typedef std::function<void(std::string const&, GDRV::DateTimeRange const&, FragmentCallback const&,
        DoneCallback const&)>
        DeviceSearch;

    struct interval_t {
        GDRV::DateTimeRange range{0, 0};
        Fragments fragments;
        // The length of the longest fragment, kept by add: a fragment that reaches a time t
        // begins at or after t minus this, so a scan for fragments reaching into a range starts
        // there rather than at the first fragment.
        std::uint64_t longest = 0;
    };
    typedef std::shared_ptr<interval_t> IntervalPtr;
    typedef std::map<std::uint64_t, IntervalPtr> Intervals; // begin -> interval

    class SearchData;

    explicit RecordingsCash(bool traceUpdates);

    // Merges the interval into the device's intervals: equal begins, then backwards, then
    // forwards (overlapping and touching intervals join). An interval that ends before it
    // begins is refused.
    void add(std::string const& deviceId, IntervalPtr const& interval, FragmentCallback const& onUnitedFragment);
    void add(std::string const& deviceId, interval_t const& interval, FragmentCallback const& onUnitedFragment);

    static bool isFragmentInRange(GDRV::DateTimeRange const& range, GDRV::DateTimeRange const& fragment);
    static void insert(Fragments& fragments, std::uint64_t begin, std::uint64_t end);
    static std::string toString(Fragments const& fragments);
    std::string toString() const;
    std::string toStringShort() const;

    // One cached search: onRecording gets every fragment that overlaps range once (false stops
    // the search), onFinished the result once (0, 12 when stopped, or a device search's code).
    void operator()(ILogger* logger, std::string const& deviceId, GDRV::DateTimeRange const& range,
        DeviceSearch const& deviceSearch, FragmentCallback const& onRecording, DoneCallback const& onFinished);

    bool const traceUpdates;
    std::atomic<std::uint64_t> searchCounter{0};
    std::map<std::string, Intervals> intervalsByDevice;
    mutable std::mutex mutex;

private:
    std::string toStringShortLocked() const;
};

class RecordingsCash::SearchData : public std::enable_shared_from_this<RecordingsCash::SearchData> {
public:
    static constexpr long CANCELLED_CODE = 12;

    SearchData(RecordingsCash& cash, ILogger* logger, std::string const& deviceId, GDRV::DateTimeRange const& range,
        DeviceSearch const& deviceSearch, FragmentCallback const& onRecording, DoneCallback const& onFinished);
    ~SearchData();
    SearchData(SearchData const&) = delete;
    SearchData& operator=(SearchData const&) = delete;

    // Walks from the current position: cached stretches are reported, the next gap is asked of
    // the device. A loop, not a recursion: a walk over many intervals must not grow the stack.
    void check();
    // Asks the device for the gap; true when the device search completed inside the call and
    // the walk may go on.
    bool search(GDRV::DateTimeRange const& gap);
    bool onRecordingFound(std::uint64_t begin, std::uint64_t end);
    // Entered with the cache's mutex held; reports the interval and moves the position to its
    // end; false when the caller stopped the search.
    bool reportFromCash(std::unique_lock<std::mutex>& lock, IntervalPtr const& interval);
    void searchFinished(long code, IntervalPtr const& interval);

    RecordingsCash& cash;
    ILogger* logger;
    std::string deviceId;
    GDRV::DateTimeRange range;
    DeviceSearch deviceSearch;
    FragmentCallback onRecording;
    DoneCallback onFinished;
    std::uint64_t id;
    std::string name;
    GDRV::DateTimeRange remaining;
    long result = 0;
    std::uint64_t cachedCount = 0;
    Fragments reported;

private:
    // A device search in progress: set when it is asked, cleared by its onDone. The walk goes on
    // in check's loop when onDone came inside the call, in searchFinished otherwise.
    std::mutex m_walkMutex;
    bool m_deviceSearchPending = false;
    bool m_inSearchCall = false;
    bool m_resume = false;
    bool m_ended = false;
};

} // namespace Utility
} // namespace Zelm
