// How the readers treat foreign elements, repeated definitions, unknown property types and the
// conversions of texts.
#include <clocale>
#include <cstdlib>
#include <filesystem>

#include <unistd.h>

#include <boost/optional/optional_io.hpp>
#include <gtest/gtest.h>

#include "DeviceInfo/src/ReaderFramework.h"
#include "DeviceInfo/src/XercesCUser.h"
#include "ReaderHarness.h"

using namespace Zelm::GDRV;
using KovraTest::describe;
using KovraTest::readDescription;

namespace {

// Returns whatever was read even when the reading fails. A function with a return value can't use
// ASSERT_TRUE, so the failure is only recorded here and the calling test goes on with a partly
// filled DriverInfo.
DriverInfo read(std::string const& definitions)
{
    DriverInfo info;
    KovraTest::ReadResult const result = readDescription(describe(definitions), info);
    EXPECT_TRUE(result.ok) << result.message << " at line " << result.line << ", column " << result.column;
    return info;
}

// Looks up a property without adding to the map or throwing. An absent id gives a shared empty
// boost::any, static so that the returned reference outlives the call. An empty result therefore
// means either "no such id" or "present without a value", and a test that cares must also check
// the size of the map.
boost::any const& entry(PropertyMap const& properties, std::string const& id)
{
    static boost::any const none;
    auto it = properties.find(id);
    return it == properties.end() ? none : it->second;
}

} // namespace

TEST(ReaderBehaviour, ForeignSubtreesAreSkippedWhole)
{
    // Description elements inside a foreign element reach no reader, at any depth and in any
    // definition that checks namespaces.
    DriverInfo const info = read(
        "<x:ext xmlns:x='urn:other'><device><model><name>M</name></model></device>"
        "<x:deeper><telemetry id='t'/></x:deeper></x:ext>"
        "<videoCodec id='c' name='C'><x:ext xmlns:x='urn:other'><property id='p' xsi:type='PropertyIntType'"
        " value='1'/></x:ext></videoCodec>"
        "<device><x:ext xmlns:x='urn:other'><videoStreamingRef id='s'/></x:ext></device>"
        "<unknownDefinition id='u'><device/></unknownDefinition>");
    // The xmlns:x declaration binds only the prefix, so the unprefixed telemetry keeps the
    // namespace of the surrounding description. It is left out because of the foreign element
    // above it, not because of its own name.
    EXPECT_TRUE(info.telemetries.empty());
    // The input has three device elements: one under x:ext, one at the top and one under
    // unknownDefinition. Only the top one may count, so skipping also covers the content of an
    // unknown element that has no foreign prefix.
    ASSERT_EQ(1u, info.devices.size());
    EXPECT_TRUE(info.devices[0].models.empty());
    EXPECT_TRUE(info.videoCodecs.at("c").properties.empty());
}

TEST(ReaderBehaviour, RepeatedDefinitionsMerge)
{
    // The same id is defined twice for each kind. Each audioSource and each tvStandard element
    // marks exactly one default of its own, so the check for a single default passes per element
    // and the later mark wins, even where both PAL elements sit in one videoStreaming.
    DriverInfo const info = read(
        "<videoCodec id='c' name='First'><property id='a' xsi:type='PropertyIntType' value='1'/>"
        "<property id='b' xsi:type='PropertyIntType' value='2'/></videoCodec>"
        "<videoCodec id='c' name='Second'><property id='b' xsi:type='PropertyIntType' value='3'/></videoCodec>"
        "<audioSource id='a'><audioCodecRef id='x' default='1'/></audioSource>"
        "<audioSource id='a'><audioCodecRef id='y' default='1'/></audioSource>"
        "<videoStreaming id='s'><videoCodecRef id='c' default='1'/><tvStandard name='PAL'><fps default='1'>25</fps>"
        "<resolution name='r' width='1' height='1' default='1'>r</resolution></tvStandard>"
        "<tvStandard name='PAL'><fps default='1'>12</fps>"
        "<resolution name='q' width='1' height='1' default='1'>q</resolution></tvStandard></videoStreaming>");
    VideoCodecInfo const& codec = info.videoCodecs.at("c");
    EXPECT_EQ("Second", codec.name);
    ASSERT_EQ(2u, codec.properties.size());
    // Property a occurs only in the first definition and must survive the second one, while b goes
    // from 2 to 3.
    EXPECT_EQ(1, boost::any_cast<PropertyInt>(entry(codec.properties, "a")).value);
    EXPECT_EQ(3, boost::any_cast<PropertyInt>(entry(codec.properties, "b")).value);
    // Lists grow, single values are replaced.
    AudioStreamInfo const& audio = info.audioSources.at("a");
    EXPECT_EQ((std::vector<std::string>{"x", "y"}), audio.audioCodecRefs);
    EXPECT_EQ("y", audio.defaultAudioCodec);
    PictureInfo const& pal = info.videoStreamings.at("s").pictures.at("PAL");
    EXPECT_EQ((std::vector<int>{25, 12}), pal.fps);
    EXPECT_EQ(12, pal.defaultFps);
    EXPECT_EQ("q", pal.defaultResolution);
}

