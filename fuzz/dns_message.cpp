// Fuzz target for the DNS message reader (mDNS answers come from anyone on the link): walks every
// section, reads every name and every decodable RDATA; only BrokenPacket may leave the reader.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "discovery/ServiceDiscovery.h"

using namespace Zelm::Utility::DNS;

namespace {

void readAll(Section const& section)
{
    for (SectionCursor it = section.begin(); it != section.end(); ++it) {
        try {
            if (it->name().size() > 1024)
                std::abort();
            switch (it->type()) {
            case 1: it->addressV4(); break;
            case 12: it->ptrName(); break;
            case 16: it->txtData(); break;
            case 28: it->addressV6(); break;
            case 33: it->srvPort(); it->srvTarget(); break;
            default: break;
            }
        } catch (BrokenPacket const&) {
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    if (size < 12)
        return 0;
    // An exact-size copy, so that any read past the datagram is caught.
    std::vector<char> const bytes(data, data + size);
    IncomingPacket const packet(bytes.data(), bytes.size());
    try {
        readAll(packet.questions());
        readAll(packet.answers());
        readAll(packet.authorities());
        readAll(packet.additionals());
    } catch (BrokenPacket const&) {
    }
    return 0;
}
