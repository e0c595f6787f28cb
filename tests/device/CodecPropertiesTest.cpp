// Codec lookups by the channel's "codec" parameter over the test camera's codec definitions.
#include <gtest/gtest.h>

#include "DeviceTestSupport.h"
#include "device/CodecProperties.h"

using namespace Zelm::Utility;

TEST(CodecProperties, ChosenCodecsNameAndProperties)
{
    Zelm::GDRV::DriverInfo const& driver = DeviceTest::cameraDescription();
    ParametersContainer p;
    struct Case {
        char const* what;
        boost::any codec;
        std::string name, value, gop;
    } const cases[] = {
        {"absent", boost::any(), "dflt", "dflt", "dflt"},
        {"an int", 1, "dflt", "dflt", "dflt"},
        {"unknown id", std::string("h265"), "dflt", "dflt", "dflt"},
        {"h264", std::string("h264main"), "H264", "h264-main", "dflt"}, // "gop" is a range, not a text
        {"text past a zero", std::string("h264main\0x", 10), "H264", "h264-main", "dflt"},
        {"mjpeg", std::string("mjpeg"), "MJPEG", "dflt", "dflt"}, // its "value" is a number
    };
    for (Case const& k : cases) {
        p.setPersistentParam("codec", k.codec);
        EXPECT_EQ(k.name, getCodecName(p, &driver, "dflt")) << k.what;
        EXPECT_EQ(k.value, getCodecValue(p, &driver, "dflt")) << k.what;
        EXPECT_EQ(k.gop, getCurrentCodecProperty("gop", p, driver.videoCodecs, "dflt")) << k.what;
        EXPECT_EQ("dflt", getCurrentCodecProperty("absent", p, driver.videoCodecs, "dflt")) << k.what;
    }
    EXPECT_EQ("dflt", getCodecName(p, nullptr, "dflt"));
    p.setPersistentParam("codec", boost::any(std::string("g711")));
    EXPECT_EQ("PCMU", getCurrentCodecProperty("value", p, driver.audioCodecs, "dflt"));
    EXPECT_EQ("dflt", getCurrentCodecProperty("bitrate", p, driver.audioCodecs, "dflt"));
    EXPECT_EQ("dflt", getCodecName(p, &driver, "dflt")); // an audio codec is no video codec
}

TEST(CodecProperties, InterlacedH264ByResolution)
{
    ParametersContainer p;
    EXPECT_EQ("H264", useH264Interlaced("H264", p, "D1"));
    p.setPersistentParam("resolution", boost::any(std::string("D1")));
    EXPECT_EQ("I264", useH264Interlaced("H264", p, "D1"));
    EXPECT_EQ("h264", useH264Interlaced("h264", p, "D1"));
    EXPECT_EQ("MJPEG", useH264Interlaced("MJPEG", p, "D1"));
    EXPECT_EQ("H264", useH264Interlaced("H264", p, "D1 "));
    EXPECT_EQ("", useH264Interlaced(nullptr, p, "D1"));
    p.setPersistentParam("resolution", boost::any(1));
    EXPECT_EQ("H264", useH264Interlaced("H264", p, "D1"));
}
