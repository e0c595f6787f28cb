// kovra-demo: a small host program that pulls one live RTSP stream through the library the way a
// driver does (a receiver on the shared stream of the URL) into host buffers of its own, and
// prints one status line per second with the video and the audio track. Usage: kovra-demo --help.
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <boost/make_shared.hpp>

#include "LoggerHelper.h"
#include "core/Errors.h"
#include "core/Time.h"
#include "filters/StreamParsersDynamic.h"
#include "filters/audio/Aac.h"
#include "net/Url.h"
#include "rtp/Statistics.h"
#include "rtsp/RTSPStream.h"
#include "rtsp/RtspUrl.h"
#include "sdp/SdpConstants.h"
#include "sdk/ChannelHandlers.h"
#include "sdk/Frames.h"
#include "sdk/Logger.h"

namespace {

using namespace Zelm;

// The main thread sleeps until its next status line, a stop signal or the frame limit, whichever
// comes first: these signals are blocked in every thread and taken by sigtimedwait, so nothing
// polls (a wake-up every few milliseconds would cost more CPU than receiving the stream).
sigset_t wakeupSignals()
{
    // sigemptyset has to come first, since sigaddset on a set that was never initialised is
    // undefined. The same set serves twice in main, once to block the signals and once to wait for
    // them, so a signal added here is covered in both places.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    // Sent by VideoHandler to its own process. Its default action ends the process, so it must be
    // blocked before the first frame can arrive.
    sigaddset(&set, SIGUSR1); // the frame limit was reached
    return set;
}

// Indexed by the library's log level, 0 to 3; StderrLogger::Log checks the range before it looks a
// name up.
char const* const LEVEL_NAMES[] = {"DEBUG", "INFO", "WARNING", "ERROR"};

// The host's logger: every message that passes the threshold goes to stderr, one line each.
class StderrLogger : public ILogger {
public:
    explicit StderrLogger(unsigned int threshold) : m_threshold(threshold) {}

