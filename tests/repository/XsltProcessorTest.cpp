// The Xerces-C and Xalan-C lifetime guards and the XSLT processor.
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <functional>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <xercesc/util/PlatformUtils.hpp>

#include "DeviceInfo/src/RepoLoader.h"
#include "Limits.h"
#include "ReaderHarness.h"
#include "repository/XmlXsltProcessor.h"

// Allocations from this size on fail on the thread that sets it (0: none fail), so that a test
// can run the processor out of memory in the places it allocates most.
namespace {
// The zero needs no code to run at start-up, so operator new can read it even while globals are
// being initialised. Being thread-local, a limit set by one test thread leaves allocations on
// other threads alone.
thread_local std::size_t failingAllocations = 0;
}

// The replacement allocator pairs malloc with free by design.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t size)
{
    if (failingAllocations != 0 && size >= failingAllocations)
        throw std::bad_alloc();
    // malloc(0) may return null, which would look like exhausted memory, so an empty request asks
    // for one byte.
    if (void* memory = std::malloc(size ? size : 1))
        return memory;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size)
{
    // Going through the single-object form applies the same size limit to arrays.
    return ::operator new(size);
}
void operator delete(void* memory) noexcept
{
    std::free(memory);
}
void operator delete[](void* memory) noexcept
{
    std::free(memory);
}
// The size is dropped because free needs only the pointer.
void operator delete(void* memory, std::size_t) noexcept
{
    std::free(memory);
}
void operator delete[](void* memory, std::size_t) noexcept
{
    std::free(memory);
}

using Zelm::GDRV::RepoLoader;
using Zelm::Utility::CreateXmlXsltProcessor;

namespace {

// Xerces-C keeps its memory manager from initialisation to termination.
bool xercesInitialised()
{
    return xercesc::XMLPlatformUtils::fgMemoryManager != nullptr;
}

// Prints each camera's name and a semicolon, so CAMERAS becomes "front;back;". The text output
// method keeps an XML declaration out of the result, which the tests compare as a whole.
std::string const STYLESHEET = "<xsl:stylesheet version='1.0' xmlns:xsl='http://www.w3.org/1999/XSL/Transform'>"
                               "<xsl:output method='text'/>"
                               "<xsl:template match='/'><xsl:for-each select='//camera'>"
                               "<xsl:value-of select='@name'/>;</xsl:for-each></xsl:template>"
                               "</xsl:stylesheet>";

std::string const CAMERAS = "<cameras><camera name='front'/><camera name='back'/></cameras>";

// A temporary folder with a "styles" subfolder, removed with everything in it on destruction. The
// process id keeps concurrent test processes apart, but two Folder objects alive in one process
// would share a directory, and the first to go would delete the other's files. The path is settled
// in the constructor, so checks run in a child process still use the parent's folder.
class Folder {
public:
    Folder() : dir(std::filesystem::temp_directory_path() / ("kovra-xslt-" + std::to_string(::getpid())))
    {
        std::filesystem::create_directories(dir / "styles");
    }
    ~Folder() { std::filesystem::remove_all(dir); }

    std::string write(std::string const& name, std::string const& text) const
    {
        std::string const path = (dir / name).string();
        // The temporary stream closes at the end of this statement, so the file is complete before
        // its path is returned. Binary mode writes the bytes unchanged. A subfolder in the name
        // must already exist, and the constructor makes only "styles".
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }

    std::filesystem::path const dir;
};

// True only if the action throws a std::runtime_error whose message begins with the prefix. It
// returns false when nothing is thrown, and lets exceptions of other types through to the caller.
// The text is filled for each runtime_error, even one with the wrong prefix, and is left alone
// otherwise.
bool failsWith(std::function<void()> action, std::string const& prefix, std::string* text = nullptr)
{
    try {
        action();
    } catch (std::runtime_error const& e) {
        if (text)
            *text = e.what();
        // compare stops at the end of a short message, so a message shorter than the prefix is
        // simply unequal.
        return std::string(e.what()).compare(0, prefix.size(), prefix) == 0;
    }
    return false;
}

} // namespace

