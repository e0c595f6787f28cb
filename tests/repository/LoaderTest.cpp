// The repository loader: its return convention, the one failure line, schema validation and the
// documents it refuses to expand or follow.
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include <gtest/gtest.h>
#include <xercesc/framework/MemBufInputSource.hpp>
#include <xercesc/sax/SAXParseException.hpp>
#include <xercesc/sax2/SAX2XMLReader.hpp>

#include "DeviceInfo/src/RepoLoader.h"
#include "ReaderHarness.h"
#include "support/RecordingLogger.h"

using namespace Zelm::GDRV;
using KovraTest::describe;

namespace {

std::string const SCHEMA = std::string(KOVRA_SOURCE_DIR) + "/DeviceInfo/schema/DriverDescription.xsd";

// Files of one test in a private directory, removed at its end.
class TempFiles {
public:
    TempFiles()
        : dir(std::filesystem::temp_directory_path()
              / ("kovra-loader-" + std::to_string(::getpid()) + "-" + std::to_string(counter++)))
    {
        std::filesystem::create_directories(dir);
    }
    ~TempFiles() { std::filesystem::remove_all(dir); }

    std::string write(std::string const& name, std::string const& text) const
    {
        std::string const path = (dir / name).string();
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }

    std::filesystem::path const dir;

private:
    static inline int counter = 0;
};

std::string const BASE = describe("<videoSource id='vs1'/><device><model><name>M1</name></model>"
                                  "<videoSourceRef id='vs1'/></device>");

// Loads with the schema set or not; the logger gets the line.
bool load(std::string const& path, DriverInfo& info, KovraTest::RecordingLogger& logger, bool withSchema)
{
    RepoLoader loader(&logger);
    if (withSchema)
        loader.setValidateBySchema(DESCRIPTION_NAMESPACE, SCHEMA);
    return loader.load(path.c_str(), info);
}

std::string failureLine(std::string const& path, bool withSchema, DriverInfo* out = nullptr)
{
    KovraTest::RecordingLogger logger(3);
    DriverInfo info;
    bool const failed = load(path, info, logger, withSchema);
    if (out)
        *out = info;
    EXPECT_TRUE(failed) << path;
    EXPECT_EQ(1u, logger.count()) << path;
    return logger.count() ? logger.records()[0].text : std::string();
}

// Feeds the parser with nothing and throws what it is given instead.
class ThrowingLoader : public RepoLoader {
public:
    ThrowingLoader(Zelm::ILogger* logger, std::function<void()> thrower) : RepoLoader(logger), thrower(thrower) {}
    void parse(void*, const char*) override { thrower(); }

private:
    std::function<void()> thrower;
};

} // namespace

TEST(RepoLoader, ReturnsFalseOnSuccessAndLogsNothing)
{
    for (bool withSchema : {false, true}) {
        KovraTest::RecordingLogger logger(0);
        DriverInfo info;
        EXPECT_FALSE(load(KovraTest::dataFile("sample.xml"), info, logger, withSchema)) << withSchema;
        EXPECT_EQ(0u, logger.count()) << (logger.count() ? logger.texts()[0] : "");
        EXPECT_EQ("Sample Cameras", info.name);
        EXPECT_EQ(2u, info.devices.size());
    }
}

TEST(RepoLoader, UndefinedReferenceFailsWithOneErrorLine)
{
    TempFiles files;
    std::string const path = files.write(
        "vs9.xml", describe("<videoSource id='vs1'/><device><videoSourceRef id='vs9'/></device>"));
    KovraTest::RecordingLogger logger(3);
    DriverInfo info;
    EXPECT_TRUE(load(path, info, logger, false));
    ASSERT_EQ(1u, logger.count());
    KovraTest::LogRecord const record = logger.records()[0];
    EXPECT_EQ("Failed to load repository '" + path + "': Referenced element with id 'vs9' is not defined.",
              record.text);
    EXPECT_EQ(3u, record.level);
    EXPECT_EQ("load", record.function);
    EXPECT_NE(std::string::npos, record.file.find("DeviceInfo/src/RepoLoader"));
    // Written without asking the threshold; the description stays as read.
    EXPECT_EQ(0u, logger.levelQueries());
    EXPECT_EQ(1u, info.devices.size());
}

