// Settings documents: property maps described as settings and compared with expected documents,
// the made-up settings, the writer's text form, and the hand-over to the host's handlers.
#include <limits>

#include <gtest/gtest.h>
#include <json/value.h>

#include "DeviceTestSupport.h"
#include "device/ParametersContainer.h"
#include "device/SettingsJson.h"
#include "support/ActionHandlerDoubles.h"

using namespace Zelm::GDRV;
using namespace Zelm::Utility;
using DeviceTest::parseJson;

namespace {

// An object that has an identity and nothing else: QueryInterface answers null for each name. The
// reporting tests pass its address in and compare it with the source the handler received.
class Source : public Zelm::IContract {
public:
    void* QueryInterface(char const*) override { return nullptr; }
};

} // namespace

// Json arrays compare element by element, so the expected documents fix the order too: settings
// come out sorted by property name, not by kind.
TEST(SettingsJson, DescribesTheDescriptionsProperties)
{
    PropertyMap const& camera = DeviceTest::cameraDescription().videoSources.at("camera").properties;
    Json::Value settings;
    // The predicate accepts two names, but the expected document has keep true for brightness and
    // false for adminPassword, so for an editable string its answer does not count.
    propertiesToJson(camera, settings, [](std::string const& name) { return name == "brightness" || name == "adminPassword"; });
    // The path property is copied nowhere: it has no setting kind. An editable string never keeps.
    EXPECT_EQ(parseJson(R"([
        {"name": "adminPassword", "type": "string", "keep": false, "current": "factory"},
        {"name": "brightness", "type": "integer", "keep": true, "current": 0, "minimum": -10, "maximum": 10},
        {"name": "dayNight", "type": "string", "keep": false, "current": "auto", "enum": ["auto", "day", "night"]},
        {"name": "initEmptySsrc", "type": "boolean", "keep": false, "current": true},
        {"name": "keepAliveCommand", "type": "string", "keep": false, "current": "GET_PARAMETER",
         "enum": ["OPTIONS", "GET_PARAMETER"]},
        {"name": "mirror", "type": "boolean", "keep": false, "current": false},
        {"name": "osdText", "type": "string", "displayName": "OSD text", "ancillary": true, "current": "Gate"},
        {"name": "rtspRangeLive", "type": "string", "keep": false, "current": "npt=now-",
         "enum": ["npt=now-", "npt=0-", "custom"]},
        {"name": "rtspRangeValue", "type": "string", "displayName": "", "ancillary": true, "current": "npt=0.000-"},
        {"name": "transportProtocol", "type": "string", "keep": false, "current": "tcp",
         "enum": ["udp", "tcp", "rtspoverhttp"]},
        {"name": "useRtpReorderer", "type": "boolean", "keep": false, "current": false}
    ])"), settings) << settings.toStyledString();

    PropertyMap const& mjpeg = DeviceTest::cameraDescription().videoCodecs.at("mjpeg").properties;
    Json::Value codec;
    // An empty boost::function throws bad_function_call when called, so it has to be tested first;
    // without one, keep is written as false.
    propertiesToJson(mjpeg, codec, boost::function<bool(std::string const&)>());
    // Json::Value equality compares the type before the number. The maximum must therefore be
    // written as the real 1.0, since an integer 1 would not match.
    EXPECT_EQ(parseJson(R"([{"name": "quality", "type": "double", "keep": false, "current": 0.75,
        "minimum": 0.1, "maximum": 1.0}])"), codec);
}