TEST(XercesCUser, FirstUserInitialisesLastTerminates)
{
    // The checks below count from zero users, so a loader or processor left over from elsewhere
    // would make them meaningless.
    ASSERT_FALSE(xercesInitialised()) << "another user is alive in this process";
    // The second round shows that the libraries can be started again after the last user has shut
    // them down.
    for (int round = 0; round < 2; ++round) {
        {
            RepoLoader loader(nullptr);
            EXPECT_TRUE(xercesInitialised());
            {
                RepoLoader second(nullptr);
                // The processor brings Xalan-C up and down; Xerces-C stays for the loader.
                auto processor = CreateXmlXsltProcessor(STYLESHEET);
                EXPECT_EQ("front;back;", processor->transformText(CAMERAS));
            }
            EXPECT_TRUE(xercesInitialised());
            // The inner loader and processor are gone here while the outer loader lives on, so
            // this processor starts from a partly released state and must still work.
            auto again = CreateXmlXsltProcessor(STYLESHEET);
            EXPECT_EQ("front;back;", again->transformText(CAMERAS));
        }
        // The processor and the outer loader have both left scope, so no user remains.
        EXPECT_FALSE(xercesInitialised());
    }
}

TEST(XercesCUser, UsedFromSeveralThreadsAtOnce)
{
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        // Odd threads create processors and even ones loaders, so both kinds of guard start and
        // end against each other. The thread number is captured by value because the loop goes on
        // changing t while the threads run.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 20; ++i) {
                try {
                    if (t % 2) {
                        auto processor = CreateXmlXsltProcessor(STYLESHEET);
                        if (processor->transformText(CAMERAS) != "front;back;")
                            ++failures;
                    } else {
                        RepoLoader loader(nullptr);
                        Zelm::GDRV::DriverInfo info;
                        // A result that tests true counts as a failure, so load is expected to
                        // report success with one that tests false.
                        if (loader.load(KovraTest::dataFile("sample.xml").c_str(), info))
                            ++failures;
                    }
                } catch (std::exception const&) {
                    // An exception leaving a thread's function would end the whole process through
                    // std::terminate, so it is counted instead.
                    ++failures;
                }
            }
        });
    }
    // The threads hold references to failures and must be joined before it is read. Joining also
    // ensures that each loader and processor is gone before the final check that Xerces-C is down.
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(0, failures.load());
    EXPECT_FALSE(xercesInitialised());
}

TEST(XmlXsltProcessor, TransformsTextAndFiles)
{
    Folder folder;
    std::string const stylesheet = folder.write("styles/list.xsl", STYLESHEET);
    std::string const document = folder.write("cameras.xml", CAMERAS);
    // The argument's type picks the overload: a path is read as a file, while a string is the
    // stylesheet itself. Both processors must behave alike.
    std::unique_ptr<Zelm::Utility::XmlXsltProcessor> processors[] = {
        CreateXmlXsltProcessor(boost::filesystem::path(stylesheet)), CreateXmlXsltProcessor(STYLESHEET)};
    for (auto const& processor : processors) {
        EXPECT_EQ("front;back;", processor->transformText(CAMERAS));
        EXPECT_EQ("front;back;", processor->transformFile(boost::filesystem::path(document)));
        // Output larger than the result buffer arrives whole.
        std::string many = "<cameras>";
        for (int i = 0; i < 2000; ++i)
            many += "<camera name='c" + std::to_string(i) + "'/>";
        many += "</cameras>";
        // The 2000 names with their semicolons make 10890 characters: 10 of 3, 90 of 4, 900 of 5
        // and 1000 of 6.
        std::string const result = processor->transformText(many);
        EXPECT_EQ(0u, result.find("c0;c1;"));
        // "c1999;" has six characters, so finding it at size - 6 means that it ends the output and
        // nothing follows it.
        EXPECT_EQ(result.size() - 6, result.rfind("c1999;"));
    }
}

