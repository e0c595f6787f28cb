// Process-wide use count of Xerces-C, changed only under one lock that also covers initialisation,
// termination and the creation of SAX2 parsers.
#include "DeviceInfo/src/XercesCUser.h"

#include <cstdint>

#include <xercesc/util/PlatformUtils.hpp>

namespace Zelm {
namespace GDRV {

namespace {

struct GuardState {
    boost::mutex mutex;
    std::uint32_t users = 0;
};

// Never destroyed: users that live in other libraries' static objects may end after this unit's
// statics at process exit.
GuardState& state()
{
    static GuardState* const instance = new GuardState;
    return *instance;
}

void addUser()
{
    GuardState& s = state();
    boost::lock_guard<boost::mutex> lock(s.mutex);
    if (++s.users == 1) {
        try {
            xercesc::XMLPlatformUtils::Initialize("en_US");
        } catch (...) {
            // A failed first initialisation leaves no user behind, so the next one tries again.
            --s.users;
            throw;
        }
    }
}

} // namespace

XercesCUser::XercesCUser()
{
    addUser();
}

XercesCUser::XercesCUser(XercesCUser const&)
{
    addUser();
}

XercesCUser::~XercesCUser()
{
    try {
        GuardState& s = state();
        boost::lock_guard<boost::mutex> lock(s.mutex);
        if (--s.users == 0)
            xercesc::XMLPlatformUtils::Terminate();
    } catch (...) {
    }
}

boost::unique_lock<boost::mutex> XercesCUser::SerializeThreads() const
{
    return boost::unique_lock<boost::mutex>(state().mutex);
}

} // namespace GDRV
} // namespace Zelm
