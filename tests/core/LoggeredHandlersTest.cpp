/*
 * Tests the decorators that wrap a host's completion handlers, log a request and its outcome, and
 * hand the outcome on. Wrapping writes the "requested" line at once; the first Finished or Failed
 * writes the outcome and calls the host's handler, and later reports have no effect. Host handler
 * and logger may each be null independently of the other. The tests keep the wrappers as raw
 * pointers and do not delete them, but give each one a report before the test ends.
 */
#include <atomic>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/LoggeredHandlers.h"
#include "support/ActionHandlerDoubles.h"
#include "support/RecordingLogger.h"

using namespace Zelm::Utility;
using KovraTest::HandlerReport;
using KovraTest::RecordingAsyncActionHandler;
using KovraTest::RecordingDynamicParametersHandler;
using KovraTest::RecordingLogger;

namespace {

// No brackets here, because the titles put the address in parentheses themselves.
std::string address(void const* p)
{
    std::ostringstream out;
    out << p;
    return out.str();
}

// A minimal object to report from; the tests compare its address to see that the source reaches
// the host unchanged.
struct Source : Zelm::IContract {
    void* QueryInterface(char const* name) override { return Zelm::sdk::queryInterface<Zelm::IContract>(this, name); }
};

} // namespace

TEST(LoggeredAsyncActionHandler, SequenceNumbersAndTitles)
{
    RecordingAsyncActionHandler host;
    Source source;
    auto* first = wrapAsyncActionHandler(&host, nullptr, "apply");
    auto* second = wrapAsyncActionHandler(&host, nullptr, "apply");
    // The first number is read, not assumed to be 1, since other tests in the same process draw
    // from the same sequence. The cast is needed because the factory returns the interface type.
    auto const n = static_cast<LoggeredAsyncActionHandler*>(first)->sequence();
    EXPECT_LE(1u, n);
    EXPECT_EQ(n + 1, static_cast<LoggeredAsyncActionHandler*>(second)->sequence());

    // A wrapper's title is its tag, its number and the address of the wrapped handler. A null or
    // unwrapped handler gets a generic word in place of tag and number.
    EXPECT_EQ("apply-" + std::to_string(n) + "(" + address(&host) + ")", getAsyncActionHandlerTitle(first));
    EXPECT_EQ("AsyncAction(0)", getAsyncActionHandlerTitle(nullptr));
    EXPECT_EQ("AsyncAction(" + address(&host) + ")", getAsyncActionHandlerTitle(&host));
    EXPECT_EQ("DynamicParametersHandler(0)", getDynamicParametersHandlerTitle(nullptr));

    // The dynamic-parameters decorator takes no number and does not advance the async one.
    RecordingDynamicParametersHandler parameters;
    auto* dynamic = wrapDynamicParametersHandler(&parameters, nullptr, "params");
    EXPECT_EQ("params(" + address(&parameters) + ")", getDynamicParametersHandlerTitle(dynamic));
    EXPECT_EQ("DynamicParametersHandler(" + address(&parameters) + ")", getDynamicParametersHandlerTitle(&parameters));
    // Wrapping a null handler is allowed; it takes the next number, and the title shows the
    // handler as 0.
    auto* third = wrapAsyncActionHandler(nullptr, nullptr, "t");
    EXPECT_EQ("t-" + std::to_string(n + 2) + "(0)", getAsyncActionHandlerTitle(third));

    for (auto* handler : {first, second, third})
        handler->Finished(&source, 0);
    dynamic->Failed(&source, 1);
}

