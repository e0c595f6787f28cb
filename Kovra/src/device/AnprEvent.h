// A licence-plate recognition result as a driver collects it from a device, and its "ANPR" event
// document: plate text, country, vehicle data, plate position and the pictures, raw or Base64.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include <json/value.h>

#include "sdk/Geometry.h"

namespace Zelm {
namespace Utility {

struct ANPREventData {
    ANPREventData();

    // Back to the default value, imagesEncoded included.
    void reset();
    // Takes each field that is set in other (numbers not 0, texts and images not empty, a
    // rectangle with a width or height); never vehicleClassName or imagesEncoded.
    void copyNotEmpty(ANPREventData const& other);

    bool isPlateImage() const { return !plateImage.empty(); }
    bool isFullImage() const { return !fullImage.empty(); }
    bool isContextImage() const { return !contextImage.empty(); }

    // The image as Base64 text.
    std::string getEncodedPlateImage() const;
    std::string getEncodedFullImage() const;
    std::string getEncodedContextImage() const;
    // The image as bytes; an encoded image that is no Base64 gives no bytes.
    std::string getDecodedPlateImage() const;
    std::string getDecodedFullImage() const;
    std::string getDecodedContextImage() const;

    // One line for the log: plate, time, image lengths and picture sizes or the plate position.
    std::string toString() const;

    std::uint64_t timestamp; // milliseconds since 1970; 0: not given
    std::string spareText;
    std::string plateFull;
    std::string plateCountry;
    std::int32_t speed;          // 0: absent
    std::uint32_t ocrQuality;    // 0: absent, sent as 90
    std::int32_t vehicleClass;   // 0: absent
    std::string vehicleClassName;
    std::string vehicleBrand;
    std::int32_t direction;
    RectangleF plateRect;
    std::string plateImage;
    std::string fullImage;
    std::string contextImage;
    bool imagesEncoded; // the three images hold Base64 text rather than bytes
};

// Width and height of a baseline JPEG from its first start-of-frame marker (FF C0 00); 0 x 0 when
// there is none or it is cut off.
std::pair<unsigned, unsigned> jpegPictureSize(std::string const& bytes);

// The "ANPR" event document of the record at time t (milliseconds since 1970, before 10000-01-01;
// std::out_of_range otherwise). Texts that are no UTF-8 get replacement characters; a plate
// position that is not finite is sent as zeros.
Json::Value anprEventDocument(ANPREventData const& data, std::uint64_t t);

} // namespace Utility
} // namespace Zelm