TEST(RepoLoader, SchemaBreaksAreFoundOnlyWithTheSchema)
{
    TempFiles files;
    // An element of the description namespace the readers skip but the schema does not allow.
    std::string const path = files.write("extra.xml", describe("<camera id='c'/>"));
    std::string const line = failureLine(path, true);
    EXPECT_EQ(0u, line.find("Failed to load repository '" + path + "': SAXParseException: ")) << line;
    EXPECT_NE(std::string::npos, line.find("; At file: ")) << line;
    EXPECT_NE(std::string::npos, line.find("extra.xml; Line number: 1; Column number: ")) << line;

    KovraTest::RecordingLogger logger(0);
    DriverInfo info;
    EXPECT_FALSE(load(path, info, logger, false));
    EXPECT_EQ(0u, logger.count());
}

TEST(RepoLoader, FailureLinesByKind)
{
    TempFiles files;
    std::string const path = files.write("broken.xml", describe("<device>\n<telemetryRef/></device>"));
    EXPECT_EQ("Failed to load repository '" + path + "': SAXParseException: Missing required attribute; At file: " + path
                  + "; Line number: 2; Column number: 16",
              failureLine(path, false));

    std::string const missing = (files.dir / "missing.xml").string();
    EXPECT_EQ(0u, failureLine(missing, false).find("Failed to load repository '" + missing + "': "));

    KovraTest::RecordingLogger logger(3);
    DriverInfo info;
    // A reader error raised without a locator has no file, and line and column 0.
    EXPECT_TRUE(ThrowingLoader(&logger, [] {
                    throw xercesc::SAXParseException(u"The data is inconsistent", nullptr, nullptr, 0, 0);
                }).load("x.xml", info));
    EXPECT_TRUE(ThrowingLoader(&logger, [] { throw std::runtime_error("no memory card"); }).load("y.xml", info));
    EXPECT_TRUE(ThrowingLoader(&logger, [] { throw xercesc::SAXException(u"stopped"); }).load("z.xml", info));
    std::vector<std::string> const texts = logger.texts();
    ASSERT_EQ(3u, texts.size());
    EXPECT_EQ("Failed to load repository 'x.xml': SAXParseException: The data is inconsistent; Line number: 0; "
              "Column number: 0",
              texts[0]);
    EXPECT_EQ("Failed to load repository 'y.xml': std::exception: no memory card", texts[1]);
    EXPECT_EQ("Failed to load repository 'z.xml': SAXException: stopped", texts[2]);

    // A null logger: the failure is reported by the result alone.
    EXPECT_TRUE(RepoLoader(nullptr).load(path.c_str(), info));
    // Exceptions of other kinds leave load.
    EXPECT_THROW(ThrowingLoader(&logger, [] { throw 42; }).load("w.xml", info), int);
}

TEST(RepoLoader, ParseCanBeFedFromElsewhere)
{
    // A derived loader reads the same readers from a buffer of its own.
    class MemoryLoader : public RepoLoader {
    public:
        MemoryLoader() : RepoLoader(nullptr) {}
        void parse(void* parser, const char*) override
        {
            std::string const text = BASE;
            xercesc::MemBufInputSource input(reinterpret_cast<XMLByte const*>(text.data()), text.size(), "memory");
            static_cast<xercesc::SAX2XMLReader*>(parser)->parse(input);
        }
    } loader;
    DriverInfo info;
    EXPECT_FALSE(loader.load("not-a-file", info));
    EXPECT_EQ("M1", info.devices.at(0).models.at(0).name);
}

