// The recordings cache: merging of searched intervals per device, and the cached search that
// answers what the cache knows and asks the device for the gaps only.
#include "playback/RecordingsCash.h"

#include <algorithm>
#include <iterator>

#include "LoggerHelper.h"
#include "core/Errors.h"
#include "core/Time.h"

namespace Zelm {
namespace Utility {

namespace {

// The absorbing interval keeps its place; on equal fragment begins the absorbed one wins.
std::uint64_t longestOf(RecordingsCash::Fragments const& fragments)
{
    std::uint64_t longest = 0;
    for (auto const& f : fragments)
        if (f.second > f.first)
            longest = std::max(longest, f.second - f.first);
    return longest;
}

// The first fragment that can reach past `time`.
RecordingsCash::Fragments::const_iterator firstReaching(RecordingsCash::interval_t const& interval, std::uint64_t time)
{
    return interval.fragments.lower_bound(time > interval.longest ? time - interval.longest : 0);
}

void unite(RecordingsCash::interval_t& absorbing, RecordingsCash::interval_t& absorbed)
{
    absorbing.longest = std::max(absorbing.longest, absorbed.longest);
    // The smaller map goes into the larger one: a search that joins gap after gap to one long
    // interval must not copy all of its fragments at every join.
    if (absorbing.fragments.size() <= absorbed.fragments.size()) {
        for (auto const& fragment : absorbing.fragments)
            absorbed.fragments.emplace(fragment);
        absorbing.fragments.swap(absorbed.fragments);
    } else {
        for (auto const& fragment : absorbed.fragments)
            absorbing.fragments[fragment.first] = fragment.second;
    }
    absorbing.range.end = std::max(absorbing.range.end, absorbed.range.end);
}

std::string fragmentText(std::uint64_t begin, std::uint64_t end)
{
    return rangeToString(GDRV::DateTimeRange{begin, end});
}

} // namespace

RecordingsCash::RecordingsCash(bool trace) : traceUpdates(trace) {}

bool RecordingsCash::isFragmentInRange(GDRV::DateTimeRange const& range, GDRV::DateTimeRange const& fragment)
{
    return fragment.end > range.begin && fragment.begin < range.end;
}

void RecordingsCash::insert(Fragments& fragments, std::uint64_t begin, std::uint64_t end)
{
    fragments.emplace(begin, end);
}

void RecordingsCash::add(
    std::string const& deviceId, interval_t const& interval, FragmentCallback const& onUnitedFragment)
{
    add(deviceId, std::make_shared<interval_t>(interval), onUnitedFragment);
}

void RecordingsCash::add(
    std::string const& deviceId, IntervalPtr const& interval, FragmentCallback const& onUnitedFragment)
{
    // An interval that ends before it begins has no searched time: it would break the order of
    // the device's intervals and could move a search's position backwards.
    if (!interval || interval->range.end < interval->range.begin)
        return;
    std::lock_guard<std::mutex> lock(mutex);
    interval->longest = std::max(interval->longest, longestOf(interval->fragments));
    Intervals& intervals = intervalsByDevice[deviceId];
    std::uint64_t const key = interval->range.begin;

    auto current = intervals.lower_bound(key);
    if (current != intervals.end() && current->first == key)
        unite(*current->second, *interval);
    else
        current = intervals.emplace_hint(current, key, interval);

    while (current != intervals.begin()) {
        auto previous = std::prev(current);
        if (previous->second->range.end < key)
            break;
        unite(*previous->second, *current->second);
        intervals.erase(current);
        current = previous;
    }

    interval_t& target = *current->second;
    for (auto next = std::next(current); next != intervals.end() && next->first <= std::max(interval->range.end,
                                                                                              target.range.end);
         next = intervals.erase(next)) {
        std::uint64_t const oldEnd = target.range.end;
        RecordingsCash::Fragments& joined = next->second->fragments;
        if (joined.size() <= target.fragments.size()) {
            for (auto const& fragment : joined)
                target.fragments.emplace(fragment);
        } else {
            for (auto const& fragment : target.fragments)
                joined[fragment.first] = fragment.second;
            target.fragments.swap(joined);
        }
        target.longest = std::max(target.longest, next->second->longest);
        target.range.end = std::max(target.range.end, next->second->range.end);
        if (onUnitedFragment && !target.fragments.empty()) {
            // From the fragment before the old end on; a longer fragment that starts earlier
            // and reaches past the old end belongs to the united stretch too.
            auto from = target.fragments.lower_bound(oldEnd);
            if (from != target.fragments.begin())
                --from;
            auto reaching = firstReaching(target, oldEnd);
            for (auto it = reaching; it != target.fragments.end() && it->first < from->first; ++it)
                if (it->second > oldEnd)
                    onUnitedFragment(it->first, it->second);
            for (auto it = from; it != target.fragments.end(); ++it)
                onUnitedFragment(it->first, it->second);
        }
        interval->range.end = target.range.end;
    }
}

std::string RecordingsCash::toString(Fragments const& fragments)
{
    std::string text;
    for (auto const& fragment : fragments) {
        if (!text.empty())
            text += "\n";
        text += "\t\t" + fragmentText(fragment.first, fragment.second);
    }
    return text;
}

std::string RecordingsCash::toString() const
{
    std::lock_guard<std::mutex> lock(mutex);
    std::string text;
    bool firstDevice = true;
    for (auto const& device : intervalsByDevice) {
        if (!firstDevice)
            text += "\n";
        firstDevice = false;
        text += device.first + ":";
        for (auto const& interval : device.second)
            text += "\n\t" + rangeToString(interval.second->range) + ":\n" + toString(interval.second->fragments);
    }
    return text;
}

std::string RecordingsCash::toStringShort() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return toStringShortLocked();
}

std::string RecordingsCash::toStringShortLocked() const
{
    std::string text;
    bool firstDevice = true;
    for (auto const& device : intervalsByDevice) {
        if (!firstDevice)
            text += "\n";
        firstDevice = false;
        text += "\t\t" + device.first + ":";
        for (auto const& interval : device.second)
            text += "\n\t\t\t" + rangeToString(interval.second->range) + " "
                + std::to_string(interval.second->fragments.size());
    }
    return text;
}

void RecordingsCash::operator()(ILogger* logger, std::string const& deviceId, GDRV::DateTimeRange const& range,
    DeviceSearch const& deviceSearch, FragmentCallback const& onRecording, DoneCallback const& onFinished)
{
    auto search = std::make_shared<SearchData>(*this, logger, deviceId, range, deviceSearch, onRecording, onFinished);
    search->check();
}

// ------------------------------------------------------------------------------------------------ SearchData

RecordingsCash::SearchData::SearchData(RecordingsCash& owner, ILogger* log, std::string const& device,
    GDRV::DateTimeRange const& requested, DeviceSearch const& search, FragmentCallback const& recording,
    DoneCallback const& finished)
    : cash(owner), logger(log), deviceId(device), range(requested), deviceSearch(search), onRecording(recording),
      onFinished(finished), id(++owner.searchCounter), remaining(requested)
{
    name = "Cashed search " + std::to_string(id) + " " + rangeToString(range);
    ZELM_DEBUG(logger, " " << name << " is started");
}

RecordingsCash::SearchData::~SearchData()
{
    // A device search that let go of its completion without calling it did not search.
    if (m_deviceSearchPending && result == 0)
        result = GENERAL_ERROR;
    ZELM_DEBUG(logger, " " << name << " is finished with result=" << result << ", " << reported.size()
                           << " recordings reported" << ", " << cachedCount << " cashed");
    if (onFinished)
        onFinished(result);
}

void RecordingsCash::SearchData::check()
{
    for (;;) {
        if (m_ended || remaining.begin >= remaining.end)
            return;
        std::unique_lock<std::mutex> lock(cash.mutex);
        Intervals& intervals = cash.intervalsByDevice[deviceId];
        std::uint64_t const position = remaining.begin;
        auto found = intervals.lower_bound(position);
        if (found != intervals.begin()) {
            auto before = std::prev(found);
            if (before->second->range.end > position) {
                if (!reportFromCash(lock, before->second))
                    return;
                continue;
            }
        }
        GDRV::DateTimeRange gap{position, remaining.end};
        if (found != intervals.end()) {
            // An empty interval at the position holds nothing to report and no searched time.
            if (found->first == position && found->second->range.end <= position)
                ++found;
        }
        if (found != intervals.end()) {
            if (found->first == position) {
                if (!reportFromCash(lock, found->second))
                    return;
                continue;
            }
            if (found->first <= remaining.end)
                gap.end = found->first;
        }
        lock.unlock();
        if (!search(gap))
            return;
    }
}

bool RecordingsCash::SearchData::search(GDRV::DateTimeRange const& gap)
{
    ZELM_DEBUG(logger, " " << name << " make search on device for " << rangeToString(gap));
    auto interval = std::make_shared<interval_t>();
    interval->range = gap;
    std::shared_ptr<SearchData> self = shared_from_this();
    FragmentCallback onFound = [this, interval](std::uint64_t begin, std::uint64_t end) {
        if (begin != 0 && end != 0)
            insert(interval->fragments, begin, end);
        return onRecordingFound(begin, end);
    };
    DoneCallback onDone = [self, interval](long code) { self->searchFinished(code, interval); };
    {
        std::lock_guard<std::mutex> walk(m_walkMutex);
        m_deviceSearchPending = true;
        m_inSearchCall = true;
        m_resume = false;
    }
    try {
        deviceSearch(name, gap, onFound, onDone);
    } catch (...) {
        std::lock_guard<std::mutex> walk(m_walkMutex);
        m_inSearchCall = false;
        m_deviceSearchPending = false;
        throw;
    }
    std::lock_guard<std::mutex> walk(m_walkMutex);
    m_inSearchCall = false;
    bool const resume = m_resume;
    m_resume = false;
    return resume;
}

bool RecordingsCash::SearchData::onRecordingFound(std::uint64_t begin, std::uint64_t end)
{
    if (!isFragmentInRange(range, GDRV::DateTimeRange{begin, end}))
        return true;
    if (begin != 0 && end != 0) {
        if (!reported.emplace(begin, end).second)
            return true;
    }
    if (onRecording(begin, end))
        return true;
    result = CANCELLED_CODE;
    return false;
}

bool RecordingsCash::SearchData::reportFromCash(std::unique_lock<std::mutex>& lock, IntervalPtr const& interval)
{
    ZELM_DEBUG(logger, " " << name << " report fragments from cashed interval " << rangeToString(interval->range));
    // Every fragment that starts before the requested end and reaches into the range, however
    // early it starts: fragments may overlap, so the one just before the requested begin is not
    // the only one that can reach into it.
    for (auto it = firstReaching(*interval, range.begin); it != interval->fragments.end(); ++it) {
        auto const& fragment = *it;
        if (fragment.first >= range.end)
            break;
        if (fragment.second <= range.begin)
            continue;
        if (!onRecordingFound(fragment.first, fragment.second)) {
            m_ended = true;
            return false;
        }
    }
    remaining.begin = std::max(remaining.begin, interval->range.end);
    lock.unlock();
    return true;
}

void RecordingsCash::SearchData::searchFinished(long code, IntervalPtr const& interval)
{
    {
        std::lock_guard<std::mutex> walk(m_walkMutex);
        if (!m_deviceSearchPending)
            return; // a second completion of the same device search
        m_deviceSearchPending = false;
    }
    if (code != 0) {
        result = code;
        m_ended = true;
        if (interval->fragments.empty())
            return;
        // Searched only up to the end of the last fragment found (the one that begins last),
        // and never beyond the gap nor before it.
        std::uint64_t const cut = interval->fragments.rbegin()->second;
        interval->range.end = std::max(interval->range.begin, std::min(interval->range.end, cut));
    }
    // A completion with 0 has searched the whole gap, found something or not.
    ZELM_DEBUG(logger, " " << name << " update cash with interval " << rangeToString(interval->range) << ", with "
                           << interval->fragments.size() << " fragments");
    cachedCount += interval->fragments.size();
    bool first = true;
    cash.add(deviceId, interval, [this, &first](std::uint64_t begin, std::uint64_t end) {
        if (result != 0)
            return true;
        if (first) {
            first = false;
            ZELM_DEBUG(logger, " " << name << " report fragments from uniting cashed interval ");
        }
        onRecordingFound(begin, end);
        return true;
    });
    if (cash.traceUpdates)
        ZELM_ERROR(logger, " " << "TRACE: " << "Cash updated:\n" << cash.toStringShort());
    if (result != 0) {
        m_ended = true;
        return;
    }
    remaining.begin = std::max(remaining.begin, interval->range.end);
    {
        std::lock_guard<std::mutex> walk(m_walkMutex);
        if (m_inSearchCall) {
            m_resume = true; // check's loop goes on when the device search returns
            return;
        }
    }
    check();
}

} // namespace Utility
} // namespace Zelm