TEST(XmlXsltProcessor, FailuresAreRuntimeErrors)
{
    EXPECT_TRUE(failsWith([] { CreateXmlXsltProcessor(std::string("<xsl:stylesheet")); }, "Failed to compile XSLT"));
    EXPECT_TRUE(failsWith([] { CreateXmlXsltProcessor(boost::filesystem::path("/nonexistent/style.xsl")); },
                          "Failed to compile XSLT"));

    auto processor = CreateXmlXsltProcessor(STYLESHEET);
    std::string text;
    EXPECT_TRUE(failsWith([&] { processor->transformText("<cameras><camera></cameras>"); },
                          "XSLT transformation has failed", &text));
    // The separator shows that a reason follows the general prefix.
    EXPECT_NE(std::string::npos, text.find(": ")) << text;
    EXPECT_TRUE(failsWith([&] { processor->transformFile("/nonexistent/cameras.xml"); },
                          "XSLT transformation has failed"));
    // The processor stays usable.
    EXPECT_EQ("front;back;", processor->transformText(CAMERAS));
}

TEST(XmlXsltProcessor, DocumentsOpenNothingAndExpandLittle)
{
    Folder folder;
    KovraTest::ListeningPort server;
    std::string const secret = folder.write("secret.txt", "the device password");
    // Prints the cameras' texts.
    auto processor = CreateXmlXsltProcessor(std::string(
        "<xsl:stylesheet version='1.0' xmlns:xsl='http://www.w3.org/1999/XSL/Transform'><xsl:output method='text'/>"
        "<xsl:template match='/'><xsl:value-of select='//camera'/></xsl:template></xsl:stylesheet>"));
    // The stylesheet prints the camera's text, so the content of an entity that was read would end
    // up in the result.
    auto entityDocument = [](std::string const& systemId) {
        return "<!DOCTYPE cameras [<!ENTITY leak SYSTEM '" + systemId + "'>]><cameras><camera>&leak;</camera></cameras>";
    };
    // Each entity refers ten times to the one before it, so l1 stands for 10 copies of "lol", l2
    // for 100 and l9 for a thousand million, about three gigabytes of text from a document of a
    // few hundred bytes.
    std::string laughs = "<!DOCTYPE cameras [<!ENTITY l0 'lol'>";
    for (int i = 1; i < 10; ++i) {
        laughs += "<!ENTITY l" + std::to_string(i) + " '";
        for (int k = 0; k < 10; ++k)
            laughs += "&l" + std::to_string(i - 1) + ";";
        laughs += "'>";
    }
    laughs += "]><cameras><camera>&l9;</camera></cameras>";
    std::string const externalDtd = "<!DOCTYPE cameras SYSTEM '" + server.url("/cameras.dtd")
        + "'><cameras><camera>front</camera></cameras>";

    // The same file is named by plain path and by file URL, because the two forms may reach the
    // resolver differently. The third document points at the listening port, and the last needs no
    // outside resource at all.
    for (std::string const& document : {entityDocument(secret), entityDocument("file://" + secret),
                                        entityDocument(server.url("/leak")), laughs}) {
        std::string text;
        EXPECT_TRUE(failsWith([&] { processor->transformText(document); }, "XSLT transformation has failed", &text))
            << text;
        // The error text must not quote the file either, since it is handed on to the caller.
        EXPECT_EQ(std::string::npos, text.find("the device password")) << text;
    }
    std::string text;
    // A document read from a file has a location of its own, unlike one passed as text, so the
    // refusal is checked for this route too. The message must name the rule, which tells a refusal
    // from a file that merely could not be opened.
    EXPECT_TRUE(failsWith([&] { processor->transformFile(folder.write("leak.xml", entityDocument(secret))); },
                          "XSLT transformation has failed", &text));
    EXPECT_NE(std::string::npos, text.find("External XML entities are not read")) << text;
    // An external DTD is not fetched; the document itself transforms.
    EXPECT_EQ("front", processor->transformText(externalDtd));
    // Checked after the entity and the DTD have both named this port, so it covers the two of
    // them.
    EXPECT_FALSE(server.connected());
    // Internal entities of modest size still expand.
    EXPECT_EQ("Acme", processor->transformText("<!DOCTYPE c [<!ENTITY b 'Acme'>]><cameras><camera>&b;</camera></cameras>"));
}