TEST(ReaderBehaviour, PropertiesOutsideContainersReplaceEarlierOnes)
{
    // The second property changes the type as well as the value under the same id. The any_cast
    // below would throw if the PropertyInt were still stored. Inside a telemetry definition the
    // same repetition is an error instead.
    DriverInfo const info = read("<device><property id='p' xsi:type='PropertyIntType' value='1'/>"
                                 "<property id='p' xsi:type='PropertyStringType' value='two'/></device>");
    EXPECT_EQ("two", boost::any_cast<PropertyString>(entry(info.devices.at(0).properties, "p")).value);
}

TEST(ReaderBehaviour, UnknownPropertyTypesLeaveAnEmptyEntry)
{
    // The unknown types carry children, nested ones in the case of 'future', to show that the
    // reader finds its way back to the right depth. The 'after' property behind them must still
    // get its 7, and its own unexpected child must not disturb that.
    DriverInfo const info = read(
        "<videoSource id='v'>"
        "<property id='future' xsi:type='PropertyColourType' value='red'><shade><tone/></shade></property>"
        "<property id='prefixed' xsi:type='k:PropertyIntType' value='1'/>"
        "<property id='figure' xsi:type='PropertyGeometryElementType'><note/></property>"
        "<property id='after' xsi:type='PropertyIntType' value='7'><ignored/></property>"
        "</videoSource>"
        "<device><property id='keep' xsi:type='PropertyIntType' value='1'/>"
        "<property id='keep' xsi:type='PropertyColourType'/></device>");
    PropertyMap const& properties = info.videoSources.at("v").properties;
    // The size has to be checked first, since entry() also gives an empty value for an id that was
    // never stored. Four means that the three properties without a usable value kept their ids.
    ASSERT_EQ(4u, properties.size());
    EXPECT_TRUE(entry(properties, "future").empty());
    EXPECT_TRUE(entry(properties, "prefixed").empty());
    EXPECT_TRUE(entry(properties, "figure").empty()); // a geometry property without a figure
    EXPECT_EQ(7, boost::any_cast<PropertyInt>(entry(properties, "after")).value);
    // An unknown type leaves an earlier value as it was.
    EXPECT_EQ(1, boost::any_cast<PropertyInt>(entry(info.devices.at(0).properties, "keep")).value);
}

