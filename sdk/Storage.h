// The host's storage (recording) interfaces: the handler that receives frames for a recording
// track, and the description of a storage track.
#pragma once

#include <cstdint>

#include "sdk/Contract.h"
#include "sdk/Frames.h"

namespace Zelm {
namespace GDRV {

// Receives the frames of a recording; the handler takes over every buffer handed to it.
class IRecordingMediaHandler : public IContract {
public:
    virtual void MultimediaFrameReceived(IContract* source, char const* sourceName, MFF::IMultimediaBuffer* frame) = 0;
};

namespace Storage {

enum TTrackMediaType : std::int32_t {
    TMT_VIDEO = 1,
    TMT_AUDIO = 2,
};

// A storage track: id, name and media type. The texts stay valid while the object lives.
class ITrackInfo : public IContract {
public:
    virtual char const* GetTrackId() const = 0;
    virtual char const* GetTrackName() const = 0;
    virtual TTrackMediaType GetMediaType() const = 0;
};

} // namespace Storage
} // namespace GDRV
} // namespace Zelm
