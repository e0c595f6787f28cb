// Readers of the codec, audio-stream and video-streaming definitions, with the picture parameters
// of a stream (frame rates and resolutions, given directly or per TV standard).
#pragma once

#include "DeviceInfo/src/DriverInfo.h"
#include "DeviceInfo/src/PropertyReaders.h"
#include "DeviceInfo/src/ReaderFramework.h"

namespace Zelm {
namespace GDRV {

// `videoCodec`: its `property` children; everything else is skipped.
class VideoCodecTypeReader : public DataReader<VideoCodecInfo> {
public:
    VideoCodecTypeReader(xercesc::SAX2XMLReader* parser, xercesc::ContentHandler* parent);

    void startElement(const XMLCh* const uri, const XMLCh* const localname, const XMLCh* const qname,
                      const xercesc::Attributes& attributes) override;
    void endElement(const XMLCh* const uri, const XMLCh* const localname, const XMLCh* const qname) override;
    void setDocumentLocator(const xercesc::Locator* const documentLocator) override;

private:
    Skipper skipper;
    PropertyTypeReader propertyReader;
};

// `audioSource` and `audioDestination`: codec references, one of them the default.
class AudioStreamTypeReader : public DataReader<AudioStreamInfo> {
public:
    AudioStreamTypeReader(xercesc::SAX2XMLReader* parser, xercesc::ContentHandler* parent);

    void start(AudioStreamInfo* target);
    void startElement(const XMLCh* const uri, const XMLCh* const localname, const XMLCh* const qname,
                      const xercesc::Attributes& attributes) override;
    void endElement(const XMLCh* const uri, const XMLCh* const localname, const XMLCh* const qname) override;
    void setDocumentLocator(const xercesc::Locator* const documentLocator) override;

private:
    Skipper skipper;
    PropertyTypeReader propertyReader;
    bool defaultMarked = false; // in this definition
};

// A run of picture elements (`fps`, `fpsRange`, `resolution`) filling one PictureInfo. The run
// ends at the first other element or at the enclosing end tag; that tag goes on to the streaming
// reader.
class PictureInfoTypeReader : public DataReader<PictureInfo> {
public:
    PictureInfoTypeReader(xercesc::SAX2XMLReader* parser, xercesc::ContentHandler* parent);

    void beginRun(PictureInfo* target);
    void startElement(const XMLCh* const uri, const XMLCh* const localname, const XMLCh* const qname,
                      const xercesc::Attributes& attributes) override;
    void endElement(const XMLCh* const uri, const XMLCh* const localname, const XMLCh* const qname) override;
    void characters(const XMLCh* const chars, const XMLSize_t length) override;
    void setDocumentLocator(const xercesc::Locator* const documentLocator) override;

private:
    enum FrameRateKind { NoFrameRate = 0, FrameRateRange = 1, FrameRateList = 2 };
    enum TextElement { NoText = 0, FpsText = 1, ResolutionText = 2 };

    void checkRun() const;

    Skipper skipper;
    IntRangeTypeReader rangeReader;
    TextBuffer text;
    bool currentDefault = false;
    bool defaultFpsSeen = false;
    bool defaultResolutionSeen = false;
    FrameRateKind frameRateKind = NoFrameRate;
    TextElement textElement = NoText;
};

// `videoStreaming`: codec references, properties and picture parameters in one of two forms.
class VideoStreamingTypeReader : public DataReader<VideoStreamingInfo> {
public:
    VideoStreamingTypeReader(xercesc::SAX2XMLReader* parser, xercesc::ContentHandler* parent);

    void start(VideoStreamingInfo* target);
    void startElement(const XMLCh* const uri, const XMLCh* const localname, const XMLCh* const qname,
                      const xercesc::Attributes& attributes) override;
    void endElement(const XMLCh* const uri, const XMLCh* const localname, const XMLCh* const qname) override;
    void setDocumentLocator(const xercesc::Locator* const documentLocator) override;

private:
    enum PictureForm { NoPictures = 0, DirectPictures = 1, GroupedPictures = 2 };

    Skipper skipper;
    PictureInfoTypeReader pictureReader;
    PropertyTypeReader propertyReader;
    PictureForm pictureForm = NoPictures;
    bool defaultCodecMarked = false;
    bool defaultTvStandardMarked = false;
};

} // namespace GDRV
} // namespace Zelm
