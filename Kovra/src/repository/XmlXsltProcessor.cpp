// The XSLT processor over Xalan-C, with the counted Xalan-C guard and the hardened parse of the
// documents it transforms.
#include "repository/XmlXsltProcessor.h"

#include <cctype>
#include <cstdint>
#include <fstream>
#include <new>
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
#include <xalanc/XalanTransformer/XalanDefaultParsedSource.hpp>
#include <xalanc/XalanTransformer/XalanParsedSource.hpp>
#include <xalanc/XalanTransformer/XalanTransformer.hpp>
#include <xercesc/sax/InputSource.hpp>
#include <xercesc/util/BinMemInputStream.hpp>
#include <xercesc/parsers/SAX2XMLReaderImpl.hpp>
#include <xercesc/sax/EntityResolver.hpp>
#include <xercesc/sax/ErrorHandler.hpp>
#include <xercesc/sax/SAXParseException.hpp>
#include <xercesc/util/OutOfMemoryException.hpp>
#include <xercesc/util/XMLException.hpp>

#include "DeviceInfo/src/ReaderFramework.h"
#include "DeviceInfo/src/XercesCUser.h"
#include "DeviceInfo/src/XmlSecurity.h"
#include "Limits.h"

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
    // A stream swallows what its buffer throws: a result that could not grow is remembered, so
    // that it is not handed on cut short.
    int sync() override
    {
        try {
            target.append(pbase(), pptr());
        } catch (std::bad_alloc const&) {
            outOfMemory = true;
        }
        setp(buffer, buffer + sizeof buffer);
        return outOfMemory ? -1 : 0;
    }

public:
    bool ranOutOfMemory() const { return outOfMemory; }

private:
    bool outOfMemory = false;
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

// A file's bytes as read once, under the file's name: what was checked is what gets parsed.
class BytesInputSource : public xercesc::InputSource {
public:
    BytesInputSource(std::string bytes, std::u16string const& systemId)
        : xercesc::InputSource(systemId.c_str()), bytes(std::move(bytes))
    {
    }

    xercesc::BinInputStream* makeStream() const override
    {
        return new xercesc::BinMemInputStream(reinterpret_cast<XMLByte const*>(bytes.data()), bytes.size(),
                                              xercesc::BinMemInputStream::BufOpt_Copy);
    }

private:
    std::string const bytes;
};

// The whole file, up to the document size; false with the reason otherwise.
bool readDocument(boost::filesystem::path const& path, std::string& bytes, std::string& problem)
{
    std::ifstream in(path.string(), std::ios::binary);
    if (!in.is_open()) {
        problem = "cannot open " + path.string();
        return false;
    }
    bytes.clear();
    char chunk[65536];
    while (in.read(chunk, sizeof chunk) || in.gcount() > 0) {
        if (bytes.size() + std::size_t(in.gcount()) > Zelm::Limits::XSLT_DOCUMENT_SIZE) {
            problem = path.string() + " is larger than " + std::to_string(Zelm::Limits::XSLT_DOCUMENT_SIZE) + " bytes";
            return false;
        }
        bytes.append(chunk, std::size_t(in.gcount()));
    }
    if (in.bad()) {
        problem = "cannot read " + path.string();
        return false;
    }
    return true;
}

// What the stylesheet may open with document(), xsl:include and xsl:import (and entities of those
// documents): regular files inside its own folder, up to the document size. A stylesheet given as
// text has no folder and opens nothing. A refused document is one that cannot be read, which XSLT
// makes an empty node-set. While the stylesheet compiles, its parser has no bounds of ours, so
// each file is first parsed with them (checking); what the transformation reads goes through a
// bounded parser anyway.
class StylesheetFolderResolver : public xercesc::EntityResolver {
public:
    void setFolder(boost::filesystem::path const& stylesheet)
    {
        boost::system::error_code ec;
        folder = boost::filesystem::weakly_canonical(boost::filesystem::absolute(stylesheet), ec).parent_path();
    }
    void setChecking(bool on) { checking = on; }
    // An unchecking resolver of the same folder.
    void copyFolder(StylesheetFolderResolver const& other) { folder = other.folder; }

