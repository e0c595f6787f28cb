// Loads one driver-description file into a DriverInfo: parses it with the description readers,
// optionally validating it against an XML schema on the way, then checks what a schema cannot
// (references between definitions, detector groups). A failure is one ERROR line and the result.
#pragma once

#include <set>
#include <string>

#include <boost/noncopyable.hpp>
#include <xercesc/util/XercesDefs.hpp>

#include "DeviceInfo/src/DriverInfo.h"
#include "DeviceInfo/src/XercesCUser.h"
#include "sdk/Logger.h"

XERCES_CPP_NAMESPACE_BEGIN
class SAX2XMLReader;
XERCES_CPP_NAMESPACE_END

namespace Zelm {
namespace GDRV {

// The namespace of the description format, for setValidateBySchema; the schema ships as
// DeviceInfo/schema/DriverDescription.xsd.
extern std::string const DESCRIPTION_NAMESPACE;

// The detector groups a detector's "detectorsGroup" property may name (comma-separated).
extern std::set<std::string> const DETECTOR_GROUP_NAMES;

class RepoLoader : private boost::noncopyable, public XercesCUser {
public:
    explicit RepoLoader(Zelm::ILogger* logger);
    ~RepoLoader();

    // Validate every later load against the schema of that target namespace at that location (a
    // file path or a URI); an empty location loads without schema validation. Only the schema is
    // read: documents cannot make the loader open other files or URLs.
    void setValidateBySchema(std::string const& schemaNamespace, std::string const& schemaLocation);

    // Feeds the parser (an xercesc::SAX2XMLReader*) with the document; the default parses the file
    // at path. A derived loader may read from elsewhere.
    virtual void parse(void* parser, const char* path);

    // Reads the file into info, which is filled in place and never cleared. Mind the sense of the
    // result: false when the file was read and passed validation, true when loading failed; the
    // cause then goes to the logger at ERROR (a null logger silences it).
    bool load(const char* path, DriverInfo& info);

    // True when every reference names a definition and every detector names known groups; else
    // false with the first failure's message in error.
    bool validateRepo(DriverInfo const& info, std::string& error);

private:
    Zelm::ILogger* logger;
    std::string schemaNamespace;
    std::string schemaLocation;
};

namespace detail {

// The parser's validation settings for a schema location (none when it is empty).
void enableValidationBySchema(xercesc::SAX2XMLReader* parser, std::string const& schemaNamespace,
                              std::string const& schemaLocation);

} // namespace detail

} // namespace GDRV
} // namespace Zelm
