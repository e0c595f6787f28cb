// H.264 Annex B stream splitter (ITU-T H.264 Annex B and clause 7): cuts a byte stream into access
// units (frames) and hands each one, with its key-frame flag, to the derived class. Key frames
// carry every known SPS and PPS in front; SEI messages can be delivered on their own.
#pragma once

#include <cstdint>

#include <boost/shared_ptr.hpp>

class StreamContext;

class H264Splitter {
public:
    H264Splitter();
    virtual ~H264Splitter();
    H264Splitter(H264Splitter const&) = delete;
    H264Splitter& operator=(H264Splitter const&) = delete;

    // Receives one complete frame in Annex B form, valid only during the call. A non-zero result
    // asks the splitter to leave the bytes it already holds until the next Split.
    virtual int CallBack(unsigned char* data, unsigned long size, bool isKeyFrame) = 0;
    // Receives the first SEI message of an SEI NAL unit (payload as in the stream, emulation-
    // prevention bytes included) while seiEnabled is set, before the frame the unit precedes.
    virtual void CallBackSEI(int payloadType, unsigned long payloadSize, unsigned char* payload);

    // Appends the bytes and delivers every frame and SEI message that becomes complete.
    void Split(unsigned char const* data, int size);
    // After a loss: drops the buffered bytes and the frame under assembly; the known parameter
    // sets stay. Splitting starts again at the next start code.
    void Reset();
    // The stream ended: delivers the frame under assembly, which no next frame will complete, and
    // starts again as after Reset.
    void EndOfStream();

    // SEI NAL units are parsed and reported through CallBackSEI.
    bool seiEnabled;

protected:
    // A label (the derived class's timestamp) for the bytes split from now on. The frame handed to
    // CallBack carries, in frameStreamTag, the label that was current when its first slice came.
    void setStreamTag(std::uint64_t tag);
    std::uint64_t frameStreamTag() const;
    // Times the stream outgrew a buffer limit and the splitter dropped to the next key frame.
    std::uint64_t overflows() const;

private:
    boost::shared_ptr<StreamContext> context;
};