TEST(LoggeredAsyncActionHandler, LogsRequestAndOutcomeAndForwards)
{
    // Threshold 0 is needed because these lines are written at level 0, the debug level.
    RecordingLogger log(0);
    RecordingAsyncActionHandler host;
    Source source;
    auto* handler = wrapAsyncActionHandler(&host, &log, "reboot");
    // Both lines must carry this same label, number included, so that an outcome in the log can be
    // matched to its request.
    std::string const label = getAsyncActionHandlerTitle(handler);
    // The record is there before any report, written by the wrapper's constructor, as its function
    // name shows.
    ASSERT_EQ(1u, log.count());
    EXPECT_EQ(" " + label + " requested", log.records()[0].text);
    EXPECT_EQ("LoggeredAsyncActionHandler", log.records()[0].function);
    EXPECT_EQ(0u, log.records()[0].level);

    handler->Finished(&source, -5);
    ASSERT_EQ(2u, log.count());
    EXPECT_EQ(" " + label + " finished with code: -5", log.records()[1].text);
    EXPECT_EQ("Finished", log.records()[1].function);
    auto const reports = host.reports();
    ASSERT_EQ(1u, reports.size());
    EXPECT_EQ(&source, reports[0].source);
    EXPECT_EQ(-5, reports[0].code);
}

TEST(LoggeredAsyncActionHandler, SecondReportDoesNothing)
{
    RecordingLogger log(0);
    RecordingAsyncActionHandler host;
    Source source;
    auto* handler = wrapAsyncActionHandler(&host, &log, "seek");
    handler->Finished(&source, 0);
    // A late duplicate after the first report returned: ignored, and no freed memory is touched.
    handler->Finished(&source, 9);
    // Code 9 is neither forwarded nor logged: the two log lines are the request and the first
    // outcome.
    EXPECT_EQ(1u, host.count());
    EXPECT_EQ(2u, log.count());
}

TEST(LoggeredAsyncActionHandler, ConcurrentReportsLetExactlyOneThrough)
{
    RecordingAsyncActionHandler host;
    Source source;
    for (int round = 0; round < 20; ++round) {
        // A wrapper is used up by its first report, so each round needs a new one.
        auto* handler = wrapAsyncActionHandler(&host, nullptr, "race");
        std::atomic<int> ready{0};
        std::vector<std::thread> reporters;
        // The index is captured by value because the loop variable changes while the threads run.
        for (int i = 0; i < 4; ++i)
            reporters.emplace_back([&, i] {
                // Each thread announces itself and waits for the other three, so that the reports
                // collide. Without this the first thread could be done before the last one starts.
                ++ready;
                while (ready.load() < 4)
                    std::this_thread::yield();
                handler->Finished(&source, i);
            });
        // Joining inside the round keeps the variables captured by reference alive until the last
        // thread is done.
        for (auto& reporter : reporters)
            reporter.join();
    }
    // There are 80 reports in 20 rounds, and one per round gets through. Which of the four codes
    // wins is left open.
    EXPECT_EQ(20u, host.count());
}

TEST(LoggeredAsyncActionHandler, NullHandlerAndNullLogger)
{
    Source source;
    RecordingLogger log(0);
    auto* unwrapped = wrapAsyncActionHandler(nullptr, &log, "nobody");
    unwrapped->Finished(&source, 3); // logged, forwarded nowhere
    EXPECT_TRUE(log.contains(" finished with code: 3"));

    RecordingAsyncActionHandler host;
    auto* silent = wrapAsyncActionHandler(&host, nullptr, "silent");
    silent->Finished(&source, 4);
    ASSERT_EQ(1u, host.count());
    EXPECT_EQ(4, host.reports()[0].code);
}

TEST(LoggeredAsyncActionHandler, ThresholdAboveDebugWritesNothing)
{
    // Threshold 1 stops both the request line and the outcome line, but forwarding does not depend
    // on logging.
    RecordingLogger log(1);
    RecordingAsyncActionHandler host;
    Source source;
    auto* handler = wrapAsyncActionHandler(&host, &log, "quiet");
    handler->Finished(&source, 0);
    EXPECT_EQ(0u, log.count());
    EXPECT_EQ(1u, host.count());
}

