// The XSLT processor over Xalan-C, with the counted Xalan-C guard and the hardened parse of the
// documents it transforms.
#include "repository/XmlXsltProcessor.h"

#include <cctype>
#include <cstdint>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <streambuf>

#include <boost/filesystem/operations.hpp>
#include <xalanc/PlatformSupport/XSLException.hpp>
#include <xalanc/XSLT/XSLTInputSource.hpp>
#include <xalanc/XSLT/XSLTResultTarget.hpp>
#include <xalanc/XalanDOM/XalanDOMException.hpp>
#include <xalanc/XalanSourceTree/XalanSourceTreeDOMSupport.hpp>
#include <xalanc/XalanSourceTree/XalanSourceTreeParserLiaison.hpp>
#include <xalanc/XalanTransformer/XalanSourceTreeWrapperParsedSource.hpp>
#include <xalanc/XalanTransformer/XalanTransformer.hpp>
#include <xercesc/framework/LocalFileInputSource.hpp>
#include <xercesc/parsers/SAX2XMLReaderImpl.hpp>
#include <xercesc/sax/EntityResolver.hpp>
#include <xercesc/sax/ErrorHandler.hpp>
#include <xercesc/sax/SAXParseException.hpp>
#include <xercesc/util/XMLException.hpp>

#include "DeviceInfo/src/ReaderFramework.h"
#include "DeviceInfo/src/XercesCUser.h"
#include "DeviceInfo/src/XmlSecurity.h"

namespace Zelm {
namespace Utility {

XmlXsltProcessor::~XmlXsltProcessor() = default;

namespace {

xercesc::MemoryManager& memoryManager()
{
    return xalanc::XalanMemMgrs::getDefaultXercesMemMgr();
}

// Counts the users of Xalan-C on top of Xerces-C: Xalan-C is initialised after Xerces-C and
// terminated before it.
class XalanCUser : public GDRV::XercesCUser {
public:
    XalanCUser()
    {
        std::lock_guard<std::mutex> lock(mutex());
        if (++users() == 1) {
            try {
                xalanc::XalanTransformer::initialize(memoryManager());
            } catch (...) {
                --users();
                throw;
            }
        }
    }
    XalanCUser(XalanCUser const&) = delete;
    XalanCUser& operator=(XalanCUser const&) = delete;

    ~XalanCUser()
    {
        std::lock_guard<std::mutex> lock(mutex());
        if (--users() == 0)
            xalanc::XalanTransformer::terminate();
    }

private:
    static std::mutex& mutex()
    {
        static std::mutex* const instance = new std::mutex;
        return *instance;
    }
    static std::uint32_t& users()
    {
        static std::uint32_t count = 0;
        return count;
    }
};

// The result text, filled through a 4096-byte buffer.
class StringAppendBuffer : public std::streambuf {
public:
    explicit StringAppendBuffer(std::string& target) : target(target) { setp(buffer, buffer + sizeof buffer); }

protected:
    int_type overflow(int_type c) override
    {
        sync();
        if (!traits_type::eq_int_type(c, traits_type::eof())) {
            *pptr() = traits_type::to_char_type(c);
            pbump(1);
        }
        return traits_type::not_eof(c);
    }
    int sync() override
    {
        target.append(pbase(), pptr());
        setp(buffer, buffer + sizeof buffer);
        return 0;
    }

private:
    std::string& target;
    char buffer[4096];
};

std::u16string utf16(std::string const& text)
{
    return GDRV::toXMLCh(text);
}

// What the documents being transformed may open: nothing.
class RefuseAllResolver : public xercesc::EntityResolver {
public:
    xercesc::InputSource* resolveEntity(const XMLCh* const, const XMLCh* const systemId) override
    {
        GDRV::refuseExternalEntity(systemId, nullptr);
    }
};

// What the stylesheet may open with document() (and entities of those documents): regular files
// inside its own folder. A stylesheet given as text has no folder and opens nothing. A refused
// document is one that cannot be read, which XSLT makes an empty node-set.
class StylesheetFolderResolver : public xercesc::EntityResolver {
public:
    void setFolder(boost::filesystem::path const& stylesheet)
    {
        boost::system::error_code ec;
        folder = boost::filesystem::weakly_canonical(boost::filesystem::absolute(stylesheet), ec).parent_path();
    }