    // The answer is a void pointer to the interface that was asked for, so a caller must cast it
    // to exactly that interface before any further cast.
    void* QueryInterface(char const* name) override { return sdk::queryInterface<ILogger, IContract>(this, name); }
    unsigned int GetLogLevel() override { return m_threshold; }
    // The short form forwards with no file or function, so both forms share one threshold check
    // and one lock.
    void Log(unsigned int level, char const* text) override { Log(level, nullptr, 0, nullptr, text); }
    void Log(unsigned int level, char const*, int, char const* function, char const* text) override
    {
        // A threshold of 0 lets everything through. With the default of 2, levels 0 and 1 are
        // dropped and 2 and above are printed.
        if (m_threshold != 0 && level < m_threshold)
            return;
        // Library threads may log at the same time; the lock makes their messages come out one
        // after the other.
        std::lock_guard<std::mutex> lock(m_mutex);
        // Level 2 from a function "open" with the text "no route" prints "WARNING open:no route".
        // Levels of 4 and above have no name in the table and print as "LOG", and null strings
        // print as empty ones, because %s must not be given a null pointer.
        std::fprintf(stderr, "%s %s:%s\n", level < 4 ? LEVEL_NAMES[level] : "LOG", function ? function : "",
            text ? text : "");
    }

private:
    unsigned int const m_threshold;
    std::mutex m_mutex;
};

// Host buffers on the heap; the handler that receives one releases it.
class HeapCompressedBuffer : public MFF::ICompressedBuffer {
public:
    // The data is allocated but not filled: the bytes are indeterminate until whoever asked for
    // the buffer writes them. The name is copied, so the caller's string need not outlive the
    // call.
    HeapCompressedBuffer(char const* name, std::uint32_t size, std::uint64_t timestamp, bool key)
        : m_name(name ? name : ""), m_data(new std::uint8_t[size]), m_size(size), m_timestamp(timestamp), m_key(key)
    {
    }
    void* QueryInterface(char const* name) override
    {
        return sdk::queryInterface<MFF::ICompressedBuffer, MFF::IMultimediaBuffer, IContract>(this, name);
    }
    std::uint64_t GetTimeStamp() override { return m_timestamp; }
    char const* GetName() override { return m_name.c_str(); }
    MFF::BufferTypes GetBufferType() override { return MFF::BT_COMPRESSED_VIDEO; }
    // The object deletes itself, so it must have been created with new, as HeapFrameFactory does,
    // and nobody may touch it or its data after this call.
    void Destroy() override { delete this; }
    std::uint8_t* GetData() override { return m_data.get(); }
    std::uint32_t GetDataSize() override { return m_size; }
    bool IsKeyFrame() override { return m_key; }

private:
    std::string m_name;
    std::unique_ptr<std::uint8_t[]> m_data;
    std::uint32_t m_size;
    std::uint64_t m_timestamp;
    bool m_key;
};

// What an audio buffer was allocated with: the host learns an audio format from the allocation.
struct AudioFormat {
    // The kind decides which fields below mean something: sampleRate, bitsPerSample and channels
    // for PCM, bitrate and encoding for G7XX. For the other two kinds they keep their defaults.
    enum Kind { COMPRESSED, PCM, G7XX, WITH_EXTRA_DATA } kind = COMPRESSED;
    std::uint32_t sampleRate = 0;
    std::uint32_t bitsPerSample = 0;
    std::uint32_t channels = 0;
    std::uint32_t bitrate = 0;
    // Only a starting value; it says nothing about the audio unless kind is G7XX.
    MFF::AudioEncoding encoding = MFF::AE_ALAW;
};

// An audio buffer that also remembers how it was allocated. AudioHandler casts the interface back
// to this class to reach format(), so audio frames given to that handler must come from
// HeapFrameFactory.
class HeapAudioBuffer : public MFF::IAudioBuffer {
public:
    // Frame and extra data share one block, the extra data directly behind the frame. With size
    // 300 and extraSize 2, the frame takes bytes 0 to 299 and the extra data bytes 300 and 301.
    HeapAudioBuffer(char const* name, std::uint32_t size, std::uint64_t timestamp, AudioFormat const& format,
        std::uint32_t extraSize = 0)
        : m_name(name ? name : ""),
          m_data(new std::uint8_t[size + extraSize]),
          m_size(size),
          m_extraSize(extraSize),
          m_timestamp(timestamp),
          m_format(format)
    {
    }
    void* QueryInterface(char const* name) override
    {
        return sdk::queryInterface<MFF::IAudioBuffer, MFF::IMultimediaBuffer, IContract>(this, name);
    }
    std::uint64_t GetTimeStamp() override { return m_timestamp; }
    char const* GetName() override { return m_name.c_str(); }
    MFF::BufferTypes GetBufferType() override
    {
        // The host's own distinction between plain compressed audio and audio with extra data is
        // not visible here: both answer BT_COMPRESSED_AUDIO.
        return m_format.kind == AudioFormat::PCM    ? MFF::BT_PCM_AUDIO
               : m_format.kind == AudioFormat::G7XX ? MFF::BT_G7XX_AUDIO
                                                    : MFF::BT_COMPRESSED_AUDIO;
    }
    void Destroy() override { delete this; }
    std::uint8_t* GetData() override { return m_data.get(); }
    // The frame alone, without the extra data behind it; dumps and byte counts rely on that.
    std::uint32_t GetDataSize() override { return m_size; }
    // Null when there is no extra data, rather than a pointer just past the end of the frame.
    std::uint8_t* GetExtraData() override { return m_extraSize ? m_data.get() + m_size : nullptr; }
    std::uint32_t GetExtraDataSize() override { return m_extraSize; }
    AudioFormat const& format() const { return m_format; }

private:
    std::string m_name;
    std::unique_ptr<std::uint8_t[]> m_data;
    std::uint32_t m_size;
    std::uint32_t m_extraSize;
    std::uint64_t m_timestamp;
    AudioFormat m_format;
};

// Stateless, so one factory serves the video and audio sinks of all receivers without a lock. Each
// buffer it returns belongs to the receiver of the frame, which ends it with Destroy.
class HeapFrameFactory : public MFF::IMultimediaFrameFactory, public MFF::IMultimediaFrameFactory2 {
public:
    void* QueryInterface(char const* name) override
    {
        // With two base interfaces the two answers can be different addresses inside the same
        // object, so the result cannot be cast to the other interface.
        return sdk::queryInterface<MFF::IMultimediaFrameFactory, MFF::IMultimediaFrameFactory2>(this, name);
    }
    MFF::ICompressedBuffer* AllocateCompressedBuffer(
        char const* name, std::uint32_t size, std::uint64_t timestamp, bool key) override
    {
        return new HeapCompressedBuffer(name, size, timestamp, key);
    }
    // The demo asks for compressed frames only: no raw video.
    MFF::IPlanarBuffer* AllocatePlanarBuffer(char const*, std::int32_t, std::int32_t, std::int32_t, std::int32_t,
        std::int32_t, std::int32_t, std::uint64_t, std::int32_t, std::int32_t) override
    {
        return nullptr;
    }
    MFF::IAudioBuffer* AllocateAudioBuffer(char const* name, std::uint32_t size, std::uint64_t timestamp) override
    {
        // A default AudioFormat has the kind COMPRESSED: nothing but the name is known about such
        // audio.
        return new HeapAudioBuffer(name, size, timestamp, AudioFormat());
    }
    MFF::IAudioBuffer* AllocatePcmAudioBuffer(char const* name, std::uint32_t size, std::uint64_t timestamp,
        std::uint32_t sampleRate, std::uint32_t bitsPerSample, std::uint32_t channels) override
    {
        AudioFormat format;
        format.kind = AudioFormat::PCM;
        format.sampleRate = sampleRate;
        format.bitsPerSample = bitsPerSample;
        format.channels = channels;
        return new HeapAudioBuffer(name, size, timestamp, format);
    }
    MFF::IAudioBuffer* AllocateG7xxAudioBuffer(char const* name, std::uint32_t size, std::uint64_t timestamp,
        std::uint32_t bitrate, MFF::AudioEncoding encoding) override
    {
        AudioFormat format;
        format.kind = AudioFormat::G7XX;
        format.bitrate = bitrate;
        format.encoding = encoding;
        return new HeapAudioBuffer(name, size, timestamp, format);
    }
    MFF::IAudioBuffer* AllocateAudioBufferWithExtraData(
        char const* name, std::uint32_t size, std::uint64_t timestamp, std::uint32_t extraSize) override
    {
        AudioFormat format;
        // Rate and channels are not passed in this call; AudioHandler::describe reads them later
        // from the extra data, once that has been filled in.
        format.kind = AudioFormat::WITH_EXTRA_DATA;
        return new HeapAudioBuffer(name, size, timestamp, format, extraSize);
    }
};

// What the status line shows; written on the stream's thread, read by the main thread.
struct Counters {
    // VideoHandler raises this one last for each frame, and the main loop compares it with the
    // frame limit.
    std::atomic<std::uint64_t> frames{0};
    std::atomic<std::uint64_t> keyFrames{0};
    std::atomic<std::uint64_t> bytes{0};
    std::atomic<std::uint64_t> audioFrames{0};
    std::atomic<std::uint64_t> audioBytes{0};
    std::atomic<std::uint64_t> lastTimestamp{0};
    // Holds the latest figure reported by a video chain's statistics, not a sum built here; audio
    // chains are set up without a statistics handler.
    std::atomic<std::uint64_t> lostPackets{0};
    // Counts client set-ups, the first one of each stream included, so the output subtracts the
    // number of streams to get reconnects.
    std::atomic<std::uint64_t> connects{0};
    std::atomic<std::uint64_t> signalLosses{0};
};

// A code of 0 means there is none to show and leaves the bracketed part out.
void report(char const* what, long code = 0)
{
    if (code)
        std::fprintf(stderr, "%s (code %ld)\n", what, code);
    else
        std::fprintf(stderr, "%s\n", what);
}

// Receives the video frames of all streams, counts them, writes them to the dump if there is one
// and wakes the main thread at the frame limit. It does not own the dump file; main closes it
// after the streams have been shut down.
class VideoHandler : public GDRV::IVideoSourceHandler {
public:
    // A limit of 0 means no limit, and a null dump means that frames are only counted.
    VideoHandler(Counters& counters, std::FILE* dump, std::uint64_t limit)
        : m_counters(counters), m_dump(dump), m_limit(limit)
    {
    }
    void* QueryInterface(char const* name) override
    {
        return sdk::queryInterface<GDRV::IVideoSourceHandler, GDRV::IAsyncDeviceChannelHandler, IContract>(this, name);
    }
    void Failed(IContract*, TErrorCode code) override { report("video failed", code); }
    void Started(IContract*) override { report("video started"); }
    void Stopped(IContract*) override { report("video stopped"); }
    void SignalLost(IContract*, TErrorCode code) override { report("video signal lost", code); }
    void MultimediaFrameReceived(IContract*, MFF::IMultimediaBuffer* buffer) override
    {
        // Without a buffer there is nothing to count and nothing to release.
        if (!buffer)
            return;
        // The interface is asked for by its type name; the cast from void must name that same
        // type. A null answer skips the counting below, but the buffer is still destroyed.
        auto* frame = static_cast<MFF::ICompressedBuffer*>(buffer->QueryInterface(typeid(MFF::ICompressedBuffer).name()));
        // The frame name tells what the track carries, also when a container (a transport stream)
        // wraps it.
        if (frame && !m_named.exchange(true))
            std::fprintf(stderr, "video frames: %s\n", frame->GetName());
        // With a frame limit, frames past it are dropped: the dump holds exactly the frames counted.
        if (frame && (m_limit == 0 || m_counters.frames.load() < m_limit)) {
            // With an item size of 1, fwrite returns the number of bytes written, so anything less
            // than the frame size is a failed write. The frame is counted all the same.
            if (m_dump && std::fwrite(frame->GetData(), 1, frame->GetDataSize(), m_dump) != frame->GetDataSize())
                report("writing the dump failed");
            m_counters.bytes += frame->GetDataSize();
            m_counters.keyFrames += frame->IsKeyFrame() ? 1 : 0;
            m_counters.lastTimestamp = frame->GetTimeStamp();
            // Raised after the other counters, so once the main thread sees the limit reached, the
            // bytes, key frames and timestamp already include this frame. With a limit of 0 the
            // comparison cannot match, as the count is at least 1 here. The signal stays pending
            // if the main thread is not waiting at that moment, so the wake-up is not lost.
            if (++m_counters.frames == m_limit)
                kill(getpid(), SIGUSR1);
        }
        // Reached also for buffers of another type and for frames past the limit; leaving either
        // path without this call would leak the buffer.
        buffer->Destroy();
    }

private:
    // Held by reference, so main must keep the counters alive longer than the handlers.
    Counters& m_counters;
    std::FILE* const m_dump;
    std::uint64_t const m_limit;
    // Atomic because this one handler serves the streams of --streams together; exchange lets
    // exactly one frame print its name. The flag lives as long as the handler, so a reconnect does
    // not print it again.
    std::atomic<bool> m_named{false};
};

// One audio track as the host sees it: its format (from the allocation, and for AAC from the
// AudioSpecificConfig in the extra data), its counts, and a dump of its frames that ffmpeg decodes.
class AudioHandler : public GDRV::IAudioSourceHandler {
public:
    // Takes ownership of the dump file, which may be null; closeDump or the destructor closes it.
    AudioHandler(Counters& counters, std::FILE* dump, std::string dumpFile)
        : m_counters(counters), m_dump(dump), m_dumpFile(std::move(dumpFile))
    {
    }
    ~AudioHandler() override
    {
        if (m_dump)
            std::fclose(m_dump);
    }
    void* QueryInterface(char const* name) override
    {
        return sdk::queryInterface<GDRV::IAudioSourceHandler, GDRV::IAsyncDeviceChannelHandler, IContract>(this, name);
    }
    void Failed(IContract*, TErrorCode code) override { report("audio failed", code); }
    void Started(IContract*) override {}
    void Stopped(IContract*) override {}
    void SignalLost(IContract*, TErrorCode code) override { report("audio signal lost", code); }
    void MultimediaFrameReceived(IContract*, MFF::IMultimediaBuffer* buffer) override
    {
        if (!buffer)
            return;
        // Two steps on purpose: the void pointer is the address of an IAudioBuffer, so it has to
        // become that type again before the cast down to the host's class. The second cast is not
        // checked at run time and holds because initializeTrack gives the audio sink this
        // program's own factory.
        auto* frame = static_cast<HeapAudioBuffer*>(
            static_cast<MFF::IAudioBuffer*>(buffer->QueryInterface(typeid(MFF::IAudioBuffer).name())));
        if (frame) {
            {
                // Guards the format texts and the dump against the main thread, which reads the
                // first and closes the second.
                std::lock_guard<std::mutex> lock(m_mutex);
                // The first frame sets the description and, for AAC, the config that write needs,
                // so describe must come before write.
                if (m_description.empty())
                    describe(*frame);
                if (m_dump)
                    write(*frame);
            }
            m_counters.audioBytes += frame->GetDataSize();
            ++m_counters.audioFrames;
            bytes += frame->GetDataSize();
            ++frames;
        }
        buffer->Destroy();
    }
    // The file the track is dumped to; empty without a dump.
    std::string const& dumpFile() const { return m_dumpFile; }
    void closeDump()
    {
        // Setting the pointer to null under the lock makes a frame that arrives later skip the
        // dump, and keeps the destructor from closing the file a second time.
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_dump)
            std::fclose(m_dump);
        m_dump = nullptr;
    }
    // "AAC 48000 Hz 2 ch", "G.711 u-law 8000 Hz", ...; empty before the first frame.
    std::string description() const
    {
        // Returns a copy made under the lock, as the first frame may be setting the text on
        // another thread.
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_description;
    }
    // ffmpeg's input options for the dump.
    std::string decodeOptions() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_decodeOptions;
    }

