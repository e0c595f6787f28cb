// Geometry exchanged with the host for analytics: value types that copy the host's rectangles and
// polylines (with their named values) into the driver's memory, and implementations of the host's
// geometry interfaces over the driver's data: rectangle and polyline enumerators, a pixel mask
// and a float matrix.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <boost/any.hpp>

#include "sdk/Geometry.h"
#include "sdk/Properties.h"

namespace Zelm {
namespace Utility {

typedef std::map<std::string, boost::any> VisualPropertyMap;

// The values of one host element, read by the kinds of the descriptions in knownProperties (the
// driver description's property classes): int ranges and enumerations as int, double ranges and
// enumerations as double, bools, string enumerations and editable strings as text. Other kinds
// are not read; an element without a property getter has no values.
class VisualElementBase {
public:
    VisualElementBase(IContract const& element, VisualPropertyMap const& knownProperties);

    // A copy of the value stored under name; empty when there is none.
    boost::any getProp(std::string const& name) const;

    VisualPropertyMap properties;
};

class Rectangle : public VisualElementBase {
public:
    Rectangle(IRectangle const& element, VisualPropertyMap const& knownProperties);

    RectangleF rect;
};

class Polyline : public VisualElementBase {
public:
    // Reads at most Limits::POLYLINE_POINTS points.
    Polyline(IPolyline& element, VisualPropertyMap const& knownProperties);

    std::vector<PointF> points;
    bool closed;
    std::int32_t normalDirection;
};

// Every element of the enumerator, from its start; a null element is left out. At most
// Limits::VISUAL_ELEMENTS steps are taken.
std::vector<Rectangle> createRectArray(IRectangleEnumerator& enumerator, VisualPropertyMap const& knownProperties);
std::vector<Polyline> createPolylinesArray(IPolylineEnumerator& enumerator,
                                           VisualPropertyMap const& knownProperties);

// "{{{1,2}, {3,4}}, {{5,6}}}" for two polylines (1,2),(3,4) and (5,6).
std::ostream& operator<<(std::ostream& out, std::vector<Polyline> const& polylines);

// The host's property getter over a map of int, double, bool and std::string values.
class PropertiesHolder : public IPropertiesGetter {
public:
    PropertiesHolder() = default;
    explicit PropertiesHolder(VisualPropertyMap const& values) : properties(values) {}

    void* QueryInterface(char const* name) override;
    long GetProperty(char const* name, char* buffer, std::uint32_t* size) const override;
    long GetProperty(char const* name, int* value) const override;
    long GetProperty(char const* name, bool* value) const override;
    long GetProperty(char const* name, double* value) const override;

    VisualPropertyMap properties;
};

// Rectangles offered to the host. The enumerator stands before its first item until MoveNext;
// items keep their addresses while more are added. Rectangles with a coordinate that is not
// finite are not taken.
class RectangleEnumerator : public IRectangleEnumerator {
public:
    class RectangleImpl : public IRectangle, public PropertiesHolder {
    public:
        RectangleImpl(RectangleF const& rectangle, VisualPropertyMap const& values);
        void* QueryInterface(char const* name) override;
        RectangleF GetRectangle() const override { return rect; }

        RectangleF rect;
    };

    RectangleEnumerator() = default;
    explicit RectangleEnumerator(RectangleF const& rectangle);
    explicit RectangleEnumerator(std::vector<RectangleF> const& rectangles);
    explicit RectangleEnumerator(std::vector<std::pair<RectangleF, VisualPropertyMap>> const& rectangles);

    // False when the rectangle is not taken.
    bool add(RectangleF const& rectangle, VisualPropertyMap const& values);

    void* QueryInterface(char const* name) override;
    bool MoveNext() override;
    IRectangle* GetCurrent() override;
    void Reset() override;

private:
    std::deque<RectangleImpl> m_items;
    std::size_t m_cursor = 0; // just behind the current item; 0 before the first
};

// Polylines offered to the host, each with its points and values; positions start at -1, before
// the first item or point. Polylines with a point that is not finite, or with more than
// Limits::POLYLINE_POINTS points, are not taken.
class PolylineEnumerator : public IPolylineEnumerator {
public:
    class PolylineImpl : public IPolyline, public PropertiesHolder {
    public:
        PolylineImpl(std::vector<PointF> const& points, VisualPropertyMap const& values);
        void* QueryInterface(char const* name) override;
        bool MoveNext() override;
        // Outside the points: (0, 0).
        PointF GetCurrent() override;
        void Reset() override;
        std::int32_t GetNormalDirection() override { return 0; }
        bool IsClosed() override { return false; }

        std::vector<PointF> points;

    private:
        std::int32_t m_position = -1;
    };

    PolylineEnumerator() = default;
    explicit PolylineEnumerator(std::vector<std::pair<std::vector<PointF>, VisualPropertyMap>> const& polylines);

    bool add(std::vector<PointF> const& points, VisualPropertyMap const& values);

    void* QueryInterface(char const* name) override;
    bool MoveNext() override;
    IPolyline* GetCurrent() override;
    void Reset() override;

private:
    std::deque<PolylineImpl> m_items;
    std::int32_t m_position = -1;
};

// A mask over the caller's bytes, which are not copied: the caller keeps them alive and unchanged
// while the host may read the mask.
class Mask : public IMask {
public:
    // Throws std::runtime_error "Empty buffer passed" for empty data.
    Mask(Size const& size, std::vector<char> const& data);

    void* QueryInterface(char const* name) override;
    char const* GetMask() override { return m_data->data(); }
    Size GetSize() override { return m_size; }

private:
    std::vector<char> const* m_data;
    Size m_size;
};

// A matrix of floats (a heat map, say) handed to the host, which destroys it through Destroy.
class FloatMatrix : public IFloatMatrix {
public:
    // Copies the data, which must hold exactly width x height values (std::invalid_argument
    // otherwise): the host reads that many.
    FloatMatrix(std::uint64_t timestamp, std::vector<float> const& data, std::uint64_t width, std::uint64_t height);
    static FloatMatrix* create(std::uint64_t timestamp, std::vector<float> const& data, std::uint64_t width,
                               std::uint64_t height);

    void* QueryInterface(char const* name) override;
    std::uint64_t GetTimeStamp() override { return m_timestamp; }
    char const* GetName() override { return "FloatMatrix"; }
    MFF::BufferTypes GetBufferType() override { return MFF::BT_FLOAT_MATRIX; }
    void Destroy() override { delete this; }
    float const* GetData() override { return m_data.data(); }
    std::uint64_t GetWidth() override { return m_width; }
    std::uint64_t GetHeight() override { return m_height; }

private:
    ~FloatMatrix() override = default;

    std::uint64_t m_timestamp;
    std::vector<float> m_data;
    std::uint64_t m_width;
    std::uint64_t m_height;
};

} // namespace Utility
} // namespace Zelm