    xercesc::InputSource* resolveEntity(const XMLCh* const, const XMLCh* const systemId) override
    {
        if (!folder.empty() && systemId) {
            boost::filesystem::path const file = inFolder(GDRV::XMLChtoString(systemId));
            if (!file.empty()) {
                std::u16string const name = utf16(file.string());
                return new xercesc::LocalFileInputSource(name.c_str());
            }
        }
        GDRV::refuseExternalEntity(systemId, nullptr);
    }

private:
    // A URI scheme in front: a letter, then letters, digits, "+", "-" or ".", then ":".
    static bool hasScheme(std::string const& id)
    {
        std::size_t const colon = id.find(':');
        if (colon == std::string::npos || colon == 0 || !std::isalpha(static_cast<unsigned char>(id[0])))
            return false;
        for (std::size_t i = 1; i < colon; ++i) {
            unsigned char const c = static_cast<unsigned char>(id[i]);
            if (!std::isalnum(c) && c != '+' && c != '-' && c != '.')
                return false;
        }
        return true;
    }

    // The canonical file the id names when it is a regular file inside the folder; else empty.
    boost::filesystem::path inFolder(std::string id) const
    {
        static std::string const fileScheme = "file://";
        if (id.compare(0, fileScheme.size(), fileScheme) == 0)
            id.erase(0, fileScheme.size());
        else if (hasScheme(id))
            return boost::filesystem::path(); // "http:", "ftp:" and the like
        boost::filesystem::path candidate(id);
        if (candidate.is_relative())
            candidate = folder / candidate;
        boost::system::error_code ec;
        candidate = boost::filesystem::canonical(candidate, ec);
        if (ec || !boost::filesystem::is_regular_file(candidate, ec))
            return boost::filesystem::path();
        auto f = folder.begin();
        auto c = candidate.begin();
        for (; f != folder.end(); ++f, ++c) {
            if (c == candidate.end() || *f != *c)
                return boost::filesystem::path();
        }
        return candidate;
    }

    boost::filesystem::path folder;
};

// Errors of a document end its parse with the exception; nothing is printed (Xalan-C's own
// handler writes them to the standard error stream).
class SilentErrorHandler : public xercesc::ErrorHandler {
public:
    void warning(xercesc::SAXParseException const&) override {}
    void error(xercesc::SAXParseException const& e) override { throw e; }
    void fatalError(xercesc::SAXParseException const& e) override { throw e; }
    void resetErrors() override {}
};

// Parses the documents to transform with external entities refused and entity expansion bounded.
class GuardedSourceLiaison : public xalanc::XalanSourceTreeParserLiaison {
public:
    GuardedSourceLiaison() : xalanc::XalanSourceTreeParserLiaison(memoryManager())
    {
        setEntityResolver(&refuseAll);
        setErrorHandler(&errors);
    }

protected:
    xercesc::SAX2XMLReaderImpl* createReader() override
    {
        xercesc::SAX2XMLReaderImpl* reader = xalanc::XalanSourceTreeParserLiaison::createReader();
        entityLimits.install(reader);
        return reader;
    }

private:
    RefuseAllResolver refuseAll;
    SilentErrorHandler errors;
    GDRV::XmlEntityLimits entityLimits;
};

std::string withDetail(char const* what, char const* detail)
{
    std::string text = what;
    if (detail && *detail)
        text += std::string(": ") + detail;
    return text;
}

class XmlXsltProcessorImpl : public XmlXsltProcessor, private XalanCUser {
public:
    XmlXsltProcessorImpl() : transformer(memoryManager())
    {
        transformer.setEntityResolver(&resolver);
        // Errors reach the caller in the exception's text; nothing goes to the standard streams.
        transformer.setErrorHandler(&errors);
        transformer.setWarningStream(nullptr);
    }

    void compile(xalanc::XSLTInputSource const& input)
    {
        if (transformer.compileStylesheet(input, stylesheet) != 0 || !stylesheet)
            throw std::runtime_error(withDetail("Failed to compile XSLT", transformer.getLastError()));
    }