private:
    // Called with m_mutex held. It must not call description() or decodeOptions(), which lock the
    // same non-recursive mutex and would deadlock.
    void describe(HeapAudioBuffer& frame)
    {
        AudioFormat const& f = frame.format();
        std::string const name = frame.GetName();
        char text[160];
        switch (f.kind) {
        case AudioFormat::PCM:
            std::snprintf(text, sizeof text, "%s %u-bit %u Hz %u ch", name.c_str(), f.bitsPerSample, f.sampleRate,
                f.channels);
            // 8-bit samples are described to ffmpeg as unsigned, other sizes as signed 16-bit
            // little-endian. A channel count of 0 becomes 1, because ffmpeg needs at least one
            // channel.
            m_decodeOptions = std::string(f.bitsPerSample == 8 ? "-f u8" : "-f s16le") + " -ar "
                              + std::to_string(f.sampleRate) + " -ac " + std::to_string(f.channels ? f.channels : 1);
            break;
        case AudioFormat::G7XX:
            if (name == "G.711") {
                // The encoding matters only for G.711, where the two laws need different ffmpeg
                // formats.
                bool const ulaw = f.encoding == MFF::AE_ULAW;
                // G.711 spends 8 bits on a sample, so the sample rate is the bitrate divided by 8:
                // 64000 bit/s gives 8000 Hz.
                std::snprintf(text, sizeof text, "G.711 %s %u Hz", ulaw ? "u-law" : "A-law", f.bitrate / 8);
                m_decodeOptions = std::string(ulaw ? "-f mulaw" : "-f alaw") + " -ar " + std::to_string(f.bitrate / 8)
                                  + " -ac 1";
            } else {
                // G.726 reaches the host in the AAL2 order of code words, which is ffmpeg's "g726".
                std::snprintf(text, sizeof text, "%s %u kbit/s 8000 Hz", name.c_str(), f.bitrate / 1000);
                // At 8000 samples a second, the bitrate divided by 8000 is the number of bits in a
                // code word: 32000 bit/s gives a code size of 4, shown as 32 kbit/s.
                m_decodeOptions = "-f g726 -code_size " + std::to_string(f.bitrate / 8000) + " -sample_rate 8000";
            }
            break;
        case AudioFormat::WITH_EXTRA_DATA: {
            // Kept beyond this frame, because write builds the ADTS headers from it. The length is
            // passed along, since the config is binary and may contain zero bytes.
            m_config.assign(reinterpret_cast<char const*>(frame.GetExtraData()), frame.GetExtraDataSize());
            unsigned short channels = 0;
            unsigned int rate = 0;
            std::string error;
            // If the config cannot be parsed, the reason takes the place of rate and channels in
            // the description, and the track goes on.
            if (Utility::AudioBufferAACSendingFilter::parseAACExtradata(m_config, channels, rate, error))
                std::snprintf(text, sizeof text, "%s %u Hz %u ch", name.c_str(), rate, channels);
            else
                std::snprintf(text, sizeof text, "%s (%s)", name.c_str(), error.c_str());
            m_decodeOptions = "-f aac";
            break;
        }
        default:
            std::snprintf(text, sizeof text, "%s", name.c_str());
            // The mp3 input format of ffmpeg also reads MPEG layer II. For other names the options
            // stay empty and ffmpeg has to recognise the format by itself.
            m_decodeOptions = name == "MP2" ? "-f mp3" : "";
            break;
        }
        m_description = text;
    }
    // Called with m_mutex held and m_dump not null; it checks neither.
    void write(HeapAudioBuffer& frame)
    {
        // AAC access units get an ADTS header each, built from the AudioSpecificConfig: the dump is
        // then an .aac file. Other audio is written as it came.
        if (frame.format().kind == AudioFormat::WITH_EXTRA_DATA && m_config.size() >= 2) {
            // Two config bytes hold 5 bits of object type, 4 of frequency index and 4 of channel
            // configuration. For 0x11 0x90 the type is 2, so the profile is 1 (ADTS stores the
            // type less one), the frequency index is 3 (48000 Hz) and the channels are 2.
            unsigned int const b0 = static_cast<unsigned char>(m_config[0]);
            unsigned int const b1 = static_cast<unsigned char>(m_config[1]);
            unsigned int const profile = ((b0 >> 3) - 1) & 3;
            // The index straddles the two bytes: its upper three bits end the first byte and its
            // lowest bit starts the second.
            unsigned int const frequency = ((b0 & 7) << 1) | (b1 >> 7);
            unsigned int const channels = (b1 >> 3) & 15;
            // The ADTS length field counts the 7 header bytes as well as the frame.
            std::size_t const length = 7 + frame.GetDataSize();
            // The sync word and the flag for "no CRC" fill the first two bytes, which is why the
            // header has 7 bytes and not 9. The length is split over three bytes: a 300-byte frame
            // gives 307, stored as 0, then 38, then 3 in the top bits of the sixth byte (38 * 8 +
            // 3 = 307). The ones after it are the buffer fullness value for variable bitrate.
            unsigned char const header[7] = {0xFF, 0xF1,
                static_cast<unsigned char>((profile << 6) | (frequency << 2) | (channels >> 2)),
                static_cast<unsigned char>(((channels & 3) << 6) | ((length >> 11) & 3)),
                static_cast<unsigned char>((length >> 3) & 0xFF),
                static_cast<unsigned char>(((length & 7) << 5) | 0x1F), 0xFC};
            std::fwrite(header, 1, sizeof header, m_dump);
        }
        if (std::fwrite(frame.GetData(), 1, frame.GetDataSize(), m_dump) != frame.GetDataSize())
            report("writing the audio dump failed");
    }

