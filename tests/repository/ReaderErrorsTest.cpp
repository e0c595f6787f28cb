// Every failure of the description readers: a broken file gives one of the five messages with
// the position where the reader stopped.
#include <gtest/gtest.h>

#include "ReaderHarness.h"

using KovraTest::describe;

namespace {

// Expected where an element stands in the wrong place, is repeated, or is lacking as a child. It
// also covers a property id used twice in a telemetry, even if the two uses are in separate
// definitions with the same id. Unexpected children are not refused everywhere: a visual element
// rejects an unknown figure with this message, but a geometry property just stays empty.
char const STRUCTURE[] = "XML structure doesn't confirm schema";
// Expected where the single values can be read but don't fit together: no default or two of them,
// kinds of picture parameters mixed, or a default outside its range, such as 101 with a maximum of
// 100, or 2 with a minimum of 5. A default of NaN belongs here as well. Comparisons with NaN are
// false, so a check that only asks "below min or above max" would let it through.
char const INCONSISTENT[] = "The data is inconsistent";
// Expected where an attribute is absent. What is required can depend on another attribute: an
// eventVisualisation needs an image when its visualisation has the type 'image', and a polyline
// look needs a style, but the type 'other' asks for neither.
char const MISSING[] = "Missing required attribute";
// Expected where a text can't be converted as a whole. "25fps" is not cut down to 25, and
// 4294967321, which is 2 to the power of 32 plus 25, must not wrap round to 25. Signs are refused
// for unsigned numbers. Doubles are stricter than integers about white space: "1.5 " fails, while
// an integer attribute may have blanks around it.
char const BAD_VALUE[] = "The value doesn't confirm schema";
// Expected only for the root element: a wrong name, namespace, type or version. A version that is
// absent or not a number gives one of the other messages instead.
char const UNSUPPORTED[] = "The repository format is not supported";

// One row of the table: a complete document with one fault and the message it must give.
struct Case {
    // Printed with each failed check, since the loop runs all rows in a single test and the row
    // couldn't be told otherwise.
    char const* what;
    std::string document;
    char const* message;
};

// Builds a root element without content, so a case can only fail on the root itself. It doesn't
// use describe() because the attributes and the namespace are the very things being varied.
std::string root(std::string const& attributes, std::string const& ns = "urn:kovra:driver-description")
{
    return "<repository xmlns='" + ns + "' " + attributes + "/>";
}

// Leaves the codec reference to the caller, for the case in which the missing default codec is
// itself the fault.
std::string streaming(std::string const& content)
{
    return describe("<videoStreaming id='s'>" + content + "</videoStreaming>");
}

// Supplies a valid default codec. Without it these documents would fail for want of a default
// codec, and the fault in the pictures would stay hidden behind that. Empty pictures give the
// structure message, whereas pictures that are present but lack a default give the inconsistency
// one.
std::string withDefaultCodec(std::string const& pictures)
{
    // The order of the pictures matters, as they are read as one run. In "a property ends the run"
    // the property closes it after the resolution, so the frame rate that follows comes too late
    // and the run counts as having none.
    return streaming("<videoCodecRef id='c' default='true'/>" + pictures);
}

// The rest argument lands inside the start tag as further attributes, the content between the
// tags. Leaving both empty gives a property with nothing but id and type, which is how the cases
// for a missing value or default are made.
std::string prop(std::string const& type, std::string const& rest = "", std::string const& content = "")
{
    return describe("<videoSource id='v'><property id='p' xsi:type='" + type + "' " + rest + ">" + content
                    + "</property></videoSource>");
}

// The device has no required attributes to fill in, so the content alone decides the outcome.
std::string device(std::string const& content)
{
    return describe("<device>" + content + "</device>");
}

// A valid resolution that is also the default. Cases about frame rates append it so that the
// resolutions can't be what fails. It has to stay above the table: objects in one source file are
// initialised in the order of their definition, and the rows below copy this string while they are
// being built.
std::string const RES = "<resolution name='r' width='1' height='1' default='true'>r</resolution>";

// A new row should hold a single fault and be valid otherwise, because reading stops at the first
// error and a second fault would never be reached or could hide the intended one. Rows don't
// depend on each other, so their order is free. Neighbouring rows often differ in one detail to
// pin down which message applies: a polyline look with the width 'wide' has a bad value, while the
// one with a proper width but no style lacks an attribute.
std::vector<Case> const cases = {
    // The root and the driver.
    {"repository without type", root("version='3'"), MISSING},
    {"repository of another type", root("type='at:pelto20' version='3'"), UNSUPPORTED},
    {"repository version 4", root("type='at:pelto30' version='4'"), UNSUPPORTED},
    {"repository without version", root("type='at:pelto30'"), MISSING},
    {"repository version not a number", root("type='at:pelto30' version='three'"), BAD_VALUE},
    {"repository version signed", root("type='at:pelto30' version='-1'"), BAD_VALUE},
    {"repository outside the namespace", root("type='at:pelto30' version='3'", "urn:other"), UNSUPPORTED},
    {"another document altogether", "<configuration><item/></configuration>", UNSUPPORTED},
    {"driver without name", describe("<driver version='1.0'/>"), MISSING},
    {"driver version of one number", describe("<driver name='d' version='1'/>"), BAD_VALUE},
    {"definition without id", describe("<telemetry/>"), MISSING},
    {"codec without name", describe("<videoCodec id='c'/>"), MISSING},
    {"unit without image", describe("<unit id='u' type='t' name='n'/>"), MISSING},

    // Audio streams.
    {"two default audio codecs",
     describe("<audioSource id='a'><audioCodecRef id='x' default='1'/><audioCodecRef id='y' default='1'/>"
              "</audioSource>"),
     INCONSISTENT},
    {"no default audio codec", describe("<audioDestination id='a'><audioCodecRef id='x'/></audioDestination>"),
     INCONSISTENT},
    {"audio codec reference without id", describe("<audioSource id='a'><audioCodecRef/></audioSource>"), MISSING},

    // Video streams and their picture runs.
    {"no default video codec", streaming("<videoCodecRef id='c'/><fps default='1'>25</fps>" + RES), INCONSISTENT},
    {"no picture parameters", withDefaultCodec(""), STRUCTURE},
    {"frame rates without default", withDefaultCodec("<fps>25</fps>" + RES), INCONSISTENT},
    {"no default resolution",
     withDefaultCodec("<fps default='1'>25</fps><resolution name='r' width='1' height='1'>r</resolution>"),
     INCONSISTENT},
    {"fps and fpsRange mixed",
     withDefaultCodec("<fps default='1'>25</fps><fpsRange><min>1</min><max>2</max><default>2</default></fpsRange>"),
     INCONSISTENT},
    {"a property ends the run", withDefaultCodec(RES + "<property id='p' xsi:type='PropertyIntType' value='1'/>"
                                                 + "<fps default='1'>25</fps>"),
     INCONSISTENT},
    {"direct pictures after TV standards",
     withDefaultCodec("<tvStandard name='PAL'><fps default='1'>25</fps>" + RES + "</tvStandard>"
                      + "<fps default='1'>25</fps>" + RES),
     INCONSISTENT},
    {"TV standards after direct pictures",
     withDefaultCodec("<fps default='1'>25</fps>" + RES + "<tvStandard name='PAL'/>"), INCONSISTENT},
    {"two default TV standards",
     withDefaultCodec("<tvStandard name='A' default='1'><fps default='1'>25</fps>" + RES + "</tvStandard>"
                      + "<tvStandard name='B' default='1'/>"),
     INCONSISTENT},
    {"TV standard without name", withDefaultCodec("<tvStandard/>"), MISSING},
    {"fps not a number", withDefaultCodec("<fps default='1'>25fps</fps>" + RES), BAD_VALUE},
    {"fps beyond 32 bits", withDefaultCodec("<fps default='1'>4294967321</fps>" + RES), BAD_VALUE},
    {"fps empty", withDefaultCodec("<fps default='1'></fps>" + RES), BAD_VALUE},
    {"an element inside fps", withDefaultCodec("<fps default='1'>2<b/>5</fps>" + RES), STRUCTURE},
    {"resolution width not a number",
     withDefaultCodec("<fps default='1'>25</fps><resolution name='r' width='wide' height='1'>r</resolution>"),
     BAD_VALUE},
    {"resolution without name", withDefaultCodec("<resolution width='1' height='1'>r</resolution>"), MISSING},
    {"fpsRange without max", withDefaultCodec("<fpsRange><min>1</min><default>2</default></fpsRange>" + RES),
     STRUCTURE},
    {"fpsRange with min twice",
     withDefaultCodec("<fpsRange><min>1</min><min>1</min><max>2</max><default>2</default></fpsRange>" + RES),
     STRUCTURE},
    {"fpsRange with another child",
     withDefaultCodec("<fpsRange><min>1</min><step>1</step></fpsRange>" + RES), STRUCTURE},
    {"fpsRange out of order",
     withDefaultCodec("<fpsRange><min>5</min><max>30</max><default>2</default></fpsRange>" + RES), INCONSISTENT},

    // Properties.
    {"property without type", describe("<device><property id='p' value='1'/></device>"), MISSING},
    {"property without id", describe("<device><property xsi:type='PropertyIntType' value='1'/></device>"), MISSING},
    {"repeated id in a container",
     describe("<telemetry id='t'><property id='p' xsi:type='PropertyIntType' value='1'/>"
              "<property id='p' xsi:type='PropertyIntType' value='2'/></telemetry>"),
     STRUCTURE},
    {"repeated id across two definitions of a container",
     describe("<telemetry id='t'><property id='p' xsi:type='PropertyIntType' value='1'/></telemetry>"
              "<telemetry id='t'><property id='p' xsi:type='PropertyIntType' value='2'/></telemetry>"),
     STRUCTURE},
    {"int without value", prop("PropertyIntType"), MISSING},
    {"int not a number", prop("PropertyIntType", "value='12a'"), BAD_VALUE},
    {"int beyond 32 bits", prop("PropertyIntType", "value='2147483648'"), BAD_VALUE},
    {"string without value", prop("PropertyStringType"), MISSING},
    {"bool without default", prop("PropertyBoolType"), MISSING},
    {"bool in upper case", prop("PropertyBoolType", "default='TRUE'"), BAD_VALUE},
    {"int range default above max",
     prop("PropertyIntRangeType", "", "<value><min>0</min><max>100</max><default>101</default></value>"),
     INCONSISTENT},
    {"int range with min twice", prop("PropertyIntRangeType", "", "<value><min>0</min><min>0</min></value>"),
     STRUCTURE},
    {"range with a second value",
     prop("PropertyIntRangeType", "",
          "<value><min>0</min><max>1</max><default>1</default></value><value/>"),
     STRUCTURE},
    {"range with another child", prop("PropertyIntRangeType", "", "<limits/>"), STRUCTURE},
    {"int range member not a number",
     prop("PropertyIntRangeType", "", "<value><min>low</min><max>1</max><default>1</default></value>"), BAD_VALUE},
    {"double written with a comma",
     prop("PropertyDoubleRangeType", "", "<value><min>0</min><max>1,5</max><default>1</default></value>"),
     BAD_VALUE},
    {"double with a trailing blank",
     prop("PropertyDoubleRangeType", "", "<value><min>0</min><max>1.5 </max><default>1</default></value>"),
     BAD_VALUE},
    {"double empty", prop("PropertyDoubleRangeType", "", "<value><min></min><max>1</max><default>1</default></value>"),
     BAD_VALUE},
    {"double range out of order",
     prop("PropertyDoubleRangeType", "", "<value><min>0.5</min><max>1</max><default>0.25</default></value>"),
     INCONSISTENT},
    {"double range with NaN",
     prop("PropertyDoubleRangeType", "", "<value><min>0</min><max>1</max><default>nan</default></value>"),
     INCONSISTENT},
    {"enumeration with two defaults",
     prop("PropertyIntEnumType", "", "<value default='1'>1</value><value default='true'>2</value>"), INCONSISTENT},
    {"enumeration without default", prop("PropertyStringEnumType", "", "<value>a</value>"), INCONSISTENT},
    {"enumeration with another child", prop("PropertyIntEnumType", "", "<item default='1'>1</item>"), STRUCTURE},
    {"int enumeration value not a number", prop("PropertyIntEnumType", "", "<value default='1'>one</value>"),
     BAD_VALUE},
    {"double enumeration value not a number", prop("PropertyDoubleEnumType", "", "<value default='1'>x</value>"),
     BAD_VALUE},
    {"mask without height", prop("PropertyGeometryElementType", "", "<mask width='2'/>"), MISSING},
    {"mask width signed", prop("PropertyGeometryElementType", "", "<mask width='-2' height='2'/>"), BAD_VALUE},
    {"polylines requiresNormal not boolean",
     prop("PropertyGeometryElementType", "", "<polylines requiresNormal='yes'/>"), BAD_VALUE},
    {"rectangles maxCount not a number", prop("PropertyGeometryElementType", "", "<rectangles maxCount='many'/>"),
     BAD_VALUE},

    // Devices.
    {"name outside a model", device("<name>CAM</name>"), STRUCTURE},
    {"firmware outside a model", device("<model/><firmware>1</firmware>"), STRUCTURE},
    {"streaming reference outside a video source", device("<videoStreamingRef id='s'/>"), STRUCTURE},
    {"detector reference outside a video source",
     device("<videoSourceRef id='v'/><detectorRef id='d'/>"), STRUCTURE},
    {"reference without id", device("<telemetryRef/>"), MISSING},
    {"video source reference without id", device("<videoSourceRef/>"), MISSING},
    {"unit count not a number", device("<unitRef id='u' maxCount='lots'/>"), BAD_VALUE},
    {"unit default count signed", device("<unitRef id='u' defCount='-1'/>"), BAD_VALUE},
    {"detector count not a number",
     device("<videoSourceRef id='v'><detectorRef id='d' maxCount='x'/></videoSourceRef>"), BAD_VALUE},

    // Detectors and engines.
    {"detector without name", describe("<detector id='d'/>"), MISSING},
    {"event without type", describe("<detector id='d' name='n'><event id='e' name='n'/></detector>"), MISSING},
    {"event without name",
     describe("<detector id='d' name='n'><event id='e' xsi:type='DetectorOnePhaseEventType'/></detector>"),
     MISSING},
    {"event with another child",
     describe("<detector id='d' name='n'><event id='e' name='n' xsi:type='DetectorOnePhaseEventType'>"
              "<input/></event></detector>"),
     STRUCTURE},
    {"visual element without id", describe("<detector id='d' name='n'><visualElement/></detector>"), MISSING},
    {"visual element with another child",
     describe("<detectorEngine id='e'><visualElement id='v'><circle/></visualElement></detectorEngine>"),
     STRUCTURE},
    {"visual element mask required malformed",
     describe("<detector id='d' name='n'><visualElement id='v'><mask width='1' height='1' required='on'/>"
              "</visualElement></detector>"),
     BAD_VALUE},
    {"engine detector reference without id", describe("<detectorEngine id='e'><detectorRef/></detectorEngine>"),
     MISSING},

    // Units and visualisations.
    {"unit with two default visualisations",
     describe("<unit id='u' type='t' name='n' image='i'><visualisationRef id='a' default='1'/>"
              "<visualisationRef id='b' default='1'/></unit>"),
     INCONSISTENT},
    {"unit with another child", describe("<unit id='u' type='t' name='n' image='i'><lamp/></unit>"), STRUCTURE},
    {"operation without name", describe("<unit id='u' type='t' name='n' image='i'><operation id='o'/></unit>"),
     MISSING},
    {"unit event without type",
     describe("<unit id='u' type='t' name='n' image='i'><event id='e' name='n'/></unit>"), MISSING},
    {"image look without image",
     describe("<visualisation id='v' name='n' type='image'><eventVisualisation event='e' processingType='p'/>"
              "</visualisation>"),
     MISSING},
    {"polyline look width not a number",
     describe("<visualisation id='v' name='n' type='polyline'><defaultVisualisation color='red' width='wide'"
              " style='solid'/></visualisation>"),
     BAD_VALUE},
    {"polyline look without style",
     describe("<visualisation id='v' name='n' type='polyline'><defaultVisualisation color='red' width='1'/>"
              "</visualisation>"),
     MISSING},
    {"second default look",
     describe("<visualisation id='v' name='n' type='other'><defaultVisualisation/><defaultVisualisation/>"
              "</visualisation>"),
     STRUCTURE},
    {"event look given twice",
     describe("<visualisation id='v' name='n' type='other'><eventVisualisation event='e' processingType='p'/>"
              "<eventVisualisation event='e' processingType='q'/></visualisation>"),
     STRUCTURE},
    {"event look for an empty event",
     describe("<visualisation id='v' name='n' type='other'><eventVisualisation event='' processingType='p'/>"
              "</visualisation>"),
     BAD_VALUE},
    {"event look without processing type",
     describe("<visualisation id='v' name='n' type='other'><eventVisualisation event='e'/></visualisation>"),
     MISSING},
    {"visualisation with another child",
     describe("<visualisation id='v' name='n' type='other'><style/></visualisation>"), STRUCTURE},
    {"visualisation without type", describe("<visualisation id='v' name='n'/>"), MISSING},
};

} // namespace

