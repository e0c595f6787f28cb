// Detector target lists driven by a device's sequence of target ids, adds, removals, reports and
// resets: every report holds each target once with a state of 0, 1 or 2, a target reported gone
// is not reported again unless added anew, and the lists never hold more than their bound.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "Limits.h"
#include "device/TargetsList.h"

namespace {

using namespace Zelm;

// Records what a list writes into one target of a report, so that check can judge it afterwards.
// Only SetState leaves a trace; the other setters return 0 and drop their value.
class Adjuster : public Analytics::ITargetAdjuster {
public:
    void* QueryInterface(char const*) override { return nullptr; }
    long GetProperty(char const*, char*, std::uint32_t*) const override { return PROPERTY_NOT_FOUND; }
    long GetProperty(char const*, int*) const override { return PROPERTY_NOT_FOUND; }
    long GetProperty(char const*, bool*) const override { return PROPERTY_NOT_FOUND; }
    long GetProperty(char const*, double*) const override { return PROPERTY_NOT_FOUND; }
    // The same for every target: check takes the id from the key of the enumerator's map instead.
    std::uint32_t GetId() const override { return 0; }
    Analytics::ETargetState GetState() const override { return Analytics::ETargetState(state); }
    RectangleF GetRectangle() const override { return RectangleF{0, 0, 0, 0}; }
    long SetState(Analytics::ETargetState value) override
    {
        // A count rather than a flag, so a target written twice in one report shows as 2 even when
        // both states are equal.
        ++states;
        state = value;
        return 0;
    }
    long SetRectangle(RectangleF const&) override { return 0; }
    long SetProperty(char const*, bool) override { return 0; }
    long SetProperty(char const*, int) override { return 0; }
    long SetProperty(char const*, double) override { return 0; }
    long SetProperty(char const*, char const*) override { return 0; }
    long SetProperty(char const*, IRectangleEnumerator*) override { return 0; }
    long SetProperty(char const*, IMask*) override { return 0; }
    long SetProperty(char const*, IPolylineEnumerator*) override { return 0; }
    long SetProperty(char const*, MFF::IMultimediaBuffer*) override { return 0; }
    // Lies outside the valid states 0 to 2, so a target that was requested but never given a state
    // fails the check.
    int state = -1;
    int states = 0;
};

// One report, filled through GetTargetAdjuster and read by check straight from the map; MoveNext
// yields nothing. Destroy deletes the object, so it must come from new and not be touched
// afterwards.
class Enumerator : public Analytics::ITargetEnumerator {
public:
    void* QueryInterface(char const*) override { return nullptr; }
    std::uint64_t GetTimeStamp() override { return 0; }
    char const* GetName() override { return "targets"; }
    MFF::BufferTypes GetBufferType() override { return MFF::BT_METADATA; }
    void Destroy() override { delete this; }
    bool MoveNext() override { return false; }
    Analytics::ITargetAdjuster* GetCurrent() override { return nullptr; }
    void Reset() override {}
    // A repeated request for an id returns the entry made by the first, which is how a duplicate
    // reaches a count of 2. Map nodes do not move, so pointers handed out earlier stay valid as
    // targets are added.
    Analytics::ITargetAdjuster* GetTargetAdjuster(std::uint32_t id) override { return &targets[id]; }
    std::map<std::uint32_t, Adjuster> targets;
};

// Supplies target enumerators only, each owned by the caller until Destroy; every other allocation
// is answered with null.
class Factory : public Analytics::ITargetEnumeratorFactory {
public:
    void* QueryInterface(char const*) override { return nullptr; }
    MFF::ICompressedBuffer* AllocateCompressedBuffer(char const*, std::uint32_t, std::uint64_t, bool) override
    {
        return nullptr;
    }
    MFF::IPlanarBuffer* AllocatePlanarBuffer(char const*, std::int32_t, std::int32_t, std::int32_t, std::int32_t,
                                             std::int32_t, std::int32_t, std::uint64_t, std::int32_t,
                                             std::int32_t) override
    {
        return nullptr;
    }
    MFF::IAudioBuffer* AllocateAudioBuffer(char const*, std::uint32_t, std::uint64_t) override { return nullptr; }
    MFF::IAudioBuffer* AllocatePcmAudioBuffer(char const*, std::uint32_t, std::uint64_t, std::uint32_t,
                                              std::uint32_t, std::uint32_t) override
    {
        return nullptr;
    }
    MFF::IAudioBuffer* AllocateG7xxAudioBuffer(char const*, std::uint32_t, std::uint64_t, std::uint32_t,
                                               MFF::AudioEncoding) override
    {
        return nullptr;
    }
    MFF::ICompressedBuffer* AllocateMetadataBuffer(char const*, std::uint32_t, std::uint64_t) override
    {
        return nullptr;
    }
    Analytics::ITargetEnumerator* CreateTargetEnumerator(std::uint64_t) override { return new Enumerator; }
};

// Checks one report against the targets known to be alive before it; updates that set.
void check(Analytics::ITargetEnumerator* report, std::map<std::uint32_t, bool>& alive)
{
    if (!report)
        std::abort();
    // The downcast relies on the report having come from Factory, which creates no other kind of
    // enumerator.
    Enumerator* const enumerator = static_cast<Enumerator*>(report);
    for (auto const& target : enumerator->targets) {
        if (target.second.states != 1 || target.second.state < 0 || target.second.state > 2)
            std::abort();
        // State 0 passes without a look at alive, and a repeated appearance is accepted; only a
        // departure needs an earlier appearance. If three reports give id 5 the states 1, 2 and 2,
        // the third aborts.
        if (target.second.state == Analytics::TS_GONE) {
            if (!alive.count(target.first))
                std::abort(); // gone without having been there
            alive.erase(target.first);
        } else if (target.second.state == Analytics::TS_APPEARED) {
            alive[target.first] = true;
        }
    }
    if (enumerator->targets.size() > 3 * Limits::DETECTOR_TARGETS)
        std::abort();
    // Comes last because it frees the map that the loop and the size test read.
    report->Destroy();
}

} // namespace

