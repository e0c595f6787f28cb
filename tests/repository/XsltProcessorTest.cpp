// The Xerces-C and Xalan-C lifetime guards and the XSLT processor.
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <xercesc/util/PlatformUtils.hpp>

#include "DeviceInfo/src/RepoLoader.h"
#include "ReaderHarness.h"
#include "repository/XmlXsltProcessor.h"

using Zelm::GDRV::RepoLoader;
using Zelm::Utility::CreateXmlXsltProcessor;

namespace {

// Xerces-C keeps its memory manager from initialisation to termination.
bool xercesInitialised()
{
    return xercesc::XMLPlatformUtils::fgMemoryManager != nullptr;
}

std::string const STYLESHEET = "<xsl:stylesheet version='1.0' xmlns:xsl='http://www.w3.org/1999/XSL/Transform'>"
                               "<xsl:output method='text'/>"
                               "<xsl:template match='/'><xsl:for-each select='//camera'>"
                               "<xsl:value-of select='@name'/>;</xsl:for-each></xsl:template>"
                               "</xsl:stylesheet>";

std::string const CAMERAS = "<cameras><camera name='front'/><camera name='back'/></cameras>";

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
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }

    std::filesystem::path const dir;
};

bool failsWith(std::function<void()> action, std::string const& prefix, std::string* text = nullptr)
{
    try {
        action();
    } catch (std::runtime_error const& e) {
        if (text)
            *text = e.what();
        return std::string(e.what()).compare(0, prefix.size(), prefix) == 0;
    }
    return false;
}

} // namespace

TEST(XercesCUser, FirstUserInitialisesLastTerminates)
{
    ASSERT_FALSE(xercesInitialised()) << "another user is alive in this process";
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
            auto again = CreateXmlXsltProcessor(STYLESHEET);
            EXPECT_EQ("front;back;", again->transformText(CAMERAS));
        }
        EXPECT_FALSE(xercesInitialised());
    }
}

TEST(XercesCUser, UsedFromSeveralThreadsAtOnce)
{
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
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
                        if (loader.load(KovraTest::dataFile("sample.xml").c_str(), info))
                            ++failures;
                    }
                } catch (std::exception const&) {
                    ++failures;
                }
            }
        });
    }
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
        std::string const result = processor->transformText(many);
        EXPECT_EQ(0u, result.find("c0;c1;"));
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
    auto entityDocument = [](std::string const& systemId) {
        return "<!DOCTYPE cameras [<!ENTITY leak SYSTEM '" + systemId + "'>]><cameras><camera>&leak;</camera></cameras>";
    };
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

    for (std::string const& document : {entityDocument(secret), entityDocument("file://" + secret),
                                        entityDocument(server.url("/leak")), laughs}) {
        std::string text;
        EXPECT_TRUE(failsWith([&] { processor->transformText(document); }, "XSLT transformation has failed", &text))
            << text;
        EXPECT_EQ(std::string::npos, text.find("the device password")) << text;
    }
    std::string text;
    EXPECT_TRUE(failsWith([&] { processor->transformFile(folder.write("leak.xml", entityDocument(secret))); },
                          "XSLT transformation has failed", &text));
    EXPECT_NE(std::string::npos, text.find("External XML entities are not read")) << text;
    // An external DTD is not fetched; the document itself transforms.
    EXPECT_EQ("front", processor->transformText(externalDtd));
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
    std::string const inside = (folder.dir / "styles" / "names.xml").string();
    EXPECT_EQ("beside", lookup->transformText("<ask file='" + inside + "'/>"));
    std::string const outside = (folder.dir / "outside.xml").string();
    auto const fromText = CreateXmlXsltProcessor(stylesheet("/ask/@file"));
    for (std::string const& file : {std::string("../outside.xml"), outside, "file://" + outside,
                                    (folder.dir / "styles" / ".." / "outside.xml").string(), server.url("/names.xml"),
                                    std::string("/etc/passwd")}) {
        std::string const ask = "<ask file='" + file + "'/>";
        EXPECT_EQ("", lookup->transformText(ask)) << file;
        EXPECT_EQ("", fromText->transformText(ask)) << file;
    }
    // A stylesheet given as text has no folder to read from.
    EXPECT_EQ("", fromText->transformText("<ask file='" + inside + "'/>"));
    auto const literalText = CreateXmlXsltProcessor(stylesheet("'" + inside + "'"));
    EXPECT_EQ("", literalText->transformText("<ask/>"));
    EXPECT_FALSE(server.connected());
}
