// XSLT over XML documents (a device's answers, files) with a stylesheet compiled once. Documents
// are untrusted: they open no external entities or DTDs, and their size, nesting and entity
// expansion are bounded; the stylesheet's document() and xsl:include read only files in the
// stylesheet's own folder (none for a stylesheet given as text), within the same bounds.
#pragma once

#include <memory>
#include <string>

#include <boost/filesystem/path.hpp>

namespace Zelm {
namespace Utility {

class XmlXsltProcessor {
public:
    virtual ~XmlXsltProcessor();
    // The stylesheet's output for the document; std::runtime_error "XSLT transformation has
    // failed" with Xalan-C's text when the document cannot be read or transformed, is past a bound
    // or memory runs out. The processor stays usable.
    virtual std::string transformText(std::string const& xml) = 0;
    // The same for the XML file at path, which is the document's system id.
    virtual std::string transformFile(boost::filesystem::path const& path) = 0;
};

// A processor with the stylesheet of that file, or with the stylesheet text; throws
// std::runtime_error "Failed to compile XSLT" with Xalan-C's text. One processor serves one
// transformation at a time; processors may run on several threads.
std::unique_ptr<XmlXsltProcessor> CreateXmlXsltProcessor(boost::filesystem::path const& stylesheet);
std::unique_ptr<XmlXsltProcessor> CreateXmlXsltProcessor(std::string const& stylesheetText);

} // namespace Utility
} // namespace Zelm
