// Fuzzes the XML transcoder over bytes in any encoding: the probe, the declaration search, the
// conversions and the rewrite. The first byte chooses the mode and an override encoding. Whatever
// comes in, a successful result is valid UTF-8.
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/Unicode.h"
#include "core/XmlTranscoder.h"

using Zelm::Utility::XmlTranscoder;

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    if (size == 0)
        return 0;
    static auto const skip = Zelm::Utility::CreateSimpleXmlTranscoder(XmlTranscoder::Skip);
    static auto const stop = Zelm::Utility::CreateSimpleXmlTranscoder(XmlTranscoder::Stop);
    static std::string const overrides[] = {"", "UTF-8", "windows-1251", "ISO-8859-1", "UTF-16", "x-none"};
    XmlTranscoder& transcoder = (data[0] & 1) ? *stop : *skip;
    std::string const& override = overrides[(data[0] >> 1) % 6];
    std::string const xml(reinterpret_cast<char const*>(data + 1), size - 1);
    boost::system::error_code ec;
    std::string const result = transcoder.ToUtf8(nullptr, xml, ec, override);
    if (!ec && !result.empty()
        && Zelm::Utility::FindIllegalUtf8Sequence(result.data(), result.size()) != static_cast<unsigned long>(-1))
        __builtin_trap();
    if (ec == boost::system::error_code(-1, XmlTranscoder::GetErrorCategory()) && !result.empty())
        __builtin_trap();
    return 0;
}
