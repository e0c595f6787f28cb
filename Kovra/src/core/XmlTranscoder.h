// Turns an XML document in whatever encoding into UTF-8 for a UTF-8 consumer: the encoding comes
// from the byte-order mark and first bytes, the XML declaration, or the caller; the declaration
// is rewritten to name UTF-8. Input that already is proper UTF-8 is not copied: ToUtf8 then gives
// an empty result with code -1 and the caller keeps its own buffer.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include <boost/system/error_code.hpp>

#include "sdk/Logger.h"

namespace Zelm {
namespace Utility {

class XmlTranscoder {
public:
    // What to do with characters that do not convert: Stop fails the conversion (code 1); Skip,
    // like any value other than 1, drops them (invalid UTF-8 included).
    enum OnUnconvertable { Skip = 0, Stop = 1 };

    // "Zelm::Utility::XmlTranscoder error": -1 already UTF-8 (result left empty), 1 unconvertable
    // character, 2 unknown charset, 3 the file cannot be read, 4 no XML at the start. Success is
    // code 0 of the system category.
    class ErrorCategory : public boost::system::error_category {
    public:
        char const* name() const noexcept override;
        std::string message(int code) const override;
    };
    static boost::system::error_category const& GetErrorCategory();

    virtual ~XmlTranscoder();

    // overrideXmlDeclEncoding, when not empty, names the encoding of a document whose first bytes
    // look like UTF-8 or ASCII, in place of its declaration's. The logger may be null.
    virtual std::string ToUtf8(Zelm::ILogger* logger, char const* data, std::size_t size, boost::system::error_code& ec,
                               std::string const& overrideXmlDeclEncoding) = 0;
    virtual std::string ToUtf8(Zelm::ILogger* logger, std::string const& xml, boost::system::error_code& ec,
                               std::string const& overrideXmlDeclEncoding) = 0;
    // As ToUtf8, but a document that already is UTF-8 comes back as a copy with code 0.
    virtual std::string ToUtf8OrCopy(Zelm::ILogger* logger, std::string const& xml, boost::system::error_code& ec,
                                     std::string const& overrideXmlDeclEncoding) = 0;
    // The whole file, as ToUtf8OrCopy; a file that cannot be opened or read gives code 3.
    virtual std::string FileToUtf8(Zelm::ILogger* logger, std::string const& path, boost::system::error_code& ec,
                                   std::string const& overrideXmlDeclEncoding) = 0;
};

std::unique_ptr<XmlTranscoder> CreateSimpleXmlTranscoder(XmlTranscoder::OnUnconvertable mode);

} // namespace Utility
} // namespace Zelm
