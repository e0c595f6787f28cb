// The analytics channel base: construction from the driver description, the host's contracts,
// area and element look-ups, the licence-plate event with its document and log line, the record's
// own operations, detector descriptions, and what broken device values do to an event.
#include <limits>
#include <set>

#include <json/value.h>

#include <gtest/gtest.h>

#include "DeviceTestSupport.h"
#include "core/Base64.h"
#include "core/Time.h"
#include "device/JsonHelpers.h"
#include "device/SettingsJson.h"
#include "device/VideoAnalyticsBase.h"
#include "device/VisualElements.h"
#include "support/AnalyticsDoubles.h"
#include "support/RecordingLogger.h"

using namespace Zelm;
using namespace Zelm::GDRV;
using namespace Zelm::Utility;
using KovraTest::FakeEventFactory;
using KovraTest::HostEvent;

namespace {

// 2023-11-14 22:13:20.123 UTC
std::uint64_t const T = 1700000000123ULL;

// Builds the driver repository that the look-ups below run against. "lpr" is complete, "bare" has
// only an id, and "wrongGroup" has the right property under the wrong kind. Expected counts,
// limits and orders in later tests derive from these values, so a change here shifts them too.
DriverInfo description()
{
    DriverInfo info;
    DetectorInfo lpr;
    lpr.id = "lpr";
    lpr.name = "Plates";
    PropertyString group;
    group.value = "LPR group";
    group.name = std::string("Detectors group");
    PropertyInt sensitivity;
    sensitivity.value = 5;
    // Three kinds of property on purpose: the group text feeds the channel's detectors group, the
    // int becomes a setting, and the bool must be left out of the described settings.
    lpr.properties = {{"detectorsGroup", group}, {"sensitivity", sensitivity}, {"enabled", PropertyBool()}};
    VisualElement zone;
    GDRV::Rectangles rectangles;
    // "zone" is the one rectangle element with both limits set. Its 4 is what the window count
    // look-up returns instead of the caller's default.
    rectangles.minCount = 1;
    rectangles.maxCount = 4u;
    zone.geometry = rectangles;
    zone.properties = {{"zoneLabel", PropertyEditableString()}};
    // Rectangles without an upper limit: the window count falls back to the default, and the
    // description gets a minCount but no maxCount member.
    VisualElement open;
    open.geometry = GDRV::Rectangles();
    VisualElement line;
    GDRV::Polylines polylines;
    polylines.maxCount = 2u;
    line.geometry = polylines;
    VisualElement mask;
    mask.geometry = GDRV::Mask();
    lpr.visualElements = {{"zone", zone}, {"open", open}, {"line", line}, {"mask", mask}};
    auto const event = [](std::string const& id, std::string const& type) {
        DetectorEvent e;
        e.id = id;
        e.type = type;
        return e;
    };
    // One event for each branch of the type translation: the one-phase and periodical types both
    // become "onePhase", the two-phase type becomes "twoPhase", and the unknown type yields an
    // entry without a type.
    lpr.events = {{"plate", event("plate", "DetectorOnePhaseEventType")},
                  {"presence", event("presence", "DetectorTwoPhaseEventType")},
                  {"count", event("count", "DetectorPeriodicalEventType")},
                  {"odd", event("odd", "SomethingElse")}};
    info.detectors["lpr"] = lpr;
    DetectorInfo bare;
    bare.id = "bare";
    PropertyInt notAGroup;
    info.detectors["bare"] = bare;
    // The key "detectorsGroup" exists but holds an int, so finding the key is not enough: the
    // group must stay empty and construction must not fail.
    DetectorInfo wrongGroup;
    wrongGroup.properties = {{"detectorsGroup", PropertyInt()}};
    info.detectors["wrongGroup"] = wrongGroup;
    return info;
}

// Makes the base instantiable with empty Start and Stop, and exposes the protected group text so a
// test can compare it with what the event carries.
class TestAnalytics : public VideoAnalyticsBase {
public:
    using VideoAnalyticsBase::VideoAnalyticsBase;
    void Start() override {}
    void Stop() override {}
    // The qualified call reaches the SimpleAdjuster implementation; an unqualified one would come
    // straight back to this override and recurse without end.
    void ApplySettings(IAsyncActionHandler* handler) override { SimpleAdjuster::ApplySettings(handler); }
    std::string const& group() const { return m_detectorsGroup; }
};

// Holds what a channel points to. Members are built in declaration order, so the logger exists
// before the parent that takes its address, and the event factory before the handler. Channels are
// locals of the tests and are gone before these members are destroyed.
class VideoAnalyticsTest : public ::testing::Test {
protected:
    VideoAnalyticsTest() : info(description()), parent(&logger, "device") {}