public:
    // Counts of this track alone, next to the sums in Counters. They are atomic so the main thread
    // can read them without taking m_mutex.
    std::atomic<std::uint64_t> frames{0};
    std::atomic<std::uint64_t> bytes{0};

private:
    Counters& m_counters;
    // Not const, unlike the video handler's dump, because closeDump sets it to null.
    std::FILE* m_dump;
    std::string const m_dumpFile;
    // Protects m_dump, m_description, m_decodeOptions and m_config; mutable so that the const
    // getters can lock it.
    mutable std::mutex m_mutex;
    std::string m_description;
    std::string m_decodeOptions;
    std::string m_config;
};

// The audio tracks of the stream, each with a handler of its own, made when the track is first set
// up and kept across reconnects (and shared by the streams of --streams, which pull one URL). The
// first track is dumped to the --audio-dump file, the n-th to that name with ".n" appended.
class AudioTracks {
public:
    // firstDump is opened by main before any connection, so an unwritable file stops the program
    // early. It must not be null when dumpFile is not empty.
    AudioTracks(Counters& counters, std::string dumpFile, std::FILE* firstDump)
        : m_counters(counters), m_dumpFile(std::move(dumpFile)), m_firstDump(firstDump)
    {
    }

    // Finds the track by its control string or creates it. After a reconnect the same string
    // yields the same handler, so counts and dump carry on where they were. The lock covers search
    // and insertion together, so two streams setting up the same track cannot create it twice.
    AudioHandler& handler(std::string const& control)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (auto& track : m_tracks)
            if (track.first == control)
                return *track.second;
        std::FILE* dump = nullptr;
        std::string file;
        if (!m_dumpFile.empty()) {
            // The size is taken before the new track is added: with one track present the next
            // file is FILE.2.
            file = m_tracks.empty() ? m_dumpFile : m_dumpFile + "." + std::to_string(m_tracks.size() + 1);
            dump = m_tracks.empty() ? m_firstDump : std::fopen(file.c_str(), "wb");
            if (!dump) {
                std::fprintf(stderr, "cannot write %s: %s\n", file.c_str(), std::strerror(errno));
                // The track still gets a handler, only without a dump, and the empty name keeps
                // the final ffmpeg hint from naming a file that was not written.
                file.clear();
            }
        }
        m_tracks.emplace_back(control, std::make_unique<AudioHandler>(m_counters, dump, file));
        return *m_tracks.back().second;
    }
    // In the order the tracks were first set up.
    std::vector<AudioHandler*> handlers() const
    {
        // The list is copied under the lock because a stream may add a track while the main thread
        // walks it. The pointers stay valid until this object is destroyed, since tracks are never
        // removed.
        std::lock_guard<std::mutex> lock(m_mutex);
        std::vector<AudioHandler*> out;
        for (auto const& track : m_tracks)
            out.push_back(track.second.get());
        return out;
    }

