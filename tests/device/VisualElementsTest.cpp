// Geometry exchanged with the host: enumerator cursors, reading host elements by the kinds of
// their descriptions, the two-step text getter, masks and float matrices, interface queries, and
// what non-finite or endless geometry does.
#include <limits>
#include <sstream>

#include <gtest/gtest.h>

#include "DeviceInfo/src/DriverInfo.h"
#include "Limits.h"
#include "device/VisualElements.h"

using namespace Zelm;
using namespace Zelm::Utility;

namespace {

// Comparisons of order with NaN are false, so a mere range check can let it through; the geometry
// code has to test for finite values explicitly.
double const NaN = std::numeric_limits<double>::quiet_NaN();

TEST(RectangleEnumeratorTest, CursorStandsBeforeTheFirstItemAndStaysOnTheLast)
{
    RectangleEnumerator empty;
    EXPECT_EQ(nullptr, empty.GetCurrent());
    EXPECT_FALSE(empty.MoveNext());
    EXPECT_EQ(nullptr, empty.GetCurrent());

    // The cursor starts before the first rectangle, so MoveNext has to be called before GetCurrent
    // gives anything.
    RectangleEnumerator rectangles(std::vector<RectangleF>{{1, 2, 3, 4}, {5, 6, 7, 8}});
    EXPECT_EQ(nullptr, rectangles.GetCurrent());
    ASSERT_TRUE(rectangles.MoveNext());
    EXPECT_EQ(1.0, rectangles.GetCurrent()->GetRectangle().x);
    ASSERT_TRUE(rectangles.MoveNext());
    IRectangle* const last = rectangles.GetCurrent();
    EXPECT_EQ(8.0, last->GetRectangle().height);
    EXPECT_FALSE(rectangles.MoveNext());
    // A failed MoveNext leaves the cursor on the last rectangle, unlike the polyline enumerator,
    // which then answers null.
    EXPECT_EQ(last, rectangles.GetCurrent());

    // Adding while the host enumerates: the cursor keeps its place, the items their addresses.
    for (int i = 0; i < 200; ++i)
        rectangles.add(RectangleF{double(i), 0, 1, 1}, VisualPropertyMap());
    // Two hundred additions would make a plain vector move its elements; the pointer handed out
    // earlier must still be valid and lead to the same rectangle.
    EXPECT_EQ(last, rectangles.GetCurrent());
    EXPECT_EQ(8.0, last->GetRectangle().height);
    // The cursor stood on the second rectangle, so the next one is the first of those added, with
    // x = 0.
    ASSERT_TRUE(rectangles.MoveNext());
    EXPECT_EQ(0.0, rectangles.GetCurrent()->GetRectangle().x);
    rectangles.Reset();
    EXPECT_EQ(nullptr, rectangles.GetCurrent());

    RectangleEnumerator one(RectangleF{9, 9, 9, 9});
    RectangleEnumerator filled;
    // Adding to an enumerator that has not been moved must not place the cursor on the new item.
    filled.add(RectangleF{1, 1, 1, 1}, VisualPropertyMap{{"zone", std::string("door")}});
    EXPECT_EQ(nullptr, filled.GetCurrent());
    ASSERT_TRUE(one.MoveNext());
    EXPECT_EQ(9.0, one.GetCurrent()->GetRectangle().width);
}

TEST(PolylineEnumeratorTest, PositionsStartBeforeTheFirstItemAndPoint)
{
    // Two polylines: one of two points with a property, one of a single point without any.
    PolylineEnumerator polylines({{{{1, 2}, {3, 4}}, VisualPropertyMap{{"dir", 1}}}, {{{5, 6}}, VisualPropertyMap()}});
    EXPECT_EQ(nullptr, polylines.GetCurrent());
    EXPECT_TRUE(polylines.MoveNext());
    IPolyline* const first = polylines.GetCurrent();
    EXPECT_TRUE(polylines.MoveNext());
    EXPECT_FALSE(polylines.MoveNext());
    // Past the end there is no current polyline; the pointer obtained earlier stays usable, as the
    // lines below show.
    EXPECT_EQ(nullptr, polylines.GetCurrent());
    for (int i = 0; i < 1000; ++i)
        EXPECT_FALSE(polylines.MoveNext()); // stays one past the end
    // However often MoveNext failed, one Reset leads back to the start, and the same object is
    // handed out again.
    polylines.Reset();
    EXPECT_TRUE(polylines.MoveNext());
    EXPECT_EQ(first, polylines.GetCurrent());

    EXPECT_EQ(0.0, first->GetCurrent().x); // before the first point: (0, 0), nothing read outside
    EXPECT_TRUE(first->MoveNext());
    EXPECT_EQ(2.0, first->GetCurrent().y);
    EXPECT_TRUE(first->MoveNext());
    EXPECT_EQ(3.0, first->GetCurrent().x);
    EXPECT_FALSE(first->MoveNext());
    // After the last point the answer is (0, 0) again, which could also be a real point. Only the
    // result of MoveNext tells the two apart.
    EXPECT_EQ(0.0, first->GetCurrent().x);
    EXPECT_FALSE(first->IsClosed());
    EXPECT_EQ(0, first->GetNormalDirection());
    // Each polyline keeps its own point cursor, so it is rewound on its own, separately from the
    // enumerator's.
    first->Reset();
    EXPECT_TRUE(first->MoveNext());
    EXPECT_EQ(1.0, first->GetCurrent().x);
}

// The descriptions of the properties an analytics setting's elements carry.
VisualPropertyMap descriptions()
{
    GDRV::PropertyIntEnum sensitivity;
    sensitivity.values = {1, 2, 3};
    GDRV::PropertyStringEnum direction;
    direction.values = {"in", "out"};
    // The description's kind decides whether and as what type a value is read. Ranges, enums,
    // bools and editable strings are read; "plain" and "fixed" have kinds that are not. "wrong"
    // promises an int the host does not have, and "absent" is missing from the host's values.
    return VisualPropertyMap{
        {"count", GDRV::PropertyIntRange()},     {"sensitivity", sensitivity},
        {"ratio", GDRV::PropertyDoubleRange()},  {"scale", GDRV::PropertyDoubleEnum()},
        {"enabled", GDRV::PropertyBool()},       {"direction", direction},
        {"label", GDRV::PropertyEditableString()}, {"plain", GDRV::PropertyInt()},
        {"fixed", GDRV::PropertyString()},       {"wrong", GDRV::PropertyIntRange()},
        {"absent", GDRV::PropertyBool()},
    };
}

// The host's side of the same names. boost::any keeps the exact type it is given, so texts are
// wrapped in std::string; a bare literal would be stored as a pointer and not match. "label" is
// empty to show that an empty text is still a value.
VisualPropertyMap hostValues()
{
    return VisualPropertyMap{
        {"count", 4},           {"sensitivity", 2},          {"ratio", 0.25},
        {"scale", 1.5},         {"enabled", true},           {"direction", std::string("in")},
        {"label", std::string("")}, {"plain", 7},            {"fixed", std::string("x")},
        {"wrong", std::string("not an int")},
    };
}

TEST(VisualElementTest, ReadsTheValuesOfDescribedKindsFromTheHostElement)
{
    // The project's own enumerator plays the host here, so the values travel out through the
    // property getters and back in.
    RectangleEnumerator host({{RectangleF{1, 2, 3, 4}, hostValues()}});
    std::vector<Rectangle> const read = createRectArray(host, descriptions());
    ASSERT_EQ(1u, read.size());
    Rectangle const& rectangle = read[0];
    EXPECT_EQ(3.0, rectangle.rect.width);
    // any_cast throws unless the stored type matches exactly, so these lines check the type as
    // well as the value.
    EXPECT_EQ(4, boost::any_cast<int>(rectangle.getProp("count")));
    EXPECT_EQ(2, boost::any_cast<int>(rectangle.getProp("sensitivity")));
    EXPECT_EQ(0.25, boost::any_cast<double>(rectangle.getProp("ratio")));
    EXPECT_EQ(1.5, boost::any_cast<double>(rectangle.getProp("scale")));
    EXPECT_TRUE(boost::any_cast<bool>(rectangle.getProp("enabled")));
    EXPECT_EQ("in", boost::any_cast<std::string>(rectangle.getProp("direction")));
    EXPECT_EQ("", boost::any_cast<std::string>(rectangle.getProp("label")));
    // An unread property gives an empty any, never a default value or an error, whether its kind
    // is not read, its type differs, or it does not exist.
    for (char const* unread : {"plain", "fixed", "wrong", "absent", "unknown"})
        EXPECT_TRUE(rectangle.getProp(unread).empty()) << unread;
    // Ten values came from the host; without "plain", "fixed" and "wrong" seven remain, and
    // "absent" leaves no empty entry behind.
    EXPECT_EQ(7u, rectangle.properties.size());

    PolylineEnumerator lines({{{{1, 2}, {3, 4}}, hostValues()}, {{{5, 6}}, VisualPropertyMap()}});
    std::vector<Polyline> const polylines = createPolylinesArray(lines, descriptions());
    ASSERT_EQ(2u, polylines.size());
    EXPECT_FALSE(polylines[0].closed);
    EXPECT_EQ(0, polylines[0].normalDirection);
    EXPECT_EQ(4, boost::any_cast<int>(polylines[0].getProp("count")));
    // The second line offers none of the described properties, and nothing is carried over from
    // the first.
    EXPECT_TRUE(polylines[1].properties.empty());
    std::ostringstream text;
    text << polylines;
    EXPECT_EQ("{{{1,2}, {3,4}}, {{5,6}}}", text.str());
}

// A host enumerator that answers null at one position and offers elements without getters.
class GappyEnumerator : public IRectangleEnumerator {
public:
    // Answers only for IRectangle and IContract. A reader asking for the property getter receives
    // null and has to go on without properties.
    class Bare : public IRectangle {
    public:
        explicit Bare(double x) : m_x(x) {}
        void* QueryInterface(char const* name) override { return sdk::queryInterface<IRectangle, IContract>(this, name); }
        RectangleF GetRectangle() const override { return RectangleF{m_x, 0, 1, 1}; }
        double m_x;
    };
    void* QueryInterface(char const*) override { return nullptr; }
    // After Reset the positions run 0, 1, 2 and then end. With m_endless set the answer is always
    // true.
    bool MoveNext() override { return ++m_position < 3 || m_endless; }
    // Null at position 1 only; the remainder keeps the index within the three items when the
    // enumeration goes on past them.
    IRectangle* GetCurrent() override { return m_position == 1 ? nullptr : &m_items[m_position % 3]; }
    void Reset() override { m_position = -1; }