TEST(RepoLoader, EntityExpansionIsBounded)
{
    TempFiles files;
    // "Billion laughs": ten levels of ten references.
    std::string laughs = "<?xml version='1.0'?>\n<!DOCTYPE repository [\n<!ENTITY lol0 'lol'>\n";
    for (int i = 1; i < 10; ++i) {
        laughs += "<!ENTITY lol" + std::to_string(i) + " '";
        for (int k = 0; k < 10; ++k)
            laughs += "&lol" + std::to_string(i - 1) + ";";
        laughs += "'>\n";
    }
    laughs += "]>\n" + describe("<device><model><name>&lol9;</name></model></device>");
    // "Quadratic blow-up": one large entity referenced many times.
    std::string const big(100000, 'x');
    std::string quadratic = "<?xml version='1.0'?>\n<!DOCTYPE repository [<!ENTITY big '" + big + "'>]>\n";
    std::string references;
    for (int i = 0; i < 1000; ++i)
        references += "&big;";
    quadratic += describe("<device><model><name>" + references + "</name></model></device>");

    // Without a schema the well-formedness scanner knows no entities of a DTD at all; with one,
    // expansion is bounded.
    for (bool withSchema : {false, true}) {
        DriverInfo info;
        std::string line = failureLine(files.write("laughs.xml", laughs), withSchema, &info);
        EXPECT_NE(std::string::npos, line.find("SAXParseException: ")) << line;
        for (DeviceInfo const& device : info.devices)
            EXPECT_TRUE(device.models.empty() || device.models[0].name.size() < 10000);
        line = failureLine(files.write("quadratic.xml", quadratic), withSchema);
        if (withSchema) {
            EXPECT_NE(std::string::npos, line.find("is longer than 4096 characters")) << line;
        }
    }

    // A few small entities are still fine where entities are read.
    DriverInfo info;
    KovraTest::RecordingLogger logger(0);
    std::string const polite = "<!DOCTYPE repository [<!ENTITY brand 'Acme'>]>"
        + describe("<device><model><brand>&brand;</brand><name>&brand;-1</name></model></device>");
    EXPECT_FALSE(load(files.write("polite.xml", polite), info, logger, true)) << logger.texts().at(0);
    EXPECT_EQ("Acme-1", info.devices.at(0).models.at(0).name);
}

TEST(RepoLoader, ExternalEntitiesAreNotRead)
{
    TempFiles files;
    std::string const secret = files.write("secret.txt", "the device password");
    KovraTest::ListeningPort server;
    std::string const byPath = "<!DOCTYPE repository [<!ENTITY leak SYSTEM '" + secret + "'>]>"
        + describe("<device><model><name>&leak;</name></model></device>");
    std::string const byFileUrl = "<!DOCTYPE repository [<!ENTITY leak SYSTEM 'file://" + secret + "'>]>"
        + describe("<device><model><name>&leak;</name></model></device>");
    std::string const byUrl = "<!DOCTYPE repository [<!ENTITY leak SYSTEM '" + server.url("/leak") + "'>]>"
        + describe("<device><model><name>&leak;</name></model></device>");
    std::string const parameterEntity = "<!DOCTYPE repository [<!ENTITY % remote SYSTEM '" + server.url("/dtd")
        + "'> %remote;]>" + BASE;
    std::string const externalDtd = "<!DOCTYPE repository SYSTEM '" + server.url("/external.dtd") + "'>" + BASE;
    // The document's own schema hint is not followed: the configured schema is the only one read.
    std::string const schemaHint = "<repository xmlns='urn:kovra:driver-description'"
                                   " xmlns:xsi='http://www.w3.org/2001/XMLSchema-instance'"
                                   " xsi:schemaLocation='urn:other "
        + server.url("/other.xsd") + "' type='at:pelto30' version='3'><driver name='d' version='1.0'/>"
                                     "<x:y xmlns:x='urn:other'/></repository>";

    for (bool withSchema : {false, true}) {
        for (std::string const* document : {&byPath, &byFileUrl, &byUrl}) {
            DriverInfo info;
            std::string const line = failureLine(files.write("entity.xml", *document), withSchema, &info);
            if (withSchema) {
                EXPECT_NE(std::string::npos, line.find("External XML entities are not read")) << line;
            }
            EXPECT_EQ(std::string::npos, line.find("the device password")) << line;
            for (DeviceInfo const& device : info.devices) {
                for (ModelInfo const& model : device.models)
                    EXPECT_EQ(std::string::npos, model.name.find("password"));
            }
        }
        // Parameter entities and external DTDs: never asked for without a schema; with one (where
        // Xerces-C loads the DTD whatever the settings) refused.
        for (std::string const* document : {&parameterEntity, &externalDtd}) {
            KovraTest::RecordingLogger logger(0);
            DriverInfo info;
            bool const failed = load(files.write("dtd.xml", *document), info, logger, withSchema);
            EXPECT_EQ(withSchema, failed) << (logger.count() ? logger.texts()[0] : "");
            if (failed) {
                EXPECT_NE(std::string::npos, logger.texts().at(0).find("External XML entities are not read"));
            }
        }
        KovraTest::RecordingLogger logger(0);
        DriverInfo info;
        EXPECT_FALSE(load(files.write("hint.xml", schemaHint), info, logger, withSchema)) << logger.texts().at(0);
    }
    EXPECT_FALSE(server.connected());
}