private:
    Counters& m_counters;
    std::string const m_dumpFile;
    std::FILE* const m_firstDump;
    mutable std::mutex m_mutex;
    // The unique_ptr keeps each handler at a fixed address while the vector grows; the sinks hold
    // plain pointers to them.
    std::vector<std::pair<std::string, std::unique_ptr<AudioHandler>>> m_tracks;
};

// The driver's side of the shared stream: where to connect, the client's transport, and one
// chain per track, built by codec name into this host's factory and handlers.
class Receiver : public Utility::RTSPReceiver {
public:
    // The factory, handlers, counters and logger are only referenced, so they must outlive the
    // receiver. The connection info is shared by the receivers of all streams.
    Receiver(boost::shared_ptr<asio::ConnectionInfo> info, std::string path,
        Utility::RTSPClient::TransportProtocol transport, Counters& counters, HeapFrameFactory& factory,
        VideoHandler& video, AudioTracks& audio, ILogger* logger)
        : m_info(std::move(info)),
          m_path(std::move(path)),
          m_transport(transport),
          m_counters(counters),
          m_factory(factory),
          m_video(video),
          m_audio(audio),
          m_logger(logger)
    {
    }

    boost::shared_ptr<asio::ConnectionInfo> connectionInfo(unsigned, unsigned) override { return m_info; }
    std::string streamUrl(unsigned, unsigned) override { return m_path; }
    void initializeClient(Utility::RTSPClient& client) override
    {
        // Set on each client handed in here, so a new client after a reconnect uses the chosen
        // transport too.
        client.transportProtocol = m_transport;
        ++m_counters.connects;
    }
    bool initializeTrack(Utility::SDP::MediaTrack const& track, Utility::DynamicStreamFilter& chain) override
    {
        Counters* counters = &m_counters;
        // Captures a pointer by value, not a reference to a local, so the handler stays usable
        // after this method has returned.
        Utility::StatisticHandler statistics = [counters](std::string const& key, std::string const& value) {
            if (key == Utility::STATISTIC_KEY_LOST_PACKETS)
                counters->lostPackets = std::strtoull(value.c_str(), nullptr, 10);
        };
        if (track.media == Utility::SDP::VIDEO_MEDIA_DESCRIPTION) {
            Utility::VideoSinkParams sink;
            sink.handler = &m_video;
            sink.factory = &m_factory;
            if (Utility::initializeVideoFilter(track, chain, Utility::VideoSink(sink), statistics, m_logger)) {
                std::fprintf(stderr, "video track %s: %s\n", track.control.c_str(), track.format.encodingName.c_str());
                return true;
            }
        } else if (track.media == Utility::SDP::AUDIO_MEDIA_DESCRIPTION) {
            Utility::AudioSinkParams sink;
            // This creates the track's handler, and for the first track hands it the dump, even if
            // the chain cannot be built afterwards. The reports in main therefore skip tracks
            // without frames.
            sink.handler = &m_audio.handler(track.control);
            sink.factory = &m_factory;
            if (Utility::initializeAudioFilter(track, chain, Utility::AudioSink(sink))) {
                std::fprintf(stderr, "audio track %s: %s\n", track.control.c_str(), track.format.encodingName.c_str());
                return true;
            }
        }
        // Reached for other media types and also for video or audio whose chain could not be
        // built, so one message covers both.
        std::fprintf(stderr, "track %s (%s %s) is not used\n", track.control.c_str(), track.media.c_str(),
            track.format.encodingName.c_str());
        return false;
    }
    bool onSignalLost(long code) override
    {
        ++m_counters.signalLosses;
        report("signal lost, reconnecting after the reconnect timeout", code);
        return false;
    }

private:
    boost::shared_ptr<asio::ConnectionInfo> const m_info;
    std::string const m_path;
    Utility::RTSPClient::TransportProtocol const m_transport;
    Counters& m_counters;
    HeapFrameFactory& m_factory;
    VideoHandler& m_video;
    AudioTracks& m_audio;
    ILogger* const m_logger;
};