TEST(ReaderBehaviour, GeometryPropertiesAndVisualElements)
{
    // Where several figures follow each other in one property or visual element, the last one
    // wins: both 'last' and 'replaced' end up holding the mask and not the rectangles before it.
    DriverInfo const info = read(
        "<detector id='d' name='n'>"
        "<property id='closed' xsi:type='PropertyGeometryElementType'><polylines type='closedPolyline'/></property>"
        "<property id='odd' xsi:type='PropertyGeometryElementType'><polylines type='spline'/></property>"
        "<property id='last' xsi:type='PropertyGeometryElementType'><rectangles/><mask width='3' height='4'/>"
        "</property>"
        "<visualElement id='replaced'><rectangles maxCount='2'/><mask width='8' height='6'/></visualElement>"
        "<visualElement id='plain'/>"
        "</detector>");
    PropertyMap const& properties = info.detectors.at("d").properties;
    // any_cast to a plain type returns a copy, and binding it to a const reference keeps that copy
    // alive until the end of the test.
    PropertyPolylines const& closed = boost::any_cast<PropertyPolylines>(entry(properties, "closed"));
    EXPECT_EQ(0u, closed.minCount);
    EXPECT_FALSE(closed.maxCount);
    EXPECT_FALSE(closed.requiresNormal);
    EXPECT_EQ(CLOSED_POLYLINE, closed.type);
    // A polyline type that isn't recognised is kept as POLYLINE_UNKNOWN. It neither fails the
    // reading nor leaves the entry empty.
    EXPECT_EQ(POLYLINE_UNKNOWN, boost::any_cast<PropertyPolylines>(entry(properties, "odd")).type);
    EXPECT_EQ(4u, boost::any_cast<PropertyMask>(entry(properties, "last")).height);

    auto const& elements = info.detectors.at("d").visualElements;
    // boost::get throws if the geometry holds another figure, so this line checks the kind as well
    // as the width of 8.
    EXPECT_EQ(8u, boost::get<Mask>(elements.at("replaced").geometry).width);
    // A visual element without any figure counts as rectangles with no lower or upper limit.
    Rectangles const& plain = boost::get<Rectangles>(elements.at("plain").geometry);
    EXPECT_EQ(0u, plain.minCount);
    EXPECT_FALSE(plain.maxCount);
}

TEST(ReaderBehaviour, UnitsWithoutMarkedDefault)
{
    DriverInfo const info = read("<unit id='two' type='t' name='n' image='i'><visualisationRef id='a'/>"
                                 "<visualisationRef id='b'/></unit>"
                                 "<visualisation id='other' name='n' type='3d'>"
                                 "<eventVisualisation event='e' processingType='p'/></visualisation>");
    // With no reference marked, the default stays empty and the first reference is not promoted.
    // Audio codec references are stricter: a list without a default fails with the inconsistency
    // message.
    EXPECT_EQ("", info.units.at("two").defaultVisualisation);
    EXPECT_EQ((std::vector<std::string>{"a", "b"}), info.units.at("two").visualisationRefs);
    // A kind without a look of its own takes none of the look attributes.
    EXPECT_EQ("", info.visualisations.at("other").eventVisualisations.at("e").image);
}

TEST(ReaderBehaviour, TextsAreUtf8WhateverTheProcessLocale)
{
    // Brand names outside ASCII survive a process running in the C locale.
    DriverInfo const info = read("<device><model><brand>\xD0\x90\xD0\xBA\xD0\xBC\xD0\xB5</brand>"
                                 "<name>\xE2\x82\xAC-\xF0\x9F\x93\xB7</name></model></device>");
    // The brand is made of two-byte sequences and the name has one of three bytes and one of four.
    // The four-byte one takes a surrogate pair in the parser's UTF-16 text, so a conversion
    // working on single units would break it.
    EXPECT_EQ("\xD0\x90\xD0\xBA\xD0\xBC\xD0\xB5", info.devices.at(0).models.at(0).brand);
    EXPECT_EQ("\xE2\x82\xAC-\xF0\x9F\x93\xB7", info.devices.at(0).models.at(0).name);
}

TEST(ReaderBehaviour, NumbersTakeWhiteSpaceAndSigns)
{
    // The values sit at the edges of their types: the smallest 32-bit int and the largest 32-bit
    // unsigned number. The parser turns the tab and the line feed in the attribute into blanks
    // before the reader sees them.
    DriverInfo const info = read(
        "<device><property id='i' xsi:type='PropertyIntType' value=' -2147483648 '/>"
        "<property id='j' xsi:type='PropertyIntType' value='+7'/>"
        "<unitRef id='u' maxCount='\t4294967295\n'/></device>");
    // Written as a subtraction because 2147483648 doesn't fit an int, so the plain negative
    // literal would have a wider type.
    EXPECT_EQ(-2147483647 - 1, boost::any_cast<PropertyInt>(entry(info.devices[0].properties, "i")).value);
    EXPECT_EQ(7, boost::any_cast<PropertyInt>(entry(info.devices[0].properties, "j")).value);
    EXPECT_EQ(4294967295u, info.devices[0].unitRefs.at(0).maxCount);
}

