// RFC 3640 access units, the AAC sender with its AudioSpecificConfig, and ADTS framing.
#include <gtest/gtest.h>

#include "AudioTestSupport.h"
#include "filters/audio/Aac.h"
#include "support/FakeMediaClock.h"

using namespace Zelm::Utility;
using namespace AudioTest;

namespace {

// Counts the records that reach the end of a chain.
struct OutOfSyncCounter {
    // Moves the range to its own end, so the chain is left with nothing unread however many bytes
    // come in.
    ByteRange process(ByteRange& in)
    {
        in = ByteRange(in.end(), in.end());
        return in;
    }
    // The comparison result is added as 0 or 1, so infos of other kinds pass without changing the
    // count.
    void handleInfo(boost::any const& info) { outOfSync += FilterInfo::is<FilterInfo::StreamOutOfSync>(info); }
    int outOfSync = 0;
};

// Member order matters here: the chain is given the address of host.logger, so host must be built
// before it and destroyed after it, and the three references are filled from append calls on the
// finished chain. The default widths 13/3/3 match the headers that hbrPayload writes; 0/0/0 stands
// for payloads without a header section.
struct AacChain {
    explicit AacChain(unsigned int size = 13, unsigned int index = 3, unsigned int delta = 3)
        : chain(&host.logger), filter(chain.append<AACFilter>()), sender(chain.append<AudioBufferAACSendingFilter>()),
          records(chain.append<OutOfSyncCounter>())
    {
        filter.sizeLength(size).indexLength(index).indexDeltaLength(delta);
        sender.sink = host.sink();
        sender.codecName = "AAC";
        // Read as bits, 12 10 is 00010 0100 0010 000: object type 2, frequency index 4 (44100 Hz),
        // 2 channels.
        sender.config = hex("12 10");
    }
    std::vector<std::string> units() const
    {
        std::vector<std::string> out;
        for (auto const& f : host.frames())
            out.push_back(text(f.bytes));
        return out;
    }
    Host host;
    DynamicStreamFilter chain;
    AACFilter& filter;
    AudioBufferAACSendingFilter& sender;
    OutOfSyncCounter& records;
};

// One payload with 13 + 3 bit AU headers for the given access units.
std::string hbrPayload(std::vector<std::string> const& units, std::string const& trailing = "")
{
    // The payload starts with the length of the header section in bits, high byte first, then one
    // 16-bit header per unit (size in the upper 13 bits, index 0 in the lower 3), then the unit
    // bytes. For "abc" and "de" that is 32 bits = 00 20, then 3 << 3 = 00 18 and 2 << 3 = 00 10. A
    // unit must stay below 8192 bytes to fit 13 bits. The trailing bytes are announced by no
    // header.
    std::string p;
    std::size_t const bits = 16 * units.size();
    p.push_back(static_cast<char>(bits >> 8));
    p.push_back(static_cast<char>(bits));
    for (auto const& u : units) {
        std::uint32_t const header = static_cast<std::uint32_t>(u.size()) << 3;
        p.push_back(static_cast<char>(header >> 8));
        p.push_back(static_cast<char>(header));
    }
    for (auto const& u : units)
        p += u;
    return p + trailing;
}

TEST(AacFilter, AccessUnitsOfOnePayloadAreHandedOnOneByOne)
{
    AacChain c;
    // Pins the helper to bytes written by hand first, so that the later tests do not rest on a
    // payload builder that could be wrong in the same way as the filter.
    EXPECT_EQ(hex("00 20 00 18 00 10") + "abcde", hbrPayload({"abc", "de"}));
    EXPECT_EQ(0u, feed(c.chain, hbrPayload({"abc", "de"})));
    EXPECT_EQ((std::vector<std::string>{"abc", "de"}), c.units());
    // The AudioSpecificConfig travels with every unit.
    for (auto const& buffer : c.host.factory.audioBuffers())
        EXPECT_EQ(hex("12 10"), std::string(buffer->extra.begin(), buffer->extra.end()));
    EXPECT_EQ(KovraTest::AllocationKind::AudioWithExtraData, c.host.factory.allocations().at(0).kind);
}

TEST(AacFilter, MalformedPayloadsAreDroppedWholeAndTheNextOneIsRead)
{
    // In the first case the full payload has 11 bytes; cutting it to 10 leaves one byte for a
    // second unit announced with two, and the complete "abc" in front of it must be dropped as
    // well. "headers only" announces 3 bytes and carries none. "no whole header" announces 8
    // header bits where a header takes 16.
    struct Case {
        char const* name;
        std::string payload;
    } const cases[] = {
        {"sizes past the end", hbrPayload({"abc", "de"}).substr(0, 10)},
        {"fewer than 3 bytes", hex("00 10")},
        {"headers only", hex("00 10 00 18")},
        {"no whole header", hex("00 08 00 00 61")},
    };
    for (auto const& k : cases) {
        AacChain c;
        EXPECT_EQ(0u, feed(c.chain, k.payload)) << k.name;
        EXPECT_TRUE(c.units().empty()) << k.name;
        // The same chain is used again on purpose: a remnant of the bad payload kept inside the
        // filter would spoil "xyz".
        EXPECT_EQ(0u, feed(c.chain, hbrPayload({"xyz"}))) << k.name;
        EXPECT_EQ((std::vector<std::string>{"xyz"}), c.units()) << k.name;
    }
}

TEST(AacFilter, EmptyUnitsAndPaddingAfterTheLastUnitAreNotFrames)
{
    AacChain c;
    // The padding is itself a well-formed payload holding "abc". It must not come out as a frame,
    // which shows that reading stops after the last announced unit instead of starting over on the
    // rest.
    EXPECT_EQ(0u, feed(c.chain, hbrPayload({"", "de"}, hex("00 10 00 18 61 62 63"))));
    EXPECT_EQ((std::vector<std::string>{"de"}), c.units());
    // Empty units after the last one with bytes end the payload too: the next one is read anew.
    EXPECT_EQ(0u, feed(c.chain, hbrPayload({"fg", "", ""})));
    EXPECT_EQ(0u, feed(c.chain, hbrPayload({"hij"})));
    EXPECT_EQ((std::vector<std::string>{"de", "fg", "hij"}), c.units());
}

TEST(AacFilter, WithoutHeaderLayoutEveryPayloadIsOneUnit)
{
    AacChain c(0, 0, 0);
    EXPECT_EQ(0u, feed(c.chain, "whole payload"));
    EXPECT_EQ((std::vector<std::string>{"whole payload"}), c.units());
}

// An ADTS header (7 bytes, 9 with the CRC) for a frame of the given length, header included.
std::string adtsHeader(std::size_t length, bool crc = false, unsigned blocks = 1)
{
    // Byte 2, 0x50, holds profile 1 and frequency index 4; the channel count 2 is in the top bits
    // of 0x80. The 13-bit frame length is split 2 + 8 + 3 over bytes 3 to 5: length 11 gives 80,
    // 01 and 7F. The last bit of the second byte is 0 when a CRC follows, and those two bytes
    // count towards the length.
    std::string h = hex(crc ? "FF F0 50 80" : "FF F1 50 80");
    h[3] = static_cast<char>(0x80 | ((length >> 11) & 3));
    h.push_back(static_cast<char>((length >> 3) & 0xFF));
    h.push_back(static_cast<char>(((length & 7) << 5) | 0x1F));
    // The field holds the number of raw blocks minus one, so 1 block gives FC and 2 blocks give
    // FD.
    h.push_back(static_cast<char>(0xFC | ((blocks - 1) & 3)));
    if (crc)
        h += hex("12 34");
    return h;
}

TEST(AacFilter, AdtsHeadersInFrontOfTheUnitsAreRemovedOrTheUnitIsDropped)
{
    // Cameras that keep the encoder's ADTS framing inside the access units.
    struct Case {
        char const* name;
        std::string unit;
        char const* handedOn; // nullptr: dropped
    } const cases[] = {
        {"7-byte header", adtsHeader(7 + 4) + "aacs", "aacs"},
        {"9-byte header with CRC", adtsHeader(9 + 4, true) + "aacs", "aacs"},
        {"raw unit", "raw unit", "raw unit"},
        {"sync word only", hex("FF F1") + "short", nullptr},
        {"frame length not the unit's", adtsHeader(7 + 3) + "aacs", nullptr},
        {"two raw blocks in the frame", adtsHeader(7 + 4, false, 2) + "aacs", nullptr},
    };
    for (auto const& k : cases) {
        for (bool headerLayout : {true, false}) {
            // The references and the logger address point into the object itself, so a member-wise
            // copy would still refer to its source. Since C++17 the chosen temporary is built
            // directly in c and no copy takes place.
            AacChain c = headerLayout ? AacChain() : AacChain(0, 0, 0);
            // The second unit "next" shows that a bad ADTS header costs only its own unit, unlike
            // a bad size, which costs the whole payload. Without a header layout the unit is the
            // payload, so there is nothing to follow it.
            std::string const payload = headerLayout ? hbrPayload({k.unit, "next"}) : k.unit;
            EXPECT_EQ(0u, feed(c.chain, payload)) << k.name;
            std::vector<std::string> expected;
            if (k.handedOn)
                expected.push_back(k.handedOn);
            if (headerLayout)
                expected.push_back("next");
            EXPECT_EQ(expected, c.units()) << k.name << " " << headerLayout;
            EXPECT_EQ(k.handedOn == nullptr, c.host.logger.contains("no decoder can read it")) << k.name;
        }
    }
    // Said once for the stream, not per unit.
    AacChain c;
    for (int i = 0; i < 3; ++i)
        feed(c.chain, hbrPayload({adtsHeader(9) + "xy"}));
    EXPECT_EQ((std::vector<std::string>{"xy", "xy", "xy"}), c.units());
    EXPECT_EQ(1u, c.host.logger.countContaining("carry ADTS headers"));
}

TEST(AacFilter, HeadersWithoutSizeNeverHang)
{
    // Index fields but no size field: every header would be read as an empty unit, for ever.
    AacChain c(0, 2, 0);
    EXPECT_EQ(0u, feed(c.chain, hbrPayload({"abc"})));
    EXPECT_TRUE(c.units().empty());
    std::string config = "unchanged";
    AacChain other;
    // A refused line must leave both outputs alone: the text in config stays, and the filter keeps
    // the size length 13 it was built with.
    EXPECT_FALSE(parseMpeg4MIME("97 sizeLength=0;indexLength=3;indexDeltaLength=3", other.filter, config));
    EXPECT_EQ("unchanged", config);
    EXPECT_EQ(13u, other.filter.sizeLength());
}

TEST(AacFilter, LengthSettersRefuseWhatTheyCannotRead)
{
    // Two outcomes are told apart: an "unknown" width is refused with level 3 and the old value
    // stays, while an "extraordinary" one is stored with a level 2 warning. The widths 6 and 2
    // belong to the low bit-rate mode of RFC 3640 and pass silently.
    struct Case {
        char const* setter;
        unsigned int value;
        unsigned int stored; // what the field holds afterwards (it starts at 13/3/3)
        char const* logged;  // fragment of the one message, or "" for none
        unsigned int level;
    } const cases[] = {
        {"size", 14, 13, " Size length value '14' is unknown.", 3},
        {"size", 16, 13, " Size length value '16' is unknown.", 3},
        {"size", 8, 8, " Size length value '8' is extraordinary.", 2},
        {"size", 6, 6, "", 0},
        {"index", 4, 3, " Index length value '4' is unknown.", 3},
        {"index", 1, 1, " Index length value '1' is extraordinary.", 2},
        {"index", 2, 2, "", 0},
        {"delta", 7, 3, " Index delta length value '7' is unknown.", 3},
        {"delta", 0, 0, " Index delta length value '0' is extraordinary.", 2},
    };
    for (auto const& k : cases) {
        AacChain c;
        // Building the chain already calls the three setters, so the log is emptied to count only
        // what the setter under test writes.
        c.host.logger.clear();
        std::string const setter = k.setter;
        unsigned int stored = 0;
        if (setter == "size")
            stored = c.filter.sizeLength(k.value).sizeLength();
        else if (setter == "index")
            stored = c.filter.indexLength(k.value).indexLength();
        else
            stored = c.filter.indexDeltaLength(k.value).indexDeltaLength();
        EXPECT_EQ(k.stored, stored) << k.setter << " " << k.value;
        auto const records = c.host.logger.records();
        if (*k.logged) {
            ASSERT_EQ(1u, records.size()) << k.setter << " " << k.value;
            EXPECT_EQ(k.logged, records[0].text);
            EXPECT_EQ(k.level, records[0].level);
        } else {
            EXPECT_TRUE(records.empty()) << k.setter << " " << k.value;
        }
    }
}

TEST(AacFilter, InputsThatKeepGrowingLoseSyncOnce)
{
    AacChain c;
    std::string unit;
    // Each payload is one byte longer than the one before: 2 length bytes, 2 header bytes and i
    // unit bytes, so 5 up to 28 bytes. These 24 are delivered; the next, with 29, is the 25th in
    // the row and reaches the analyzing depth.
    for (int i = 1; i <= 24; ++i) {
        unit += 'a';
        feed(c.chain, hbrPayload({unit}));
    }
    EXPECT_EQ(24u, c.host.handler.count());
    unit += 'a';
    feed(c.chain, hbrPayload({unit}));
    EXPECT_EQ(24u, c.host.handler.count());
    EXPECT_EQ(1, c.records.outOfSync);
    EXPECT_TRUE(c.host.logger.contains(" runtime_error: Input frame sizes constantly growing. Analyzing depth:25"));
    // This input is longer again and is still delivered, so the run of growing sizes is counted
    // anew after the loss.
    unit += 'a';
    feed(c.chain, hbrPayload({unit}));
    EXPECT_EQ(25u, c.host.handler.count());
    EXPECT_EQ(1, c.records.outOfSync);
}

TEST(AacFilter, SectionLongerThanThePayloadLosesSync)
{
    AacChain c;
    // 00 40 announces 64 header bits, which is 8 bytes; with the 2 bytes of the length field 10
    // are needed and 3 are there, hence "3<10" in the message.
    EXPECT_EQ(0u, feed(c.chain, hex("00 40 00")));
    EXPECT_EQ(1, c.records.outOfSync);
    EXPECT_TRUE(c.host.logger.contains(" runtime_error: Input size less than commonHeadersByteSize. 3<10. This may "
                                       "mean that parsing data is incorrect or parsing process crashed."));
}

TEST(AacFilter, FmtpConfiguresTheFilterAndGivesTheConfig)
{
    // Starts from 0/0/0 so that the 13/3/3 checked below can only come from the parsed line. The
    // second chain goes the other way: it starts at 13/3/3, and a line without widths must set
    // them back to 0.
    AacChain c(0, 0, 0);
    std::string config;
    EXPECT_TRUE(parseMpeg4MIME(
        "96 streamtype=5; profile-level-id=2; mode=AAC-hbr; config=1190; sizelength=13; indexlength=3; "
        "indexdeltalength=3",
        c.filter, config));
    EXPECT_EQ(hex("11 90"), config);
    EXPECT_EQ(13u, c.filter.sizeLength());
    EXPECT_EQ(3u, c.filter.indexLength());
    EXPECT_EQ(3u, c.filter.indexDeltaLength());
    // No layout at all: every payload is one unit, and the three widths are reported as unusual.
    AacChain plain;
    plain.host.logger.clear();
    EXPECT_TRUE(parseMpeg4MIME("streamtype=5;config=1210", plain.filter, config));
    EXPECT_EQ(hex("12 10"), config);
    EXPECT_EQ(0u, plain.filter.sizeLength());
    EXPECT_EQ(3u, plain.host.logger.countContaining("is extraordinary."));
}

TEST(AacSender, AudioSpecificConfigIsReadForChannelsAndRate)
{
    // The config is read as 5 bits of object type, 4 of frequency index and 4 of channels. 16 08
    // is 00010 1100 0001, index 12 and so 7350 Hz, mono; 15 88 has index 11, 8000 Hz. 0a 10
    // differs from 12 10 only in the object type, which changes neither result.
    struct Case {
        char const* config;
        unsigned short channels;
        unsigned int rate;
    } const cases[] = {
        {"12 10", 2, 44100}, {"11 90", 2, 48000}, {"0a 10", 2, 44100}, {"16 08", 1, 7350}, {"15 88", 1, 8000},
    };
    for (auto const& k : cases) {
        unsigned short channels = 0;
        unsigned int rate = 0;
        // A successful parse must not touch the error text, so it is preset to a value that would
        // show a write.
        std::string error = "kept";
        EXPECT_TRUE(AudioBufferAACSendingFilter::parseAACExtradata(hex(k.config), channels, rate, error)) << k.config;
        EXPECT_EQ(k.channels, channels) << k.config;
        EXPECT_EQ(k.rate, rate) << k.config;
        EXPECT_EQ("kept", error);
    }
    EXPECT_EQ("error: extradata size is too small (less than 2)!",
        AudioBufferAACSendingFilter::getAACExtradataParsedStr(hex("12")));
    EXPECT_EQ("error: extradata is empty!", AudioBufferAACSendingFilter::getAACExtradataParsedStr(""));
    AacChain c;
    EXPECT_EQ("AAC stream parameters. Extradata_size: 2, extradata: 12.10., parsing result: not error, channels: 2, "
              "sample_rate : 44100",
        c.sender.getAdditionalInfo());
    c.sender.config.clear();
    EXPECT_EQ("AAC stream parameters. Extradata_size: 0, extradata: empty, parsing result: error: extradata is empty!",
        c.sender.getAdditionalInfo());
}

TEST(AacSender, FramesCarryTheTimestampAndNeedTheExtendedFactory)
{
    AacChain c(0, 0, 0);
    announce(c.chain, FilterInfo::SetTimeStamp{4242});
    // Called on the sender directly: an empty range must not even ask the host for a buffer.
    ByteRange empty;
    c.sender.process(empty);
    EXPECT_TRUE(c.host.factory.allocations().empty());
    feed(c.chain, "unit");
    ASSERT_EQ(1u, c.host.frames().size());
    EXPECT_EQ(4242u, c.host.frames()[0].timestamp);
    EXPECT_EQ("AAC", c.host.frames()[0].name);
    EXPECT_EQ(2u, c.host.factory.allocations()[0].extraDataSize);

    // A host without the extended factory gets nothing, and nothing is counted.
    Host old;
    KovraTest::FrameFactoryDouble plainFactory(false);
    DynamicStreamFilter chain(nullptr);
    auto& sender = chain.append<AudioBufferAACSendingFilter>();
    // Takes the sink of an ordinary host and swaps only the factory, so the missing extended
    // interface is the one difference.
    AudioSinkParams sink = old.sink();
    sink.factory = &plainFactory;
    sender.sink = sink;
    EXPECT_EQ(0u, feed(chain, "unit"));
    EXPECT_TRUE(plainFactory.allocations().empty());
    EXPECT_EQ(0u, sender.frameCounter());
}

// An ADTS header (MPEG-4, layer 0) for a frame with `payload` bytes of raw data.
std::string adts(unsigned int profile, unsigned int frequency, unsigned int channels, std::size_t payload,
    bool crc = false, std::size_t lengthOverride = std::size_t(-1))
{
    // The length counts the header, so adts(1, 4, 2, 3) describes 10 bytes and starts FF F1 50 80
    // 01 5F FC. The override puts a false length into the header; its "not given" value is the
    // largest size_t because 0 is itself a case to test. With crc set, "CC" merely fills the two
    // checksum bytes and no checksum is worked out.
    std::size_t const header = crc ? 9 : 7;
    std::size_t const length = lengthOverride != std::size_t(-1) ? lengthOverride : header + payload;
    std::string h;
    h.push_back('\xff');
    h.push_back(static_cast<char>(crc ? 0xf0 : 0xf1));
    h.push_back(static_cast<char>((profile << 6) | (frequency << 2) | (channels >> 2)));
    h.push_back(static_cast<char>(((channels & 3) << 6) | (length >> 11)));
    h.push_back(static_cast<char>((length >> 3) & 0xff));
    h.push_back(static_cast<char>(((length & 7) << 5) | 0x1f));
    h.push_back('\xfc');
    if (crc)
        h += "CC";
    return h;
}

struct AdtsChain {
    AdtsChain() : chain(nullptr), adtsFilter(chain.append<ADTSFilter>())
    {
        adtsFilter.sink = host.sink();
    }
    // Hands the bytes straight to the filter and returns how many it left unread. The caller has
    // to send those again, together with what follows them.
    std::size_t send(std::string const& bytes)
    {
        ByteRange in(bytes.data(), bytes.data() + bytes.size());
        adtsFilter.process(in);
        return in.size();
    }
    std::vector<std::string> frames() const
    {
        std::vector<std::string> out;
        for (auto const& f : host.frames())
            out.push_back(text(f.bytes));
        return out;
    }
    Host host;
    DynamicStreamFilter chain;
    ADTSFilter& adtsFilter;
};

TEST(AdtsFilter, CompleteFramesAreSentAndAnIncompleteOneWaits)
{
    AdtsChain c;
    EXPECT_EQ("Audio stream parameters. profile: , sample_rate: undefined, channels: undefined",
        c.adtsFilter.getAdditionalInfo());
    // The third frame has 13 bytes, of which the first 8 are sent: its header and the "g". Since
    // they stay unread, the next call sends the frame again from its first byte and not just the
    // missing 5.
    std::string const third = adts(1, 4, 2, 6) + "ghijkl";
    std::string const stream = adts(1, 4, 2, 3) + "abc" + adts(1, 4, 2, 3, true) + "def" + third.substr(0, 8);
    EXPECT_EQ(8u, c.send(stream));
    EXPECT_EQ((std::vector<std::string>{"abc", "def"}), c.frames());
    auto const buffers = c.host.factory.audioBuffers();
    EXPECT_EQ(hex("12 10"), std::string(buffers.at(0)->extra.begin(), buffers.at(0)->extra.end()));
    EXPECT_EQ("AAC", c.host.frames().at(0).name);
    // The caller comes back with the rest of the frame.
    EXPECT_EQ(0u, c.send(third));
    EXPECT_EQ(3u, c.frames().size());
    EXPECT_EQ("ghijkl", c.frames().back());
}

TEST(AdtsFilter, HeaderGivesTheConfigAndStreamParameters)
{
    AdtsChain c;
    // Profile 0 becomes object type 1, so the config bits are 00001 0011 0110 000 = 09 b0. Six
    // channels also exercise the channel field across its byte border: the high bit goes into byte
    // 2, the low two into byte 3.
    EXPECT_EQ(0u, c.send(adts(0, 3, 6, 2) + "xy"));
    auto const buffers = c.host.factory.audioBuffers();
    ASSERT_EQ(1u, buffers.size());
    EXPECT_EQ(hex("09 b0"), std::string(buffers[0]->extra.begin(), buffers[0]->extra.end()));
    EXPECT_EQ(
        "Audio stream parameters. profile: MAIN, sample_rate: 48000, channels: 6", c.adtsFilter.getAdditionalInfo());
}

TEST(AdtsFilter, LostSyncIsFoundAgainNeverStalls)
{
    // "garbage" ends in FF 01, which begins like a sync word but is none. A frame length of 0
    // would never move the reader on. The length 8 would do for a 7-byte header, but with the CRC
    // the header alone has 9.
    struct Case {
        char const* name;
        std::string before;
    } const cases[] = {
        {"garbage", "garbage\xff\x01"},
        {"frame length 0", adts(1, 4, 2, 0, false, 0)},
        {"frame length shorter than its header", adts(1, 4, 2, 0, true, 8) + "zz"},
    };
    for (auto const& k : cases) {
        AdtsChain c;
        EXPECT_EQ(0u, c.send(k.before + adts(1, 4, 2, 2) + "ok")) << k.name;
        EXPECT_EQ((std::vector<std::string>{"ok"}), c.frames()) << k.name;
        EXPECT_GE(c.adtsFilter.outOfSyncCounter(), 1u) << k.name;
    }
    // A frame with a header and no data is passed over.
    AdtsChain empty;
    EXPECT_EQ(0u, empty.send(adts(1, 4, 2, 0) + adts(1, 4, 2, 1) + "x"));
    EXPECT_EQ((std::vector<std::string>{"x"}), empty.frames());
}

TEST(AdtsFilter, HeaderCutByTheEndOfTheInputIsKept)
{
    AdtsChain c;
    std::string const frame = adts(1, 4, 2, 2) + "ok";
    // The four junk bytes are used up while the four header bytes stay unread, although they are
    // too few to tell the frame length. Dropping them would lose the frame.
    EXPECT_EQ(4u, c.send("junk" + frame.substr(0, 4)));
    EXPECT_TRUE(c.frames().empty());
    EXPECT_EQ(0u, c.send(frame));
    EXPECT_EQ((std::vector<std::string>{"ok"}), c.frames());
}

TEST(AdtsFilter, TimestampsFromTheChainOrTheWallClock)
{
    KovraTest::FakeMediaClock clock(1000000);
    AdtsChain c;
    c.send(adts(1, 4, 2, 1) + "a");
    EXPECT_EQ(1000000u, c.host.frames().at(0).timestamp);
    clock.advance(40);
    c.send(adts(1, 4, 2, 1) + "b");
    EXPECT_EQ(1000040u, c.host.frames().at(1).timestamp);
    // Once the chain has announced a timestamp it wins over the clock: the clock is moved on
    // again, yet the frame carries 777. The first two frames, sent before any announcement, took
    // the clock's 1000000 and 1000040.
    announce(c.chain, FilterInfo::SetTimeStamp{777});
    clock.advance(40);
    EXPECT_EQ(0u, feed(c.chain, adts(1, 4, 2, 1) + "c"));
    EXPECT_EQ(777u, c.host.frames().at(2).timestamp);
}

} // namespace
