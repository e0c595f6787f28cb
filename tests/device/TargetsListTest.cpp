// Detector target lists: target states across cycles for the automatic and the manual list, the
// closing report of reset, refusals by the host, the holder's event, and bounds on what a device
// can make the lists hold.
#include <cmath>
#include <limits>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "Limits.h"
#include "device/TargetsList.h"
#include "support/AnalyticsDoubles.h"

using namespace Zelm;
using namespace Zelm::Utility::Detector;
using KovraTest::FakeEventFactory;
using KovraTest::FakeTargetEnumerator;
using KovraTest::FakeTargetEnumeratorFactory;
using KovraTest::HostEvent;

namespace {

// In the reports x tells the targets apart; the second coordinate follows it as x + 1 and the last
// two are fixed. The properties cover an int and a string value.
TargetAdjuster target(double x, int score = 0)
{
    TargetAdjuster t;
    t.rectangle = {x, x + 1, 10, 20};
    t.properties["score"] = score;
    t.properties["label"] = std::string("person");
    return t;
}

// id -> state and the rectangle's x of one report.
typedef std::map<unsigned, std::pair<int, double>> Report;

// A null enumerator and an empty report both give an empty map, so a test that needs the
// difference has to check the pointer itself. The cast relies on the enumerators coming from the
// fake factory.
Report reportOf(Analytics::ITargetEnumerator* enumerator)
{
    Report report;
    if (!enumerator)
        return report;
    for (KovraTest::HostTarget const& t : static_cast<FakeTargetEnumerator*>(enumerator)->targets())
        report[t.id] = {t.state, t.rectangle.x};
    return report;
}

// State 1 is a target new in this cycle, 0 one that was there before and 2 one that is gone. In
// the second cycle 5 is not added again and is reported as 2 with its last x of 1, 7 is 0 with the
// new x of 3, and 9 is 1. A gone target is reported once, so the fourth report is empty.
TEST(TargetsListTest, AutomaticListReportsAppearedPresentAndGoneTargets)
{
    FakeTargetEnumeratorFactory host;
    TargetsList list(&host);
    struct Cycle {
        std::map<unsigned, double> added;
        Report expected;
    };
    Cycle const cycles[] = {
        {{{5, 1}, {7, 2}}, {{5, {1, 1}}, {7, {1, 2}}}},
        {{{7, 3}, {9, 4}}, {{5, {2, 1}}, {7, {0, 3}}, {9, {1, 4}}}},
        {{}, {{7, {2, 3}}, {9, {2, 4}}}},
        {{}, {}},
    };
    unsigned long time = 1000;
    for (Cycle const& cycle : cycles) {
        SCOPED_TRACE(time);
        for (auto const& added : cycle.added)
            EXPECT_TRUE(list.addTarget(added.first, target(added.second)));
        Analytics::ITargetEnumerator* const report = list.createEnumerator(time);
        ASSERT_NE(nullptr, report);
        EXPECT_EQ(time, report->GetTimeStamp());
        EXPECT_EQ(cycle.expected, reportOf(report));
        time += 40;
    }
    // Properties go with the rectangle, in name order, with their types.
    KovraTest::HostTarget const* seven = host.made()[0]->target(7);
    ASSERT_NE(nullptr, seven);
    // The first report is the one examined: 7 was added there with x 2, so y is 3. The later
    // cycles left that report as it was.
    EXPECT_EQ(3.0, seven->rectangle.y);
    EXPECT_EQ(0, boost::get<int>(seven->properties.at("score")));
    EXPECT_EQ("person", boost::get<std::string>(seven->properties.at("label")));
}

TEST(TargetsListTest, FirstTargetOfAnIdInACycleWins)
{
    FakeTargetEnumeratorFactory host;
    TargetsList list(&host);
    EXPECT_TRUE(list.addTarget(1, target(10)));
    // A second add in the same cycle is refused and does not replace the values, so x stays 10.
    EXPECT_FALSE(list.addTarget(1, target(20)));
    EXPECT_EQ((Report{{1, {1, 10}}}), reportOf(list.createEnumerator(1)));
}

TEST(TargetsListTest, ResetReportsEveryTargetGoneAndEmptiesTheList)
{
    FakeTargetEnumeratorFactory host;
    TargetsList list(&host);
    list.addTarget(5, target(1));
    list.addTarget(7, target(2));
    list.createEnumerator(1);
    list.addTarget(7, target(3));
    list.addTarget(9, target(4));
    list.createEnumerator(2);
    list.addTarget(11, target(5)); // added since the last report: dropped unreported
    // The second report already named 5 as gone, so reset does not repeat it. 7 and 9 are closed
    // with the x they had in that report.
    EXPECT_EQ((Report{{7, {2, 3}}, {9, {2, 4}}}), reportOf(list.reset()));
    EXPECT_EQ(Report{}, reportOf(list.createEnumerator(3)));
}

TEST(TargetsListTest, ManualListFollowsTheDriversAddsAndRemovals)
{
    FakeTargetEnumeratorFactory host;
    TargetsListManual list(&host);
    // Added and removed in one cycle, never reported before: appeared, then not kept.
    EXPECT_TRUE(list.addTarget(1, target(1)));
    // The rectangle given on removal is not used: 1 is reported with x 1, not 99. A second removal
    // of the same id returns false.
    EXPECT_TRUE(list.removeTarget(1, target(99)));
    EXPECT_FALSE(list.removeTarget(1, target(99)));
    EXPECT_TRUE(list.addTarget(2, target(2)));
    EXPECT_FALSE(list.addTarget(2, target(22)));
    EXPECT_EQ((Report{{1, {1, 1}}, {2, {1, 2}}}), reportOf(list.createEnumerator(1)));
    // A known target stays present without being added again.
    EXPECT_EQ((Report{{2, {0, 2}}}), reportOf(list.createEnumerator(2)));
    // Added again: present with the new values, while the list keeps the first ones.
    list.addTarget(2, target(3));
    EXPECT_EQ((Report{{2, {0, 3}}}), reportOf(list.createEnumerator(3)));
    // The closing report carries the first x of 2, neither the 3 of the later add nor the 4 passed
    // here. With that report the target leaves the list.
    list.removeTarget(2, target(4));
    EXPECT_EQ((Report{{2, {2, 2}}}), reportOf(list.createEnumerator(4)));
    EXPECT_EQ(Report{}, reportOf(list.createEnumerator(5)));

    list.addTarget(8, target(8));
    list.createEnumerator(6);
    EXPECT_EQ((Report{{8, {2, 8}}}), reportOf(list.reset()));
    EXPECT_EQ(Report{}, reportOf(list.createEnumerator(7)));
}

TEST(TargetsListTest, ReportTheHostCannotTakeLeavesTheCycleAsItWas)
{
    // The lambdas capture nothing, so they convert to plain function pointers. enumeratorsMade
    // counts what the failing call still obtains from the host: 0 when it gives no enumerator, 1
    // when the failure comes later, on target 7.
    struct Case {
        char const* name;
        void (*refuse)(FakeTargetEnumeratorFactory&);
        std::size_t enumeratorsMade;
    };
    Case const cases[] = {
        {"no enumerator", [](FakeTargetEnumeratorFactory& h) { h.refuseEnumerators(true); }, 0},
        {"no adjuster", [](FakeTargetEnumeratorFactory& h) { h.refuseAdjuster(7); }, 1},
        {"state refused", [](FakeTargetEnumeratorFactory& h) { h.refuseState(7); }, 1},
        {"rectangle refused", [](FakeTargetEnumeratorFactory& h) { h.refuseRectangle(7); }, 1},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        FakeTargetEnumeratorFactory host;
        TargetsList list(&host);
        list.addTarget(5, target(1));
        list.createEnumerator(1);
        // With 5 about to be gone and 7 new, a failed report that had already advanced the cycle
        // would lose these changes.
        list.addTarget(7, target(2));
        c.refuse(host);
        EXPECT_EQ(nullptr, list.createEnumerator(2));
        EXPECT_EQ(c.enumeratorsMade + 1, host.made().size());
        // The enumerator of the failed attempt must be destroyed, but the one from the first,
        // successful report must not, hence no + 1 here.
        EXPECT_EQ(c.enumeratorsMade, host.destroyed());
        // Once the host takes reports again, the same report comes: 5 gone, 7 new.
        host.acceptAll();
        EXPECT_EQ((Report{{5, {2, 1}}, {7, {1, 2}}}), reportOf(list.createEnumerator(3)));
    }
}

TEST(TargetsListTest, DeviceCannotMakeTheListsGrowWithoutBoundOrCarryNonFiniteRectangles)
{
    FakeTargetEnumeratorFactory host;
    TargetsList list(&host);
    TargetsListManual manual(&host);
    // The ids run from 0 to DETECTOR_TARGETS - 1, so 100000 serves as a new id as long as the
    // limit does not exceed it.
    for (unsigned id = 0; id < Limits::DETECTOR_TARGETS; ++id) {
        ASSERT_TRUE(list.addTarget(id, target(1)));
        ASSERT_TRUE(manual.addTarget(id, target(1)));
    }
    EXPECT_FALSE(list.addTarget(100000, target(1)));
    EXPECT_FALSE(manual.addTarget(100000, target(1)));
    manual.createEnumerator(1);
    // Known targets fill the manual list until the driver removes one.
    EXPECT_FALSE(manual.addTarget(100000, target(1)));
    // An id the list already knows needs no extra room, so it is accepted although the list is
    // full.
    EXPECT_TRUE(manual.addTarget(0, target(1)));
    // A removed target is held until a report has named it gone, so a report is made before the
    // new id is tried.
    manual.removeTarget(3, target(1));
    manual.createEnumerator(2);
    EXPECT_TRUE(manual.addTarget(100000, target(1)));

    double const nan = std::numeric_limits<double>::quiet_NaN();
    double const inf = std::numeric_limits<double>::infinity();
    TargetsList small(&host);
    // Each rectangle has its bad number in a different field, so the check has to cover all four.
    for (RectangleF const& bad : {RectangleF{nan, 0, 1, 1}, RectangleF{0, inf, 1, 1}, RectangleF{0, 0, -inf, 1},
                                  RectangleF{0, 0, 1, nan}}) {
        TargetAdjuster t;
        t.rectangle = bad;
        EXPECT_FALSE(small.addTarget(1, t));
        // The manual list is full again by now, but it knows id 1, so the refusal comes from the
        // rectangle and not from the limit.
        EXPECT_FALSE(manual.addTarget(1, t));
    }
    TargetAdjuster badValue = target(1);
    badValue.properties["temperature"] = nan;
    EXPECT_FALSE(small.addTarget(1, badValue));
    // One property value that is not finite refuses the whole target; the empty report shows that
    // no part of the refused ones was kept.
    EXPECT_EQ(Report{}, reportOf(small.createEnumerator(1)));
}

// provider and factory take the addresses of targets and events. Members are built in the order of
// their declaration, so the fakes stay above the members that use them.
class HolderTest : public ::testing::Test {
protected:
    FakeTargetEnumeratorFactory targets;
    KovraTest::FakeServiceProvider provider{&targets};
    FakeEventFactory events;
    EventFactory factory{nullptr, &events, nullptr};
};

TEST_F(HolderTest, ReportTravelsAsTheTargetListOfAnEvent)
{
    TargetsListHolder holder(&provider, factory, "Faces", "group");
    // The constructor asks for the factory once, by its type name as the Itanium C++ ABI mangles
    // it, which ties this expectation to compilers using that ABI.
    EXPECT_EQ(std::vector<std::string>{"N4Zelm9Analytics24ITargetEnumeratorFactoryE"}, provider.asked());
    for (bool immediate : {true, false}) {
        holder.list().addTarget(3, target(1));
        boost::shared_ptr<EventRaiser> raiser = holder.raiseTargets(500, immediate);
        ASSERT_TRUE(raiser);
        // The raiser is released first, so the checks below see the event as it stands once the
        // raiser is gone.
        raiser.reset();
        HostEvent const event = events.events().back();
        EXPECT_EQ(immediate ? Analytics::ET_MOMENTARY : 0, event.type);
        EXPECT_EQ("Faces", event.name);
        EXPECT_EQ(500u, event.time);
        EXPECT_EQ("group", event.text("DetectorsGroup"));
        ASSERT_TRUE(event.has("TargetList"));
        // The property holds an untyped pointer, so its address has to be that of the
        // IMultimediaBuffer base. With several bases that can differ from the address of the whole
        // object, hence the typed variable.
        MFF::IMultimediaBuffer* const sent = targets.last();
        EXPECT_EQ(static_cast<void const*>(sent), boost::get<void const*>(*event.value("TargetList")));
        // Once the event has taken the report, the holder must leave it alone; the failure tests
        // below cover the cases where it must destroy it.
        EXPECT_FALSE(targets.last()->destroyed());
    }
    // An empty list still gives an (empty) report.
    FakeTargetEnumeratorFactory fresh;
    KovraTest::FakeServiceProvider freshProvider(&fresh);
    TargetsListHolder empty(&freshProvider, factory, "Faces", "");
    EXPECT_TRUE(empty.raiseTargets(600, true));
    EXPECT_TRUE(fresh.last()->targets().empty());
}

TEST_F(HolderTest, ReportWithoutEventIsDestroyedButTheCycleHasAdvanced)
{
    TargetsListHolder holder(&provider, factory, "Faces", "");
    holder.list().addTarget(3, target(1));
    events.refuseEvents("Faces");
    EXPECT_FALSE(holder.raiseTargets(1, true));
    ASSERT_EQ(1u, targets.made().size());
    EXPECT_TRUE(targets.last()->destroyed());
    holder.list().addTarget(3, target(1));
    // State 0 shows that 3 counts as already reported though no event carried it. A report the
    // host could not build, in contrast, leaves the cycle as it was.
    EXPECT_EQ((Report{{3, {0, 1}}}), reportOf(holder.list().createEnumerator(2)));
}

TEST_F(HolderTest, ReportTheHostRefusesAsPropertyIsDestroyedAndTheEventDiscarded)
{
    TargetsListHolder holder(&provider, factory, "Faces", "");
    events.refuseProperty("TargetList", 6);
    EXPECT_FALSE(holder.raiseTargets(1, true));
    EXPECT_EQ(HostEvent::Discarded, events.events()[0].finish);
    // One call exactly: the refused report is neither left behind nor destroyed twice.
    EXPECT_EQ(1, targets.last()->destroyCalls());
}

TEST(HolderConstruction, RefusesMissingServices)
{
    FakeEventFactory events;
    EventFactory factory(nullptr, &events, nullptr);
    KovraTest::FakeServiceProvider without(nullptr);
    // Two ways to lack the factory: no provider at all, and a provider that does not have it. The
    // message names the interface that is missing.
    struct Case {
        PLUGIN::IServiceProvider* provider;
        char const* message;
    };
    for (Case const& c : {Case{nullptr, "Zelm::PLUGIN::IServiceProvider is not provided"},
                          Case{&without, "Zelm::Analytics::ITargetEnumeratorFactory is not provided"}}) {
        try {
            TargetsListHolder holder(c.provider, factory, "Faces", "");
            // Reached when the constructor returns normally; without this line a missing exception
            // would pass unnoticed.
            ADD_FAILURE() << "no exception";
        } catch (std::runtime_error const& error) {
            EXPECT_STREQ(c.message, error.what());
        }
    }
}

} // namespace
