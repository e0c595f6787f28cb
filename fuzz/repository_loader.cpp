// Fuzzes the repository loader end to end: the parser set-up with and without schema validation
// against the description schema, the entity limits and resolver, the readers and the
// cross-reference validation. The first byte chooses the schema; the rest is the document. Seeds:
// the tests' sample description, and entities past the text bound or naming external files
// (corpus/make_hand_seeds.py).
#include <cstddef>
#include <cstdint>

#include <xercesc/framework/MemBufInputSource.hpp>
#include <xercesc/sax2/SAX2XMLReader.hpp>

#include "DeviceInfo/src/RepoLoader.h"

namespace {

class MemoryLoader : public Zelm::GDRV::RepoLoader {
public:
    MemoryLoader(std::uint8_t const* data, std::size_t size) : RepoLoader(nullptr), data(data), size(size) {}

    void parse(void* parser, const char*) override
    {
        xercesc::MemBufInputSource input(data, size, "fuzz.xml");
        static_cast<xercesc::SAX2XMLReader*>(parser)->parse(input);
    }

private:
    std::uint8_t const* data;
    std::size_t size;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    if (size == 0)
        return 0;
    // Keeps Xerces-C up between runs, as a driver's holder does.
    static Zelm::GDRV::XercesCUser const xerces;
    MemoryLoader loader(data + 1, size - 1);
    if (data[0] & 1)
        loader.setValidateBySchema(Zelm::GDRV::DESCRIPTION_NAMESPACE,
                                   KOVRA_SOURCE_DIR "/DeviceInfo/schema/DriverDescription.xsd");
    Zelm::GDRV::DriverInfo info;
    loader.load("fuzz.xml", info);
    return 0;
}
