// Licence-plate recognition results and their "ANPR" event documents.
#include "device/AnprEvent.h"

#include <cmath>
#include <cstdio>
#include <sstream>

#include "core/Base64.h"
#include "core/Time.h"
#include "device/JsonHelpers.h"

namespace Zelm {
namespace Utility {

ANPREventData::ANPREventData()
    : timestamp(0), speed(0), ocrQuality(0), vehicleClass(0), direction(0), plateRect{0, 0, 0, 0},
      imagesEncoded(false)
{
}

void ANPREventData::reset()
{
    *this = ANPREventData();
}

void ANPREventData::copyNotEmpty(ANPREventData const& other)
{
    if (other.timestamp != 0)
        timestamp = other.timestamp;
    if (other.speed != 0)
        speed = other.speed;
    if (other.ocrQuality != 0)
        ocrQuality = other.ocrQuality;
    if (other.vehicleClass != 0)
        vehicleClass = other.vehicleClass;
    if (other.direction != 0)
        direction = other.direction;
    for (auto field : {&ANPREventData::spareText, &ANPREventData::plateFull, &ANPREventData::plateCountry,
                       &ANPREventData::vehicleBrand, &ANPREventData::plateImage, &ANPREventData::fullImage,
                       &ANPREventData::contextImage})
        if (!(other.*field).empty())
            this->*field = other.*field;
    if (other.plateRect.width != 0.0 || other.plateRect.height != 0.0)
        plateRect = other.plateRect;
}

namespace {

std::string encoded(std::string const& image, bool imagesEncoded)
{
    return imagesEncoded ? image : Base64::base64Encode(image);
}

std::string decoded(std::string const& image, bool imagesEncoded)
{
    return imagesEncoded ? Base64::base64Decode(image) : image;
}

std::string sizeText(std::string const& bytes)
{
    std::pair<unsigned, unsigned> const size = jpegPictureSize(bytes);
    return "(" + std::to_string(size.first) + "x" + std::to_string(size.second) + ")";
}

std::string fixed(double value)
{
    char text[64];
    std::snprintf(text, sizeof text, "%f", value);
    return text;
}

bool isFinite(RectangleF const& r)
{
    return std::isfinite(r.x) && std::isfinite(r.y) && std::isfinite(r.width) && std::isfinite(r.height)
        && std::isfinite(r.x + r.width) && std::isfinite(r.y + r.height);
}

} // namespace

std::string ANPREventData::getEncodedPlateImage() const
{
    return encoded(plateImage, imagesEncoded);
}

std::string ANPREventData::getEncodedFullImage() const
{
    return encoded(fullImage, imagesEncoded);
}

std::string ANPREventData::getEncodedContextImage() const
{
    return encoded(contextImage, imagesEncoded);
}

std::string ANPREventData::getDecodedPlateImage() const
{
    return decoded(plateImage, imagesEncoded);
}

std::string ANPREventData::getDecodedFullImage() const
{
    return decoded(fullImage, imagesEncoded);
}

std::string ANPREventData::getDecodedContextImage() const
{
    return decoded(contextImage, imagesEncoded);
}

std::string ANPREventData::toString() const
{
    std::ostringstream out;
    out << "ANPR event"
        << " N='" << plateFull << "'"
        << " T=" << timestampToString(timestamp);
    out << " img=" << fullImage.size();
    if (isFullImage())
        out << sizeText(getDecodedFullImage());
    out << " plateImg=" << plateImage.size();
    if (isPlateImage())
        out << sizeText(getDecodedPlateImage());
    else
        out << " rect='" << fixed(plateRect.x) << "," << fixed(plateRect.y) << ", W:" << fixed(plateRect.width)
            << ", H:" << fixed(plateRect.height) << "'";
    out << " contextImg=" << contextImage.size();
    if (isContextImage())
        out << sizeText(getDecodedContextImage());
    return out.str();
}

std::pair<unsigned, unsigned> jpegPictureSize(std::string const& bytes)
{
    std::size_t const marker = bytes.find(std::string("\xFF\xC0\x00", 3));
    if (marker == std::string::npos || bytes.size() - marker < 10)
        return {0, 0};
    auto const byte = [&bytes, marker](std::size_t offset) {
        return static_cast<unsigned>(static_cast<unsigned char>(bytes[marker + offset]));
    };
    unsigned const height = byte(5) << 8 | byte(6);
    unsigned const width = byte(7) << 8 | byte(8);
    return {width, height};
}

Json::Value anprEventDocument(ANPREventData const& data, std::uint64_t t)
{
    Json::Value hypothesis(Json::objectValue);
    hypothesis["OCRQuality"] = Json::UInt(data.ocrQuality == 0 ? 90 : data.ocrQuality);
    hypothesis["PlateCountry"] = validUtf8(data.plateCountry);
    hypothesis["TimeBest"] = eventTimeText(t);
    if (data.isPlateImage())
        hypothesis["PlateImage"] = validUtf8(data.getEncodedPlateImage());
    if (data.isFullImage())
        hypothesis["FullImage"] = validUtf8(data.getEncodedFullImage());
    if (data.isContextImage())
        hypothesis["ContextImage"] = validUtf8(data.getEncodedContextImage());
    if (data.speed != 0)
        hypothesis["Speed"] = data.speed;
    if (data.vehicleClass != 0)
        hypothesis["VehicleClass"] = data.vehicleClass;
    if (!data.vehicleClassName.empty())
        hypothesis["VehicleClassName"] = validUtf8(data.vehicleClassName);
    if (!data.vehicleBrand.empty())
        hypothesis["VehicleBrand"] = validUtf8(data.vehicleBrand);
    hypothesis["PlateFull"] = validUtf8(data.plateFull);
    // The two corners of the plate. A NaN or infinity from the device is no position: zeros, as
    // for a record without one.
    RectangleF const r = isFinite(data.plateRect) ? data.plateRect : RectangleF{0, 0, 0, 0};
    Json::Value corners(Json::arrayValue);
    corners.append(r.x);
    corners.append(r.y);
    corners.append(r.x + r.width);
    corners.append(r.y + r.height);
    hypothesis["PlateRectangle"] = corners;

    Json::Value document(Json::objectValue);
    document["Direction"] = data.direction;
    document["Hypotheses"].append(hypothesis);
    if (data.speed != 0)
        document["Speed"] = data.speed;
    // Within the first second of 1970 the span starts at the epoch instead of wrapping around.
    document["TimeBegin"] = eventTimeText(t < 1000 ? 0 : t - 1000);
    document["TimeEnd"] = eventTimeText(t + 1000);
    return document;
}

} // namespace Utility
} // namespace Zelm
