// Device texts (plate, attribute and image texts) made safe for analytics event documents: the
// result is always well-formed UTF-8, keeps a well-formed input unchanged, and survives the JSON
// writer and reader unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include <json/reader.h>
#include <json/value.h>

#include "core/Unicode.h"
#include "device/JsonHelpers.h"
#include "device/SettingsJson.h"

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    std::string const input(reinterpret_cast<char const*>(data), size);
    std::string const text = Zelm::Utility::validUtf8(input);
    unsigned long const valid = ~0UL;
    if (Zelm::Utility::FindIllegalUtf8Sequence(text.data(), text.size()) != valid)
        std::abort();
    if (Zelm::Utility::FindIllegalUtf8Sequence(input.data(), input.size()) == valid && text != input)
        std::abort();
    if (Zelm::Utility::validUtf8(text) != text)
        std::abort();
    Json::Value document(Json::objectValue);
    document["PlateFull"] = text;
    std::string const json = Zelm::Utility::writeJsonDocument(document);
    Json::CharReaderBuilder builder;
    Json::Value back;
    std::string errors;
    std::unique_ptr<Json::CharReader> const reader(builder.newCharReader());
    if (!reader->parse(json.data(), json.data() + json.size(), &back, &errors) || back["PlateFull"].asString() != text)
        std::abort();
    return 0;
}