    // Creates a channel numbered 3, the number the log prefix shows as "va 3". Passing false for
    // the description hands over a null repository, which is different from a repository that
    // lacks the name.
    std::unique_ptr<TestAnalytics> make(char const* name = "lpr", bool withDescription = true)
    {
        return std::make_unique<TestAnalytics>(&handler, 3, name, &parent, withDescription ? &info : nullptr);
    }

    // The "Json" document of the host's last event.
    Json::Value lastDocument()
    {
        // Needs at least one recorded event, since back() on an empty list is undefined. The event
        // is copied, and its class is checked here so that each test reading the document checks
        // it as well.
        HostEvent const event = events.events().back();
        EXPECT_EQ("ANPR", event.text("EventClass"));
        return DeviceTest::parseJson(event.text("Json"));
    }

    DriverInfo const info;
    KovraTest::RecordingLogger logger;
    LoggerOwner parent;
    FakeEventFactory events;
    KovraTest::FakeVideoAnalyticsHandler handler{&events};
};

TEST_F(VideoAnalyticsTest, DetectorsGroupComesFromTheDescription)
{
    struct Case {
        char const* name;
        bool withDescription;
        std::string group;
    };
    // One case finds a group. The other four reach an empty one by different routes: no
    // repository, no such detector, no such property, and a property of the wrong kind.
    for (Case const& c : {Case{"lpr", true, "LPR group"}, Case{"lpr", false, ""}, Case{"missing", true, ""},
                          Case{"bare", true, ""}, Case{"wrongGroup", true, ""}}) {
        SCOPED_TRACE(c.name);
        auto const channel = make(c.name, c.withDescription);
        EXPECT_EQ(c.group, channel->group());
        ANPREventData data;
        data.timestamp = T;
        // The returned raiser is not kept, so it is released at the end of this statement and the
        // event is finished before it is examined.
        channel->raiseAnprEvent(data, "Plate");
        HostEvent const event = events.events().back();
        EXPECT_EQ(Analytics::ET_MOMENTARY, event.type);
        // The channel has several base classes, so the cast selects the detector subobject whose
        // address the host must receive; the address of the whole object could differ.
        EXPECT_EQ(static_cast<Analytics::IDetector*>(channel.get()), event.detector);
        // With an empty group the property must be absent altogether, not present with an empty
        // text.
        EXPECT_EQ(!c.group.empty(), event.has("DetectorsGroup"));
        if (!c.group.empty()) {
            EXPECT_EQ(c.group, event.text("DetectorsGroup"));
        }
    }
}

TEST_F(VideoAnalyticsTest, LogsUnderItsOwnNameAndDestroysItself)
{
    // Ownership is taken out of the smart pointer because Destroy ends the object's life; a
    // unique_ptr still holding it would delete it a second time.
    TestAnalytics* const channel = make().release();
    ASSERT_TRUE(logger.contains(" Created, handler="));
    std::string const created = logger.texts().at(0);
    EXPECT_NE(std::string::npos, created.find("va 3, lpr")) << created;
    // The parent's address is printed through a stream, as its textual form depends on the
    // standard library; comparing with a fixed format would break on another platform.
    std::ostringstream parentText;
    parentText << static_cast<void const*>(&parent);
    EXPECT_NE(std::string::npos, created.find(", parent=" + parentText.str())) << created;
    channel->Destroy();
    // The channel is gone by now, so only the logger, which outlives it, may be asked.
    EXPECT_TRUE(logger.texts().back().find(" Destroy") != std::string::npos);

    try {
        // Handing over `this` while the base is being built is the way to get an object that is
        // its own parent. The constructor must throw, so the failure line after it is reached only
        // if the check disappears.
        struct Self : TestAnalytics {
            Self() : TestAnalytics(nullptr, 0, "x", this, nullptr) {}
        } self;
        ADD_FAILURE() << "no exception";
    } catch (std::runtime_error const& error) {
        EXPECT_STREQ("To LoggerOwner as parameter parent provided the same object", error.what());
    }
}

TEST_F(VideoAnalyticsTest, AnswersTheHostsContracts)
{
    auto const channel = make();
    // The contract is reached through IVideoAnalytics, which fixes which base subobject the query
    // starts from and which address the plain contract name must give back.
    IContract* const contract = static_cast<IVideoAnalytics*>(channel.get());
    // Kept as void* because that is what QueryInterface returns. The host casts such a pointer
    // back to the interface it asked for, so an address of another subobject would lead to calls
    // through the wrong table.
    void* const adjuster = static_cast<Analytics::IVisualAsyncAdjuster*>(channel.get());
    struct Case {
        char const* name;
        void* expected;
    };
    // The names are mangled type names in which each number gives the length of the part after it:
    // 4 for "Zelm", 9 for "IContract". The detector interface is refused although the channel
    // implements it, and an empty or null name gives null.
    for (Case const& c : {Case{"N4Zelm4GDRV15IVideoAnalyticsE", static_cast<IVideoAnalytics*>(channel.get())},
                          Case{"N4Zelm9IContractE", static_cast<IVideoAnalytics*>(channel.get())},
                          Case{"N4Zelm9Analytics20IVisualAsyncAdjusterE", adjuster},
                          Case{"N4Zelm14IAsyncAdjusterE", adjuster}, Case{"N4Zelm9Analytics9IDetectorE", nullptr},
                          Case{"", nullptr}, Case{nullptr, nullptr}})
        EXPECT_EQ(c.expected, contract->QueryInterface(c.name)) << (c.name ? c.name : "null");

    PropertyIntRange threshold;
    threshold.range = {0, 10, 5};
    // Settable names come from the set assigned here, which holds only "threshold". So 7 is
    // accepted with 0, 70 lies beyond the 10 and gets 6, and the unlisted "other" gets 5.
    channel->parameters().addArtificalPropertiesSet() = {{"threshold", threshold}};
    auto* const host = static_cast<Analytics::IVisualAsyncAdjuster*>(channel.get());
    EXPECT_EQ(0, host->SetValue("threshold", 7));
    EXPECT_EQ(6, host->SetValue("threshold", 70));
    EXPECT_EQ(5, host->SetValue("other", true));
    // The cast selects the text overload. A null text for a listed name gets its own code, 10.
    EXPECT_EQ(10, host->SetValue("threshold", static_cast<char const*>(nullptr)));
    Utility::RectangleEnumerator rectangles;
    // One byte is needed because a mask refuses an empty buffer in its constructor.
    std::vector<char> bytes(1);
    Utility::Mask mask(Size{1, 1}, bytes);
    PolylineEnumerator polylines;
    // The three names exist as visual elements in the driver description but were not added to the
    // settable parameters, so each gets the same 5 as "other" above.
    EXPECT_EQ(5, host->SetRectangleArray("zone", &rectangles));
    EXPECT_EQ(5, host->SetMask("mask", &mask));
    EXPECT_EQ(5, host->SetPolylineArray("line", &polylines));
}

TEST_F(VideoAnalyticsTest, PlateOnlyRecordGivesTheDefaultsAroundTheCurrentTime)
{
    auto const channel = make();
    ANPREventData data;
    data.plateFull = "AB123C";
    // The record has no timestamp, so the channel takes the clock. Readings before and after the
    // call bracket the value it may have used, which keeps the test independent of timing.
    std::uint64_t const before = timeStamp();
    boost::shared_ptr<Detector::EventRaiser> raiser = channel->raiseAnprEvent(data, "Plate");
    std::uint64_t const after = timeStamp();
    ASSERT_TRUE(raiser);
    EXPECT_EQ(HostEvent::Open, events.events().back().finish); // the caller may still add properties
    // Dropping the last reference finishes the event; until then it stays open.
    raiser.reset();
    EXPECT_EQ(HostEvent::Raised, events.events().back().finish);
    EXPECT_TRUE(logger.contains(" Timestamp undefined, use current time="));

    Json::Value const document = lastDocument();
    // JsonCpp returns member names in alphabetical order, so the expected lists are sorted.
    // "Speed" is missing because an unset speed is left out, while the direction is written even
    // when it is 0.
    EXPECT_EQ((std::vector<std::string>{"Direction", "Hypotheses", "TimeBegin", "TimeEnd"}), document.getMemberNames());
    EXPECT_EQ(0, document["Direction"].asInt());
    Json::Value const& hypothesis = document["Hypotheses"][0];
    EXPECT_EQ((std::vector<std::string>{"OCRQuality", "PlateCountry", "PlateFull", "PlateRectangle", "TimeBest"}),
              hypothesis.getMemberNames());
    // A record without a recognition quality is sent with 90.
    EXPECT_EQ(90u, hypothesis["OCRQuality"].asUInt());
    EXPECT_EQ("", hypothesis["PlateCountry"].asString());
    EXPECT_EQ("AB123C", hypothesis["PlateFull"].asString());
    for (Json::Value const& corner : hypothesis["PlateRectangle"])
        EXPECT_EQ(0.0, corner.asDouble());
    std::uint64_t const best = events.events().back().time;
    EXPECT_GE(best, before);
    EXPECT_LE(best, after);
    EXPECT_EQ(eventTimeText(best), hypothesis["TimeBest"].asString());
    // The event's span is one second to each side of the best time; timestamps count milliseconds,
    // hence the 1000.
    EXPECT_EQ(eventTimeText(best - 1000), document["TimeBegin"].asString());
    EXPECT_EQ(eventTimeText(best + 1000), document["TimeEnd"].asString());
}

TEST_F(VideoAnalyticsTest, FullRecordBecomesTheExpectedDocument)
{
    auto const channel = make();
    ANPREventData data;
    data.timestamp = T;
    // Set only to show that it stays out; the comparison of whole documents below would fail on an
    // additional member.
    data.spareText = "not sent";
    data.plateFull = "B 1234 XY";
    data.plateCountry = "DE";
    data.speed = 57;
    data.ocrQuality = 77;
    data.vehicleClass = 2;
    data.vehicleClassName = "truck";
    data.vehicleBrand = "Brand";
    data.direction = -1;
    data.plateRect = {10, 20, 100, 40};
    data.plateImage = "plate";
    data.fullImage = "full";
    data.contextImage = "ctx";
    channel->raiseAnprEvent(data, "Plate");

    Json::Value expected(Json::objectValue);
    expected["Direction"] = -1;
    expected["Speed"] = 57;
    // T is 22:13:20.123, so the span runs from 19.123 to 21.123. The text has six fractional
    // digits, which turns 123 milliseconds into 123000.
    expected["TimeBegin"] = "20231114T221319.123000";
    expected["TimeEnd"] = "20231114T221321.123000";
    Json::Value hypothesis(Json::objectValue);
    hypothesis["OCRQuality"] = 77;
    hypothesis["PlateCountry"] = "DE";
    hypothesis["TimeBest"] = "20231114T221320.123000";
    // The record holds raw bytes as long as imagesEncoded is false, so the channel has to encode
    // all three pictures itself.
    hypothesis["PlateImage"] = Base64::base64Encode(std::string("plate"));
    hypothesis["FullImage"] = Base64::base64Encode(std::string("full"));
    hypothesis["ContextImage"] = Base64::base64Encode(std::string("ctx"));
    hypothesis["Speed"] = 57;
    hypothesis["VehicleClass"] = 2;
    hypothesis["VehicleClassName"] = "truck";
    hypothesis["VehicleBrand"] = "Brand";
    hypothesis["PlateFull"] = "B 1234 XY";
    for (double corner : {10.0, 20.0, 110.0, 60.0}) // the two corners, not the size
        hypothesis["PlateRectangle"].append(corner);
    expected["Hypotheses"].append(hypothesis);
    EXPECT_EQ(expected, lastDocument());
    EXPECT_EQ(T, events.events().back().time);
    std::string const json = events.events().back().text("Json");
    EXPECT_NE(std::string::npos, json.find("110.0")) << json; // reals, as the host reads them

    // Already encoded images go as they are.
    data.imagesEncoded = true;
    // With the flag set, encoding once more would alter this text, so finding it unchanged proves
    // the step was skipped.
    data.plateImage = "cGxhdGU=";
    channel->raiseAnprEvent(data, "Plate");
    EXPECT_EQ("cGxhdGU=", lastDocument()["Hypotheses"][0]["PlateImage"].asString());
}

// A baseline JPEG header's start-of-frame segment: height and width as the probe reads them.
std::string jpeg(unsigned width, unsigned height, std::size_t tail = 8)
{
    // The explicit lengths are needed because the literals contain zero bytes, at which a plain C
    // string would end.
    std::string bytes("\xFF\xD8\xFF\xE0\x00\x10JFIF", 10);
    bytes += std::string("\xFF\xC0\x00\x11\x08", 5);
    // Height comes before width, each with its high byte first: 1080 is 0x0438 and gives the bytes
    // 04 and 38.
    bytes += char(height >> 8);
    bytes += char(height & 0xFF);
    bytes += char(width >> 8);
    bytes += char(width & 0xFF);
    // The tail decides how many bytes follow the width. With the default 8 the whole is 10 + 5 + 4
    // + 8 = 27 bytes, the length the record descriptions show.
    bytes += std::string(tail, '\x01');
    return bytes;
}

TEST(AnprRecordTest, DescriptionShowsLengthsAndPictureSizes)
{
    ANPREventData data;
    data.plateFull = "AB123";
    data.timestamp = T;
    data.plateRect = {10, 20, 100, 40};
    std::string const T_TEXT = timestampToString(T);
    // Without pictures the lengths are 0, no picture size is printed, and the plate rectangle is
    // shown. Once the pictures are set below, the rectangle no longer appears.
    EXPECT_EQ("ANPR event N='AB123' T=" + T_TEXT
                  + " img=0 plateImg=0 rect='10.000000,20.000000, W:100.000000, H:40.000000' contextImg=0",
              data.toString());

    data.fullImage = jpeg(1920, 1080);
    data.plateImage = jpeg(200, 50);
    data.contextImage = "not a picture";
    std::string const raw = data.toString();
    EXPECT_EQ("ANPR event N='AB123' T=" + T_TEXT + " img=27(1920x1080) plateImg=27(200x50) contextImg=13(0x0)", raw);

    // Encoded: the stored (Base64) lengths, the sizes of the decoded pictures.
    data.fullImage = Base64::base64Encode(data.fullImage);
    // 27 bytes divide evenly into groups of three, so Base64 gives 27 / 3 * 4 = 36 characters, the
    // stored length expected below.
    data.plateImage = Base64::base64Encode(data.plateImage);
    // Four characters outside the Base64 alphabet: the length stays 4, the size is 0x0, and the
    // decoding getter returns an empty text instead of throwing.
    data.contextImage = "@@@@"; // no Base64
    data.imagesEncoded = true;
    EXPECT_EQ("ANPR event N='AB123' T=" + T_TEXT + " img=36(1920x1080) plateImg=36(200x50) contextImg=4(0x0)",
              data.toString());
    EXPECT_EQ(jpeg(200, 50), data.getDecodedPlateImage());
    EXPECT_EQ(data.plateImage, data.getEncodedPlateImage());
    EXPECT_EQ("", data.getDecodedContextImage());
}

TEST(AnprRecordTest, JpegSizeProbe)
{
    struct Case {
        std::string bytes;
        unsigned width;
        unsigned height;
    };
    // The probe looks for FF C0 followed by a zero byte and wants ten bytes from there on. In the
    // last case the first FF C0 is not followed by zero, so the match is at offset 2, leaving
    // exactly ten bytes: 00 10 is the height 16, 00 20 the width 32.
    Case const cases[] = {
        {jpeg(640, 480), 640, 480},
        {jpeg(640, 480, 1), 640, 480},          // exactly ten bytes from the marker on
        {jpeg(640, 480, 0), 0, 0},              // nine
        {std::string("\xFF\xC0\x00", 3), 0, 0}, // cut right after the marker
        {std::string("\xFF\xC0\x01\x11\x08\x01\xE0\x02\x80\x00\x00", 11), 0, 0}, // length high byte not 0
        {"", 0, 0},
        {std::string("\xFF\xC0\xFF\xC0\x00\x11\x08\x00\x10\x00\x20\x00", 12), 32, 16}, // first full marker
    };
    for (Case const& c : cases) {
        // The pair is width first, the reverse of the order in the bytes.
        auto const size = jpegPictureSize(c.bytes);
        EXPECT_EQ(c.width, size.first) << testing::PrintToString(c.bytes);
        EXPECT_EQ(c.height, size.second) << testing::PrintToString(c.bytes);
    }
}

TEST(AnprRecordTest, CopyNotEmptyTakesOnlyWhatIsSet)
{
    ANPREventData target;
    target.plateFull = "OLD";
    target.speed = 10;
    target.vehicleClassName = "car";
    target.plateRect = {1, 1, 1, 1};

    // A class name without a class number is not taken over, nor is the encoded flag without any
    // picture; otherwise the raw pictures of the target would be treated as encoded.
    ANPREventData onlyClassName;
    onlyClassName.vehicleClassName = "bus";
    onlyClassName.imagesEncoded = true;
    ANPREventData copy = target;
    copy.copyNotEmpty(onlyClassName);
    EXPECT_EQ("car", copy.vehicleClassName);
    EXPECT_FALSE(copy.imagesEncoded);
    EXPECT_EQ("OLD", copy.plateFull);

    // Leaves the speed unset, so the target's 10 must survive while the fields given here replace
    // the old ones.
    ANPREventData other;
    other.timestamp = T;
    other.plateFull = "NEW";
    other.plateCountry = "FR";
    other.direction = 2;
    other.fullImage = "img";
    other.spareText = "spare";
    // A width of 0 with a height of 2 still counts as a rectangle: one non-zero dimension is
    // enough to be copied.
    other.plateRect = {5, 6, 0, 2};
    copy.copyNotEmpty(other);
    EXPECT_EQ(T, copy.timestamp);
    EXPECT_EQ("NEW", copy.plateFull);
    EXPECT_EQ("FR", copy.plateCountry);
    EXPECT_EQ(10, copy.speed);
    EXPECT_EQ(2, copy.direction);
    EXPECT_EQ("img", copy.fullImage);
    EXPECT_EQ("spare", copy.spareText);
    EXPECT_EQ(5.0, copy.plateRect.x);
    other.plateRect = {9, 9, 0, 0};
    copy.copyNotEmpty(other);
    EXPECT_EQ(5.0, copy.plateRect.x); // no width and no height: not a rectangle

    copy.imagesEncoded = true;
    copy.reset();
    EXPECT_EQ(0u, copy.timestamp);
    EXPECT_TRUE(copy.plateFull.empty());
    EXPECT_FALSE(copy.imagesEncoded);
    EXPECT_EQ(0.0, copy.plateRect.width);
}

TEST_F(VideoAnalyticsTest, PlateLineIsCollapsedToEveryFiftiethEvent)
{
    auto const channel = make();
    ANPREventData data;
    data.timestamp = T;
    data.plateFull = "AB123";
    // The line is logged for the first event and then after each fifty, so for events 1, 51 and
    // 101, which makes three. Collapsing concerns the log alone; all 101 events reach the host.
    for (int i = 0; i < 101; ++i)
        channel->raiseAnprEvent(data, "Plate");
    EXPECT_EQ(3u, logger.countContaining("[collapsed 50]ANPR event N='AB123'"));
    EXPECT_EQ(101u, events.count());

    logger.clear();
    logger.setThreshold(2);
    channel->raiseAnprEvent(data, "Plate");
    EXPECT_EQ(0u, logger.count());
}

TEST_F(VideoAnalyticsTest, BrokenDeviceValuesStillGiveACompleteEvent)
{
    auto const channel = make();
    double const nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        char const* what;
        std::uint64_t timestamp;
        RectangleF rect;
    };
    // Four bad times and three bad rectangles. MAX_TIMESTAMP - 10 is within the limit, but the
    // span's end 1000 ms later is not, so it is replaced too. In the last case each number is
    // finite, yet 1e308 + 1e308 exceeds the range of a double and the corner becomes infinite.
    Case const cases[] = {
        {"relative time", RELATIVE_TIMESTAMP_FLAG | 5000, {1, 2, 3, 4}},
        {"time past 9999", MAX_TIMESTAMP + 5, {1, 2, 3, 4}},
        {"time at the very end", MAX_TIMESTAMP - 10, {1, 2, 3, 4}},
        {"largest time", std::numeric_limits<std::uint64_t>::max(), {1, 2, 3, 4}},
        {"NaN rectangle", T, {nan, 2, 3, 4}},
        {"infinite width", T, {1, 2, std::numeric_limits<double>::infinity(), 4}},
        {"corners overflow", T, {1e308, 2, 1e308, 4}},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        ANPREventData data;
        data.timestamp = c.timestamp;
        data.plateRect = c.rect;
        // C3 opens a two-byte UTF-8 sequence and "(" cannot continue it. Only the stray byte is
        // replaced, by EF BF BD, the encoding of U+FFFD; "(AB" is kept.
        data.plateFull = "\xC3(AB";
        // Not Base64, though flagged as encoded: the text is passed on without being decoded or
        // checked.
        data.fullImage = "%%%%";
        data.imagesEncoded = true;
        boost::shared_ptr<Detector::EventRaiser> raiser;
        // The assignment sits inside the macro but the pointer is declared outside it, so the
        // event stays open until the explicit reset.
        ASSERT_NO_THROW(raiser = channel->raiseAnprEvent(data, "Plate"));
        ASSERT_TRUE(raiser);
        raiser.reset();
        HostEvent const event = events.events().back();
        EXPECT_EQ(HostEvent::Raised, event.finish);
        Json::Value const document = lastDocument();
        Json::Value const& hypothesis = document["Hypotheses"][0];
        EXPECT_EQ("\xEF\xBF\xBD(AB", hypothesis["PlateFull"].asString());
        EXPECT_EQ("%%%%", hypothesis["FullImage"].asString());
        for (Json::Value const& corner : hypothesis["PlateRectangle"])
            EXPECT_TRUE(std::isfinite(corner.asDouble()));
        EXPECT_TRUE(isTimestampCorrect(event.time));
        // The event and its document must carry the same instant, also when the clock replaced the
        // device's time.
        EXPECT_EQ(eventTimeText(event.time), hypothesis["TimeBest"].asString());
    }
    // Counted over the whole loop: one line for each bad time. The rectangle cases use T and add
    // none.
    EXPECT_EQ(4u, logger.countContaining("is not a time of day, use current time="));
}

