#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
// GCC 12 reports std::function members inside <regex> as maybe-uninitialized (a known false positive).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <regex>
#pragma GCC diagnostic pop
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "LoggerHelper.h"
#include "core/FileLogger.h"
#include "core/Time.h"

using namespace Zelm::LoggerDetail;
using Zelm::Utility::stringToTimestamp;
using Zelm::Utility::timeStamp;

namespace {

// A private directory per test, removed afterwards.
class TempDir {
public:
    TempDir()
    {
        std::string pattern = (boost::filesystem::temp_directory_path() / "kovra-filelog-XXXXXX").string();
        char* made = mkdtemp(&pattern[0]);
        if (!made)
            throw std::runtime_error("mkdtemp failed");
        m_path = made;
    }
    ~TempDir() { boost::filesystem::remove_all(m_path); }
    std::string file(char const* name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

std::string readFile(std::string const& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

std::vector<std::string> readLines(std::string const& path)
{
    std::vector<std::string> lines;
    std::istringstream in(readFile(path));
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// "[2024-Jan-05 12:34:56.789000] " then the rest, which is returned; the time must parse back.
std::string checkTimeAndStrip(std::string const& line, std::uint64_t notBefore, std::uint64_t notAfter)
{
    static std::regex const timePart(R"(^\[(\d{4}-[A-Z][a-z]{2}-\d{2} \d{2}:\d{2}:\d{2}(\.\d{3}000)?)\] )");
    std::smatch match;
    if (!std::regex_search(line, match, timePart)) {
        ADD_FAILURE() << "no time in: " << line;
        return line;
    }
    std::uint64_t const when = stringToTimestamp(match[1].str());
    EXPECT_LE(notBefore, when) << line;
    EXPECT_GE(notAfter, when) << line;
    return match.suffix().str();
}

} // namespace

TEST(FileLogger, LineFormat)
{
    TempDir dir;
    std::string const path = dir.file("log.txt");
    PeltoFileLogger logger(path);
    EXPECT_EQ(0u, logger.GetLogLevel());

    std::uint64_t const before = timeStamp();
    logger.Log(0, "src/core/Foo.cpp", 42, "connect", "[0x1][addr [Sess]] opening");
    logger.Log(1, "plain text");
    logger.Log(2, "f.cpp", -1, "", "");
    logger.Log(3, "two-argument error");
    logger.Log(4, "four");
    logger.Log(7, "seven");
    logger.Log(3, nullptr, 0, nullptr, nullptr);
    std::uint64_t const after = timeStamp();

    std::vector<std::string> const expected = {
        "DEBUG (file:src/core/Foo.cpp:42, func:connect)[0x1][addr [Sess]] opening",
        "INFO plain text",
        "WARNING (file:f.cpp:-1, func:)",
        "ERROR two-argument error",
        "? four",
        "? seven",
        "ERROR (file::0, func:)",
    };
    std::vector<std::string> const lines = readLines(path);
    ASSERT_EQ(expected.size(), lines.size()) << readFile(path);
    for (std::size_t i = 0; i < lines.size(); ++i)
        EXPECT_EQ(expected[i], checkTimeAndStrip(lines[i], before, after));
    EXPECT_EQ('\n', readFile(path).back());
}

TEST(FileLogger, AnswersOnlyTheContractQuery)
{
    PeltoFileLogger logger;
    EXPECT_EQ(static_cast<void*>(static_cast<Zelm::IContract*>(&logger)), logger.QueryInterface("N4Zelm9IContractE"));
    EXPECT_EQ(nullptr, logger.QueryInterface(typeid(Zelm::ILogger).name()));
    EXPECT_EQ(nullptr, logger.QueryInterface("N4Zelm4GDRV13IDeviceSearchE"));
    EXPECT_EQ(nullptr, logger.QueryInterface(nullptr));
}

TEST(FileLogger, CreatesThePrivateFileAndAppends)
{
    TempDir dir;
    std::string const fresh = dir.file("fresh.log");
    {
        // A permissive umask must not open the log to other users.
        mode_t const old = umask(0);
        PeltoFileLogger(fresh).Log(1, "first");
        umask(old);
    }
    struct stat info {};
    ASSERT_EQ(0, stat(fresh.c_str(), &info));
    EXPECT_EQ(0600u, info.st_mode & 0777u);

    std::string const existing = dir.file("existing.log");
    {
        std::ofstream(existing, std::ios::binary) << "line written earlier\n";
    }
    PeltoFileLogger logger(existing);
    logger.Log(1, "one");
    logger.Log(2, "two");
    std::vector<std::string> const lines = readLines(existing);
    ASSERT_EQ(3u, lines.size());
    EXPECT_EQ("line written earlier", lines[0]);
    EXPECT_NE(std::string::npos, lines[1].find("] INFO one"));
    EXPECT_NE(std::string::npos, lines[2].find("] WARNING two"));
}

TEST(FileLogger, UnwritableFileDropsTheLine)
{
    TempDir dir;
    PeltoFileLogger missingDirectory(dir.file("no/such/dir/log.txt"));
    missingDirectory.Log(3, "lost");
    missingDirectory.Log(3, "x.cpp", 1, "f", "lost too");
    EXPECT_FALSE(boost::filesystem::exists(dir.file("no")));
}

TEST(FileLogger, ConcurrentLinesNeverInterleave)
{
    TempDir dir;
    std::string const path = dir.file("threads.log");
    PeltoFileLogger logger(path);
    constexpr int threadCount = 4;
    constexpr int perThread = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < threadCount; ++t)
        threads.emplace_back([&logger, t] {
            std::string const body = " thread " + std::to_string(t) + " " + std::string(300, char('a' + t));
            for (int i = 0; i < perThread; ++i)
                logger.Log(1, "t.cpp", i, "run", body.c_str());
        });
    for (auto& t : threads)
        t.join();
    std::regex const line(R"(^\[[^\]]+\] INFO \(file:t\.cpp:\d+, func:run\) thread (\d) ([a-d]{300})$)");
    std::vector<std::string> const lines = readLines(path);
    ASSERT_EQ(std::size_t(threadCount * perThread), lines.size());
    for (auto const& l : lines) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(l, m, line)) << l;
        EXPECT_EQ(std::string(300, char('a' + std::stoi(m[1].str()))), m[2].str());
    }
}

// initFileLogger reads PELTO_LOG_PATH once per process, so each case runs in a fresh process: the
// "threadsafe" death-test style re-executes this binary for the statement, and the parent checks
// what that process wrote. The path travels to the child in the environment.
class InitFileLogger : public ::testing::Test {
protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }

    // The same path in the parent and in the re-executed child.
    static std::string sharedPath(char const* variable, char const* name)
    {
        if (char const* inherited = getenv(variable))
            return inherited;
        static TempDir dir;
        std::string const path = dir.file(name);
        setenv(variable, path.c_str(), 1);
        return path;
    }
};

namespace {

// Exits 0 when all went as expected, else reports on stderr and exits 1.
[[noreturn]] void childReadsPathOnce(std::string const& path, std::string const& laterPath)
{
    setenv("PELTO_LOG_PATH", path.c_str(), 1);
    Zelm::ILogger* first = initFileLogger();
    setenv("PELTO_LOG_PATH", laterPath.c_str(), 1);
    Zelm::ILogger* second = initFileLogger();
    if (!first || first != second) {
        std::fprintf(stderr, "initFileLogger gave %p then %p\n", static_cast<void*>(first), static_cast<void*>(second));
        std::exit(1);
    }
    // Through the library's own logging path, as a driver would use it.
    struct Owner : Zelm::LoggerOwner {
        using LoggerOwner::LoggerOwner;
    } owner(first, "Drv");
    ZELM_DEBUG(owner.logger(), " hello " << 7);
    first->Log(3, "plain");
    std::exit(0);
}

[[noreturn]] void childWithoutPath(char const* initialValue, std::string const& laterPath)
{
    if (initialValue)
        setenv("PELTO_LOG_PATH", initialValue, 1);
    else
        unsetenv("PELTO_LOG_PATH");
    Zelm::ILogger* first = initFileLogger();
    setenv("PELTO_LOG_PATH", laterPath.c_str(), 1);
    Zelm::ILogger* second = initFileLogger();
    if (first || second) {
        std::fprintf(stderr, "initFileLogger gave %p then %p\n", static_cast<void*>(first), static_cast<void*>(second));
        std::exit(1);
    }
    std::exit(0);
}

} // namespace