TEST(RepoLoader, LoadsOnSeveralThreadsAtOnce)
{
    TempFiles files;
    std::string const other = files.write("other.xml", BASE);
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 5; ++i) {
                // Each thread with a loader of its own, some with the schema, so that Xerces-C is
                // initialised and terminated while other threads parse.
                RepoLoader loader(nullptr);
                if (t % 2)
                    loader.setValidateBySchema(DESCRIPTION_NAMESPACE, SCHEMA);
                DriverInfo info;
                std::string const path = t % 3 ? KovraTest::dataFile("sample.xml") : other;
                if (loader.load(path.c_str(), info) || info.devices.empty())
                    ++failures;
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(0, failures.load());
}

// Descriptions shaped to cost: each loads in a child process that must end by itself with bounded
// memory. A long attribute value was copied into the model whole (a 200 MB name took a gigabyte),
// and entities within their own bounds still added megabytes of text.
TEST(RepoLoader, HostileDescriptionsAreBounded)
{
    TempFiles files;
    // Far past the text bound, small enough that the parser's own copies of it stay well inside
    // the memory bound under every sanitizer's shadow memory.
    std::string const longName(4 * 1024 * 1024, 'n');
    std::string const entity(4000, 'e');
    // Each text below the text bound, all of them above the entity text bound.
    std::string devices;
    for (int i = 0; i < 70; ++i)
        devices += "<device><model><name>&e;</name></model></device>";
    std::string longDriverName = describe("");
    longDriverName.replace(longDriverName.find("name='Test'"), 11, "name='" + longName + "'");
    struct Case {
        char const* what;
        std::string document;
        bool withSchema;
        char const* failure;
    } const cases[] = {
        {"a long driver name", longDriverName, false, "The value doesn't confirm schema"},
        {"a long driver name, with the schema", longDriverName, true, "The value doesn't confirm schema"},
        {"a long attribute of a skipped element",
         describe("<x:n xmlns:x='urn:other' v='" + longName + "'/>"), false, "The value doesn't confirm schema"},
        {"entities adding 280000 characters, with the schema",
         "<!DOCTYPE repository [<!ENTITY e '" + entity + "'>]>" + describe(devices),
         true, "XML entities add more than 262144 characters"},
    };
    for (auto const& c : cases) {
        std::string const path = files.write("hostile.xml", c.document);
        KovraTest::BoundedRun const run = KovraTest::runBounded([&] {
            KovraTest::RecordingLogger logger(3);
            DriverInfo info;
            bool const failed = load(path, info, logger, c.withSchema);
            std::string const line = logger.count() ? logger.records()[0].text : std::string();
            bool const modelSmall = info.name.size() < 65536
                && (info.devices.empty() || info.devices[0].models.empty()
                    || info.devices[0].models[0].name.size() < 65536);
            if (!failed || line.find(c.failure) == std::string::npos || !modelSmall)
                std::fprintf(stderr, "%s: %s\n", c.what, line.substr(0, 300).c_str());
            return failed && line.find(c.failure) != std::string::npos && modelSmall;
        });
        EXPECT_TRUE(run.finished) << c.what;
        EXPECT_TRUE(run.passed) << c.what;
        EXPECT_LT(run.grownMiB, 512) << c.what;
    }
}
