#include <algorithm>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "core/Utility.h"

using namespace Zelm::Utility;
namespace fs = boost::filesystem;

TEST(LibraryLocation, IsTheDirectoryOfTheLoadedLibrary)
{
    std::string const location = getCurrentSharedLibLocation();
    ASSERT_FALSE(location.empty());
    EXPECT_EQ('/', location.back());
    fs::path const library(KOVRA_LIBRARY_FILE);
    EXPECT_TRUE(fs::equivalent(library.parent_path(), fs::path(location))) << location;
    // Callers append a file name directly.
    EXPECT_TRUE(fs::equivalent(library, fs::path(location + library.filename().string()))) << location;
}

TEST(LibraryLocation, SameTextFromEveryThread)
{
    std::vector<std::string> seen(8);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < seen.size(); ++i)
        threads.emplace_back([&seen, i] { seen[i] = getCurrentSharedLibLocation(); });
    for (auto& t : threads)
        t.join();
    for (auto const& s : seen)
        EXPECT_EQ(getCurrentSharedLibLocation(), s);
}

TEST(LibraryLocation, DirectoryOfLoadedFile)
{
    struct Case {
        char const* file;
        char const* directory;
    } const cases[] = {
        {"/opt/drv/lib/libx.so", "/opt/drv/lib/"},
        {"libx.so", "/"},
        {"/libx.so", "//"},
        {"lib/libx.so", "lib/"},
    };
    for (auto const& c : cases)
        EXPECT_EQ(c.directory, detail::libraryDirectoryOf(c.file)) << c.file;
}

TEST(Random32, DistinctAndUnbiasedAcrossThreads)
{
    // Many draws within the same millisecond from several threads: a generator reseeded from the
    // clock would repeat itself here.
    constexpr int threadCount = 4;
    constexpr int perThread = 5000;
    std::vector<std::vector<std::uint32_t>> draws(threadCount);
    std::vector<std::thread> threads;
    for (int t = 0; t < threadCount; ++t)
        threads.emplace_back([&draws, t] {
            for (int i = 0; i < perThread; ++i)
                draws[t].push_back(random32());
        });
    for (auto& t : threads)
        t.join();

    std::vector<std::uint32_t> all;
    for (auto const& d : draws)
        all.insert(all.end(), d.begin(), d.end());
    std::set<std::uint32_t> const distinct(all.begin(), all.end());
    // 20000 uniform 32-bit draws collide about 0.05 times on average.
    EXPECT_GE(distinct.size(), all.size() - 2);

    // Every bit is set in about half the draws (ORing two 31-bit draws would set bits 16 to 30 in
    // three quarters of them and bit 31 never).
    for (int bit = 0; bit < 32; ++bit) {
        std::size_t const ones = std::count_if(all.begin(), all.end(), [bit](std::uint32_t v) { return (v >> bit) & 1; });
        EXPECT_GT(ones, all.size() * 45 / 100) << "bit " << bit;
        EXPECT_LT(ones, all.size() * 55 / 100) << "bit " << bit;
    }
}

TEST(RGBtoHSV, Conversions)
{
    struct Case {
        double r, g, b;
        double h, s, v;
    } const cases[] = {
        {255, 0, 0, 0, 1, 1},
        {0, 255, 0, 120, 1, 1},
        {0, 0, 255, 240, 1, 1},
        {255, 255, 0, 60, 1, 1},   // red wins the tie
        {255, 0, 255, 300, 1, 1},  // red wins the tie, green below blue
        {0, 255, 255, 180, 1, 1},  // green wins over blue
        {0, 0, 0, 0, 0, 0},
        {128, 128, 128, 0, 0, 128.0 / 255},
        {255, 255, 255, 0, 0, 1},
        {255, 0, 128, 60 * (0 - 128.0 / 255) + 360, 1, 1},
        {0, 128, 255, 60 * (0 - 128.0 / 255) + 240, 1, 1},
        {100, 50, 25, 60 * (50.0 - 25) / 75, 0.75, 100.0 / 255},
        {510, 0, 0, 0, 1, 2}, // outside 0..255: the formulas as they stand
    };
    for (auto const& c : cases) {
        double h = -1, s = -1, v = -1;
        RGBtoHSV(c.r, c.g, c.b, h, s, v);
        EXPECT_NEAR(c.h, h, 1e-9) << c.r << "," << c.g << "," << c.b;
        EXPECT_NEAR(c.s, s, 1e-12) << c.r << "," << c.g << "," << c.b;
        EXPECT_NEAR(c.v, v, 1e-12) << c.r << "," << c.g << "," << c.b;
    }
}