TEST_F(InitFileLogger, FirstCallFixesThePath)
{
    std::string const path = sharedPath("KOVRA_TEST_FILELOG_FIRST", "first.log");
    std::string const later = sharedPath("KOVRA_TEST_FILELOG_LATER", "later.log");
    std::uint64_t const before = timeStamp();
    EXPECT_EXIT(childReadsPathOnce(path, later), ::testing::ExitedWithCode(0), "");
    std::uint64_t const after = timeStamp();

    std::vector<std::string> const lines = readLines(path);
    ASSERT_EQ(2u, lines.size()) << readFile(path);
    std::regex const ownerLine(R"(^DEBUG \(file:.*FileLoggerTest\.cpp:\d+, func:childReadsPathOnce\)\[0x[0-9a-f]+\]\[addr \[Drv\]\] hello 7$)");
    EXPECT_TRUE(std::regex_match(checkTimeAndStrip(lines[0], before, after), ownerLine)) << lines[0];
    EXPECT_EQ("ERROR plain", checkTimeAndStrip(lines[1], before, after));
    EXPECT_FALSE(boost::filesystem::exists(later));
    struct stat info {};
    ASSERT_EQ(0, stat(path.c_str(), &info));
    EXPECT_EQ(0600u, info.st_mode & 0777u);
}

TEST_F(InitFileLogger, AbsentVariableMeansNoLoggerForGood)
{
    std::string const later = sharedPath("KOVRA_TEST_FILELOG_ABSENT", "absent.log");
    EXPECT_EXIT(childWithoutPath(nullptr, later), ::testing::ExitedWithCode(0), "");
    EXPECT_FALSE(boost::filesystem::exists(later));
}

TEST_F(InitFileLogger, EmptyVariableMeansNoLoggerForGood)
{
    std::string const later = sharedPath("KOVRA_TEST_FILELOG_EMPTY", "empty.log");
    EXPECT_EXIT(childWithoutPath("", later), ::testing::ExitedWithCode(0), "");
    EXPECT_FALSE(boost::filesystem::exists(later));
}

TEST(PrepareBuffer, Samples)
{
    struct Case {
        std::string input;
        char const* prefix;
        std::string expected;
    } const cases[] = {
        {"OPTIONS rtsp://cam/ RTSP/1.0\r\nCSeq: 1\r\n\r\n", "\t\t", "\t\tOPTIONS rtsp://cam/ RTSP/1.0\n\t\tCSeq: 1"},
        {std::string("a \r\n b"), "", "a\nb"},
        {"a\t\tb", "", "a b"},
        {"\n\nx", "", "x"},
        {"  \t\r\n lead", ">", ">lead"},
        {"a\rb\r\rc", "", "a\nb\nc"},     // lone CR is a line break, empty lines go
        {"a\n\r\nb", "", "a\nb"},
        {"a  \t  b  \n  c  ", "-", "-a b\n-c"},
        {"a \n", "", "a"},
        {std::string("a\vb\fc\0d", 7), "", std::string("a\vb\fc\0d", 7)}, // other controls copied
        {std::string("a\0 \tb", 5), "", std::string("a\0b", 3)},          // white space after NUL is dropped
        {"a\nb", nullptr, "a\nb"},
        {"x", "p \t", "p \tx"},
        {"   ", "pre ", "pre"}, // trailing white space goes, the prefix's too
    };
    for (auto const& c : cases) {
        EXPECT_EQ(c.expected, prepareBuffer(c.input.data(), c.input.data() + c.input.size(), c.prefix))
            << ::testing::PrintToString(c.input);
        EXPECT_EQ(c.expected, prepareBuffer(c.input, c.prefix)) << ::testing::PrintToString(c.input);
    }
}

