// The host's playback interfaces: the player of a device-side recording that the host drives
// (play, seek, step, teardown), the handler that receives the recording's frames and its end, and
// the enumerator of the track ids the host wants played.
#pragma once

#include <cstdint>

#include "sdk/ActionHandlers.h"
#include "sdk/Contract.h"
#include "sdk/Frames.h"
#include "sdk/Storage.h"

namespace Zelm {
namespace GDRV {

// A recording player. Times are library timestamps (milliseconds since 1970); speed 0 pauses.
// Each of Play, Seek and Step reports once to its handler (which may be null), with the player as
// source and 0 for success.
class IRecordingPlayback : public IDestroyable {
public:
    virtual void Teardown() = 0;
    virtual void Play(double speed, IAsyncActionHandler* handler) = 0;
    virtual void Seek(std::uint64_t time, IAsyncActionHandler* handler) = 0;
    virtual void Step(int count, IAsyncActionHandler* handler) = 0;
};

// Receives the frames of a played recording (and takes every buffer over), its end and the end
// of its teardown.
class IRecordingPlaybackHandler : public IRecordingMediaHandler {
public:
    // Event raisers of the host for events found in a recording; opaque to the library.
    virtual IContract* BeginOccasionalEventRaising(IContract* source, char const* sourceName, char const* eventName,
                                                   std::uint64_t time, std::uint32_t flags) = 0;
    virtual IContract* BeginPeriodicalEventRaising(IContract* source, char const* sourceName, char const* eventName,
                                                   std::uint64_t time) = 0;
    virtual void EndOfStream(long result) = 0;
    virtual void Torndown() = 0;
};

namespace Storage {

// The ids of the tracks to play; GetCurrent may return null (read as an empty id).
class ITrackIdEnumerator : public IContract {
public:
    virtual bool MoveNext() = 0;
    virtual void Reset() = 0;
    virtual char const* GetCurrent() = 0;
};

} // namespace Storage
} // namespace GDRV
} // namespace Zelm