TEST(LoggeredHandlers, InterfaceQueries)
{
    Source source;
    RecordingAsyncActionHandler host;
    auto* async = wrapAsyncActionHandler(&host, nullptr, "q");
    // The query returns a bare pointer, so the expected value is cast to the very base whose
    // address has to come back.
    EXPECT_EQ(static_cast<Zelm::IContract*>(async), async->QueryInterface("N4Zelm9IContractE"));
    EXPECT_EQ(async, async->QueryInterface("N4Zelm19IAsyncActionHandlerE"));
    // Each wrapper denies the other's interface, so a caller cannot take one kind for the other.
    EXPECT_EQ(nullptr, async->QueryInterface("N4Zelm25IDynamicParametersHandlerE"));
    EXPECT_EQ(nullptr, async->QueryInterface(nullptr));
    // Goes through a const pointer to reach the const overload.
    EXPECT_EQ(async, static_cast<Zelm::IContract const*>(async)->QueryInterface("N4Zelm19IAsyncActionHandlerE"));

    RecordingDynamicParametersHandler parameters;
    auto* dynamic = wrapDynamicParametersHandler(&parameters, nullptr, "q");
    EXPECT_EQ(dynamic, dynamic->QueryInterface("N4Zelm25IDynamicParametersHandlerE"));
    EXPECT_EQ(static_cast<Zelm::IContract*>(dynamic), dynamic->QueryInterface("N4Zelm9IContractE"));
    EXPECT_EQ(nullptr, dynamic->QueryInterface("N4Zelm19IAsyncActionHandlerE"));

    async->Finished(&source, 0);
    dynamic->Failed(&source, 0);
}

TEST(LoggeredDynamicParametersHandler, FinishedLogsTheDataVerbatim)
{
    RecordingLogger log(0);
    RecordingDynamicParametersHandler host;
    Source source;
    auto* handler = wrapDynamicParametersHandler(&host, &log, "settings");
    std::string const label = getDynamicParametersHandlerTitle(handler);
    ASSERT_EQ(1u, log.count());
    EXPECT_EQ(" " + label + " requested", log.records()[0].text);
    EXPECT_EQ("LoggeredDynamicParametersHandler", log.records()[0].function);

    // The array has no terminating zero, so the length argument alone keeps X and Y out of the log
    // and the forwarded data.
    char const data[] = {'{', '}', '\n', 'X', 'Y'}; // only the first three bytes belong to the report
    handler->Finished(&source, data, 3);
    ASSERT_EQ(2u, log.count());
    // The braces must come out as they went in, which would fail if the data were used as a format
    // string.
    EXPECT_EQ(" " + label + " finished:\n{}\n", log.records()[1].text);
    EXPECT_EQ("Finished", log.records()[1].function);
    auto const reports = host.reports();
    ASSERT_EQ(1u, reports.size());
    EXPECT_EQ(HandlerReport::Finished, reports[0].kind);
    EXPECT_EQ(std::string("{}\n"), reports[0].data);
    EXPECT_EQ(&source, reports[0].source);

    // Either kind of report after the first does nothing.
    handler->Failed(&source, 2);
    handler->Finished(&source, data, 5);
    EXPECT_EQ(1u, host.count());
    EXPECT_EQ(2u, log.count());
}

TEST(LoggeredDynamicParametersHandler, FailedLogsTheCodeAndForwards)
{
    RecordingLogger log(0);
    RecordingDynamicParametersHandler host;
    Source source;
    auto* handler = wrapDynamicParametersHandler(&host, &log, "settings");
    handler->Failed(&source, -12);
    // This title has no sequence number, so it can be asked for again after the report and still
    // match the logged text.
    EXPECT_EQ(" " + getDynamicParametersHandlerTitle(handler) + " failed with code: -12", log.records().back().text);
    EXPECT_EQ("Failed", log.records().back().function);
    // Arrives after Failed and is dropped, so the host still has the one report with code -12.
    handler->Finished(&source, "late", 4);
    auto const reports = host.reports();
    ASSERT_EQ(1u, reports.size());
    EXPECT_EQ(HandlerReport::Failed, reports[0].kind);
    EXPECT_EQ(-12, reports[0].code);

    auto* nobody = wrapDynamicParametersHandler(nullptr, &log, "nobody");
    nobody->Finished(&source, "ok", 2);
    // With a null handler the title is fixed as nobody(0), so the expected text can be written out
    // in full.
    EXPECT_TRUE(log.contains("nobody(0) finished:\nok"));
}