TEST(PrepareBuffer, EmptyAndNullInput)
{
    char const text[] = "abc";
    EXPECT_EQ("", prepareBuffer(text, text, "\t\t"));
    EXPECT_EQ("pre", prepareBuffer(text, text, "pre \t"));
    EXPECT_EQ("", prepareBuffer(nullptr, text + 3, "pre"));
    EXPECT_EQ("", prepareBuffer(text, nullptr, "pre"));
    EXPECT_EQ("", prepareBuffer(std::string(), "pre"));
    EXPECT_EQ("pre", prepareBuffer(text + 3, text, "pre")); // reversed range reads nothing
}

TEST(PrepareBuffer, HidesCredentials)
{
    struct Case {
        std::string input;
        std::string expected;
    } const cases[] = {
        {"DESCRIBE rtsp://cam/ RTSP/1.0\r\nCSeq: 2\r\nAuthorization: Basic YWRtaW46c2VjcmV0\r\nAccept: "
         "application/sdp\r\n\r\n",
         "\t\tDESCRIBE rtsp://cam/ RTSP/1.0\n\t\tCSeq: 2\n\t\tAuthorization: Basic ***\n\t\tAccept: application/sdp"},
        {"Authorization: Digest username=\"admin\", realm=\"cam\", nonce=\"abc\", uri=\"rtsp://cam/\", "
         "response=\"0123456789abcdef\"\r\n",
         "\t\tAuthorization: Digest ***"},
        {"GET / HTTP/1.1\nproxy-authorization:   basic   dXNlcjpwYXNz  \nHost: x\n",
         "\t\tGET / HTTP/1.1\n\t\tproxy-authorization: basic ***\n\t\tHost: x"},
        {"AUTHORIZATION:Bearer\teyJhbGciOi.payload.sig", "\t\tAUTHORIZATION:Bearer ***"},
        {"   Authorization: dXNlcjpwYXNz", "\t\tAuthorization: ***"},  // a lone token may be the secret
        {"Authorization \t: Basic abc", "\t\tAuthorization : Basic ***"},
        {"X: 1\r\n\tAuthorization: Basic c2VjcmV0", "\t\tX: 1\n\t\tAuthorization: Basic ***"},
        {"\vAuthorization: Basic c2VjcmV0", "\t\tAuthorization: Basic ***"}, // leading white space of any kind
        {"X: 1\n\fAuthorization: Basic c2VjcmV0", "\t\tX: 1\n\t\t\fAuthorization: Basic ***"},
        {std::string("X: 1\n\0 Authorization: Basic c2VjcmV0", 36), std::string("\t\tX: 1\n\t\t\0Authorization: Basic ***", 34)},
        {"Authorization:\r\nAuthorization:   \r\n", "\t\tAuthorization:\n\t\tAuthorization:"},
        {"Authorization: Basic a\rAuthorization: Basic b", "\t\tAuthorization: Basic ***\n\t\tAuthorization: Basic ***"},
        // Not the headers: names that only contain or resemble them, and values that mention them.
        {"WWW-Authenticate: Digest realm=\"cam\", nonce=\"n\"", "\t\tWWW-Authenticate: Digest realm=\"cam\", nonce=\"n\""},
        {"X-Authorization: Basic abc", "\t\tX-Authorization: Basic abc"},
        {"Authorization-Info: nextnonce=\"x\"", "\t\tAuthorization-Info: nextnonce=\"x\""},
        {"Note: Authorization: Basic abc", "\t\tNote: Authorization: Basic abc"},
    };
    for (auto const& c : cases) {
        EXPECT_EQ(c.expected, prepareBuffer(c.input, "\t\t")) << ::testing::PrintToString(c.input);
        EXPECT_EQ(c.expected, prepareBuffer(c.input.data(), c.input.data() + c.input.size(), "\t\t"))
            << ::testing::PrintToString(c.input);
    }
}
