/*
 * Gives the repository tests three tools: parsing a description held in memory, running a check in
 * a forked child under a time limit, and noticing whether a parser opened a network connection.
 * readDescription turns the exceptions of a parse into a ReadResult, so a test compares text and
 * position instead of catching. What a check changes in runBounded stays in the child; its exit
 * status and resource usage are what comes back.
 */
#include "ReaderHarness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <sstream>

#include <xercesc/framework/MemBufInputSource.hpp>
#include <xercesc/sax2/XMLReaderFactory.hpp>
#include <xercesc/util/XMLUni.hpp>

#include "DeviceInfo/src/DriverReader.h"
#include "DeviceInfo/src/XercesCUser.h"

namespace KovraTest {

namespace {

long residentKiB()
{
    std::ifstream statm("/proc/self/statm");
    long pages = 0, resident = 0;
    statm >> pages >> resident;
    // statm counts pages: with 4096-byte pages, 2560 resident pages give 2560 * 4 = 10240 KiB. If
    // the file cannot be read, the result is 0.
    return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

} // namespace

BoundedRun runBounded(std::function<bool()> const& check, unsigned seconds)
{
    BoundedRun run;
    // In KiB, the unit Linux uses for ru_maxrss, so the two can be subtracted after the wait.
    long const before = residentKiB();
    pid_t const child = ::fork();
    if (child == 0) {
        ::alarm(seconds);
        bool passed = false;
        // An exception counts as a failed check: passed stays false and the child exits with 1.
        // Leaving through _exit skips the exit handlers and static destructors inherited from the
        // parent.
        try {
            passed = check();
        } catch (...) {
        }
        ::_exit(passed ? 0 : 1);
    }
    int status = 0;
    struct rusage usage {};
    if (child < 0 || ::wait4(child, &status, 0, &usage) != child)
        return run;
    // WEXITSTATUS has a meaning only after a normal exit, so a child killed by a signal gives
    // false for both flags.
    run.finished = WIFEXITED(status);
    run.passed = run.finished && WEXITSTATUS(status) == 0;
    // The child starts with the parent's resident pages.
    run.grownMiB = (usage.ru_maxrss - before) / 1024;
    return run;
}

ReadResult readDescription(std::string const& xml, Zelm::GDRV::DriverInfo& info)
{
    // Xerces-C lives for this read only, so that the guard's tests see it come and go.
    Zelm::GDRV::XercesCUser const xerces;
    ReadResult result;
    // Declared after the XercesCUser and therefore destroyed before it, while the library is still
    // initialised.
    std::unique_ptr<xercesc::SAX2XMLReader> parser(xercesc::XMLReaderFactory::createXMLReader());
    parser->setFeature(xercesc::XMLUni::fgSAX2CoreNameSpaces, true);
    parser->setFeature(xercesc::XMLUni::fgSAX2CoreValidation, false);
    parser->setProperty(xercesc::XMLUni::fgXercesScannerName,
                        const_cast<XMLCh*>(xercesc::XMLUni::fgWFXMLScanner));
    // What the loader refuses, refused here too: the tests' documents open nothing.
    parser->setFeature(xercesc::XMLUni::fgXercesDisableDefaultEntityResolution, true);
    Zelm::GDRV::DriverReader reader(parser.get(), info, nullptr);
    parser->setContentHandler(&reader);
    parser->setErrorHandler(&reader);
    // The source reads the bytes of xml in place, so the string must stay unchanged until parse()
    // returns.
    xercesc::MemBufInputSource input(reinterpret_cast<XMLByte const*>(xml.data()), xml.size(), "memory.xml");
    try {
        parser->parse(input);
        result.ok = true;
    } catch (xercesc::SAXParseException const& e) {
        result.message = Zelm::GDRV::XMLChtoString(e.getMessage());
        result.systemId = Zelm::GDRV::XMLChtoString(e.getSystemId());
        result.line = e.getLineNumber();
        result.column = e.getColumnNumber();
    } catch (xercesc::XMLException const& e) {
        // No document position comes with this exception, so systemId, line and column keep their
        // defaults.
        result.message = Zelm::GDRV::XMLChtoString(e.getMessage());
    } catch (std::exception const& e) {
        result.message = e.what();
    }
    return result;
}

// The definitions are inserted unescaped, so they must be well-formed markup. Unprefixed elements
// in them fall into the default namespace of the root.
std::string describe(std::string const& definitions)
{
    return "<repository xmlns='urn:kovra:driver-description'"
           " xmlns:xsi='http://www.w3.org/2001/XMLSchema-instance' type='at:pelto30' version='3'>"
           "<driver name='Test' version='1.0'/>"
        + definitions + "</repository>";
}

std::string dataFile(std::string const& name)
{
    return std::string(KOVRA_SOURCE_DIR) + "/tests/repository/data/" + name;
}

// A file that cannot be opened gives an empty string, the same as an empty file.
std::string readFile(std::string const& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

ListeningPort::ListeningPort()
{
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // sin_port stays 0, which lets bind() pick a free port; getsockname() then tells which one.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 8) != 0)
        throw std::runtime_error("cannot listen on 127.0.0.1");
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
    ::fcntl(fd, F_SETFL, O_NONBLOCK);
}

ListeningPort::~ListeningPort()
{
    ::close(fd);
}

bool ListeningPort::connected() const
{
    // The listening socket is non-blocking, so accept() fails at once when no client is queued. A
    // successful call takes the connection off the queue, so a second call reports only a further
    // one.
    int const client = ::accept(fd, nullptr, nullptr);
    if (client < 0)
        return false;
    ::close(client);
    return true;
}

// The path is appended as it is and must bring its own leading slash.
std::string ListeningPort::url(std::string const& path) const
{
    return "http://127.0.0.1:" + std::to_string(port) + path;
}

} // namespace KovraTest