// Uses EXPECT checks throughout, so a wrong row doesn't stop the loop and one run reports all rows
// that fail.
TEST(ReaderErrors, EachBrokenFileGivesItsMessage)
{
    for (Case const& c : cases) {
        // A fresh object for each row. Definitions with the same id merge, and many rows reuse ids
        // such as 't' and 'p', so with a shared object the remains of one row could change the
        // error of the next.
        Zelm::GDRV::DriverInfo info;
        KovraTest::ReadResult const result = KovraTest::readDescription(c.document, info);
        EXPECT_FALSE(result.ok) << c.what;
        // Checked as well as the failure itself, since a document may be refused for another
        // reason than the one the row is about.
        EXPECT_EQ(c.message, result.message) << c.what;
        // Every reader error says where it stopped.
        EXPECT_EQ("memory.xml", result.systemId) << c.what;
        EXPECT_GT(result.line, 0u) << c.what;
    }
}

TEST(ReaderErrors, PositionIsThatOfTheOffendingElement)
{
    // Written out with its line breaks instead of built by describe(), because the expected line
    // and column are counted from this very text.
    std::string const document = "<repository xmlns='urn:kovra:driver-description' type='at:pelto30' version='3'>\n"
                                 "<driver name='d' version='1.0'/>\n"
                                 "<device>\n"
                                 "  <videoStreamingRef id='s'/>\n"
                                 "</device>\n"
                                 "</repository>\n";
    Zelm::GDRV::DriverInfo info;
    KovraTest::ReadResult const result = KovraTest::readDescription(document, info);
    EXPECT_EQ(STRUCTURE, result.message);
    EXPECT_EQ(4u, result.line);
    EXPECT_EQ(30u, result.column); // the column just past the start tag
    // What was read before the failure stays.
    EXPECT_EQ("d", info.name);
    // The device is already in the list when its child fails, so an incomplete entry remains.
    // Callers have to look at the result before they use the data.
    ASSERT_EQ(1u, info.devices.size());
}

