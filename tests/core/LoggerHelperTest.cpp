/*
 * Drives the logging macros, the prefixing decorator, the tree of logger owners and the log
 * collapser, and compares what reaches a recording logger that stands in for the host. A message
 * enters through a macro, a direct Log call or an Owner, may gain an address and prefix text in a
 * decorator, and ends as a record whose text, level and call site can be read back. The number
 * given to the recorder is the lowest level it lets through. Tests that reuse a recorder clear it
 * between steps or look only at the last text. The recorder is declared before the owners that log
 * through it, so it is still alive when their destructors run.
 */
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "LoggerHelper.h"
#include "support/RecordingLogger.h"

using KovraTest::RecordingLogger;
using namespace Zelm;

namespace {

// Builds the expected address with the stream's own pointer format, so the comparison does not
// depend on how the platform prints pointers.
std::string addressOf(void const* p)
{
    std::ostringstream out;
    out << "[" << p << "]";
    return out.str();
}

struct Owner : LoggerOwner {
    using LoggerOwner::LoggerOwner;
    // ERROR is level 3, the highest one used here, so the message passes any threshold from 0 to
    // 3.
    void log(std::string const& text) { ZELM_ERROR(logger(), text); }
    void rename(std::string const& name)
    {
        // The name has to change before updatePrefix runs, because the prefix is rebuilt from it.
        m_name = name;
        updatePrefix();
    }
};

} // namespace

TEST(LevelRule, ThresholdAgainstLevels)
{
    // threshold -> which of DEBUG, INFO, WARNING, ERROR pass
    struct Case {
        // A level passes when it is not below the threshold: 2 stops levels 0 and 1 and lets 2 and
        // 3 through. Both 4 and 17 lie above the highest level, so nothing passes.
        unsigned int threshold;
        bool passes[4];
    } const cases[] = {
        {0, {true, true, true, true}},
        {2, {false, false, true, true}},
        {3, {false, false, false, true}},
        {4, {false, false, false, false}},
        {17, {false, false, false, false}},
    };
    for (auto const& c : cases) {
        RecordingLogger host(c.threshold);
        for (unsigned int level = 0; level < 4; ++level) {
            // Clearing before each level makes count() 0 or 1 for that level alone.
            host.clear();
            ZELM_LOG(&host, level, " message " << level);
            EXPECT_EQ(c.passes[level], host.count() == 1) << "threshold " << c.threshold << " level " << level;
        }
    }
}

TEST(LevelRule, SuppressedMessageBuildsNothingAndAsksEveryTime)
{
    // With threshold 3 a DEBUG message is stopped, and the counter in the lambda shows whether its
    // text was built all the same.
    RecordingLogger host(3);
    int evaluated = 0;
    auto expensive = [&] {
        ++evaluated;
        return std::string("x");
    };
    ZELM_DEBUG(&host, expensive());
    ZELM_DEBUG(&host, expensive());
    EXPECT_EQ(0, evaluated);
    // Two suppressed calls cause two level queries: the answer is not cached, so a host may change
    // its threshold while running.
    EXPECT_EQ(2u, host.levelQueries());
    // The macro accepts a null logger and still does not evaluate the text. The cast gives the
    // null the pointer type the macro works with.
    ZELM_DEBUG(static_cast<ILogger*>(nullptr), expensive());
    EXPECT_EQ(0, evaluated);
}

TEST(LevelRule, MessageCarriesCallSite)
{
    RecordingLogger host;
    // The macro call must stay on the very next line, or the expected number no longer matches the
    // recorded one.
    int const line = __LINE__ + 1;
    ZELM_WARNING(&host, " hello " << 42);
    auto records = host.records();
    ASSERT_EQ(1u, records.size());
    EXPECT_EQ(LogLevel::Warning, records[0].level);
    // This check and the next one hold together only if __FILE__ itself expands to the relative
    // path, which depends on how the compiler is called.
    EXPECT_EQ(__FILE__, records[0].file);
    // Relative to the project root, whatever folder the build machine keeps it in.
    EXPECT_EQ("tests/core/LoggerHelperTest.cpp", records[0].file);
    EXPECT_EQ(line, records[0].line);
    // The TEST macro puts the test's code in a member function called TestBody, so that is the
    // function name recorded.
    EXPECT_EQ("TestBody", records[0].function);
    EXPECT_EQ(" hello 42", records[0].text);
}

