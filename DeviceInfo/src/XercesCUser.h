// The counted guard of Xerces-C: every object that uses the parser library derives from it. The
// first one alive in the process initialises Xerces-C, the last one destroyed terminates it.
#pragma once

#include <boost/thread/locks.hpp>
#include <boost/thread/mutex.hpp>

namespace Zelm {
namespace GDRV {

class XercesCUser {
public:
    // Throws what Xerces-C's initialisation throws; the object is then not created and the count
    // is as it was.
    XercesCUser();
    XercesCUser(XercesCUser const&);
    XercesCUser& operator=(XercesCUser const&) { return *this; }
    ~XercesCUser();

    // Holds the guard's lock: for work that must not overlap the initialisation or termination
    // of Xerces-C (the creation of a parser). Throws boost::lock_error when it cannot be taken.
    boost::unique_lock<boost::mutex> SerializeThreads() const;
};

} // namespace GDRV
} // namespace Zelm