    bool m_endless = false;
    // Starts beyond the end, so a reader that forgets to call Reset finds nothing at all.
    int m_position = 7;
    Bare m_items[3] = {Bare(0), Bare(1), Bare(2)};
};

TEST(VisualElementTest, NullElementsAreSkippedAndEndlessEnumeratorsStop)
{
    GappyEnumerator host;
    std::vector<Rectangle> const read = createRectArray(host, descriptions());
    ASSERT_EQ(2u, read.size()); // Reset was called first, so reading starts at the beginning
    EXPECT_EQ(0.0, read[0].rect.x);
    EXPECT_EQ(2.0, read[1].rect.x);
    EXPECT_TRUE(read[0].properties.empty()); // no property getter: no values, no error

    // The same enumerator is read again, which works because reading begins with Reset.
    host.m_endless = true;
    // Only an upper bound is checked, because the null position gives no rectangle and may or may
    // not use up a step. Without the bound this call would not return.
    EXPECT_LE(createRectArray(host, descriptions()).size(), Limits::VISUAL_ELEMENTS);
}

// A host polyline that never ends, closed and with a normal: its flags are read, its points up to
// the bound.
class EndlessPolyline : public IPolyline {
public:
    // Offers no property getter, so the polyline read from it has no properties.
    void* QueryInterface(char const*) override { return nullptr; }
    bool MoveNext() override { return ++m_moves > 0; }
    PointF GetCurrent() override { return PointF{double(m_moves), 1}; }
    void Reset() override { m_moves = 0; }
    std::int32_t GetNormalDirection() override { return 2; }
    bool IsClosed() override { return true; }
    // Begins at 100, so the first point has x = 1 only if the reader calls Reset before moving.
    long m_moves = 100;
};

TEST(VisualElementTest, HostPolylineIsReadFromItsStartUpToTheBound)
{
    EndlessPolyline host;
    Polyline const read(host, descriptions());
    // The closed flag and the normal are kept even though the points are cut off at the bound.
    EXPECT_TRUE(read.closed);
    EXPECT_EQ(2, read.normalDirection);
    ASSERT_EQ(Limits::POLYLINE_POINTS, read.points.size());
    EXPECT_EQ(1.0, read.points[0].x);
    EXPECT_TRUE(read.properties.empty());
}

TEST(PropertiesHolderTest, TextGetterTellsTheRoomItNeeds)
{
    PropertiesHolder holder(VisualPropertyMap{{"name", std::string("abc")}, {"empty", std::string()}, {"n", 3}});
    struct Case {
        char const* name;
        std::uint32_t size;
        long result;
        std::uint32_t sizeAfter;
        char const* text;
    };
    // The size counts the terminating zero: "abc" needs 4, an empty text needs 1. If the room is
    // short, the needed size is written back for a second call; otherwise the size is left alone,
    // as the case with 10 shows.
    Case const cases[] = {
        {"name", 4, PROPERTY_FOUND, 4, "abc"},
        {"name", 10, PROPERTY_FOUND, 10, "abc"},
        {"name", 3, PROPERTY_BUFFER_TOO_SMALL, 4, "#####"},
        {"empty", 0, PROPERTY_BUFFER_TOO_SMALL, 1, "#####"},
        {"empty", 1, PROPERTY_FOUND, 1, ""},
        {"missing", 8, PROPERTY_NOT_FOUND, 8, "#####"},
        {"n", 8, PROPERTY_WRONG_TYPE, 8, "#####"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(std::string(c.name) + "/" + std::to_string(c.size));
        // Refilled for each case, so "#####" afterwards proves that a failed call wrote nothing.
        // Its 16 bytes exceed the largest size passed in.
        char buffer[16] = "#####";
        std::uint32_t size = c.size;
        EXPECT_EQ(c.result, holder.GetProperty(c.name, buffer, &size));
        EXPECT_EQ(c.sizeAfter, size);
        EXPECT_STREQ(c.text, buffer);
    }
    int number = 0;
    bool flag = false;
    double real = 0;
    EXPECT_EQ(PROPERTY_FOUND, holder.GetProperty("n", &number));
    EXPECT_EQ(3, number);
    // No conversion takes place: a stored int is neither a bool nor a double, though C++ itself
    // would convert it.
    EXPECT_EQ(PROPERTY_WRONG_TYPE, holder.GetProperty("n", &flag));
    EXPECT_EQ(PROPERTY_WRONG_TYPE, holder.GetProperty("n", &real));
    EXPECT_EQ(PROPERTY_NOT_FOUND, holder.GetProperty(nullptr, &number));
}

TEST(VisualElementTest, InterfaceQueriesAnswerTheirMangledNames)
{
    RectangleEnumerator rectangles(RectangleF{1, 1, 1, 1});
    rectangles.MoveNext();
    IRectangle* const rectangle = rectangles.GetCurrent();
    PolylineEnumerator polylines({{{{1, 1}}, VisualPropertyMap()}});
    polylines.MoveNext();
    IPolyline* const polyline = polylines.GetCurrent();
    std::vector<char> bytes(4, 1);
    Mask mask(Size{2, 2}, bytes);
    // create hands out a raw pointer that has to be released with Destroy. The six values fit 3 x
    // 2; any other number would throw.
    FloatMatrix* const matrix = FloatMatrix::create(5, std::vector<float>(6, 0.5f), 3, 2);

    struct Case {
        IContract* object;
        char const* name;
        bool answered;
    };
    // Each object answers for its own interface and for the bases listed here, but not for those
    // of a neighbour: the enumerator is no rectangle and the mask is no matrix.
    Case const cases[] = {
        {&rectangles, "N4Zelm20IRectangleEnumeratorE", true}, {&rectangles, "N4Zelm9IContractE", true},
        {&rectangles, "N4Zelm10IRectangleE", false},          {rectangle, "N4Zelm10IRectangleE", true},
        {rectangle, "N4Zelm9IContractE", true},               {rectangle, "N4Zelm17IPropertiesGetterE", true},
        {&polylines, "N4Zelm19IPolylineEnumeratorE", true},   {polyline, "N4Zelm9IPolylineE", true},
        {polyline, "N4Zelm17IPropertiesGetterE", true},       {&mask, "N4Zelm5IMaskE", true},
        {&mask, "N4Zelm9IContractE", true},                   {matrix, "N4Zelm12IFloatMatrixE", true},
        {matrix, "N4Zelm3MFF17IMultimediaBufferE", true},     {matrix, "N4Zelm9IContractE", true},
        {matrix, nullptr, false},                             {&mask, "N4Zelm12IFloatMatrixE", false},
    };
    for (Case const& c : cases)
        EXPECT_EQ(c.answered, c.object->QueryInterface(c.name) != nullptr) << (c.name ? c.name : "null");
    // Being non-null is not enough. The getter is a different base from IRectangle, so its address
    // can differ, and the caller casts the void* back without adjustment.
    EXPECT_EQ(static_cast<IPropertiesGetter*>(static_cast<RectangleEnumerator::RectangleImpl*>(rectangle)),
              rectangle->QueryInterface("N4Zelm17IPropertiesGetterE"));
    matrix->Destroy();
}

TEST(MaskAndMatrixTest, MaskPointsAtTheCallersBytesAndMatrixMatchesItsSize)
{
    std::vector<char> bytes{1, 0, 1, 1, 0, 0};
    Mask mask(Size{3, 2}, bytes);
    // The mask keeps a pointer and copies nothing, so the caller's bytes must outlive it.
    EXPECT_EQ(bytes.data(), mask.GetMask());
    EXPECT_EQ(3u, mask.GetSize().width);
    try {
        Mask empty(Size{1, 1}, std::vector<char>());
        ADD_FAILURE() << "no exception";
    } catch (std::runtime_error const& error) {
        EXPECT_STREQ("Empty buffer passed", error.what());
    }

    std::vector<float> const heat{0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f};
    FloatMatrix* const matrix = FloatMatrix::create(1234, heat, 2, 3);
    EXPECT_STREQ("FloatMatrix", matrix->GetName());
    EXPECT_EQ(MFF::BT_FLOAT_MATRIX, matrix->GetBufferType());
    // The plain number is checked next to the named constant, so renumbering the enum would be
    // noticed.
    EXPECT_EQ(7, matrix->GetBufferType());
    EXPECT_EQ(1234u, matrix->GetTimeStamp());
    EXPECT_EQ(2u, matrix->GetWidth());
    EXPECT_EQ(3u, matrix->GetHeight());
    EXPECT_NE(heat.data(), matrix->GetData()); // a copy
    EXPECT_EQ(0.6f, matrix->GetData()[5]);
    matrix->Destroy();
    // Zero times five is zero, so an empty matrix with no values is consistent and is accepted.
    FloatMatrix* const empty = FloatMatrix::create(0, std::vector<float>(), 0, 5);
    EXPECT_STREQ("FloatMatrix", empty->GetName());
    empty->Destroy();

    // The host would read width x height floats: anything else is refused.
    struct Case {
        std::size_t values;
        std::uint64_t width;
        std::uint64_t height;
    };
    // One value too few, one too many, and none where one is due. In the last case 2^32 * 2^32 is
    // 2^64, which wraps to 0 in 64 bits and would seem to match zero values, so comparing the
    // plain product is not enough.
    for (Case const& c : {Case{5, 2, 3}, Case{7, 2, 3}, Case{0, 1, 1}, Case{4, 1ULL << 33, 1ULL << 31},
                          Case{0, 1ULL << 32, 1ULL << 32}})
        EXPECT_THROW(FloatMatrix::create(0, std::vector<float>(c.values), c.width, c.height), std::invalid_argument)
            << c.values << " " << c.width << "x" << c.height;
}

TEST(VisualElementTest, NonFiniteAndOversizedGeometryIsNotOffered)
{
    RectangleEnumerator rectangles(
        std::vector<RectangleF>{{NaN, 0, 1, 1}, {0, 0, std::numeric_limits<double>::infinity(), 1}, {1, 2, 3, 4}});
    // The constructor drops the two non-finite rectangles without an error, so the first step
    // already lands on the third.
    EXPECT_TRUE(rectangles.MoveNext());
    EXPECT_EQ(1.0, rectangles.GetCurrent()->GetRectangle().x);
    EXPECT_FALSE(rectangles.MoveNext());
    EXPECT_FALSE(rectangles.add(RectangleF{0, NaN, 1, 1}, VisualPropertyMap()));

    PolylineEnumerator polylines;
    // One bad point refuses the whole polyline; it is not shortened to its good points.
    EXPECT_FALSE(polylines.add({{0, 0}, {NaN, 1}}, VisualPropertyMap()));
    EXPECT_FALSE(polylines.add(std::vector<PointF>(Limits::POLYLINE_POINTS + 1, PointF{1, 1}), VisualPropertyMap()));
    // The point limit is inclusive: exactly POLYLINE_POINTS are accepted, one more is refused.
    EXPECT_TRUE(polylines.add(std::vector<PointF>(Limits::POLYLINE_POINTS, PointF{1, 1}), VisualPropertyMap()));
    // Counting starts at 1 because one polyline was accepted just above; the refused ones take up
    // no place. The loop fills the enumerator to its limit, so the addition after it must fail.
    for (std::size_t i = 1; i < Limits::VISUAL_ELEMENTS; ++i)
        ASSERT_TRUE(polylines.add({{1, 1}}, VisualPropertyMap()));
    EXPECT_FALSE(polylines.add({{1, 1}}, VisualPropertyMap()));
}

} // namespace
