// A licence-plate record filled from device bytes: texts and pictures (raw or Base64), numbers,
// times and plate positions of any value. The log line, the picture-size probe and the event
// document never crash, never throw for a time of day, and the document holds only well-formed
// UTF-8 and finite numbers.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

#include <json/value.h>

#include "core/Time.h"
#include "core/Unicode.h"
#include "device/AnprEvent.h"
#include "device/SettingsJson.h"

namespace {

// Hands out the fuzz bytes front to back as numbers and texts. Running out is no error: numbers
// then read as 0 and texts as empty, so an input of any length, even none, fills a whole record.
class Input {
public:
    Input(std::uint8_t const* data, std::size_t size) : m_data(data), m_size(size) {}

    template <class T>
    T number()
    {
        // Zeroed first because the copy may be short: with 2 bytes left, a 4-byte number gets
        // those 2 and keeps zeros in the rest.
        T value{};
        std::size_t const n = std::min(sizeof value, m_size);
        std::memcpy(&value, m_data, n);
        m_data += n;
        m_size -= n;
        return value;
    }

    std::string text()
    {
        // One length byte counts in fours, so a text has at most 1020 bytes, capped by what is
        // left: a length byte of 3 asks for 12 but yields 5 if only 5 follow. std::min takes
        // m_size by reference, so it sees the size after number() has consumed the length byte.
        std::size_t const n = std::min<std::size_t>(number<std::uint8_t>() * 4u, m_size);
        std::string result(reinterpret_cast<char const*>(m_data), n);
        m_data += n;
        m_size -= n;
        return result;
    }

private:
    std::uint8_t const* m_data;
    std::size_t m_size;
};

// Walks arrays and objects recursively down to their strings and numbers; ~0UL is the result that
// stands for no illegal sequence found.
void checkValues(Json::Value const& value)
{
    if (value.isString()) {
        std::string const text = value.asString();
        if (Zelm::Utility::FindIllegalUtf8Sequence(text.data(), text.size()) != ~0UL)
            std::abort();
    } else if (value.isDouble()) {
        if (!std::isfinite(value.asDouble()))
            std::abort();
    } else if (value.isArray() || value.isObject()) {
        for (Json::Value const& member : value)
            checkValues(member);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    Input in(data, size);
    Zelm::Utility::ANPREventData record;
    record.timestamp = in.number<std::uint64_t>();
    record.speed = in.number<std::int32_t>();
    record.ocrQuality = in.number<std::uint32_t>();
    record.vehicleClass = in.number<std::int32_t>();
    record.direction = in.number<std::int32_t>();
    // Braces evaluate left to right, so the four doubles come off the input in a fixed order. Any
    // bit pattern can occur, NaN and infinity included, which is what the finite check on the
    // document is up against.
    record.plateRect = {in.number<double>(), in.number<double>(), in.number<double>(), in.number<double>()};
    record.imagesEncoded = in.number<std::uint8_t>() & 1;
    record.plateFull = in.text();
    record.plateCountry = in.text();
    record.vehicleClassName = in.text();
    record.vehicleBrand = in.text();
    record.plateImage = in.text();
    record.contextImage = in.text();
    record.fullImage = in.text();

    (void)record.toString();
    auto const size0 = Zelm::Utility::jpegPictureSize(record.fullImage);
    if (record.fullImage.size() < 10 && (size0.first || size0.second))
        std::abort();

    Zelm::Utility::ANPREventData copy;
    copy.copyNotEmpty(record);

    // The record keeps its raw timestamp, which toString() has already met. Only the separate time
    // argument is filtered: it falls back to 0 unless the timestamp passes isTimestampCorrect and
    // lies more than 1000 below MAX_TIMESTAMP.
    std::uint64_t const t = Zelm::Utility::isTimestampCorrect(record.timestamp)
            && record.timestamp < Zelm::Utility::MAX_TIMESTAMP - 1000
        ? record.timestamp
        : 0;
    Json::Value const document = Zelm::Utility::anprEventDocument(record, t);
    checkValues(document);
    (void)Zelm::Utility::writeJsonDocument(document);
    return 0;
}