TEST(ReaderBehaviour, DecimalsReadTheSameInACommaLocale)
{
    // A locale whose decimal point is a comma, built into a private directory.
    std::filesystem::path const dir = std::filesystem::temp_directory_path()
        / ("kovra-locale-" + std::to_string(::getpid()));
    // The process id in the name keeps test runs going on at the same time out of each other's
    // directory.
    std::filesystem::create_directories(dir);
    std::string const command = "localedef -i de_DE -f UTF-8 '" + (dir / "de_DE.UTF-8").string() + "' 2>&1";
    int const status = std::system(command.c_str());
    ASSERT_EQ(0, status) << "localedef (package locales) is needed to build a comma locale";
    ::setenv("LOCPATH", dir.c_str(), 1);
    ASSERT_NE(nullptr, std::setlocale(LC_NUMERIC, "de_DE.UTF-8"));
    // Proves that the comma is really in force. Otherwise the rest of the test would pass without
    // showing anything.
    ASSERT_EQ(',', std::localeconv()->decimal_point[0]);

    DriverInfo info;
    // Calls readDescription directly instead of read(), so that the outcome can be held back until
    // the locale has been restored.
    KovraTest::ReadResult const result = readDescription(
        describe("<videoSource id='v'><property id='r' xsi:type='PropertyDoubleRangeType'>"
                 "<value><min>0.25</min><max>2.5</max><default>1.0</default></value></property></videoSource>"),
        info);
    // An array and not a pointer to a literal, because the text is changed in place. The call has
    // to come before the switch back to "C", as the comma it writes is that of the current locale.
    char text[] = "1.5.2";
    normalizeDecimalPoint(text);

    // Restored before the assertions on the result: a failing ASSERT leaves the test at once, and
    // later tests in this process would then run with the comma locale.
    std::setlocale(LC_NUMERIC, "C");
    ::unsetenv("LOCPATH");
    std::filesystem::remove_all(dir);

    ASSERT_TRUE(result.ok) << result.message;
    PropertyDoubleRange const& range = boost::any_cast<PropertyDoubleRange>(info.videoSources.at("v").properties.at("r"));
    EXPECT_DOUBLE_EQ(0.25, range.range.min);
    EXPECT_DOUBLE_EQ(2.5, range.range.max);
    EXPECT_STREQ("1,5.2", text); // only the first point
}

TEST(ReaderFramework, BooleansAreCaseSensitive)
{
    // The second argument is a fallback for null or unrecognised text only. "1" gives true in
    // spite of the fallback false, whereas "TRUE" gives back whichever fallback was passed.
    EXPECT_TRUE(convertBooleanValue(u"1", false));
    EXPECT_FALSE(convertBooleanValue(u"0", true));
    EXPECT_TRUE(convertBooleanValue(u"TRUE", true));
    EXPECT_FALSE(convertBooleanValue(u"TRUE", false));
    EXPECT_FALSE(convertBooleanValue(nullptr, false));
    EXPECT_TRUE(getBooleanValue(u"true", nullptr));
    EXPECT_FALSE(getBooleanValue(u"false", nullptr));

    // Without a locator the exception has no ids and line and column 0.
    XercesCUser const xerces;
    // Caught by hand because EXPECT_THROW checks only the type, and here the message and the
    // position matter too.
    try {
        getBooleanValue(u"TRUE", nullptr);
        ADD_FAILURE() << "no exception";
    } catch (xercesc::SAXParseException const& e) {
        EXPECT_EQ("The value doesn't confirm schema", XMLChtoString(e.getMessage()));
        EXPECT_EQ(nullptr, e.getSystemId());
        EXPECT_EQ(nullptr, e.getPublicId());
        EXPECT_EQ(0u, e.getLineNumber());
        EXPECT_EQ(0u, e.getColumnNumber());
    }
    // Null is an error for the strict function, while convertBooleanValue answers it with the
    // fallback.
    EXPECT_THROW(getBooleanValue(nullptr, nullptr), xercesc::SAXParseException);
}