// Goes to stdout when asked for with --help and to stderr after a wrong command line.
void usage(std::FILE* out)
{
    std::fprintf(out,
        "usage: kovra-demo [options] rtsp://[login:password@]host[:port]/path\n"
        "  --login NAME        login (instead of the URL's)\n"
        "  --password TEXT     password (instead of the URL's)\n"
        "  --transport NAME    udp (default), tcp, multicast, rtspoverhttp, ssl/tcp, rtspoverhttps\n"
        "  --frames N          stop after N video frames\n"
        "  --dump FILE         write the video frames to FILE as they arrive: the elementary stream\n"
        "                      (Annex B) for H.264 and H.265, as it is for MPEG-1/2 (ffmpeg -f mpegvideo)\n"
        "                      and MPEG-4 (ffmpeg -f m4v), the images one after the other for\n"
        "                      MJPEG (ffmpeg -f mjpeg) and JPEG 2000 (ffmpeg -f j2k_pipe)\n"
        "  --audio-dump FILE   write the audio track to FILE (AAC as ADTS, other audio as it comes),\n"
        "                      a second audio track to FILE.2, and so on; the last lines say how\n"
        "                      ffmpeg decodes each\n"
        "  --log-level N       library log threshold: 0 debug, 1 info, 2 warning (default), 3 error\n"
        "  --quiet             no status lines\n"
        "  --streams N         pull the URL N times at once, one shared stream per channel, as a driver\n"
        "                      holds a site's cameras (counts are summed; no dumps)\n"
        "Prints one status line per second; stops on --frames, Ctrl-C or SIGTERM.\n");
}

// Decimal units: 2500000 gives "2.50 Mbit/s" and 64000 gives "64.0 kbit/s".
std::string bitrateText(double bitsPerSecond)
{
    char text[32];
    if (bitsPerSecond >= 1e6)
        std::snprintf(text, sizeof text, "%.2f Mbit/s", bitsPerSecond / 1e6);
    else
        std::snprintf(text, sizeof text, "%.1f kbit/s", bitsPerSecond / 1e3);
    return text;
}

// Until the server's first RTCP sender report, frames carry relative times (bit 56 set).
std::string timestampText(std::uint64_t timestamp)
{
    // 0 is the counter's starting value, shown as a dash while there is no frame time to print.
    if (timestamp == 0)
        return "-";
    std::string const text = Utility::timestampToString(timestamp);
    return (timestamp >> 56) & 1 ? "+" + text : text;
}

} // namespace