TEST(XmlXsltProcessor, DocumentFunctionStaysInTheStylesheetFolder)
{
    Folder folder;
    KovraTest::ListeningPort server;
    folder.write("styles/names.xml", "<names><name>beside</name></names>");
    folder.write("outside.xml", "<names><name>outside</name></names>");
    // The argument is inserted as an XPath expression: 'names.xml' with its quotes is a fixed
    // name, while /ask/@file takes the name from the document being transformed.
    auto stylesheet = [](std::string const& argument) {
        return "<xsl:stylesheet version='1.0' xmlns:xsl='http://www.w3.org/1999/XSL/Transform'>"
               "<xsl:output method='text'/><xsl:template match='/'>"
               "<xsl:value-of select=\"document("
            + argument + ")//name\"/></xsl:template></xsl:stylesheet>";
    };
    // A name in the stylesheet is relative to its folder.
    auto const literal = CreateXmlXsltProcessor(boost::filesystem::path(folder.write("styles/literal.xsl",
                                                                                      stylesheet("'names.xml'"))));
    EXPECT_EQ("beside", literal->transformText("<ask/>"));

    // A name taken from the device's answer reads nothing outside the folder: a refused document
    // is one that cannot be read, an empty node-set.
    auto const lookup = CreateXmlXsltProcessor(boost::filesystem::path(folder.write("styles/lookup.xsl",
                                                                                     stylesheet("/ask/@file"))));
    // An absolute path, because XSLT resolves a name taken from a node against that node's own
    // document and not against the stylesheet.
    std::string const inside = (folder.dir / "styles" / "names.xml").string();
    // Shows that this stylesheet does read a permitted file, so the empty results below come from
    // refusals and not from a lookup that never works.
    EXPECT_EQ("beside", lookup->transformText("<ask file='" + inside + "'/>"));
    std::string const outside = (folder.dir / "outside.xml").string();
    auto const fromText = CreateXmlXsltProcessor(stylesheet("/ask/@file"));
    // The fourth name begins with the permitted folder and leaves it through "..", so comparing
    // the start of the path without resolving it first would let it pass.
    for (std::string const& file : {std::string("../outside.xml"), outside, "file://" + outside,
                                    (folder.dir / "styles" / ".." / "outside.xml").string(), server.url("/names.xml"),
                                    std::string("/etc/passwd")}) {
        // outside.xml holds a name element, so reading it would print "outside" instead of
        // nothing.
        std::string const ask = "<ask file='" + file + "'/>";
        EXPECT_EQ("", lookup->transformText(ask)) << file;
        EXPECT_EQ("", fromText->transformText(ask)) << file;
    }
    // A stylesheet given as text has no folder to read from.
    EXPECT_EQ("", fromText->transformText("<ask file='" + inside + "'/>"));
    // Here the path stands in the stylesheet itself and not in the document, and it is still
    // refused, because the rule depends on how the stylesheet was given and not on where the name
    // comes from.
    auto const literalText = CreateXmlXsltProcessor(stylesheet("'" + inside + "'"));
    EXPECT_EQ("", literalText->transformText("<ask/>"));
    EXPECT_FALSE(server.connected());
}