TEST(Decorator, QueryInterfaceAnswersOnlyContract)
{
    RecordingLogger host;
    ConnectionLoggerDecorator decorator(nullptr, &host, true);
    // The names are mangled type names, as typeid gives them with GCC and Clang. The cast matters
    // because the query returns a bare pointer, which has to be the address of the IContract part
    // of the object.
    EXPECT_EQ(static_cast<IContract*>(&decorator), decorator.QueryInterface("N4Zelm9IContractE"));
    // The decorator serves as a logger, yet it does not answer to that interface name.
    EXPECT_EQ(nullptr, decorator.QueryInterface(typeid(ILogger).name()));
    EXPECT_EQ(nullptr, decorator.QueryInterface("N4Zelm4GDRV13IDeviceSearchE"));
    EXPECT_EQ(nullptr, decorator.QueryInterface(nullptr));
    // Calling through a const reference selects the const overload, which has to give the same
    // answer.
    IContract const& constView = decorator;
    EXPECT_EQ(static_cast<IContract const*>(&decorator), constView.QueryInterface("N4Zelm9IContractE"));
}

TEST(Decorator, WithoutInnerDropsAndReportsZero)
{
    ConnectionLoggerDecorator decorator(nullptr, nullptr, true);
    // Level 0 lets the macros pass every message on, so Log itself has to cope with having no
    // inner logger.
    EXPECT_EQ(0u, decorator.GetLogLevel());
    decorator.Log(3, "f", 1, "g", "dropped");
    decorator.Log(3, "dropped");
}

TEST(Decorator, BothLogFormsPrefixAndForwardUnchanged)
{
    RecordingLogger host;
    // Only the address of this variable goes into the prefix; its value is never read.
    int owner;
    ConnectionLoggerDecorator decorator(&owner, &host, true);
    decorator.setPrefixText("[S]");
    decorator.Log(2, "file.cpp", 7, "fn", " body");
    decorator.Log(1, " two");
    auto records = host.records();
    ASSERT_EQ(2u, records.size());
    // The prefix is the owner's address, then the prefix text inside "[addr ...]". The message
    // follows as it is, and its own leading space separates the two.
    EXPECT_EQ(addressOf(&owner) + "[addr [S]] body", records[0].text);
    EXPECT_EQ("file.cpp", records[0].file);
    EXPECT_EQ(7, records[0].line);
    EXPECT_EQ("fn", records[0].function);
    EXPECT_EQ(addressOf(&owner) + "[addr [S]] two", records[1].text);

    // With the last argument false the text goes through bare, without even the owner's address.
    ConnectionLoggerDecorator plain(&owner, &host, false);
    plain.Log(1, " raw");
    EXPECT_EQ(" raw", host.records().back().text);
}

TEST(Decorator, UnwrapFindsHostLoggerAndOutermostPrefix)
{
    RecordingLogger host;
    int a, b;
    ConnectionLoggerDecorator inner(&a, &host, true);
    inner.setPrefixText("[in]");
    ConnectionLoggerDecorator outer(&b, &inner, false);
    outer.setPrefixText("[out]");
    std::string found;
    // Unwrapping walks outer, then inner, and stops at the host. The prefix comes from outer
    // although outer was created with prefixing off, so that flag governs writing and not whether
    // a prefix exists.
    EXPECT_EQ(&host, LoggerDetail::unwrapLogger(&outer, found));
    EXPECT_EQ(addressOf(&b) + "[addr [out]]", found);

    std::string kept = "keep";
    // A null logger gives null and leaves the caller's string as it was.
    EXPECT_EQ(nullptr, LoggerDetail::unwrapLogger(nullptr, kept));
    EXPECT_EQ("keep", kept);
    EXPECT_EQ(&host, LoggerDetail::unwrapLogger(&host, kept));
}