    xercesc::InputSource* resolveEntity(const XMLCh* const, const XMLCh* const systemId) override;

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
        // Xalan-C asks for an included stylesheet as "file:" and the absolute path.
        static std::string const shortFileScheme = "file:/";
        if (id.compare(0, fileScheme.size(), fileScheme) == 0)
            id.erase(0, fileScheme.size());
        else if (id.compare(0, shortFileScheme.size(), shortFileScheme) == 0)
            id.erase(0, shortFileScheme.size() - 1);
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
    bool checking = false;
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

// Parses with external entities refused (unless given a resolver), entity expansion and nesting
// bounded: the documents to transform, what document() reads while they are transformed, and the
// stylesheet files checked before they compile.
class GuardedSourceLiaison : public xalanc::XalanSourceTreeParserLiaison {
public:
    explicit GuardedSourceLiaison(xercesc::EntityResolver* resolver = nullptr)
        : xalanc::XalanSourceTreeParserLiaison(memoryManager()), entityLimits(Zelm::Limits::XSLT_NESTING_DEPTH)
    {
        setEntityResolver(resolver ? resolver : &refuseAll);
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

// What a transformation parses besides its document (the files document() reads) goes through a
// guarded parser as well: Xalan-C asks the parsed source for the parser of the transformation.
class GuardedSourceHelper : public xalanc::XalanParsedSourceHelper {
public:
    explicit GuardedSourceHelper(xalanc::XalanSourceTreeDOMSupport const& source) : domSupport(liaison, source) {}

    xalanc::DOMSupport& getDOMSupport() override { return domSupport; }
    xalanc::XMLParserLiaison& getParserLiaison() override { return liaison; }

private:
    GuardedSourceLiaison liaison;
    xalanc::XalanDefaultParsedSourceDOMSupport domSupport;
};

class GuardedParsedSource : public xalanc::XalanParsedSource {
public:
    GuardedParsedSource(xalanc::XalanSourceTreeDocument* document, xalanc::XalanSourceTreeDOMSupport& domSupport,
                        std::u16string const& uri)
        : document(document), domSupport(domSupport), uri(uri.c_str(), memoryManager())
    {
    }

    xalanc::XalanDocument* getDocument() const override { return document; }
    // Xalan-C destroys the helper through the memory manager it passes.
    xalanc::XalanParsedSourceHelper* createHelper(xalanc::MemoryManager& manager) const override
    {
        void* memory = manager.allocate(sizeof(GuardedSourceHelper));
        try {
            return new (memory) GuardedSourceHelper(domSupport);
        } catch (...) {
            manager.deallocate(memory);
            throw;
        }
    }
    xalanc::XalanDOMString const& getURI() const override { return uri; }

private:
    xalanc::XalanSourceTreeDocument* document;
    xalanc::XalanSourceTreeDOMSupport& domSupport;
    xalanc::XalanDOMString uri;
};

char const* const COMPILE_FAILED = "Failed to compile XSLT";

std::string withDetail(char const* what, char const* detail)
{
    std::string text = what;
    if (detail && *detail)
        text += std::string(": ") + detail;
    return text;
}

std::string parseMessage(xercesc::SAXParseException const& e)
{
    std::ostringstream text;
    text << GDRV::XMLChtoString(e.getMessage()) << " (line " << e.getLineNumber() << ", column " << e.getColumnNumber()
         << ")";
    return text.str();
}

// Runs the work and turns whatever it throws into std::runtime_error with the failure's text:
// the parsers' and Xalan-C's exceptions, and running out of memory, which Xalan-C reports with an
// exception of Xerces-C's that nothing else catches.
template <class Work>
auto failingWith(char const* what, Work work) -> decltype(work())
{
    try {
        return work();
    } catch (xercesc::SAXParseException const& e) {
        throw std::runtime_error(withDetail(what, parseMessage(e).c_str()));
    } catch (xercesc::SAXException const& e) {
        throw std::runtime_error(withDetail(what, GDRV::XMLChtoString(e.getMessage()).c_str()));
    } catch (xercesc::OutOfMemoryException const&) {
        throw std::runtime_error(withDetail(what, "out of memory"));
    } catch (xercesc::XMLException const& e) {
        throw std::runtime_error(withDetail(what, GDRV::XMLChtoString(e.getMessage()).c_str()));
    } catch (xalanc::XSLException const& e) {
        xalanc::XalanDOMString text(memoryManager());
        e.defaultFormat(text);
        throw std::runtime_error(withDetail(what, GDRV::XMLChtoString(text.c_str()).c_str()));
    } catch (xalanc::XalanDOMException const&) {
        throw std::runtime_error(withDetail(what, "the document cannot be built"));
    } catch (std::bad_alloc const&) {
        throw std::runtime_error(withDetail(what, "out of memory"));
    }
}

// The document, parsed by the liaison, which owns it; throws what the parse throws.
xalanc::XalanSourceTreeDocument* parseDocument(GuardedSourceLiaison& liaison, std::string const& bytes,
                                               std::string const& systemId)
{
    std::istringstream in(bytes);
    xalanc::XSLTInputSource input(&in, memoryManager());
    std::u16string const id = utf16(systemId);
    if (!systemId.empty())
        input.setSystemId(id.c_str());
    xalanc::XalanDOMString const identifier(memoryManager());
    return liaison.mapDocument(liaison.parseXMLStream(input, identifier));
}

// Parses a file of the stylesheet's before the unbounded parser of the compilation reads it; the
// entities it opens come from the same folder, read within the same bounds.
void checkStylesheetDocument(StylesheetFolderResolver const& resolver, std::string const& bytes,
                             std::string const& systemId)
{
    StylesheetFolderResolver entities;
    entities.copyFolder(resolver);
    GuardedSourceLiaison liaison(&entities);
    parseDocument(liaison, bytes, systemId);
}

xercesc::InputSource* StylesheetFolderResolver::resolveEntity(const XMLCh* const, const XMLCh* const systemId)
{
    if (!folder.empty() && systemId) {
        boost::filesystem::path const file = inFolder(GDRV::XMLChtoString(systemId));
        std::string bytes;
        std::string problem;
        if (!file.empty()) {
            if (!readDocument(file, bytes, problem))
                throw xercesc::SAXException(utf16(problem).c_str());
            if (checking)
                checkStylesheetDocument(*this, bytes, file.string());
            std::u16string const name = utf16(file.string());
            return new BytesInputSource(std::move(bytes), name);
        }
    }
    GDRV::refuseExternalEntity(systemId, nullptr);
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

    // The stylesheet's bytes are parsed within the bounds first; then Xalan-C compiles the input.
    void compile(std::string const& bytes, std::string const& systemId, xalanc::XSLTInputSource const& input)
    {
        char const* const what = COMPILE_FAILED;
        failingWith(what, [&] { checkStylesheetDocument(resolver, bytes, systemId); });
        struct Checking {
            StylesheetFolderResolver& resolver;
            ~Checking() { resolver.setChecking(false); }
        } const checking{resolver};
        resolver.setChecking(true);
        int const result = failingWith(what, [&] { return transformer.compileStylesheet(input, stylesheet); });
        if (result != 0 || !stylesheet)
            throw std::runtime_error(withDetail(what, transformer.getLastError()));
    }

    StylesheetFolderResolver& folderResolver() { return resolver; }

    std::string transformText(std::string const& xml) override
    {
        if (xml.size() > Zelm::Limits::XSLT_DOCUMENT_SIZE)
            throw std::runtime_error(withDetail(
                FAILED, ("the document is larger than " + std::to_string(Zelm::Limits::XSLT_DOCUMENT_SIZE) + " bytes").c_str()));
        return failingWith(FAILED, [&] { return transform(xml, std::string()); });
    }

    std::string transformFile(boost::filesystem::path const& path) override
    {
        return failingWith(FAILED, [&] {
            std::string bytes;
            std::string problem;
            if (!readDocument(path, bytes, problem))
                throw std::runtime_error(withDetail(FAILED, problem.c_str()));
            return transform(bytes, path.string());
        });
    }

private:
    static constexpr char const* FAILED = "XSLT transformation has failed";

    std::string transform(std::string const& xml, std::string const& uri)
    {
        GuardedSourceLiaison liaison;
        xalanc::XalanSourceTreeDOMSupport domSupport(liaison);
        xalanc::XalanSourceTreeDocument* const document
            = failingWith(FAILED, [&] { return parseDocument(liaison, xml, uri); });
        if (!document)
            throw std::runtime_error(FAILED);
        GuardedParsedSource const parsed(document, domSupport, utf16(uri));

        std::string result;
        StringAppendBuffer buffer(result);
        std::ostream out(&buffer);
        xalanc::XSLTResultTarget target(out, memoryManager());
        int const status = failingWith(FAILED, [&] { return transformer.transform(parsed, stylesheet, target); });
        if (status == 0)
            out.flush();
        if (buffer.ranOutOfMemory())
            throw std::runtime_error(withDetail(FAILED, "out of memory"));
        if (status != 0)
            throw std::runtime_error(withDetail(FAILED, transformer.getLastError()));
        return result;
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
    return failingWith(COMPILE_FAILED, [&] {
        std::unique_ptr<XmlXsltProcessorImpl> processor(new XmlXsltProcessorImpl);
        processor->folderResolver().setFolder(stylesheet);
        std::string bytes;
        std::string problem;
        if (!readDocument(stylesheet, bytes, problem))
            throw std::runtime_error(withDetail(COMPILE_FAILED, problem.c_str()));
        std::u16string const systemId = utf16(stylesheet.string());
        processor->compile(bytes, stylesheet.string(), xalanc::XSLTInputSource(systemId.c_str(), memoryManager()));
        return std::unique_ptr<XmlXsltProcessor>(std::move(processor));
    });
}

std::unique_ptr<XmlXsltProcessor> CreateXmlXsltProcessor(std::string const& stylesheetText)
{
    if (stylesheetText.size() > Zelm::Limits::XSLT_DOCUMENT_SIZE)
        throw std::runtime_error(withDetail(
            COMPILE_FAILED,
            ("the stylesheet is larger than " + std::to_string(Zelm::Limits::XSLT_DOCUMENT_SIZE) + " bytes").c_str()));
    return failingWith(COMPILE_FAILED, [&] {
        std::unique_ptr<XmlXsltProcessorImpl> processor(new XmlXsltProcessorImpl);
        std::istringstream in(stylesheetText);
        processor->compile(stylesheetText, std::string(), xalanc::XSLTInputSource(&in, memoryManager()));
        return std::unique_ptr<XmlXsltProcessor>(std::move(processor));
    });
}

} // namespace Utility
} // namespace Zelm
