// Geometry exchanged with the host: reading host elements and offering the driver's own.
#include "device/VisualElements.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "DeviceInfo/src/DriverInfo.h"
#include "Limits.h"

namespace Zelm {
namespace Utility {

namespace {

template <class T>
bool isDescribedAs(boost::any const& description)
{
    return boost::any_cast<T>(&description) != nullptr;
}

// The text getter is asked for the room it needs first, then with a buffer of that size.
bool readText(IPropertiesGetter const& getter, char const* name, std::string& text)
{
    std::uint32_t size = 0;
    if (getter.GetProperty(name, static_cast<char*>(nullptr), &size) != PROPERTY_BUFFER_TOO_SMALL || size == 0)
        return false;
    std::vector<char> buffer(size, '\0');
    if (getter.GetProperty(name, buffer.data(), &size) != PROPERTY_FOUND)
        return false;
    text.assign(buffer.data(), strnlen(buffer.data(), buffer.size()));
    return true;
}

bool isFinite(RectangleF const& r)
{
    return std::isfinite(r.x) && std::isfinite(r.y) && std::isfinite(r.width) && std::isfinite(r.height);
}

bool arePointsTaken(std::vector<PointF> const& points)
{
    if (points.size() > Limits::POLYLINE_POINTS)
        return false;
    for (PointF const& point : points)
        if (!std::isfinite(point.x) || !std::isfinite(point.y))
            return false;
    return true;
}

template <class T>
long getValue(VisualPropertyMap const& properties, char const* name, T* value)
{
    if (!name)
        return PROPERTY_NOT_FOUND;
    VisualPropertyMap::const_iterator const found = properties.find(name);
    if (found == properties.end())
        return PROPERTY_NOT_FOUND;
    T const* stored = boost::any_cast<T>(&found->second);
    if (!stored)
        return PROPERTY_WRONG_TYPE;
    if (value)
        *value = *stored;
    return PROPERTY_FOUND;
}

} // namespace

VisualElementBase::VisualElementBase(IContract const& element, VisualPropertyMap const& knownProperties)
{
    auto const* getter =
        static_cast<IPropertiesGetter const*>(element.QueryInterface(typeid(IPropertiesGetter).name()));
    if (!getter)
        return;
    for (auto const& known : knownProperties) {
        char const* const name = known.first.c_str();
        boost::any const& description = known.second;
        if (isDescribedAs<GDRV::PropertyIntRange>(description) || isDescribedAs<GDRV::PropertyIntEnum>(description)) {
            int value = 0;
            if (getter->GetProperty(name, &value) == PROPERTY_FOUND)
                properties.emplace(known.first, value);
        } else if (isDescribedAs<GDRV::PropertyDoubleRange>(description)
                   || isDescribedAs<GDRV::PropertyDoubleEnum>(description)) {
            double value = 0;
            if (getter->GetProperty(name, &value) == PROPERTY_FOUND)
                properties.emplace(known.first, value);
        } else if (isDescribedAs<GDRV::PropertyBool>(description)) {
            bool value = false;
            if (getter->GetProperty(name, &value) == PROPERTY_FOUND)
                properties.emplace(known.first, value);
        } else if (isDescribedAs<GDRV::PropertyStringEnum>(description)
                   || isDescribedAs<GDRV::PropertyEditableString>(description)) {
            std::string value;
            if (readText(*getter, name, value))
                properties.emplace(known.first, value);
        }
    }
}

boost::any VisualElementBase::getProp(std::string const& name) const
{
    VisualPropertyMap::const_iterator const found = properties.find(name);
    return found == properties.end() ? boost::any() : found->second;
}

Rectangle::Rectangle(IRectangle const& element, VisualPropertyMap const& knownProperties)
    : VisualElementBase(element, knownProperties), rect(element.GetRectangle())
{
}

Polyline::Polyline(IPolyline& element, VisualPropertyMap const& knownProperties)
    : VisualElementBase(element, knownProperties), closed(element.IsClosed()),
      normalDirection(element.GetNormalDirection())
{
    element.Reset();
    while (points.size() < Limits::POLYLINE_POINTS && element.MoveNext())
        points.push_back(element.GetCurrent());
}

std::vector<Rectangle> createRectArray(IRectangleEnumerator& enumerator, VisualPropertyMap const& knownProperties)
{
    std::vector<Rectangle> result;
    enumerator.Reset();
    for (std::size_t step = 0; step < Limits::VISUAL_ELEMENTS && enumerator.MoveNext(); ++step) {
        IRectangle const* const current = enumerator.GetCurrent();
        if (current)
            result.emplace_back(*current, knownProperties);
    }
    return result;
}

std::vector<Polyline> createPolylinesArray(IPolylineEnumerator& enumerator, VisualPropertyMap const& knownProperties)
{
    std::vector<Polyline> result;
    enumerator.Reset();
    for (std::size_t step = 0; step < Limits::VISUAL_ELEMENTS && enumerator.MoveNext(); ++step) {
        IPolyline* const current = enumerator.GetCurrent();
        if (current)
            result.emplace_back(*current, knownProperties);
    }
    return result;
}

std::ostream& operator<<(std::ostream& out, std::vector<Polyline> const& polylines)
{
    out << "{";
    for (std::size_t i = 0; i < polylines.size(); ++i) {
        if (i)
            out << ", ";
        out << "{";
        std::vector<PointF> const& points = polylines[i].points;
        for (std::size_t k = 0; k < points.size(); ++k) {
            if (k)
                out << ", ";
            out << "{" << points[k].x << "," << points[k].y << "}";
        }
        out << "}";
    }
    return out << "}";
}

void* PropertiesHolder::QueryInterface(char const* name)
{
    return sdk::queryInterface<IPropertiesGetter, IContract>(this, name);
}

long PropertiesHolder::GetProperty(char const* name, char* buffer, std::uint32_t* size) const
{
    if (!name)
        return PROPERTY_NOT_FOUND;
    VisualPropertyMap::const_iterator const found = properties.find(name);
    if (found == properties.end())
        return PROPERTY_NOT_FOUND;
    std::string const* const text = boost::any_cast<std::string>(&found->second);
    if (!text)
        return PROPERTY_WRONG_TYPE;
    std::uint64_t const needed = std::uint64_t(text->size()) + 1;
    if (!size)
        return PROPERTY_BUFFER_TOO_SMALL;
    if (!buffer || *size < needed) {
        *size = needed > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                                    : static_cast<std::uint32_t>(needed);
        return PROPERTY_BUFFER_TOO_SMALL;
    }
    std::memcpy(buffer, text->c_str(), text->size() + 1);
    return PROPERTY_FOUND;
}

long PropertiesHolder::GetProperty(char const* name, int* value) const
{
    return getValue(properties, name, value);
}

long PropertiesHolder::GetProperty(char const* name, bool* value) const
{
    return getValue(properties, name, value);
}

long PropertiesHolder::GetProperty(char const* name, double* value) const
{
    return getValue(properties, name, value);
}

RectangleEnumerator::RectangleImpl::RectangleImpl(RectangleF const& rectangle, VisualPropertyMap const& values)
    : PropertiesHolder(values), rect(rectangle)
{
}

void* RectangleEnumerator::RectangleImpl::QueryInterface(char const* name)
{
    if (!name)
        return nullptr;
    if (std::strcmp(name, typeid(IRectangle).name()) == 0 || std::strcmp(name, typeid(IContract).name()) == 0)
        return static_cast<IRectangle*>(this);
    if (std::strcmp(name, typeid(IPropertiesGetter).name()) == 0)
        return static_cast<IPropertiesGetter*>(this);
    return nullptr;
}

RectangleEnumerator::RectangleEnumerator(RectangleF const& rectangle)
{
    add(rectangle, VisualPropertyMap());
}

RectangleEnumerator::RectangleEnumerator(std::vector<RectangleF> const& rectangles)
{
    for (RectangleF const& rectangle : rectangles)
        add(rectangle, VisualPropertyMap());
}

RectangleEnumerator::RectangleEnumerator(std::vector<std::pair<RectangleF, VisualPropertyMap>> const& rectangles)
{
    for (auto const& rectangle : rectangles)
        add(rectangle.first, rectangle.second);
}

bool RectangleEnumerator::add(RectangleF const& rectangle, VisualPropertyMap const& values)
{
    if (!isFinite(rectangle) || m_items.size() >= Limits::VISUAL_ELEMENTS)
        return false;
    // A deque keeps the items the host may hold in place; the cursor is an index, so it keeps its
    // place too.
    m_items.emplace_back(rectangle, values);
    return true;
}

void* RectangleEnumerator::QueryInterface(char const* name)
{
    return sdk::queryInterface<IRectangleEnumerator, IContract>(this, name);
}

bool RectangleEnumerator::MoveNext()
{
    if (m_cursor >= m_items.size())
        return false;
    ++m_cursor;
    return true;
}

IRectangle* RectangleEnumerator::GetCurrent()
{
    return m_cursor == 0 ? nullptr : &m_items[m_cursor - 1];
}

void RectangleEnumerator::Reset()
{
    m_cursor = 0;
}

PolylineEnumerator::PolylineImpl::PolylineImpl(std::vector<PointF> const& linePoints, VisualPropertyMap const& values)
    : PropertiesHolder(values), points(linePoints)
{
}

void* PolylineEnumerator::PolylineImpl::QueryInterface(char const* name)
{
    if (!name)
        return nullptr;
    if (std::strcmp(name, typeid(IPolyline).name()) == 0 || std::strcmp(name, typeid(IContract).name()) == 0)
        return static_cast<IPolyline*>(this);
    if (std::strcmp(name, typeid(IPropertiesGetter).name()) == 0)
        return static_cast<IPropertiesGetter*>(this);
    return nullptr;
}

bool PolylineEnumerator::PolylineImpl::MoveNext()
{
    // Stops one past the end, so that endless calls cannot overflow the position.
    std::int32_t const count = static_cast<std::int32_t>(points.size());
    if (m_position < count)
        ++m_position;
    return m_position < count;
}

PointF PolylineEnumerator::PolylineImpl::GetCurrent()
{
    if (m_position < 0 || m_position >= static_cast<std::int32_t>(points.size()))
        return PointF{0, 0};
    return points[m_position];
}

void PolylineEnumerator::PolylineImpl::Reset()
{
    m_position = -1;
}

PolylineEnumerator::PolylineEnumerator(std::vector<std::pair<std::vector<PointF>, VisualPropertyMap>> const& polylines)
{
    for (auto const& polyline : polylines)
        add(polyline.first, polyline.second);
}

bool PolylineEnumerator::add(std::vector<PointF> const& points, VisualPropertyMap const& values)
{
    if (!arePointsTaken(points) || m_items.size() >= Limits::VISUAL_ELEMENTS)
        return false;
    m_items.emplace_back(points, values);
    return true;
}

void* PolylineEnumerator::QueryInterface(char const* name)
{
    return sdk::queryInterface<IPolylineEnumerator, IContract>(this, name);
}

bool PolylineEnumerator::MoveNext()
{
    std::int32_t const count = static_cast<std::int32_t>(m_items.size());
    if (m_position < count)
        ++m_position;
    return m_position < count;
}

IPolyline* PolylineEnumerator::GetCurrent()
{
    if (m_position < 0 || m_position >= static_cast<std::int32_t>(m_items.size()))
        return nullptr;
    return &m_items[m_position];
}

void PolylineEnumerator::Reset()
{
    m_position = -1;
}

Mask::Mask(Size const& size, std::vector<char> const& data) : m_data(&data), m_size(size)
{
    if (data.empty())
        throw std::runtime_error("Empty buffer passed");
}

void* Mask::QueryInterface(char const* name)
{
    return sdk::queryInterface<IMask, IContract>(this, name);
}

FloatMatrix::FloatMatrix(std::uint64_t timestamp, std::vector<float> const& data, std::uint64_t width,
                         std::uint64_t height)
    : m_timestamp(timestamp), m_width(width), m_height(height)
{
    // The host reads width x height floats; a product that overflows matches no vector.
    if (width != 0 && height > std::numeric_limits<std::uint64_t>::max() / width)
        throw std::invalid_argument("Float matrix size overflows");
    if (data.size() != width * height)
        throw std::invalid_argument("Float matrix data does not match its width and height");
    m_data = data;
}

FloatMatrix* FloatMatrix::create(std::uint64_t timestamp, std::vector<float> const& data, std::uint64_t width,
                                 std::uint64_t height)
{
    return new FloatMatrix(timestamp, data, width, height);
}

void* FloatMatrix::QueryInterface(char const* name)
{
    return sdk::queryInterface<IFloatMatrix, MFF::IMultimediaBuffer, IContract>(this, name);
}

} // namespace Utility
} // namespace Zelm