TEST(LoggerOwner, PrefixAlgebra)
{
    RecordingLogger host;
    // A root owner puts its name inside "[addr ...]". Owners built on a parent owner add their
    // names behind it, so track yields its own address, then [addr [Sess]][rtp][track]; the
    // parents' addresses do not appear.
    Owner sess(&host, "Sess");
    Owner rtp(&sess, "rtp");
    Owner track(&rtp, "track");
    // An empty name leaves a root with its address only, while an empty child name still adds
    // "[]".
    Owner anonymous(&host, "");
    Owner empty(&sess, "");
    // Built on the logger of sess and not on sess itself, so the complete prefix of sess, address
    // included, moves inside the "[addr ...]" part.
    Owner x(sess.logger(), "X");

    struct Case {
        Owner* owner;
        std::string expected;
    } const cases[] = {
        {&sess, addressOf(&sess) + "[addr [Sess]]"},
        {&rtp, addressOf(&rtp) + "[addr [Sess]][rtp]"},
        {&track, addressOf(&track) + "[addr [Sess]][rtp][track]"},
        {&anonymous, addressOf(&anonymous)},
        {&empty, addressOf(&empty) + "[addr [Sess]][]"},
        {&x, addressOf(&x) + "[addr " + addressOf(&sess) + "[addr [Sess]][X]]"},
    };
    for (auto const& c : cases) {
        host.clear();
        c.owner->log(" m");
        ASSERT_EQ(1u, host.count());
        EXPECT_EQ(c.expected + " m", host.texts()[0]);
    }
    // An owner over another owner's logger writes to the host logger directly.
    EXPECT_EQ(&host, x.decorator()->getLogger());
}

TEST(LoggerOwner, SetPrefixRecursesToDescendants)
{
    RecordingLogger host;
    Owner root(&host, "R");
    Owner child(&root, "c");
    Owner grandchild(&child, "g");
    // The given text replaces the root's "[R]" as it stands, without added brackets, and both
    // levels below are rebuilt from it.
    root.setPrefix("P");
    grandchild.log(" m");
    EXPECT_EQ(addressOf(&grandchild) + "[addr P][c][g] m", host.texts().back());

    // Renaming in the middle of the tree changes that link and reaches the grandchild too.
    child.rename("d");
    grandchild.log(" m");
    EXPECT_EQ(addressOf(&grandchild) + "[addr P][d][g] m", host.texts().back());
}

TEST(LoggerOwner, SelfAsParentThrows)
{
    // The object passes its own address as parent while its base is still being constructed; the
    // base constructor can detect this by comparing the pointers.
    struct SelfParent : LoggerOwner {
        SelfParent() : LoggerOwner(this, "me") {}
    };
    try {
        SelfParent self;
        FAIL() << "no exception";
    } catch (std::runtime_error const& e) {
        EXPECT_STREQ("To LoggerOwner as parameter parent provided the same object", e.what());
    }
}

TEST(LoggerOwner, ParentDestroyedBeforeChildrenReportsAndChildSurvives)
{
    RecordingLogger host;
    auto parent = std::make_unique<Owner>(&host, "P");
    Owner first(parent.get(), "a");
    Owner second(parent.get(), "b");
    // Destroys the parent while both children are alive. This logs one heading and one line for
    // each child, so three records.
    parent.reset();
    EXPECT_EQ(1u, host.countContaining(" Destroying parent before children:"));
    EXPECT_EQ(2u, host.countContaining(" Child of detroying parent"));
    for (auto const& record : host.records())
        EXPECT_EQ("~LoggerOwner", record.function);

    // The orphans keep their prefix and never reach back into the destroyed parent.
    host.clear();
    // The name changes, but an orphan's prefix is no longer rebuilt: it still shows [a], not [z].
    first.rename("z");
    first.log(" still here");
    EXPECT_EQ(addressOf(&first) + "[addr [P]][a] still here", host.texts().back());
}