    StylesheetFolderResolver& folderResolver() { return resolver; }

    std::string transformText(std::string const& xml) override
    {
        std::istringstream in(xml);
        xalanc::XSLTInputSource input(&in, memoryManager());
        return transform(input, std::string());
    }

    std::string transformFile(boost::filesystem::path const& path) override
    {
        std::u16string const systemId = utf16(path.string());
        xalanc::XSLTInputSource input(systemId.c_str(), memoryManager());
        return transform(input, path.string());
    }

private:
    std::string transform(xalanc::XSLTInputSource const& input, std::string const& uri)
    {
        GuardedSourceLiaison liaison;
        xalanc::XalanSourceTreeDOMSupport domSupport(liaison);
        xalanc::XalanSourceTreeDocument* document = nullptr;
        try {
            xalanc::XalanDOMString const identifier(memoryManager());
            document = liaison.mapDocument(liaison.parseXMLStream(input, identifier));
        } catch (xercesc::SAXParseException const& e) {
            throw std::runtime_error(withDetail("XSLT transformation has failed", parseMessage(e).c_str()));
        } catch (xercesc::SAXException const& e) {
            throw std::runtime_error(
                withDetail("XSLT transformation has failed", GDRV::XMLChtoString(e.getMessage()).c_str()));
        } catch (xercesc::XMLException const& e) {
            throw std::runtime_error(
                withDetail("XSLT transformation has failed", GDRV::XMLChtoString(e.getMessage()).c_str()));
        } catch (xalanc::XSLException const& e) {
            xalanc::XalanDOMString text(memoryManager());
            e.defaultFormat(text);
            throw std::runtime_error(
                withDetail("XSLT transformation has failed", GDRV::XMLChtoString(text.c_str()).c_str()));
        } catch (xalanc::XalanDOMException const&) {
            throw std::runtime_error("XSLT transformation has failed: the document cannot be built");
        }
        if (!document)
            throw std::runtime_error("XSLT transformation has failed");
        std::u16string const uri16 = utf16(uri);
        xalanc::XalanSourceTreeWrapperParsedSource parsed(
            document, liaison, domSupport, xalanc::XalanDOMString(uri16.c_str(), memoryManager()), memoryManager());

        std::string result;
        StringAppendBuffer buffer(result);
        std::ostream out(&buffer);
        xalanc::XSLTResultTarget target(out, memoryManager());
        if (transformer.transform(parsed, stylesheet, target) != 0)
            throw std::runtime_error(withDetail("XSLT transformation has failed", transformer.getLastError()));
        out.flush();
        return result;
    }

    static std::string parseMessage(xercesc::SAXParseException const& e)
    {
        std::ostringstream text;
        text << GDRV::XMLChtoString(e.getMessage()) << " (line " << e.getLineNumber() << ", column "
             << e.getColumnNumber() << ")";
        return text.str();
    }

    // Declared before the transformer, which uses them until its end.
    StylesheetFolderResolver resolver;
    SilentErrorHandler errors;
    xalanc::XalanTransformer transformer;
    const xalanc::XalanCompiledStylesheet* stylesheet = nullptr;
};

} // namespace

std::unique_ptr<XmlXsltProcessor> CreateXmlXsltProcessor(boost::filesystem::path const& stylesheet)
{
    std::unique_ptr<XmlXsltProcessorImpl> processor(new XmlXsltProcessorImpl);
    processor->folderResolver().setFolder(stylesheet);
    std::u16string const systemId = utf16(stylesheet.string());
    processor->compile(xalanc::XSLTInputSource(systemId.c_str(), memoryManager()));
    return processor;
}

std::unique_ptr<XmlXsltProcessor> CreateXmlXsltProcessor(std::string const& stylesheetText)
{
    std::unique_ptr<XmlXsltProcessorImpl> processor(new XmlXsltProcessorImpl);
    std::istringstream in(stylesheetText);
    processor->compile(xalanc::XSLTInputSource(&in, memoryManager()));
    return processor;
}

} // namespace Utility
} // namespace Zelm