namespace {

// Copies a document by applying itself to each attribute and child node, so the depth of the
// template calls follows the nesting of the input. That makes it the stylesheet for the nesting
// and size cases.
std::string const IDENTITY = "<xsl:stylesheet version='1.0' xmlns:xsl='http://www.w3.org/1999/XSL/Transform'>"
                             "<xsl:template match='@*|node()'><xsl:copy><xsl:apply-templates select='@*|node()'/>"
                             "</xsl:copy></xsl:template></xsl:stylesheet>";

// Ten levels of ten references to "lol" in the internal subset of a document whose root is root.
std::string laughsSubset(std::string const& root)
{
    // Only the prolog is built here. The caller appends the root element, whose name has to match
    // the one in the DOCTYPE for the document to be valid, and refers to l9 there to set off the
    // full expansion.
    std::string subset = "<!DOCTYPE " + root + " [<!ENTITY l0 'lol'>";
    for (int i = 1; i < 10; ++i) {
        subset += "<!ENTITY l" + std::to_string(i) + " '";
        for (int k = 0; k < 10; ++k)
            subset += "&l" + std::to_string(i - 1) + ";";
        subset += "'>";
    }
    return subset + "]>";
}

// Both arguments are inserted as raw markup. The prolog is empty or a DOCTYPE, since it stands
// before the root element, and entity references in the body are expanded when the stylesheet is
// parsed, before any transformation.
std::string stylesheetWith(std::string const& prolog, std::string const& templateBody)
{
    return prolog + "<xsl:stylesheet version='1.0' xmlns:xsl='http://www.w3.org/1999/XSL/Transform'>"
                    "<xsl:output method='text'/><xsl:template match='/'>"
        + templateBody + "</xsl:template></xsl:stylesheet>";
}

// nested(2) gives <n><n>x</n></n>. The only text is the x, whatever the depth, and zero levels
// leave a bare x, which is no XML document.
std::string nested(int levels)
{
    std::string xml;
    for (int i = 0; i < levels; ++i)
        xml += "<n>";
    xml += "x";
    for (int i = 0; i < levels; ++i)
        xml += "</n>";
    return xml;
}

// The failure's text begins with the prefix and holds the detail.
bool refused(std::function<void()> action, std::string const& prefix, std::string const& detail)
{
    std::string text;
    // An empty detail is found in any text, so passing "" checks the prefix alone.
    if (failsWith(action, prefix, &text) && text.find(detail) != std::string::npos)
        return true;
    // The caller gets only a bool back from the child process, so the reason is printed here. An
    // empty last field means that no runtime_error was thrown.
    std::fprintf(stderr, "not refused as expected (%s ... %s): %s\n", prefix.c_str(), detail.c_str(), text.c_str());
    return false;
}

} // namespace

