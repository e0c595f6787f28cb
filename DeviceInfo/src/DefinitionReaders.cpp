// Codec, audio-stream and video-streaming definitions.
#include "DeviceInfo/src/DefinitionReaders.h"

namespace Zelm {
namespace GDRV {

// Passes `this` as parent to the child readers, the pattern of all four constructors here: a start
// tag reaches the reader of the enclosing element, which stores it, hands it to a child reader, or
// skips it.
VideoCodecTypeReader::VideoCodecTypeReader(xercesc::SAX2XMLReader* parser, xercesc::ContentHandler* parent)
    : DataReader<VideoCodecInfo>(parser, parent), skipper(parser, this), propertyReader(parser, this)
{
}

void VideoCodecTypeReader::startElement(const XMLCh* const uri, const XMLCh* const localname, const XMLCh* const,
                                        const xercesc::Attributes& attributes)
{
    // A property needs both the description namespace and the local name; a `property` of a
    // foreign namespace is skipped like any unknown element.
    if (isDescriptionNamespace(uri) && equals(localname, u"property"))
        return readProperty(propertyReader, data->properties, attributes, locator);
    skipper.skip();
}

void VideoCodecTypeReader::endElement(const XMLCh* const, const XMLCh* const, const XMLCh* const)
{
    // No name check is needed: startElement hands every child to the property reader or the
    // skipper, so the end tag that arrives here is the codec's own.
    finish();
}

void VideoCodecTypeReader::setDocumentLocator(const xercesc::Locator* const documentLocator)
{
    DataReader<VideoCodecInfo>::setDocumentLocator(documentLocator);
    skipper.setDocumentLocator(documentLocator);
    propertyReader.setDocumentLocator(documentLocator);
}

AudioStreamTypeReader::AudioStreamTypeReader(xercesc::SAX2XMLReader* parser, xercesc::ContentHandler* parent)
    : DataReader<AudioStreamInfo>(parser, parent), skipper(parser, this), propertyReader(parser, this)
{
}

// Clears the mark left by the previous definition, since one reader can serve many. The target
// itself is not cleared here.
void AudioStreamTypeReader::start(AudioStreamInfo* target)
{
    defaultMarked = false;
    DataReader<AudioStreamInfo>::start(target);
}

void AudioStreamTypeReader::startElement(const XMLCh* const uri, const XMLCh* const localname, const XMLCh* const,
                                         const xercesc::Attributes& attributes)
{
    if (!isDescriptionNamespace(uri))
        return skipper.skip();
    if (equals(localname, u"audioCodecRef")) {
        std::string id = getRequiredAttr(attributes, u"id", locator);
        // The mark is tracked apart from data->defaultAudioCodec, which may already hold a value
        // from the target. A second marked reference within one definition is an error, even if it
        // repeats the same id.
        if (convertBooleanValue(attributes.getValue(u"default"), false)) {
            if (defaultMarked)
                throwSchemaError(MSG_INCONSISTENT, locator);
            defaultMarked = true;
            // Copy before the move below; after it `id` no longer holds the text.
            data->defaultAudioCodec = id;
        }
        data->audioCodecRefs.push_back(std::move(id));
        return;
    }
    if (equals(localname, u"property"))
        return readProperty(propertyReader, data->properties, attributes, locator);
    skipper.skip();
}

void AudioStreamTypeReader::endElement(const XMLCh* const, const XMLCh* const localname, const XMLCh* const)
{
    // References are handled in place without a child reader, so their end tags come here and must
    // not end the definition.
    if (equals(localname, u"audioCodecRef"))
        return;
    // A stream that lists codecs but marks none as default is rejected here, as is one with no
    // references at all, unless the target already had a default.
    if (data->defaultAudioCodec.empty())
        throwSchemaError(MSG_INCONSISTENT, locator);
    finish();
}

void AudioStreamTypeReader::setDocumentLocator(const xercesc::Locator* const documentLocator)
{
    DataReader<AudioStreamInfo>::setDocumentLocator(documentLocator);
    skipper.setDocumentLocator(documentLocator);
    propertyReader.setDocumentLocator(documentLocator);
}

PictureInfoTypeReader::PictureInfoTypeReader(xercesc::SAX2XMLReader* parser, xercesc::ContentHandler* parent)
    : DataReader<PictureInfo>(parser, parent), skipper(parser, this), rangeReader(parser, this)
{
}

// Resets the run state before the reader takes over. The PictureInfo is not cleared, so a second
// run on the same target appends to its lists, yet must satisfy checkRun() by itself.
void PictureInfoTypeReader::beginRun(PictureInfo* target)
{
    currentDefault = false;
    defaultFpsSeen = false;
    defaultResolutionSeen = false;
    frameRateKind = NoFrameRate;
    textElement = NoText;
    start(target);
}

void PictureInfoTypeReader::checkRun() const
{
    // A range is enough alone, while a list needs a marked default. For example, `fps` 25 and 12
    // with neither marked fails, and passes once 25 is marked. A default resolution is required in
    // both cases.
    bool const frameRates = frameRateKind == FrameRateRange || (frameRateKind == FrameRateList && defaultFpsSeen);
    if (!defaultResolutionSeen || !frameRates)
        throwSchemaError(MSG_INCONSISTENT, locator);
}

void PictureInfoTypeReader::startElement(const XMLCh* const uri, const XMLCh* const localname,
                                         const XMLCh* const qname, const xercesc::Attributes& attributes)
{
    // Drops the text of the previous element, so that the value read at the next end tag starts
    // empty.
    text.clear();
    // `fps` and `resolution` hold text only.
    if (textElement != NoText)
        throwSchemaError(MSG_STRUCTURE, locator);
    bool const ours = isDescriptionNamespace(uri);
    // Kept in a field because the value is known only at the end tag, when the attributes are no
    // longer available.
    currentDefault = convertBooleanValue(attributes.getValue(u"default"), false);
    // Range and list exclude each other within a run, whichever comes first. endElement has no
    // branch for `fpsRange`: its end tag belongs to the range reader.
    if (ours && equals(localname, u"fpsRange")) {
        if (frameRateKind == FrameRateList)
            throwSchemaError(MSG_INCONSISTENT, locator);
        frameRateKind = FrameRateRange;
        return rangeReader.start(&data->fpsRange);
    }
    if (ours && equals(localname, u"resolution")) {
        Resolution resolution;
        resolution.name = getRequiredAttr(attributes, u"name", locator);
        resolution.width = getRequiredAttrInt(attributes, u"width", locator);
        resolution.height = getRequiredAttrInt(attributes, u"height", locator);
        // Stored now with an empty value; endElement fills in the text through back(). This holds
        // because no other element may open before the end tag.
        data->resolutions.push_back(std::move(resolution));
        textElement = ResolutionText;
        return;
    }
    if (ours && equals(localname, u"fps")) {
        if (frameRateKind == FrameRateRange)
            throwSchemaError(MSG_INCONSISTENT, locator);
        frameRateKind = FrameRateList;
        textElement = FpsText;
        return;
    }
    // The run is over: the streaming reader gets this tag.
    checkRun();
    // Finish before forwarding, so that the streaming reader can install another reader for this
    // tag without finish() undoing it.
    finish();
    parent->startElement(uri, localname, qname, attributes);
}

void PictureInfoTypeReader::endElement(const XMLCh* const uri, const XMLCh* const localname,
                                       const XMLCh* const qname)
{
    // Every `fps` joins the list and a marked one is also the default: 50, then 25 marked, gives
    // the list {50, 25} and defaultFps 25. If several are marked, the last one stays.
    if (textElement == FpsText) {
        int const fps = parseIntText(text.c_str(), locator);
        data->fps.push_back(fps);
        if (currentDefault) {
            data->defaultFps = fps;
            defaultFpsSeen = true;
        }
        textElement = NoText;
        return;
    }
    if (textElement == ResolutionText) {
        std::string value = text.toString();
        if (currentDefault) {
            // The default is kept as the element's text, not its `name` attribute or its size.
            // Copied first, because `value` is moved into the list entry below.
            data->defaultResolution = value;
            defaultResolutionSeen = true;
        }
        data->resolutions.back().value = std::move(value);
        textElement = NoText;
        return;
    }
    // The end of `tvStandard` or of `videoStreaming`.
    checkRun();
    // The streaming reader ignores a forwarded `tvStandard` end tag and goes on, but for
    // `videoStreaming` it makes its own checks and finishes too.
    finish();
    parent->endElement(uri, localname, qname);
}

void PictureInfoTypeReader::characters(const XMLCh* const chars, const XMLSize_t length)
{
    // Text outside `fps` and `resolution`, such as indentation, is dropped. The parser may deliver
    // one text in several pieces, hence the append.
    if (textElement != NoText)
        text.append(chars, length, locator);
}

void PictureInfoTypeReader::setDocumentLocator(const xercesc::Locator* const documentLocator)
{
    DataReader<PictureInfo>::setDocumentLocator(documentLocator);
    skipper.setDocumentLocator(documentLocator);
    rangeReader.setDocumentLocator(documentLocator);
}

VideoStreamingTypeReader::VideoStreamingTypeReader(xercesc::SAX2XMLReader* parser, xercesc::ContentHandler* parent)
    : DataReader<VideoStreamingInfo>(parser, parent), skipper(parser, this), pictureReader(parser, this),
      propertyReader(parser, this)
{
}

// Resets what is tracked per definition: the picture form and the two default marks. Without this,
// a stream with direct pictures would make a following one with TV standards fail.
void VideoStreamingTypeReader::start(VideoStreamingInfo* target)
{
    pictureForm = NoPictures;
    defaultCodecMarked = false;
    defaultTvStandardMarked = false;
    DataReader<VideoStreamingInfo>::start(target);
}

void VideoStreamingTypeReader::startElement(const XMLCh* const uri, const XMLCh* const localname,
                                            const XMLCh* const qname, const xercesc::Attributes& attributes)
{
    if (!isDescriptionNamespace(uri))
        return skipper.skip();
    if (equals(localname, u"videoCodecRef")) {
        std::string id = getRequiredAttr(attributes, u"id", locator);
        if (convertBooleanValue(attributes.getValue(u"default"), false)) {
            // At most one reference per definition may be marked, as for audio codecs.
            if (defaultCodecMarked)
                throwSchemaError(MSG_INCONSISTENT, locator);
            defaultCodecMarked = true;
            data->defaultVideoCodec = id;
        }
        data->videoCodecRefs.push_back(std::move(id));
        return;
    }
    if (equals(localname, u"property"))
        return readProperty(propertyReader, data->properties, attributes, locator);
    if (equals(localname, u"fps") || equals(localname, u"fpsRange") || equals(localname, u"resolution")) {
        // The two picture forms cannot be mixed in one stream. Direct elements may still come in
        // several runs, for instance with a `property` between them.
        if (pictureForm == GroupedPictures)
            throwSchemaError(MSG_INCONSISTENT, locator);
        pictureForm = DirectPictures;
        // In the direct form no `tvStandard` has set a default in this definition, so the entry is
        // keyed by the default standard as start() found it. beginRun() must come first, because
        // startElement writes through the target it sets.
        pictureReader.beginRun(&data->pictures[data->defaultTvStandard]);
        // The picture reader handles this very tag.
        pictureReader.startElement(uri, localname, qname, attributes);
        return;
    }
    if (equals(localname, u"tvStandard")) {
        if (pictureForm == DirectPictures)
            throwSchemaError(MSG_INCONSISTENT, locator);
        pictureForm = GroupedPictures;
        std::string name = getRequiredAttr(attributes, u"name", locator);
        if (convertBooleanValue(attributes.getValue(u"default"), false)) {
            if (defaultTvStandardMarked)
                throwSchemaError(MSG_INCONSISTENT, locator);
            defaultTvStandardMarked = true;
            data->defaultTvStandard = name;
        }
        // The run starts with the children, so the `tvStandard` tag is not passed on. An empty
        // `tvStandard` fails in checkRun() at its end tag. A repeated name continues the existing
        // entry.
        return pictureReader.beginRun(&data->pictures[name]);
    }
    skipper.skip();
}

void VideoStreamingTypeReader::endElement(const XMLCh* const, const XMLCh* const localname, const XMLCh* const)
{
    // Neither end tag closes the stream: the first arrives directly, the second is forwarded by
    // the picture reader when its run ends.
    if (equals(localname, u"videoCodecRef") || equals(localname, u"tvStandard"))
        return;
    if (data->defaultVideoCodec.empty())
        throwSchemaError(MSG_INCONSISTENT, locator);
    // Only the presence of pictures is tested, as each run has already checked its own contents. A
    // missing default TV standard is accepted here.
    if (pictureForm == NoPictures)
        throwSchemaError(MSG_STRUCTURE, locator);
    finish();
}

void VideoStreamingTypeReader::setDocumentLocator(const xercesc::Locator* const documentLocator)
{
    DataReader<VideoStreamingInfo>::setDocumentLocator(documentLocator);
    skipper.setDocumentLocator(documentLocator);
    // The picture reader passes the locator on to its own children, so errors deep in a run can
    // also report a position.
    pictureReader.setDocumentLocator(documentLocator);
    propertyReader.setDocumentLocator(documentLocator);
}

} // namespace GDRV
} // namespace Zelm
