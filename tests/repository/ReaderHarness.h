// Reads a description from memory through the root reader, the way the loader drives it, and
// reports the first failure with its message and position.
#pragma once

#include <functional>
#include <string>

#include "DeviceInfo/src/DriverInfo.h"

namespace KovraTest {

struct ReadResult {
    bool ok = false;
    std::string message;  // of the SAXParseException, or the what() of another exception
    std::string systemId; // of the exception's position; empty when it had none
    unsigned long line = 0;
    unsigned long column = 0;
};

// Parses with namespaces on and without schema validation; the document's system id is
// "memory.xml".
ReadResult readDescription(std::string const& xml, Zelm::GDRV::DriverInfo& info);

// A minimal document around the given definitions, in the description namespace with the xsi
// prefix bound.
std::string describe(std::string const& definitions);

// The source tree's copy of a file under tests/repository/data.
std::string dataFile(std::string const& name);
std::string readFile(std::string const& path);

// What a hostile document cost: the case ran in a child process, which ended by itself within
// the time given (not killed by the alarm), with the check's answer, and grew by so much memory.
struct BoundedRun {
    bool finished = false;
    bool passed = false;
    long grownMiB = 0;
};
BoundedRun runBounded(std::function<bool()> const& check, unsigned seconds = 120);

// A TCP port on 127.0.0.1 that is listened on and never answered: a connection to it shows that a
// parser went after a URL.
class ListeningPort {
public:
    ListeningPort();
    ~ListeningPort();
    ListeningPort(ListeningPort const&) = delete;
    ListeningPort& operator=(ListeningPort const&) = delete;

    bool connected() const;
    std::string url(std::string const& path) const;

private:
    int fd = -1;
    unsigned short port = 0;
};

} // namespace KovraTest