TEST(VideoAnalyticsWithoutHandler, RaisesNothing)
{
    KovraTest::RecordingLogger logger;
    LoggerOwner parent(&logger, "device");
    // Two ways to have nowhere to send an event: no handler at all, and below a handler that has
    // no event factory. Both give an empty pointer, which callers must test before adding
    // properties.
    TestAnalytics channel(nullptr, 0, "lpr", &parent, nullptr);
    ANPREventData data;
    data.timestamp = T;
    EXPECT_FALSE(channel.raiseAnprEvent(data, "Plate"));
    KovraTest::FakeVideoAnalyticsHandler withoutFactory(nullptr);
    TestAnalytics other(&withoutFactory, 0, "lpr", &parent, nullptr);
    EXPECT_FALSE(other.raiseAnprEvent(data, "Plate"));
}

TEST_F(VideoAnalyticsTest, AreaNamesAndElementCounts)
{
    auto const channel = make();
    // The names known to the caller and those in the repository differ on purpose: "gone" is known
    // but not described, "line" is described but not known.
    std::set<std::string> const known{"zone", "gone"};
    // An invalid address used as a marker. It must never be dereferenced; it only shows that the
    // look-up resets the pointer to null when it finds nothing.
    PropertyMap const* properties = reinterpret_cast<PropertyMap const*>(1);
    // The known names are checked first, so "line" is unknown even though the repository describes
    // it, and no repository message is logged.
    EXPECT_EQ(AREA_UNKNOWN, channel->checkAreaName(known, "line", &info, properties, true));
    EXPECT_EQ(nullptr, properties);
    EXPECT_EQ(0u, logger.countContaining("repository"));
    EXPECT_EQ(AREA_NOT_DESCRIBED, channel->checkAreaName(known, "gone", &info, properties, true));
    EXPECT_TRUE(logger.contains(" Visual element 'gone' not found in repository."));
    EXPECT_EQ(AREA_FOUND, channel->checkAreaName(known, "zone", &info, properties, true));
    ASSERT_NE(nullptr, properties);
    EXPECT_EQ(1u, properties->count("zoneLabel"));
    // The last argument chooses whose properties come back: true gives those of the visual
    // element, false those of the detector itself.
    EXPECT_EQ(AREA_FOUND, channel->checkAreaName(known, "zone", &info, properties, false));
    EXPECT_EQ(1u, properties->count("detectorsGroup"));
    auto const stranger = make("missing");
    EXPECT_EQ(AREA_NOT_DESCRIBED, stranger->checkAreaName(known, "zone", &info, properties, true));
    // A null repository is treated like one without the detector. Together with the call before
    // it, this makes the two messages counted next.
    EXPECT_EQ(AREA_NOT_DESCRIBED, channel->checkAreaName(known, "zone", nullptr, properties, true));
    EXPECT_EQ(2u, logger.countContaining(" Detector not found in repository."));

    logger.clear();
    struct Case {
        char const* element;
        unsigned expected;
        char const* logged;
    };
    // The default 9 is returned whenever no rectangle limit can be read. "line" has a limit of 2,
    // but for polylines, so reading it as rectangles raises boost::bad_get, which is caught and
    // logged. A missing limit, as in "open", is normal and logs nothing.
    for (Case const& c : {Case{"zone", 4, nullptr}, Case{"open", 9, nullptr},
                          Case{"line", 9, " boost::bad_get: "}, Case{"mask", 9, " boost::bad_get: "},
                          Case{"none", 9, " Visual element 'none' not found in repository"}}) {
        SCOPED_TRACE(c.element);
        logger.clear();
        EXPECT_EQ(c.expected, channel->getWindowsMaxCountOrDefaultValue(&info, c.element, 9));
        if (c.logged)
            EXPECT_TRUE(logger.contains(c.logged));
        else
            EXPECT_EQ(0u, logger.count());
    }
    EXPECT_EQ(9u, stranger->getWindowsMaxCountOrDefaultValue(&info, "zone", 9));
    EXPECT_TRUE(logger.contains(" Detector 'missing' not found in repository"));
}

