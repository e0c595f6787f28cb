// Helpers of the RTSP client tests against real peers: GStreamer's RTSP server with its launch
// lines, temporary folders, TLS material and media files made at test time, and a client that
// records what its tracks receive.
#pragma once

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/make_shared.hpp>

#include "RtspTestSupport.h"
#include "support/FrameFactoryDouble.h"
#include "support/MediaHandlersDouble.h"
#include "support/PeerProcess.h"

namespace RtspTest {

inline std::string const VIDEO_SOURCE =
    "videotestsrc is-live=true ! video/x-raw,format=I420,width=320,height=240,framerate=25/1";
inline std::string const H264_MOUNT = "/h264=( " + VIDEO_SOURCE
    + " ! x264enc tune=zerolatency sliced-threads=false speed-preset=ultrafast key-int-max=25 ! rtph264pay name=pay0 pt=96 "
      "config-interval=-1 )";
inline std::string const H265_MOUNT = "/h265=( " + VIDEO_SOURCE
    + " ! x265enc tune=zerolatency speed-preset=ultrafast key-int-max=25 ! rtph265pay name=pay0 pt=96 "
      "config-interval=-1 )";

// The video of the back-channel tests, on the mount whose path they ask for.
inline std::string const AV_MOUNT = "/av=( " + VIDEO_SOURCE
    + " ! x264enc tune=zerolatency speed-preset=ultrafast key-int-max=25 ! rtph264pay name=pay0 pt=96 "
      "config-interval=-1 )";

// The server arguments of an ONVIF audio back channel (PCMU) on every mount: the server prints
// "BACKCHANNEL <bytes> <pts>" for every packet it takes.
inline std::vector<std::string> const ONVIF_BACKCHANNEL{"--onvif", "--backchannel",
    "( capsfilter caps=\"application/x-rtp,media=audio,payload=0,clock-rate=8000,encoding-name=PCMU\" "
    "name=depay_backchannel ! rtpjitterbuffer mode=none latency=100 ! rtppcmudepay ! "
    "fakesink name=backchannel_sink async=false )"};

// The GStreamer RTSP server on 127.0.0.1 and a free port.
inline std::vector<std::string> gstServer(std::vector<std::string> const& mounts, std::vector<std::string> const& extra)
{
    std::vector<std::string> argv{"/usr/bin/python3", KovraTest::peerScript(KOVRA_SOURCE_DIR, "gst-rtsp-server.py"),
        "--port", "0", "--bind", "127.0.0.1"};
    for (auto const& m : mounts) {
        argv.push_back("--mount");
        argv.push_back(m);
    }
    argv.insert(argv.end(), extra.begin(), extra.end());
    return argv;
}

// A folder under the build tree, removed with the object.
struct TempDir {
    TempDir()
    {
        std::string pattern = std::string(KOVRA_BINARY_DIR) + "/rtsp-peer-XXXXXX";
        if (mkdtemp(&pattern[0]))
            path = pattern;
    }
    ~TempDir()
    {
        if (!path.empty())
            std::filesystem::remove_all(path);
    }
    std::string path;
};

inline bool run(std::string const& command)
{
    return std::system(command.c_str()) == 0;
}

// A self-signed certificate and its key (server.pem, server.key) in dir.
inline bool makeCertificate(std::string const& dir)
{
    return run("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost -keyout '" + dir
        + "/server.key' -out '" + dir + "/server.pem' 2>/dev/null");
}

// A client whose tracks are taken by an RTP filter that collects whole frames, followed by a
// recorder; the result of the session lands in result.
struct PeerClient {
    PeerClient() : client(io, &logger)
    {
        client.trackInitializer = [this](Zelm::Utility::SDP::MediaTrack const& track,
                                      Zelm::Utility::DynamicStreamFilter& chain) {
            chain.append<Zelm::Utility::RTPFilter>();
            auto& recorder = chain.append<RecordingFilter>();
            units[track.control] = recorder.units;
            encodings.push_back(track.format.encodingName);
            return true;
        };
    }
    ~PeerClient()
    {
        if (client.teardown(boost::system::error_code()))
            runUntil([this] { return result.has_value(); }, std::chrono::seconds(5));
        io.restart();
        io.poll();
    }
    // The library builds the chains by codec name, into the host's frame factory and handler.
    void useLibraryChains()
    {
        client.trackInitializer.clear();
        Zelm::Utility::VideoSinkParams sink;
        sink.factory = &factory;
        sink.handler = &videoHandler;
        client.videoSink = sink;
    }

    boost::shared_ptr<Zelm::asio::ConnectionInfo> info(int port, std::string const& login = "",
        std::string const& password = "", std::uint32_t authKind = 2) const
    {
        auto made = boost::make_shared<Zelm::asio::ConnectionInfo>();
        made->endpoint = boost::asio::ip::tcp::endpoint(
            boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port));
        made->login = login;
        made->password = password;
        made->authKind = authKind;
        return made;
    }
    void start(boost::shared_ptr<Zelm::asio::ConnectionInfo> const& where, std::string const& path,
        Zelm::Utility::ISocket* socket = nullptr)
    {
        client.start(where, path, [this](boost::system::error_code const& ec) { result = ec; }, socket);
    }
    bool runUntil(std::function<bool()> condition, std::chrono::milliseconds limit)
    {
        auto const deadline = std::chrono::steady_clock::now() + limit;
        while (!condition()) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            io.restart();
            io.run_for(std::chrono::milliseconds(10));
        }
        return true;
    }
    std::size_t frames() const
    {
        std::size_t n = 0;
        for (auto const& u : units)
            n += u.second->size();
        return n;
    }

    KovraTest::FrameFactoryDouble factory;
    KovraTest::RecordingVideoHandler videoHandler;
    boost::asio::io_context io;
    KovraTest::RecordingLogger logger;
    Zelm::Utility::RTSPClient client;
    std::map<std::string, std::shared_ptr<std::vector<std::string>>> units;
    std::vector<std::string> encodings;
    boost::optional<boost::system::error_code> result;
};

} // namespace RtspTest