// Runs both lists over the same input, three bytes a step. Only the automatic list's reports go
// through check; the manual list's are just destroyed, so there the run looks for crashes and
// memory errors alone.
extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    Factory factory;
    Utility::Detector::TargetsList automatic(&factory);
    std::map<std::uint32_t, bool> automaticAlive;
    // Written as i + 2 < size because size - 2 would wrap around for inputs shorter than two
    // bytes. One or two leftover bytes at the end are ignored.
    for (std::size_t i = 0; i + 2 < size; i += 3) {
        std::uint8_t const operation = data[i] % 4;
        // Low byte first: 0x34 followed by 0x12 gives 0x1234, or 4660.
        std::uint32_t const id = data[i + 1] | (data[i + 2] << 8);
        Utility::Detector::TargetAdjuster target;
        target.rectangle = {double(id), 0, 1, 1};
        if (operation <= 1) {
            automatic.addTarget(id, target);
        } else if (operation == 2) {
            check(automatic.createEnumerator(i), automaticAlive);
        } else {
            // check must run before the test below, since it is what erases the targets this
            // report declares gone.
            check(automatic.reset(), automaticAlive);
            if (!automaticAlive.empty())
                std::abort(); // the closing report ends every target
        }
    }

    // The manual list with the same bytes read as its operations.
    Utility::Detector::TargetsListManual manual(&factory);
    for (std::size_t i = 0; i + 2 < size; i += 3) {
        std::uint8_t const operation = data[i] % 4;
        std::uint32_t const id = data[i + 1] | (data[i + 2] << 8);
        Utility::Detector::TargetAdjuster target;
        if (operation == 0)
            manual.addTarget(id, target);
        else if (operation == 1)
            manual.removeTarget(id, target);
        else if (operation == 2)
            static_cast<Analytics::ITargetEnumerator*>(manual.createEnumerator(i))->Destroy();
        else
            static_cast<Analytics::ITargetEnumerator*>(manual.reset())->Destroy();
    }
    return 0;
}
