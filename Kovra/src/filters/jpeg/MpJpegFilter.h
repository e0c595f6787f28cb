// JPEG over RTP with the camera's own JPEG header segments in RTP header extensions (profile 0xFFD8
// opens an image's segments, 0xFFFF continues them): the 8-bit size fields of RFC 2435 stop at
// 2040 pixels, so such cameras send their true frame header this way. The parser merges the
// camera's SOF0 into the image that MJPEGFilterRTP rebuilt, and learns the true size once for it.
#pragma once

#include <vector>

#include <boost/any.hpp>
#include <boost/shared_ptr.hpp>

#include "LoggerHelper.h"
#include "filters/FilterInfo.h"
#include "filters/FilterTraits.h"
#include "rtp/RTP.h"
#include "sdk/Logger.h"

namespace Zelm {
namespace Utility {

// Placed right behind MJPEGFilterRTP; the RTP filter calls handleHeaderExtention with a packet's
// extension before it announces the packet's marker and hands its payload on. Without header
// extensions images pass through unchanged. What the extensions brought belongs to one image:
// it is cleared once that image has gone (or its end has passed), so a camera that sends the
// extension with some images only never has an old header merged into a later image.
class MpJpegParser : public LoggerDetail::LogCollapserMaker {
public:
    MpJpegParser();
    virtual ~MpJpegParser();

    virtual void emitInfo(boost::any const& info) = 0;
    virtual ILogger* getLogger() const = 0;

    void handleHeaderExtention(RTPHeaderExtension const& extension);
    // Takes one complete image from MJPEGFilterRTP; returns the image to pass on or nothing.
    ByteRange process(ByteRange& in);
    // The image handed out has been used: the extension data of that image is done with.
    void consume(ByteRange rest);
    // StreamOutOfSync empties both buffers; SetRTPMarker true ends the image's extension data.
    void handleInfo(boost::any const& info);
    // At the end of an image: when the extensions carried a whole image (up to FF D9), that image
    // is prepared for process to hand on in place of the rebuilt one.
    void sendFrame();

    // The size shared with MJPEGFilterRTP (height in the upper, width in the lower 16 bits),
    // written once from the first SOF0 seen. May be null.
    boost::shared_ptr<unsigned int> m_sharedResolution;

private:
    void clear();
    // Forgets the extension data of an image whose end has passed.
    void endOfImageSeen();
    ByteRange drop(ByteRange& in);

    std::vector<char> m_buffer; // JPEG bytes gathered from the extensions, then the merged image
    std::vector<char> m_frame;  // a whole image taken from the extensions by sendFrame
    bool m_imageEnded;          // the marker of the image whose extensions m_buffer holds has come
    FilterInfo::Reusable<FilterInfo::SetKeyFrame> m_keyFrameInfo;
};

} // namespace Utility
} // namespace Zelm