TEST(SettingsJson, PropertiesWithoutSettingKindAddNothing)
{
    Json::Value array;
    propertiesToJson(PropertyMap(), array, {});
    EXPECT_TRUE(array.isNull());
    // These kinds, and an empty boost::any, are skipped without an error. Nothing is appended, so
    // the value stays null instead of turning into an empty array.
    propertiesToJson(PropertyMap{{"a", PropertyInt()}, {"b", PropertyDouble()}, {"c", PropertyStringAny()},
                         {"d", boost::any()}, {"e", PropertyRectangles()}},
        array, {});
    EXPECT_TRUE(array.isNull());
    Json::Value kept = parseJson(R"([{"name": "earlier"}])");
    // An enumeration without values is still described. Its list stays a null Json value, and
    // current falls back to 0 or the empty string. The new settings go after the element that is
    // already in the array.
    PropertyIntEnum noRates;
    PropertyStringEnum noModes;
    propertiesToJson(PropertyMap{{"fps", noRates}, {"mode", noModes}}, kept, {});
    EXPECT_EQ(parseJson(R"([{"name": "earlier"},
        {"name": "fps", "type": "integer", "keep": false, "current": 0, "enum": null},
        {"name": "mode", "type": "string", "keep": false, "current": "", "enum": null}])"), kept);
    // Json::Value::append takes a null or an array and throws LogicError on an object. The map
    // holds a bool because a kind that adds nothing would not get as far as appending.
    Json::Value object(Json::objectValue);
    EXPECT_THROW(propertiesToJson(PropertyMap{{"on", PropertyBool()}}, object, {}), Json::LogicError);
}

TEST(SettingsJson, MadeUpSettingsDescribeAndAddTheirProperty)
{
    PropertyMap map;
    // The stored value is the opposite of the true passed below, so an overwritten entry would
    // show. The document takes current from the argument, not from the map.
    PropertyBool existing;
    existing.value = false;
    map["on"] = existing;
    Json::Value on, note;
    setBoolProperty(on, map, "on", true, true);
    EXPECT_EQ(parseJson(R"({"name": "on", "type": "boolean", "keep": true, "current": true})"), on);
    EXPECT_FALSE(boost::any_cast<PropertyBool>(map["on"]).value); // the entry stays as it was
    // Unlike "on", "note" has no entry yet, so the call also creates the property, with both its
    // name and its value set.
    setEditableStringProperty(note, map, "note", "hello", true);
    EXPECT_EQ(parseJson(R"({"name": "note", "type": "string", "keep": true, "current": "hello"})"), note);
    PropertyEditableString const made = boost::any_cast<PropertyEditableString>(map["note"]);
    EXPECT_EQ("hello", *made.value);
    EXPECT_EQ("note", *made.name);

    // The document shows the bounds as passed, while the stored range is widened until it holds
    // the value. For 12 with bounds 0 to 10 the document says maximum 10 and current 12, and the
    // map gets 0 to 12; for -3 with -1 to 4 the stored minimum moves to -3.
    struct Case {
        float value, minimum, maximum;
        double storedMin, storedMax;
    } const cases[] = {
        // No bounds: every finite value, zero and negatives included.
        {5, 0, 0, std::numeric_limits<double>::lowest(), std::numeric_limits<double>::max()},
        {12, 0, 10, 0, 12},
        {-3, -1, 4, -3, 4},
        {0.5f, 1, 2, 0.5, 2},
    };
    for (Case const& k : cases) {
        PropertyMap ranges;
        Json::Value element;
        setRangeProperty(element, ranges, "offset", k.value, k.minimum, k.maximum, false);
        // The casts make the expected Json values reals. 0.5 and the whole numbers used here
        // convert exactly from float to double, so plain equality works.
        EXPECT_EQ(Json::Value(static_cast<double>(k.minimum)), element["minimum"]) << k.value;
        EXPECT_EQ(Json::Value(static_cast<double>(k.maximum)), element["maximum"]) << k.value;
        EXPECT_EQ(Json::Value(static_cast<double>(k.value)), element["current"]) << k.value;
        PropertyDoubleRange const stored = boost::any_cast<PropertyDoubleRange>(ranges["offset"]);
        EXPECT_EQ(k.storedMin, stored.range.min) << k.value;
        EXPECT_EQ(k.storedMax, stored.range.max) << k.value;
        EXPECT_EQ(static_cast<double>(k.value), stored.range.defaultValue) << k.value;
    }
    // The unbounded range validates zero and negative values.
    PropertyMap unbounded;
    Json::Value element;
    setRangeProperty(element, unbounded, "offset", 5, 0, 0, false);
    // The lower limit has to be lowest(): std::numeric_limits<double>::min() is the smallest
    // positive normal number, and 0.0 and -40.0 would both fall below it.
    ParametersContainer c;
    c.addPropertySet(unbounded);
    EXPECT_EQ(0, c.setValue("offset", boost::any(0.0)));
    EXPECT_EQ(0, c.setValue("offset", boost::any(-40.0)));
}

