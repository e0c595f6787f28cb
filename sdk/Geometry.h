// The geometry the host and the drivers exchange for analytics: value types, rectangles and
// polylines behind enumerators, pixel masks and float matrices (heat maps and the like).
#pragma once

#include <cstdint>

#include "sdk/Contract.h"
#include "sdk/Frames.h"

namespace Zelm {

struct RectangleF {
    double x;
    double y;
    double width;
    double height;
};

struct PointF {
    double x;
    double y;
};

struct Size {
    std::uint32_t width;
    std::uint32_t height;
};

// An element's named values are reached through its interface query (IPropertiesGetter).
class IRectangle : public IContract {
public:
    virtual RectangleF GetRectangle() const = 0;
};

// Enumerators stand before their first element until MoveNext is called.
class IRectangleEnumerator : public IContract {
public:
    virtual bool MoveNext() = 0;
    virtual IRectangle* GetCurrent() = 0;
    virtual void Reset() = 0;
};

// A polyline enumerates its points.
class IPolyline : public IContract {
public:
    virtual bool MoveNext() = 0;
    virtual PointF GetCurrent() = 0;
    virtual void Reset() = 0;
    // The side of the line that counts as "crossing in": the host's direction code.
    virtual std::int32_t GetNormalDirection() = 0;
    virtual bool IsClosed() = 0;
};

class IPolylineEnumerator : public IContract {
public:
    virtual bool MoveNext() = 0;
    virtual IPolyline* GetCurrent() = 0;
    virtual void Reset() = 0;
};

class IMask : public IContract {
public:
    virtual char const* GetMask() = 0;
    virtual Size GetSize() = 0;
};

// Row after row of width floats; buffer type MFF::BT_FLOAT_MATRIX.
class IFloatMatrix : public MFF::IMultimediaBuffer {
public:
    virtual float const* GetData() = 0;
    virtual std::uint64_t GetWidth() = 0;
    virtual std::uint64_t GetHeight() = 0;
};

} // namespace Zelm
