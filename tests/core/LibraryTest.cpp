#include <dlfcn.h>

#include <string>

#include <gtest/gtest.h>

#include "core/Library.h"

using Zelm::Library;

namespace {

std::string const kPlugin = KOVRA_TEST_PLUGIN_FILE;
std::string const kMissing = "/nonexistent/dir/libkovra-missing-plugin.so";

bool pluginIsLoaded()
{
    void* handle = dlopen(kPlugin.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (!handle)
        return false;
    dlclose(handle);
    return true;
}

} // namespace

TEST(Library, LoadsThePluginAndFindsItsSymbols)
{
    for (bool now : {true, false}) {
        Library library;
        ASSERT_TRUE(library.load(kPlugin, now)) << library.getLastErrorMessage();
        EXPECT_EQ("", library.getLastErrorMessage());
        auto answer = reinterpret_cast<int (*)()>(library.getProcAddress("kovra_test_plugin_answer"));
        ASSERT_NE(nullptr, answer);
        EXPECT_EQ(42, answer());
        auto twice = reinterpret_cast<int (*)(int)>(library.getProcAddress("kovra_test_plugin_twice"));
        ASSERT_NE(nullptr, twice);
        EXPECT_EQ(14, twice(7));

        EXPECT_EQ(nullptr, library.getProcAddress("kovra_test_plugin_missing"));
        EXPECT_EQ("", library.getLastErrorMessage());
    }
}

TEST(Library, MissingFileIsReportedWithThePlatformText)
{
    Library library;
    EXPECT_FALSE(library.load(kMissing, true));
    EXPECT_NE(std::string::npos, library.getLastErrorMessage().find("libkovra-missing-plugin.so"))
        << library.getLastErrorMessage();

    // A successful load afterwards clears the text.
    EXPECT_TRUE(library.load(kPlugin, true));
    EXPECT_EQ("", library.getLastErrorMessage());
}

TEST(Library, UnloadOfNothingSucceedsAndClearsTheText)
{
    Library library;
    EXPECT_TRUE(library.unload());
    library.load(kMissing, false);
    ASSERT_NE("", library.getLastErrorMessage());
    EXPECT_TRUE(library.unload());
    EXPECT_EQ("", library.getLastErrorMessage());
}

TEST(Library, NothingLoadedFindsNothingInTheGlobalScope)
{
    ASSERT_NE(nullptr, dlsym(RTLD_DEFAULT, "malloc"));
    Library library;
    EXPECT_EQ(nullptr, library.getProcAddress("malloc"));
    library.load(kMissing, true);
    EXPECT_EQ(nullptr, library.getProcAddress("malloc"));
    ASSERT_TRUE(library.load(kPlugin, true));
    ASSERT_TRUE(library.unload());
    EXPECT_EQ(nullptr, library.getProcAddress("kovra_test_plugin_answer"));
}

TEST(Library, ReloadAndDestructionCloseTheHandle)
{
    ASSERT_FALSE(pluginIsLoaded());
    {
        Library library;
        ASSERT_TRUE(library.load(kPlugin, true));
        ASSERT_TRUE(library.load(kPlugin, false)); // unloads first, then loads again
        EXPECT_TRUE(pluginIsLoaded());
        EXPECT_NE(nullptr, library.getProcAddress("kovra_test_plugin_answer"));
    }
    EXPECT_FALSE(pluginIsLoaded());
}