TEST(LoggerOwner, DestroyReportsOnlyWhenErrorPasses)
{
    // Threshold 4 is above ERROR, so the same early destruction leaves no record.
    RecordingLogger host(4);
    auto parent = std::make_unique<Owner>(&host, "P");
    Owner child(parent.get(), "a");
    parent.reset();
    EXPECT_EQ(0u, host.count());
}

TEST(LoggerOwner, SetPrefixWhileLogging)
{
    RecordingLogger host;
    Owner root(&host, "R");
    Owner child(&root, "c");
    std::atomic<bool> stop{false};
    // This thread reads the child's prefix while the main thread keeps rebuilding it through the
    // root.
    std::thread writer([&] {
        while (!stop)
            child.log(" tick");
    });
    for (int i = 0; i < 2000; ++i)
        root.setPrefix("P" + std::to_string(i));
    // The flag must be set before join, which would otherwise wait forever.
    stop = true;
    writer.join();
    // Logged after the last setPrefix and after the writer has ended, so the last text is certain
    // to carry P1999. A tick from the writer could still show an older number.
    child.log(" tick");
    EXPECT_NE(std::string::npos, host.texts().back().find("[addr P1999][c] tick"));
}

TEST(Collapser, PeriodsPerKey)
{
    LoggerDetail::LogCollapserMaker collapser;
    std::vector<int> written;
    // With a period of 1000 the first call passes, then each call whose number is a multiple of
    // 1000; call 2001 does not start a new cycle.
    for (int i = 1; i <= 2001; ++i)
        if (collapser.logCollapser("site", 1000))
            written.push_back(i);
    EXPECT_EQ((std::vector<int>{1, 1000, 2000}), written);

    // Periods 0 and 1 do not mean "write everything": one call passes and the other 99 are
    // dropped.
    for (std::uint32_t n : {0u, 1u}) {
        LoggerDetail::LogCollapserMaker once;
        int passes = 0;
        for (int i = 0; i < 100; ++i)
            passes += once.logCollapser("k", n);
        EXPECT_EQ(1, passes) << "n=" << n;
    }
}

TEST(Collapser, CallSitesAndObjectsCountApart)
{
    RecordingLogger host;
    // Counters belong to a collapser object and a call site together. The three macro calls below
    // therefore use three counters, even where text and period are the same.
    LoggerDetail::LogCollapserMaker a, b;
    for (int i = 0; i < 3; ++i) {
        ZELM_LOG_COLLAPSED(a, &host, LogLevel::Warning, 3, " one");
        ZELM_LOG_COLLAPSED(a, &host, LogLevel::Warning, 3, " two");
        ZELM_LOG_COLLAPSED(b, &host, LogLevel::Warning, 3, " one");
    }
    // First and third occurrence of each of the three (object, site) pairs.
    EXPECT_EQ(6u, host.count());
    // The number in the tag is the period, not a count of dropped messages, so it is there on the
    // first message already.
    EXPECT_EQ("[collapsed 3] one", host.texts()[0]);
    EXPECT_EQ("[collapsed 3] two", host.texts()[1]);
}

TEST(Collapser, SuppressedLevelsDoNotCount)
{
    RecordingLogger host(3);
    LoggerDetail::LogCollapserMaker collapser;
    for (int i = 0; i < 8; ++i) {
        // From here Debug passes, so calls 5, 6 and 7 are counted as 1, 2 and 3. With period 2 the
        // first two are written and the third is dropped.
        if (i == 5)
            host.setThreshold(0);
        ZELM_LOG_COLLAPSED(collapser, &host, LogLevel::Debug, 2, "x");
    }
    // Occurrences 0-4 were suppressed and not counted: 5 is the first, 6 the second (n = 2).
    EXPECT_EQ((std::vector<std::string>{"[collapsed 2]x", "[collapsed 2]x"}), host.texts());
}