int main(int argc, char** argv)
{
    sigset_t const wakeups = wakeupSignals();
    // Must run before anything starts a thread: new threads inherit the mask, and a thread without
    // it could take SIGINT or SIGUSR1 with the default action and end the process at once,
    // skipping the orderly shutdown.
    pthread_sigmask(SIG_BLOCK, &wakeups, nullptr);
    std::string url;
    std::string login;
    std::string password;
    // Kept apart from the text, so that an option given with an empty value still replaces what
    // the URL says.
    bool loginGiven = false;
    bool passwordGiven = false;
    std::string transportName = "udp";
    std::uint64_t frameLimit = 0;
    std::string dumpFile;
    std::string audioDumpFile;
    unsigned int logLevel = 2;
    bool quiet = false;
    unsigned long streams = 1;
    for (int i = 1; i < argc; ++i) {
        std::string const arg = argv[i];
        // Takes the next argument and moves i past it, so the loop does not read the value as an
        // option or as the URL. An option at the very end has no value and exits with 2, like the
        // other command line errors.
        auto value = [&](char const* name) -> std::string {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "%s needs a value\n", name);
                std::exit(2);
            }
            return argv[++i];
        };
        if (arg == "--help" || arg == "-h") {
            usage(stdout);
            return 0;
        } else if (arg == "--login") {
            login = value("--login");
            loginGiven = true;
        } else if (arg == "--password") {
            password = value("--password");
            passwordGiven = true;
        } else if (arg == "--transport") {
            transportName = value("--transport");
        } else if (arg == "--frames") {
            frameLimit = std::strtoull(value("--frames").c_str(), nullptr, 10);
        } else if (arg == "--dump") {
            dumpFile = value("--dump");
        } else if (arg == "--audio-dump") {
            audioDumpFile = value("--audio-dump");
        } else if (arg == "--log-level") {
            logLevel = static_cast<unsigned int>(std::strtoul(value("--log-level").c_str(), nullptr, 10));
        } else if (arg == "--quiet") {
            quiet = true;
        } else if (arg == "--streams") {
            streams = std::strtoul(value("--streams").c_str(), nullptr, 10);
        } else if (!arg.empty() && arg[0] == '-') {
            std::fprintf(stderr, "unknown option %s\n", arg.c_str());
            usage(stderr);
            return 2;
        } else if (url.empty()) {
            url = arg;
        } else {
            usage(stderr);
            return 2;
        }
    }
    // Dumps are refused with several streams because these share one video handler and one set of
    // audio tracks, which would mix the frames of all streams in one file. A --streams value that
    // is not a number is read as 0 and is refused here too.
    if (url.empty() || streams == 0 || streams > 4096
        || (streams > 1 && (!dumpFile.empty() || !audioDumpFile.empty()))) {
        usage(stderr);
        return 2;
    }
    Utility::RTSPClient::TransportProtocol const transport =
        Utility::RTSPClient::getTransportProtocol(transportName.c_str());
    if (transport == Utility::RTSPClient::NO_PROTOCOL) {
        std::fprintf(stderr, "unknown transport %s\n", transportName.c_str());
        return 2;
    }

    // The URL's credentials become the login and password (options win); they are never printed.
    std::string urlLogin;
    std::string urlPassword;
    // From here on the URL without credentials is used for parsing and for messages.
    std::string const shownUrl = http::removeUrlCredentials(url, &urlLogin, &urlPassword);
    Utility::UrlInfo parsed;
    if (!http::isRtspUrl(shownUrl) || !Utility::parseUrl(shownUrl, parsed)) {
        std::fprintf(stderr, "not an rtsp:// URL: %s\n", shownUrl.c_str());
        return 2;
    }
    // 554 is the standard RTSP port.
    if (!parsed.port)
        parsed.port = 554;
    boost::shared_ptr<asio::ConnectionInfo> info = Utility::genConnectionInfo(parsed);
    if (!info) {
        std::fprintf(stderr, "cannot resolve %s\n", parsed.host.c_str());
        return 1;
    }
    info->login = loginGiven ? login : urlLogin;
    info->setPassword(passwordGiven ? password : urlPassword);
    // Without a login nothing is sent until the server asks.
    if (info->login.empty())
        info->authKind = 2;
    std::string const path = parsed.path.empty() ? "/" : parsed.path;

    std::FILE* dump = nullptr;
    if (!dumpFile.empty()) {
        dump = std::fopen(dumpFile.c_str(), "wb");
        if (!dump) {
            std::fprintf(stderr, "cannot write %s: %s\n", dumpFile.c_str(), std::strerror(errno));
            return 1;
        }
    }

    std::FILE* audioDump = nullptr;
    if (!audioDumpFile.empty()) {
        audioDump = std::fopen(audioDumpFile.c_str(), "wb");
        if (!audioDump) {
            std::fprintf(stderr, "cannot write %s: %s\n", audioDumpFile.c_str(), std::strerror(errno));
            return 1;
        }
    }


    // The order of these objects matters: receivers refer to the handlers, the handlers to the
    // counters, and locals are destroyed in reverse order, so nothing goes before its users.
    StderrLogger logger(logLevel);
    Counters counters;
    HeapFrameFactory factory;
    VideoHandler video(counters, dump, frameLimit);
    AudioTracks audio(counters, audioDumpFile, audioDump);
    std::vector<std::unique_ptr<Receiver>> receivers;
    for (unsigned long i = 0; i < streams; ++i)
        receivers.push_back(
            std::make_unique<Receiver>(info, path, transport, counters, factory, video, audio, &logger));
    std::fprintf(stderr, "pulling %s over %s\n", shownUrl.c_str(), transportName.c_str());

    auto const started = std::chrono::steady_clock::now();
    {
        // The inner block ends the collection's life before the dumps are closed and while the
        // receivers still exist.
        Utility::RTSPSourceCollection sources(&logger, nullptr);
        std::vector<Utility::RTSPStream*> pulled;
        for (unsigned long i = 0; i < streams; ++i) {
            // A fresh lock for each source; whatever it holds is released at the end of the loop
            // body, after the receiver has been registered.
            boost::unique_lock<boost::recursive_mutex> lock;
            pulled.push_back(sources.getSource(static_cast<unsigned>(i), lock)->getStream(0));
            pulled.back()->regReceiver(receivers[i].get());
        }

        std::uint64_t lastFrames = 0;
        std::uint64_t lastBytes = 0;
        std::map<AudioHandler*, std::uint64_t> lastAudioFrames;
        auto lastReport = started;
        // The limit is checked before each wait, so SIGUSR1 needs no case of its own: it ends the
        // wait, and this condition then ends the loop.
        while (frameLimit == 0 || counters.frames.load() < frameLimit) {
            auto const due = lastReport + std::chrono::seconds(1);
            auto const wait = std::chrono::duration_cast<std::chrono::nanoseconds>(due - std::chrono::steady_clock::now());
            // In quiet mode there is nothing to print, so the wait is an hour and simply starts
            // again; only signals matter then.
            timespec timeout{quiet ? 3600 : 0, 0};
            if (!quiet && wait.count() > 0) {
                // timespec wants whole seconds and the rest in nanoseconds: 250 ms left becomes 0
                // s and 250000000 ns.
                timeout.tv_sec = static_cast<time_t>(wait.count() / 1000000000);
                timeout.tv_nsec = static_cast<long>(wait.count() % 1000000000);
            }
            // If the line is already due, the wait is skipped, and a pending signal is taken on
            // the next round. A timeout gives -1 and falls through to the check of the time.
            int const taken = (quiet || wait.count() > 0) ? sigtimedwait(&wakeups, nullptr, &timeout) : -1;
            if (taken == SIGINT || taken == SIGTERM)
                break;
            auto const now = std::chrono::steady_clock::now();
            // The wait may end early, for instance on SIGUSR1; the status line is printed only
            // once its second is over.
            if (quiet || now < due)
                continue;
            // At least one second, because now is not before due, so the divisions below cannot be
            // by zero.
            double const elapsed = std::chrono::duration<double>(now - lastReport).count();
            // Read once into locals: the same value is printed and kept for the next line, so a
            // frame arriving meanwhile counts in the next interval and is not missed by the rates.
            std::uint64_t const frames = counters.frames;
            std::uint64_t const bytes = counters.bytes;
            std::uint64_t const timestamp = counters.lastTimestamp;
            std::uint64_t const connects = counters.connects;
            std::printf("%6.1f s  frames %llu  fps %.1f  key %llu  bitrate %s  lost %llu  reconnects %llu  last %s",
                std::chrono::duration<double>(now - started).count(), static_cast<unsigned long long>(frames),
                static_cast<double>(frames - lastFrames) / elapsed,
                static_cast<unsigned long long>(counters.keyFrames.load()),
                bitrateText(static_cast<double>(bytes - lastBytes) * 8.0 / elapsed).c_str(),
                static_cast<unsigned long long>(counters.lostPackets.load()),
                static_cast<unsigned long long>(connects > streams ? connects - streams : 0),
                timestampText(timestamp).c_str());
            for (AudioHandler* track : audio.handlers()) {
                std::uint64_t const audioFrames = track->frames;
                if (audioFrames)
                    std::printf("  audio %s  frames %llu  fps %.1f", track->description().c_str(),
                        static_cast<unsigned long long>(audioFrames),
                        static_cast<double>(audioFrames - lastAudioFrames[track]) / elapsed);
                // The map gives 0 for a track it has not seen, so a new track's first rate
                // includes all its frames so far.
                lastAudioFrames[track] = audioFrames;
            }
            std::printf("\n");
            // Without the flush, lines sent to a pipe or file would sit in the buffer instead of
            // appearing each second.
            std::fflush(stdout);
            lastFrames = frames;
            lastBytes = bytes;
            // The next line is due one second after this one was really printed, so a late wake-up
            // does not cause a burst of lines to catch up.
            lastReport = now;
        }

        // A driver's way out: unregister, wait until the session that holds our chains has ended.
        std::vector<std::future<void>> ends;
        for (unsigned long i = 0; i < streams; ++i) {
            // Shared with the callback, so the promise still exists if the session ends after the
            // wait below has given up.
            auto stopped = std::make_shared<std::promise<void>>();
            ends.push_back(stopped->get_future());
            // All receivers are unregistered before the first wait, so the sessions can end side
            // by side instead of one after another.
            pulled[i]->unregReceiver(receivers[i].get(), [stopped] { stopped->set_value(); });
        }
        // One deadline for all sessions together: with 100 streams the wait is still 10 s at most,
        // and the first session to miss it ends the waiting.
        auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        for (std::future<void>& done : ends)
            if (done.wait_until(deadline) != std::future_status::ready) {
                std::fprintf(stderr, "a session did not end within 10 s\n");
                break;
            }
    }
    if (dump)
        std::fclose(dump);
    for (AudioHandler* track : audio.handlers())
        track->closeDump();
    // Otherwise the first audio track owned the file and closeDump has closed it; closing it again
    // here would be an error.
    if (audioDump && audio.handlers().empty())
        std::fclose(audioDump); // no audio track took it
    double const seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::printf("total: %llu frames (%llu key) in %.1f s, %llu bytes, %llu lost packets, %llu reconnects\n",
        static_cast<unsigned long long>(counters.frames.load()),
        static_cast<unsigned long long>(counters.keyFrames.load()), seconds,
        static_cast<unsigned long long>(counters.bytes.load()),
        static_cast<unsigned long long>(counters.lostPackets.load()),
        static_cast<unsigned long long>(counters.connects > streams ? counters.connects - streams : 0));
    for (AudioHandler* track : audio.handlers()) {
        // A track that was set up but delivered nothing has no description to print.
        if (!track->frames)
            continue;
        std::printf("audio: %s, %llu frames, %llu bytes\n", track->description().c_str(),
            static_cast<unsigned long long>(track->frames.load()), static_cast<unsigned long long>(track->bytes.load()));
        if (!track->dumpFile().empty())
            std::printf("audio dump: ffmpeg %s -i %s\n", track->decodeOptions().c_str(), track->dumpFile().c_str());
    }
    // Success means at least one video or audio frame arrived. 1 stands for no frames, an
    // unresolved host or a file that cannot be written, and 2 for a wrong command line.
    return counters.frames > 0 || counters.audioFrames > 0 ? 0 : 1;
}