TEST(DetectorDescriptionTest, DescribesDetectorsInCallOrder)
{
    DriverInfo const info = description();
    Json::Value root(Json::objectValue);
    root["other"] = 1;
    // An empty text means success, anything else is the error message. The last argument ends up
    // as the detector's maxCount.
    EXPECT_EQ("", fillDetectorFromRepository(root, "lpr", info, 3));
    EXPECT_EQ("", fillDetectorFromRepository(root, "bare", info, 1));
    // Taken so that the failed call can be shown to leave the document exactly as it was, without
    // a half-filled entry.
    Json::Value const before = root;
    EXPECT_EQ("Cannot find detector 'nope' description in repository",
              fillDetectorFromRepository(root, "nope", info, 1));
    EXPECT_EQ(before, root);

    // Items are appended in the order of the calls, so "lpr" comes before "bare" although the
    // repository's keys sort the other way round.
    Json::Value const& items = root["detectors"]["items"];
    ASSERT_EQ(2u, items.size());
    Json::Value const& lpr = items[0];
    EXPECT_EQ("lpr", lpr["id"].asString());
    EXPECT_EQ("Plates", lpr["name"].asString());
    EXPECT_EQ(3, lpr["maxCount"].asInt());

    // The expected settings are built with the same fill functions the code offers, so what is
    // checked here is which properties are chosen and in what order, not the layout of a single
    // setting.
    Json::Value settings(Json::arrayValue);
    Json::Value group(Json::objectValue);
    fillStringSetting(group, "detectorsGroup", "LPR group", "Detectors group");
    settings.append(group);
    Json::Value sensitivity(Json::objectValue);
    fillIntSetting(sensitivity, "sensitivity", 5);
    settings.append(sensitivity);
    EXPECT_EQ(settings, lpr["settings"]); // the bool property is no setting here

    // Events follow the alphabetical order of their keys, not the order in which the description
    // listed them.
    Json::Value eventsExpected(Json::arrayValue);
    for (auto const& e : std::vector<std::pair<std::string, std::string>>{
             {"count", "onePhase"}, {"odd", ""}, {"plate", "onePhase"}, {"presence", "twoPhase"}}) {
        Json::Value entry(Json::objectValue);
        entry["id"] = e.first;
        if (!e.second.empty())
            entry["type"] = e.second;
        eventsExpected.append(entry);
    }
    EXPECT_EQ(eventsExpected, lpr["events"]);

    // Sorted by key as well: line, mask, open, zone. The fixed indexes below rely on that order.
    Json::Value const& elements = lpr["visualElements"];
    ASSERT_EQ(4u, elements.size());
    EXPECT_EQ("line", elements[0]["id"].asString());
    EXPECT_EQ("polylines", elements[0]["type"].asString());
    EXPECT_EQ(0u, elements[0]["minCount"].asUInt());
    EXPECT_EQ(2u, elements[0]["maxCount"].asUInt());
    // A mask has no count limits, so neither member is written.
    EXPECT_EQ((std::vector<std::string>{"id", "type"}), elements[1].getMemberNames());
    EXPECT_EQ("mask", elements[1]["type"].asString());
    EXPECT_EQ((std::vector<std::string>{"id", "minCount", "type"}), elements[2].getMemberNames()); // "open"
    EXPECT_EQ("rectangles", elements[3]["type"].asString());
    EXPECT_EQ(1u, elements[3]["minCount"].asUInt());
    EXPECT_EQ(4u, elements[3]["maxCount"].asUInt());

    Json::Value const& bare = items[1];
    // An empty name is left out instead of being written as an empty text.
    EXPECT_FALSE(bare.isMember("name"));
    EXPECT_EQ("bare", bare["id"].asString());
    EXPECT_EQ(1, bare["maxCount"].asInt());
    EXPECT_EQ(1, root["other"].asInt());
}

} // namespace