// Documents and stylesheets an attacker could shape, each parsed and transformed in a child
// process that must end by itself within its time with bounded memory: deep nesting cost a minute,
// entity chains in the stylesheet or in what it reads ran out of memory.
TEST(XmlXsltProcessor, HostileInputIsBoundedEverywhere)
{
    Folder folder;
    std::string const failed = "XSLT transformation has failed";
    std::string const compileFailed = "Failed to compile XSLT";
    // Placed in the stylesheets' own folder, where document() may read, so that the entity limits
    // and not the folder rule are what is tested.
    folder.write("styles/laughs.xml", laughsSubset("names") + "<names><name>&l9;</name></names>");
    // The template holding the reference is never called, so the expansion has to be stopped while
    // the stylesheet is compiled.
    folder.write("styles/laughs.xsl",
                 laughsSubset("xsl:stylesheet") + "<xsl:stylesheet version='1.0' "
                 "xmlns:xsl='http://www.w3.org/1999/XSL/Transform'><xsl:template name='t'>&l9;</xsl:template>"
                 "</xsl:stylesheet>");
    // One level of entities is enough here: 1000 references to 4000 characters add 4,000,000
    // characters to a document of about 7,000. A limit on nesting or on a single entity would not
    // notice it.
    std::string const entity(4000, 'e');
    std::string references;
    for (int i = 0; i < 1000; ++i)
        references += "&e;";
    std::string const wideEntities = "<!DOCTYPE a [<!ENTITY e '" + entity + "'>]><a>" + references + "</a>";
    // The attribute value alone is as long as the limit, so the markup around it takes the
    // document past it, all within a single token.
    std::string const hugeAttribute = "<a name='" + std::string(Zelm::Limits::XSLT_DOCUMENT_SIZE, 'a') + "'/>";

    struct Case {
        char const* what;
        std::function<bool()> check;
    } const cases[] = {
        {"100000 levels through the identity stylesheet",
         [&] {
             return refused([&] { CreateXmlXsltProcessor(IDENTITY)->transformText(nested(100000)); }, failed,
                            "nest deeper than 256 levels");
         }},
        {"entity chain in the stylesheet text",
         [&] {
             return refused([&] { CreateXmlXsltProcessor(stylesheetWith(laughsSubset("xsl:stylesheet"), "&l9;")); },
                            compileFailed, "");
         }},
        {"entity chain in the stylesheet file",
         [&] {
             std::string const path = folder.write("styles/chain.xsl", stylesheetWith(laughsSubset("xsl:stylesheet"), "&l9;"));
             return refused([&] { CreateXmlXsltProcessor(boost::filesystem::path(path)); }, compileFailed, "");
         }},
        {"entity chain in an included stylesheet",
         [&] {
             // The outer stylesheet is harmless by itself, so this passes only if the limits also
             // hold for the files it includes.
             std::string const path = folder.write(
                 "styles/includes.xsl", "<xsl:stylesheet version='1.0' xmlns:xsl='http://www.w3.org/1999/XSL/Transform'>"
                                        "<xsl:include href='laughs.xsl'/></xsl:stylesheet>");
             return refused([&] { CreateXmlXsltProcessor(boost::filesystem::path(path)); }, compileFailed, "");
         }},
        {"entity chain in a document() file",
         [&] {
             std::string const path
                 = folder.write("styles/reads.xsl", stylesheetWith("", "<xsl:value-of select=\"document('laughs.xml')\"/>"));
             std::string result;
             // The result is assigned only when the transformation returns, so it stays empty
             // after an exception.
             bool const threw = failsWith([&] { result = CreateXmlXsltProcessor(boost::filesystem::path(path))->transformText("<a/>"); },
                                          failed);
             // A document that cannot be read is an empty node-set, or the transformation fails.
             return threw || result.empty();
         }},
        {"entities within their own bounds adding megabytes",
         [&] {
             return refused([&] { CreateXmlXsltProcessor(IDENTITY)->transformText(wideEntities); }, failed,
                            "XML entities add more than");
         }},
        {"an attribute past the document size, as text",
         [&] { return refused([&] { CreateXmlXsltProcessor(IDENTITY)->transformText(hugeAttribute); }, failed, "larger than"); }},
        {"an attribute past the document size, as a file",
         [&] {
             std::string const path = folder.write("huge.xml", hugeAttribute);
             return refused([&] { CreateXmlXsltProcessor(IDENTITY)->transformFile(boost::filesystem::path(path)); }, failed,
                            "larger than");
         }},
        {"a stylesheet past the document size",
         [&] {
             // A run of dashes is not well-formed inside an XML comment, so expecting "larger
             // than" means that the size has to be refused before the parser gets to complain
             // about the content.
             std::string const text = stylesheetWith("", "<!--" + std::string(Zelm::Limits::XSLT_DOCUMENT_SIZE, '-') + "-->");
             return refused([&] { CreateXmlXsltProcessor(text); }, compileFailed, "larger than");
         }},
    };
    for (auto const& c : cases) {
        // A child that crashes or runs out of time fails only its own case, and the loop goes on
        // to the next.
        KovraTest::BoundedRun const run = KovraTest::runBounded(c.check);
        EXPECT_TRUE(run.finished) << c.what;
        EXPECT_TRUE(run.passed) << c.what;
        EXPECT_LT(run.grownMiB, 512) << c.what;
    }
}