TEST(ReaderErrors, NestingAndSizeAreBounded)
{
    // Foreign elements are normally skipped without complaint, so an error here can only come from
    // the depth. It shows that the limit also holds inside a subtree that is being skipped.
    std::string deep;
    for (int i = 0; i < 100; ++i)
        deep += "<x:n xmlns:x='urn:other'>";
    // The end tags are complete, which keeps the document well formed. The failure is thus the
    // reader's own message and not a syntax error from the parser.
    for (int i = 0; i < 100; ++i)
        deep += "</x:n>";
    Zelm::GDRV::DriverInfo info;
    KovraTest::ReadResult result = KovraTest::readDescription(describe(deep), info);
    EXPECT_EQ(STRUCTURE, result.message);

    // Nested as deep as real descriptions go, the same subtree is skipped.
    std::string shallow;
    // With 40 levels accepted and 100 refused, the two halves of the test leave the exact limit
    // open between those depths.
    for (int i = 0; i < 40; ++i)
        shallow += "<x:n xmlns:x='urn:other'>";
    for (int i = 0; i < 40; ++i)
        shallow += "</x:n>";
    // The info object still holds what the first reading left in it. That does no harm here, as
    // only the outcome is checked and the foreign elements add nothing.
    result = KovraTest::readDescription(describe(shallow), info);
    EXPECT_TRUE(result.ok) << result.message;

    // A name may be any text, so the digits are not the problem: 70000 characters are refused for
    // their length alone, with the message for a bad value and not the one for structure.
    std::string longText(70000, '7');
    result = KovraTest::readDescription(describe("<device><model><name>" + longText + "</name></model></device>"),
                                        info);
    EXPECT_EQ(BAD_VALUE, result.message);
}