TEST(SettingsJson, DocumentTextIsTheWritersDefaultForm)
{
    Json::Value document;
    document[JSON_SCHEMA_VERSION] = JSON_SCHEMA_VERSION_VALUE;
    // A default-constructed Json::Value is null, so settings is written as null and not as an
    // empty array.
    document[JSON_SETTINGS] = Json::Value();
    EXPECT_EQ("{\n\t\"schemaVersion\" : 1,\n\t\"settings\" : null\n}", writeJsonDocument(document));
    Json::Value values;
    // Doubles are written with 17 significant digits, which turns 0.1 into 0.10000000000000001.
    // The two UTF-8 bytes of the accented letter become one escape.
    values["a"] = 0.1;
    values["b"] = "caf\xc3\xa9";
    EXPECT_EQ("{\n\t\"a\" : 0.10000000000000001,\n\t\"b\" : \"caf\\u00e9\"\n}", writeJsonDocument(values));
    EXPECT_EQ("integer", TypeExtractor<int>::type);
    EXPECT_EQ("boolean", TypeExtractor<bool>::type);
    EXPECT_EQ("double", TypeExtractor<double>::type);
    EXPECT_EQ("string", TypeExtractor<std::string>::type);
}

TEST(SettingsJson, ChangedSettingsReachOnlyAHandlerThatOffersThem)
{
    Source source;
    Json::Value document;
    document["settings"] = Json::Value(Json::arrayValue);
    // Both overloads, the one for a Json value and the one for finished text, accept a null
    // handler.
    reportSettingsChanged(nullptr, &source, document);
    reportSettingsChanged(nullptr, &source, std::string("{}"));

    KovraTest::RecordingSettingsChangedHandler without(false);
    reportSettingsChanged(&without, &source, document);
    reportSettingsChanged(&without, &source, std::string("{}"));
    // Each of the two calls asks the handler for its interface; as it offers none, no report is
    // made.
    EXPECT_EQ(2u, without.queries());
    EXPECT_EQ(0u, without.count());

    KovraTest::RecordingSettingsChangedHandler with;
    reportSettingsChanged(&with, &source, document);
    // Finished text is passed on as it is: the compact form arrives without the tabs and line
    // breaks that the writer gives a Json value.
    reportSettingsChanged(&with, &source, std::string("{\"x\":1}"));
    auto const reports = with.reports();
    ASSERT_EQ(2u, reports.size());
    EXPECT_EQ(&source, reports[0].source);
    EXPECT_EQ("{\n\t\"settings\" : []\n}", reports[0].data);
    EXPECT_EQ("{\"x\":1}", reports[1].data);
}

TEST(SettingsJson, AcquiredParametersAreWrittenAndHandedToFinished)
{
    Source source;
    Json::Value document;
    document[JSON_SCHEMA_VERSION] = JSON_SCHEMA_VERSION_VALUE;
    reportAcquiredParameters(nullptr, &source, document);
    reportJsonSettings(nullptr, &source, document);
    KovraTest::RecordingDynamicParametersHandler handler;
    reportAcquiredParameters(&handler, &source, document);
    reportJsonSettings(&handler, &source, document);
    auto const reports = handler.reports();
    ASSERT_EQ(2u, reports.size());
    // The two functions have the same outcome: a Finished report with the document in the writer's
    // text form.
    for (auto const& report : reports) {
        EXPECT_EQ(KovraTest::HandlerReport::Finished, report.kind);
        EXPECT_EQ(&source, report.source);
        EXPECT_EQ("{\n\t\"schemaVersion\" : 1\n}", report.data);
    }
    EXPECT_EQ("x", FromUtf8("x"));
    // Text that is already UTF-8 keeps its bytes; it is not encoded a second time.
    EXPECT_EQ("\xc3\xa9", ToUtf8("\xc3\xa9"));
}
