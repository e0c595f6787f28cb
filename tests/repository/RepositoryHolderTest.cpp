// The per-driver holder of the description: loading from a directory and the model query.
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "ReaderHarness.h"
#include "repository/RepositoryHolder.h"
#include "support/RecordingLogger.h"

using Zelm::Utility::RepositoryHolder;

namespace {

// A scratch directory named after the process id, so test processes running side by side do not
// share it. Two objects alive in one process would have the same path, and the first destructor
// would delete the files of both.
class Directory {
public:
    Directory() : path(std::filesystem::temp_directory_path() / ("kovra-holder-" + std::to_string(::getpid())))
    {
        std::filesystem::create_directories(path);
    }
    ~Directory() { std::filesystem::remove_all(path); }

    void write(std::string const& name, std::string const& text) const
    {
        // The temporary stream is destroyed at the end of the statement, so the file is flushed
        // and closed before a holder reads it. An existing file is truncated, which lets
        // EveryInitStartsEmpty replace the description.
        std::ofstream(path / name, std::ios::binary) << text;
    }

    std::filesystem::path const path;
};

// M2 stands under both devices and is obsolete in both, written once as 'true' and once as '1';
// only its second entry lists a firmware. M3 lists none.
std::string const MODELS = KovraTest::describe(
    "<device><model><name>M1</name><firmware>2.0</firmware><firmware>2.1</firmware></model>"
    "<model obsolete='true'><name>M2</name></model></device>"
    "<device><model obsolete='1'><name>M2</name><firmware>1.0</firmware></model>"
    "<model><name>M3</name></model></device>");

} // namespace

TEST(RepositoryHolder, LoadsFromTheDirectoryWithOrWithoutSlash)
{
    Directory dir;
    dir.write("repo.xml", MODELS);
    for (std::string const& directory : {dir.path.string(), dir.path.string() + "/"}) {
        RepositoryHolder holder("repo.xml", "Sample");
        KovraTest::RecordingLogger logger(0);
        EXPECT_TRUE(holder.init(directory.c_str(), &logger)) << directory;
        // Threshold 0 lies below the warning's level 2, so a count of 0 shows that a successful
        // load reports nothing.
        EXPECT_EQ(0u, logger.count());
        EXPECT_EQ(2u, holder.driverInfo.devices.size());
    }
    RepositoryHolder absolute(dir.path.c_str(), "Sample");
    // With a full path in repositoryFile, an empty directory string must be enough to find the
    // file.
    absolute.repositoryFile = (dir.path / "repo.xml").string();
    EXPECT_TRUE(absolute.init("", nullptr));
}

TEST(RepositoryHolder, FailureWarnsUnlessTheThresholdIsError)
{
    // Nothing is written to this directory, so repo.xml does not exist and init() has to fail.
    Directory dir;
    RepositoryHolder holder("repo.xml", "Sample");
    KovraTest::RecordingLogger logger(2);
    EXPECT_FALSE(holder.init(dir.path.c_str(), &logger));
    ASSERT_EQ(1u, logger.count());
    KovraTest::LogRecord const record = logger.records()[0];
    EXPECT_EQ(" Cannot load 'repo.xml' from driver Sample", record.text);
    EXPECT_EQ(2u, record.level);
    EXPECT_EQ("init", record.function);

    KovraTest::RecordingLogger quiet(3);
    EXPECT_FALSE(holder.init(dir.path.c_str(), &quiet));
    EXPECT_EQ(0u, quiet.count());
    EXPECT_FALSE(holder.init(dir.path.c_str(), nullptr));

    // A null directory is reported with its cause.
    logger.clear();
    EXPECT_FALSE(holder.init(nullptr, &logger));
    ASSERT_EQ(1u, logger.count());
    // Only the start of the text is compared, because the cause after the colon is not fixed by
    // this test.
    EXPECT_EQ(0u, logger.texts()[0].find(" Cannot load 'repo.xml' from driver Sample, error : ")) << logger.texts()[0];
    EXPECT_THROW(RepositoryHolder(nullptr, "Sample"), std::invalid_argument);
    EXPECT_THROW(RepositoryHolder("repo.xml", nullptr), std::invalid_argument);
}

TEST(RepositoryHolder, EveryInitStartsEmpty)
{
    Directory dir;
    dir.write("repo.xml", MODELS);
    RepositoryHolder holder("repo.xml", "Sample");
    ASSERT_TRUE(holder.init(dir.path.c_str(), nullptr));
    ASSERT_TRUE(holder.isKnownModel(false, "M1", nullptr));
    // Well-formed, but without the namespace, attributes and driver element that describe()
    // writes. The load must fail and also drop the devices of the first one.
    dir.write("repo.xml", "<repository/>");
    EXPECT_FALSE(holder.init(dir.path.c_str(), nullptr));
    EXPECT_TRUE(holder.driverInfo.devices.empty());
    EXPECT_FALSE(holder.isKnownModel(false, "M1", nullptr));
}

TEST(RepositoryHolder, KnownModels)
{
    RepositoryHolder holder("repo.xml", "Sample");
    EXPECT_FALSE(holder.isKnownModel(false, "M1", nullptr)); // before any init
    Directory dir;
    dir.write("repo.xml", MODELS);
    ASSERT_TRUE(holder.init(dir.path.c_str(), nullptr));
    // A null firmware asks about the model alone. Firmware is matched as a whole string: "2" and
    // "2.0.1" both miss although "2.0" is listed. M2 with "1.0" is found in the second M2 entry,
    // so the search must not stop at the first model of that name.
    struct Case {
        bool excludeObsolete;
        char const* model;
        char const* firmware;
        bool known;
    } const cases[] = {
        {false, "M1", nullptr, true}, {true, "M1", nullptr, true},   {false, "m1", nullptr, false},
        {false, "M2", nullptr, true}, {true, "M2", nullptr, false},  // every M2 is obsolete
        {false, "M1", "2.0", true},   {false, "M1", "2.1", true},    {false, "M1", "2.0.1", false},
        {false, "M1", "2", false},    {false, "M3", "1.0", false},   // no firmware listed
        {false, "M2", "1.0", true},   {true, "M2", "1.0", false},    {false, "M4", nullptr, false},
    };
    for (Case const& c : cases)
        EXPECT_EQ(c.known, holder.isKnownModel(c.excludeObsolete, c.model, c.firmware))
            << c.model << " " << (c.firmware ? c.firmware : "-") << " " << c.excludeObsolete;
}