// Within the bounds everything still works: nesting as deep as the bound, entities, included
// stylesheets and document() files of the folder.
TEST(XmlXsltProcessor, InputWithinTheBoundsTransforms)
{
    Folder folder;
    folder.write("styles/names.xml", "<!DOCTYPE names [<!ENTITY b 'Acme'>]><names><name>&b;</name></names>");
    folder.write("styles/part.xsl", "<xsl:stylesheet version='1.0' xmlns:xsl='http://www.w3.org/1999/XSL/Transform'>"
                                    "<xsl:template name='names'><xsl:value-of select=\"document('names.xml')//name\"/>"
                                    "</xsl:template></xsl:stylesheet>");
    // Prints the name read by the included template, a colon and the number of characters of text
    // in the document. One result therefore shows that the include, the document() file with its
    // entity, and the input all came through.
    std::string const path = folder.write(
        "styles/main.xsl", "<xsl:stylesheet version='1.0' xmlns:xsl='http://www.w3.org/1999/XSL/Transform'>"
                           "<xsl:include href='part.xsl'/><xsl:output method='text'/><xsl:template match='/'>"
                           "<xsl:call-template name='names'/>:<xsl:value-of select='string-length(/)'/>"
                           "</xsl:template></xsl:stylesheet>");
    auto const processor = CreateXmlXsltProcessor(boost::filesystem::path(path));
    // The only text in the nested document is its single x, hence the 1.
    EXPECT_EQ("Acme:1", processor->transformText(nested(Zelm::Limits::XSLT_NESTING_DEPTH)));
    std::string const entity(1000, 'e');
    // 100 references to 1000 characters make the 100000.
    EXPECT_EQ("Acme:100000",
              processor->transformText("<!DOCTYPE a [<!ENTITY e '" + entity + "'>]><a>" + [] {
                  std::string references;
                  for (int i = 0; i < 100; ++i)
                      references += "&e;";
                  return references;
              }() + "</a>"));
    // One level more than the depth accepted above must fail, which pins the limit to the exact
    // value.
    EXPECT_TRUE(failsWith([&] { processor->transformText(nested(Zelm::Limits::XSLT_NESTING_DEPTH + 1)); },
                          "XSLT transformation has failed"));
}

// Out of memory inside the compilation, the parse or the transformation reaches the caller as the
// processor's error: Xalan-C reports it with an exception that escaped every catch and aborted.
TEST(XmlXsltProcessor, OutOfMemoryIsTheProcessorsError)
{
    // At one byte a character this already exceeds the failing size of 2,097,152 bytes, so any
    // buffer holding the whole text in one piece cannot be allocated.
    std::string const text(3000000, 't');
    std::string const large = stylesheetWith("", text);
    std::string const largeDocument = "<a>" + text + "</a>";
    // Three megabytes of output from small text nodes.
    std::string const repeats = stylesheetWith("", "<xsl:for-each select='//b'><xsl:value-of select='.'/>"
                                                   "<xsl:value-of select='.'/><xsl:value-of select='.'/></xsl:for-each>");
    // The input is only about 1,000,000 bytes in texts of 100,000 each, while printing every text
    // three times gives 3,000,000 bytes. The input stays below the failing size and the collected
    // result goes above it.
    std::string document = "<a>";
    for (int i = 0; i < 10; ++i)
        document += "<b>" + std::string(100000, 'r') + "</b>";
    document += "</a>";
    // Allocations of 2 MiB and more fail while the processor runs.
    auto starved = [](auto action) {
        // The limit is lifted on both ways out, and before the exception travels on, so that
        // building and checking the message afterwards is not starved as well.
        failingAllocations = 1 << 21;
        try {
            action();
        } catch (...) {
            failingAllocations = 0;
            throw;
        }
        failingAllocations = 0;
    };
    struct Case {
        char const* what;
        std::function<void()> action;
        char const* prefix;
    } const cases[] = {
        {"compiling a stylesheet with a large text", [&] { starved([&] { CreateXmlXsltProcessor(large); }); },
         "Failed to compile XSLT"},
        {"parsing a document with a large text",
         [&] {
             // The processor is made before memory runs short, so the failure can come only from
             // the transformation, as the expected prefix says.
             auto const processor = CreateXmlXsltProcessor(IDENTITY);
             starved([&] { processor->transformText(largeDocument); });
         },
         "XSLT transformation has failed"},
        {"writing a large result",
         [&] {
             auto const processor = CreateXmlXsltProcessor(repeats);
             starved([&] { processor->transformText(document); });
         },
         "XSLT transformation has failed"},
    };
    for (auto const& c : cases) {
        // An abort ends only the child and shows up as a failed case here, so the remaining cases
        // still run.
        KovraTest::BoundedRun const run
            = KovraTest::runBounded([&] { return refused(c.action, c.prefix, "out of memory"); });
        EXPECT_TRUE(run.finished) << c.what;
        EXPECT_TRUE(run.passed) << c.what;
    }
}
