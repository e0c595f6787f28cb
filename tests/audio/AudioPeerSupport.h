// Helpers of the audio tests against real peers: the GStreamer launch lines of the audio mounts,
// a host recording of what the library delivered written out as a file ffmpeg decodes, ffmpeg and
// ffprobe run on it, and the purity of the test tone in decoded samples.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "rtsp/PeerTestSupport.h"
#include "support/MediaHandlersDouble.h"

namespace AudioTest {

// One encoder thread: x264 then hands every frame on as soon as it is captured, so video and audio
// leave the server as close to their capture as each other.
inline std::string const LIVE_VIDEO = "videotestsrc is-live=true ! video/x-raw,format=I420,width=320,height=240,"
                                      "framerate=25/1 ! x264enc tune=zerolatency threads=1 "
                                      "speed-preset=ultrafast key-int-max=25 ! rtph264pay name=pay0 pt=96 "
                                      "config-interval=-1";
// A 440 Hz tone, live, in 20 ms buffers at 8 kHz and 1024-sample buffers at 48 kHz.
inline std::string const TONE_8K =
    "audiotestsrc is-live=true freq=440 samplesperbuffer=160 ! audio/x-raw,rate=8000,channels=1";
inline std::string const TONE_48K =
    "audiotestsrc is-live=true freq=440 samplesperbuffer=1024 ! audio/x-raw,rate=48000,channels=2";
inline std::string const TONE_44K =
    "audiotestsrc is-live=true freq=440 samplesperbuffer=441 ! audio/x-raw,rate=44100,channels=2";

// An ADTS header for one access unit, from the AudioSpecificConfig's object type, rate index and
// channels: what makes a run of AAC frames a file that ffmpeg reads.
inline std::string adtsFrame(std::string const& config, std::vector<std::uint8_t> const& unit)
{
    unsigned int const b0 = static_cast<unsigned char>(config.at(0));
    unsigned int const b1 = static_cast<unsigned char>(config.at(1));
    unsigned int const objectType = b0 >> 3;
    unsigned int const frequency = ((b0 & 7) << 1) | (b1 >> 7);
    unsigned int const channels = (b1 >> 3) & 15;
    std::size_t const length = 7 + unit.size();
    std::string h;
    h.push_back('\xff');
    h.push_back('\xf1');
    h.push_back(static_cast<char>(((objectType - 1) << 6) | (frequency << 2) | (channels >> 2)));
    h.push_back(static_cast<char>(((channels & 3) << 6) | (length >> 11)));
    h.push_back(static_cast<char>((length >> 3) & 0xff));
    h.push_back(static_cast<char>(((length & 7) << 5) | 0x1f));
    h.push_back('\xfc');
    return h + std::string(unit.begin(), unit.end());
}

inline bool writeFile(std::string const& path, std::string const& bytes)
{
    std::ofstream out(path, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

inline std::string readFile(std::string const& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The output of a shell command (its stdout), empty when it fails to start.
inline std::string capture(std::string const& command)
{
    std::string out;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[4096];
        std::size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
            out.append(buffer, n);
        pclose(pipe);
    }
    return out;
}

// Decodes a file with ffmpeg (input options such as "-f mulaw -ar 8000 -ac 1") to mono 16-bit
// samples at rate; errors land in errors. Empty when ffmpeg fails.
inline std::vector<std::int16_t> decode(std::string const& input, std::string const& file, unsigned int rate,
    std::string& errors)
{
    std::string const raw = file + ".s16";
    std::string const log = file + ".log";
    std::string const command = "ffmpeg -nostdin -hide_banner -v error -y " + input + " -i '" + file
                                + "' -ac 1 -ar " + std::to_string(rate) + " -f s16le '" + raw + "' 2>'" + log + "'";
    bool const ok = std::system(command.c_str()) == 0;
    errors = readFile(log);
    std::vector<std::int16_t> samples;
    if (!ok)
        return samples;
    std::string const bytes = readFile(raw);
    samples.resize(bytes.size() / 2);
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] = static_cast<std::int16_t>(static_cast<unsigned char>(bytes[2 * i])
                                               | (static_cast<unsigned char>(bytes[2 * i + 1]) << 8));
    return samples;
}

// The share of the samples' energy at the frequency (Goertzel): about 1 for a clean tone, near 0
// for noise such as G.726 decoded with the wrong order of code words.
inline double tonePurity(std::vector<std::int16_t> const& samples, double frequency, unsigned int rate,
    std::size_t skip = 0)
{
    if (samples.size() <= skip + 100)
        return 0;
    double const w = 2 * M_PI * frequency / rate;
    double const coefficient = 2 * std::cos(w);
    double s1 = 0, s2 = 0, energy = 0;
    std::size_t const n = samples.size() - skip;
    for (std::size_t i = skip; i < samples.size(); ++i) {
        double const x = samples[i];
        double const s0 = x + coefficient * s1 - s2;
        s2 = s1;
        s1 = s0;
        energy += x * x;
    }
    double const power = s1 * s1 + s2 * s2 - coefficient * s1 * s2;
    return energy == 0 ? 0 : 2 * power / (static_cast<double>(n) * energy);
}

inline std::string concatenated(std::vector<KovraTest::FrameRecord> const& frames)
{
    std::string out;
    for (auto const& f : frames)
        out.append(f.bytes.begin(), f.bytes.end());
    return out;
}

} // namespace AudioTest
