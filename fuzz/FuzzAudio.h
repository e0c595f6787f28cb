// Shared pieces of the audio fuzz targets: a host frame factory (with the extended factory) whose
// one audio buffer checks that it is released once and reads every byte it is given, and the
// audio handler that receives it.
#pragma once

#include <cstdint>
#include <vector>

#include "FuzzH26x.h"
#include "filters/BufferSender.h"
#include "sdk/ChannelHandlers.h"
#include "sdk/Frames.h"

namespace FuzzAudio {

using FuzzH26x::check;
using FuzzH26x::touch;

// The one buffer that Factory lends out again and again. An allocation clears released and Destroy
// sets it, so the buffer is either lent or free, and check() aborts the process on a step out of
// turn.
class Buffer : public Zelm::MFF::IAudioBuffer {
public:
    void* QueryInterface(char const*) override { return nullptr; }
    std::uint64_t GetTimeStamp() override { return 0; }
    char const* GetName() override { return "fuzz"; }
    Zelm::MFF::BufferTypes GetBufferType() override { return Zelm::MFF::BT_COMPRESSED_AUDIO; }
    void Destroy() override
    {
        check(!released);
        released = true;
    }
    std::uint8_t* GetData() override { return data.data(); }
    std::uint32_t GetDataSize() override { return static_cast<std::uint32_t>(data.size()); }
    // Without extra data this is an explicit null, since data() of an empty vector may or may not
    // be null.
    std::uint8_t* GetExtraData() override { return extra.empty() ? nullptr : extra.data(); }
    std::uint32_t GetExtraDataSize() override { return static_cast<std::uint32_t>(extra.size()); }

    std::vector<std::uint8_t> data;
    std::vector<std::uint8_t> extra;
    // Starts true so that the first allocation passes the factory's check; a Destroy before it
    // aborts.
    bool released = true;
};

class Factory : public Zelm::MFF::IMultimediaFrameFactory, public Zelm::MFF::IMultimediaFrameFactory2 {
public:
    void* QueryInterface(char const* name) override
    {
        return Zelm::sdk::queryInterface<Zelm::MFF::IMultimediaFrameFactory2>(this, name);
    }
    // Compressed and planar requests get null; the four audio methods all end in allocate().
    Zelm::MFF::ICompressedBuffer* AllocateCompressedBuffer(char const*, std::uint32_t, std::uint64_t, bool) override
    {
        return nullptr;
    }
    Zelm::MFF::IPlanarBuffer* AllocatePlanarBuffer(char const*, std::int32_t, std::int32_t, std::int32_t,
        std::int32_t, std::int32_t, std::int32_t, std::uint64_t, std::int32_t, std::int32_t) override
    {
        return nullptr;
    }
    Zelm::MFF::IAudioBuffer* AllocateAudioBuffer(char const*, std::uint32_t size, std::uint64_t) override
    {
        return allocate(size, 0);
    }
    Zelm::MFF::IAudioBuffer* AllocatePcmAudioBuffer(
        char const*, std::uint32_t size, std::uint64_t, std::uint32_t, std::uint32_t, std::uint32_t) override
    {
        // The format arguments are ignored, so a wrong one goes unnoticed here.
        return allocate(size, 0);
    }
    Zelm::MFF::IAudioBuffer* AllocateG7xxAudioBuffer(
        char const*, std::uint32_t size, std::uint64_t, std::uint32_t, Zelm::MFF::AudioEncoding) override
    {
        return allocate(size, 0);
    }
    Zelm::MFF::IAudioBuffer* AllocateAudioBufferWithExtraData(
        char const*, std::uint32_t size, std::uint64_t, std::uint32_t extraSize) override
    {
        return allocate(size, extraSize);
    }

    Buffer buffer;

private:
    Zelm::MFF::IAudioBuffer* allocate(std::uint32_t size, std::uint32_t extraSize)
    {
        // The previous frame must be destroyed before the next is requested, because refilling the
        // vectors would overwrite bytes still in use.
        check(buffer.released);
        // A frame is never empty, nor larger than any input a target hands in.
        check(size != 0 && size <= 65536);
        // assign rewrites every byte, so nothing of the last frame remains: 100 bytes asked for
        // after 400 leave exactly 100, all 0xA5.
        buffer.data.assign(size, 0xA5);
        buffer.extra.assign(extraSize, 0);
        buffer.released = false;
        return &buffer;
    }
};

class Handler : public Zelm::GDRV::IAudioSourceHandler {
public:
    void* QueryInterface(char const*) override { return nullptr; }
    void Failed(Zelm::IContract*, Zelm::TErrorCode) override {}
    void Started(Zelm::IContract*) override {}
    void Stopped(Zelm::IContract*) override {}
    void SignalLost(Zelm::IContract*, Zelm::TErrorCode) override {}
    // The cast is unchecked and relies on each frame being an IAudioBuffer, as Factory's are. The
    // bytes are read before Destroy, which frees the buffer for the next allocation; without that
    // call the next allocate() would abort.
    void MultimediaFrameReceived(Zelm::IContract*, Zelm::MFF::IMultimediaBuffer* frame) override
    {
        auto* audio = static_cast<Zelm::MFF::IAudioBuffer*>(frame);
        char const* data = reinterpret_cast<char const*>(audio->GetData());
        touch(Zelm::Utility::ByteRange(data, data + audio->GetDataSize()));
        ++frames;
        frame->Destroy();
    }
    // Runs on for the handler's whole life; nothing here resets it.
    std::uint64_t frames = 0;
};

// Owns both ends of the sink. The parameters hold plain pointers to its members, so the Host must
// stay in place and outlive whatever uses them.
struct Host {
    Zelm::Utility::AudioSinkParams sink()
    {
        Zelm::Utility::AudioSinkParams params;
        params.handler = &handler;
        params.factory = &factory;
        return params;
    }
    Factory factory;
    Handler handler;
};

} // namespace FuzzAudio
