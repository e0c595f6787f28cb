// Event factories and their handles: momentary, periodical and two-phase events with the host's
// calls they make, refusals by the host, reset, the analytics units' re-announcing variant, and
// events raised from several threads while another resets.
#include <atomic>
#include <map>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/Time.h"
#include "device/EventRaising.h"
#include "support/AnalyticsDoubles.h"
#include "support/RecordingLogger.h"

using namespace Zelm;
using namespace Zelm::Utility;
using namespace Zelm::Utility::Detector;
using KovraTest::FakeEventFactory;
using KovraTest::HostEvent;

namespace {

// An address with no object behind it. The tests only pass it on and compare it with what the host
// recorded; dereferencing it would be undefined behaviour.
Analytics::IDetector* const DETECTOR = reinterpret_cast<Analytics::IDetector*>(0x1000);
// Milliseconds since 1970. The odd 123 at the end makes a lost millisecond part show up in
// comparisons.
unsigned long const T = 1700000000123UL;

// The factory is built from the addresses of the host and the logger, so it must stay the last
// member: it is then constructed after both and destroyed before them.
class EventFactoryTest : public ::testing::Test {
protected:
    FakeEventFactory host;
    KovraTest::RecordingLogger logger;
    EventFactory factory{DETECTOR, &host, &logger};
};

// Checks the text position by position against a pattern, after the length test has made it safe
// to index both strings with the same counter.
bool isUuidV4(std::string const& text)
{
    // 8-4-4-4-12 lowercase hex digits, version nibble 4, variant bits 10.
    std::string const form = "xxxxxxxx-xxxx-4xxx-vxxx-xxxxxxxxxxxx";
    if (text.size() != form.size())
        return false;
    for (std::size_t i = 0; i < form.size(); ++i) {
        char const c = text[i];
        bool const hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
        // In the pattern 'x' takes a hex digit and 'v' one of 8, 9, a or b; other characters stand
        // for themselves. So index 14 must hold '4', index 19 the variant digit, and indexes 8,
        // 13, 18 and 23 a dash. Upper-case hex digits fail.
        bool const ok = form[i] == 'x' ? hex : form[i] == 'v' ? std::string("89ab").find(c) != std::string::npos
                                                              : c == form[i];
        if (!ok)
            return false;
    }
    return true;
}

// Follows one handle through its life: the host knows the event as soon as the factory returns,
// properties are added while the handle is held, and dropping the last reference raises it.
TEST_F(EventFactoryTest, MomentaryEventCarriesTheGroupAndIsRaisedWhenReleased)
{
    boost::shared_ptr<EventRaiser> raiser = factory.RaiseImmediateEvent("Motion", T, "zone group");
    ASSERT_TRUE(raiser);
    EXPECT_EQ(0, raiser->set("Score", 7));
    EXPECT_EQ(0, raiser->set("Label", std::string("car")));
    EXPECT_EQ(0, raiser->set("Ratio", 0.5));
    EXPECT_EQ(0, raiser->set("On", true));
    // The event is already with the host but unfinished, which proves that the factory call itself
    // does not raise it.
    ASSERT_EQ(1u, host.count());
    EXPECT_EQ(HostEvent::Open, host.events()[0].finish);
    raiser.reset();

    HostEvent const event = host.events()[0];
    EXPECT_EQ("Motion", event.name);
    EXPECT_EQ(T, event.time);
    EXPECT_EQ(Analytics::ET_MOMENTARY, event.type);
    EXPECT_EQ(DETECTOR, event.detector);
    EXPECT_EQ(HostEvent::Raised, event.finish);
    // Five properties are the four set above plus the group, which the factory sets itself before
    // the caller gets the handle and which therefore stands first.
    ASSERT_EQ(5u, event.properties.size());
    EXPECT_EQ("DetectorsGroup", event.properties[0].first);
    EXPECT_EQ("zone group", event.text("DetectorsGroup"));
    EXPECT_EQ(7, boost::get<int>(*event.value("Score")));
    EXPECT_EQ("car", event.text("Label"));
    EXPECT_EQ(0.5, boost::get<double>(*event.value("Ratio")));
    EXPECT_TRUE(boost::get<bool>(*event.value("On")));

    auto const records = logger.records();
    ASSERT_EQ(1u, records.size());
    EXPECT_EQ(" Raising Momentary event 'Motion', time = " + timestampToString(T), records[0].text);
    EXPECT_EQ("RaiseImmediateEvent", records[0].function);
    // Level 0 lies below the threshold of 1 with which a later test silences this line.
    EXPECT_EQ(0u, records[0].level);
    EXPECT_EQ("Kovra/src/device/EventRaising.cpp", records[0].file);
}

TEST_F(EventFactoryTest, PeriodicalEventUsesTheHostsPeriodicalRaiserAndLogsNothing)
{
    // The handle is a temporary that is reset at once, so the event is finished before the host is
    // examined.
    factory.RaisePeriodicalEvent("Count", T, "").reset();
    ASSERT_EQ(1u, host.count());
    HostEvent const event = host.events()[0];
    EXPECT_EQ(0, event.type);
    EXPECT_EQ(HostEvent::Raised, event.finish);
    EXPECT_TRUE(event.properties.empty()); // an empty group sets nothing
    EXPECT_EQ(0u, logger.count());
}

// With the threshold at 1, neither the momentary nor the two-phase path may write its line. The
// ignored handles are released at the end of each statement.
TEST_F(EventFactoryTest, NothingIsLoggedAboveTheDebugThreshold)
{
    logger.setThreshold(1);
    factory.RaiseImmediateEvent("Motion", T, "");
    factory.RaiseTwoPhaseEvent("Alarm", true, T, "", "");
    EXPECT_EQ(0u, logger.count());
}

// Runs a begin and its end with and without a sub name. The pair is tied together by the UUID that
// the factory makes at the begin and looks up again at the end.
TEST_F(EventFactoryTest, BeginAndEndShareOneUuid)
{
    struct Case {
        std::string subName;
        std::string logged;
    };
    for (Case const& c : {Case{"", "Alarm"}, Case{"zone 2", "Alarm.zone 2"}}) {
        SCOPED_TRACE(c.logged);
        // Each case gets its own host, logger and factory, hiding the fixture's members, so the
        // indexes and counts below start from zero both times.
        FakeEventFactory host;
        KovraTest::RecordingLogger logger;
        EventFactory factory(DETECTOR, &host, &logger);
        factory.RaiseTwoPhaseEvent("Alarm", true, T, c.subName, "g").reset();
        // The begin's handle is already released here: an event stays open until its end is asked
        // for, however short-lived the handle was.
        EXPECT_EQ(1u, factory.openEventCount());
        factory.RaiseTwoPhaseEvent("Alarm", false, T + 5, c.subName, "").reset();
        EXPECT_EQ(0u, factory.openEventCount());

        auto const events = host.events();
        ASSERT_EQ(2u, events.size());
        EXPECT_EQ(Analytics::ET_TWO_PHASE_BEGIN, events[0].type);
        EXPECT_EQ(Analytics::ET_TWO_PHASE_END, events[1].type);
        EXPECT_EQ(T + 5, events[1].time);
        std::string const uuid = events[0].text("EventUuid");
        EXPECT_TRUE(isUuidV4(uuid)) << uuid;
        EXPECT_EQ(uuid, events[1].text("EventUuid"));
        // An empty sub name is not sent as an empty property but left out, and the logged name
        // then has no dot: "Alarm" against "Alarm.zone 2".
        EXPECT_EQ(!c.subName.empty(), events[0].has("EventSubName"));
        EXPECT_EQ(!c.subName.empty(), events[1].has("EventSubName"));
        if (!c.subName.empty()) {
            EXPECT_EQ(c.subName, events[1].text("EventSubName"));
        }
        EXPECT_EQ("g", events[0].text("DetectorsGroup"));
        // The end was called with an empty group, and the group "g" of the begin is not carried
        // over to it.
        EXPECT_FALSE(events[1].has("DetectorsGroup"));
        // The UUID is set before the group and the sub name, unlike in a momentary event, where
        // the group comes first.
        EXPECT_EQ("EventUuid", events[0].properties[0].first);

        auto const texts = logger.texts();
        ASSERT_EQ(2u, texts.size());
        EXPECT_EQ(" Begin TwoPhaseEvent '" + c.logged + "', time = " + timestampToString(T) + ", uuid:" + uuid,
                  texts[0]);
        EXPECT_EQ(" End TwoPhaseEvent '" + c.logged + "', time = " + timestampToString(T + 5) + ", uuid:" + uuid,
                  texts[1]);
        EXPECT_EQ("RaiseTwoPhaseEvent", logger.records()[1].function);
    }
}

// An event is identified by name and sub name together. A begin for an open pair, or an end for a
// pair that is not open, gives an empty handle and leaves host and log untouched.
TEST_F(EventFactoryTest, SecondBeginAndEndOfAClosedEventRaiseNothing)
{
    EXPECT_FALSE(factory.RaiseTwoPhaseEvent("Alarm", false, T, "", ""));
    ASSERT_TRUE(factory.RaiseTwoPhaseEvent("Alarm", true, T, "a", ""));
    std::string const uuid = host.events()[0].text("EventUuid");
    // Drops the line of the successful begin, so the zero count below speaks for the two rejected
    // calls alone.
    logger.clear();
    EXPECT_FALSE(factory.RaiseTwoPhaseEvent("Alarm", true, T + 1, "a", ""));
    // "Alarm" is open under the sub name "a" only, so an end for "b" finds nothing to close.
    EXPECT_FALSE(factory.RaiseTwoPhaseEvent("Alarm", false, T + 1, "b", ""));
    EXPECT_EQ(1u, host.count());
    EXPECT_EQ(0u, logger.count());
    factory.RaiseTwoPhaseEvent("Alarm", false, T + 2, "a", "");
    EXPECT_EQ(uuid, host.events()[1].text("EventUuid")); // the first begin's UUID stayed
}

TEST_F(EventFactoryTest, SubNamesMakeIndependentEvents)
{
    factory.RaiseTwoPhaseEvent("Line", true, T, "north", "");
    factory.RaiseTwoPhaseEvent("Line", true, T, "south", "");
    EXPECT_EQ(2u, factory.openEventCount());
    // Ends the event begun second, so matching by name alone, or closing the oldest one first,
    // would give the UUID of events[0] and fail below.
    factory.RaiseTwoPhaseEvent("Line", false, T, "south", "");
    auto const events = host.events();
    ASSERT_EQ(3u, events.size());
    EXPECT_NE(events[0].text("EventUuid"), events[1].text("EventUuid"));
    EXPECT_EQ(events[1].text("EventUuid"), events[2].text("EventUuid"));
    EXPECT_EQ(1u, factory.openEventCount());
}

// Reset makes the end reports itself, ordered by name and then sub name, not by the order of the
// begins, and gives them all one time.
TEST_F(EventFactoryTest, ResetEndsEveryOpenEventInOrderAtOneTime)
{
    // With nothing open, reset must not call the host at all.
    factory.reset();
    EXPECT_EQ(0u, host.count());

    // Begun as B, A.y, A.x and expected to end as A.x, A.y, B, so neither the order of the begins
    // nor its use of names alone could pass by chance.
    factory.RaiseTwoPhaseEvent("B", true, T, "", "g");
    factory.RaiseTwoPhaseEvent("A", true, T, "y", "g");
    factory.RaiseTwoPhaseEvent("A", true, T, "x", "g");
    logger.clear();
    // Reset takes no time argument and reads the clock itself, so its time can only be bounded by
    // readings taken before and after the call.
    std::uint64_t const before = timeStamp();
    factory.reset();
    std::uint64_t const after = timeStamp();
    EXPECT_EQ(0u, factory.openEventCount());

    auto const events = host.events();
    ASSERT_EQ(6u, events.size());
    std::vector<std::pair<std::string, std::string>> ended;
    // Indexes 0 to 2 are the three begins; the ends made by reset follow at 3 to 5.
    for (std::size_t i = 3; i < 6; ++i) {
        EXPECT_EQ(Analytics::ET_TWO_PHASE_END, events[i].type);
        EXPECT_EQ(HostEvent::Raised, events[i].finish);
        EXPECT_EQ(events[3].time, events[i].time);
        EXPECT_FALSE(events[i].has("DetectorsGroup"));
        ended.emplace_back(events[i].name, events[i].has("EventSubName") ? events[i].text("EventSubName") : "");
    }
    EXPECT_GE(events[3].time, before);
    EXPECT_LE(events[3].time, after);
    EXPECT_EQ((std::vector<std::pair<std::string, std::string>>{{"A", "x"}, {"A", "y"}, {"B", ""}}), ended);
    // A.x was begun last, at index 2, and is ended first, at index 3; the two must carry the same
    // UUID.
    EXPECT_EQ(events[2].text("EventUuid"), events[3].text("EventUuid"));
    EXPECT_EQ((std::vector<int>{0, 1, 2, 3, 4, 5}), host.finishOrder()); // each end raised before the next

    auto const records = logger.records();
    ASSERT_EQ(3u, records.size());
    EXPECT_EQ(" End TwoPhaseEvent 'A.x', time = " + timestampToString(events[3].time)
                  + ", uuid:" + events[3].text("EventUuid") + ", by reset calling",
              records[0].text);
    // The line is written inside a lambda, whose function name is "operator()"; moving the logging
    // out of the lambda changes this value.
    EXPECT_EQ("operator()", records[0].function);

    // Reset has forgotten the events it ended, so a second call adds nothing to the six reports.
    factory.reset();
    EXPECT_EQ(6u, host.count());
}

// One refused property spoils the whole event: set hands the host's code back to the caller, the
// handle turns invalid, and its release discards the event instead of raising it, although "Other"
// had been accepted.
TEST_F(EventFactoryTest, RefusedPropertyDiscardsTheEvent)
{
    host.refuseProperty("Plate", 6);
    boost::shared_ptr<EventRaiser> raiser = factory.RaiseImmediateEvent("Plate", T, "");
    EXPECT_EQ(0, raiser->set("Other", 1));
    EXPECT_EQ(6, raiser->set("Plate", "AB123"));
    EXPECT_FALSE(raiser->isValid());
    raiser.reset();
    EXPECT_EQ(HostEvent::Discarded, host.events()[0].finish);

    // The factory's own refused property makes its handle one to be discarded too.
    host.refuseProperty("DetectorsGroup", 3);
    factory.RaiseImmediateEvent("Plate", T, "g").reset();
    EXPECT_EQ(HostEvent::Discarded, host.events()[1].finish);
}

// Two ways a host can fail: for "Gone" it gives no raiser, for "Broken" a raiser without a
// property setter. The caller sees an empty handle in both cases.
TEST_F(EventFactoryTest, HostWithoutRaiserOrSetterGivesEmptyHandles)
{
    host.refuseEvents("Gone");
    host.giveNoSetter("Broken");
    EXPECT_FALSE(factory.RaiseImmediateEvent("Gone", T, "g"));
    EXPECT_FALSE(factory.RaisePeriodicalEvent("Gone", T, "g"));
    EXPECT_FALSE(factory.RaiseImmediateEvent("Broken", T, "g"));
    // "Gone" left no record. The one event here is "Broken", whose raiser was obtained and so had
    // to be finished, as discarded and exactly once, though no handle came of it.
    ASSERT_EQ(1u, host.count());
    EXPECT_EQ(HostEvent::Discarded, host.events()[0].finish);
    EXPECT_EQ(1, host.events()[0].finishCalls);

    // A begin the host refused still opened the event; its end goes to the host.
    EXPECT_FALSE(factory.RaiseTwoPhaseEvent("Gone", true, T, "", ""));
    EXPECT_EQ(1u, factory.openEventCount());
    EXPECT_FALSE(factory.RaiseTwoPhaseEvent("Gone", false, T, "", ""));
    EXPECT_EQ(0u, factory.openEventCount());
}

// A failure at one event must not keep reset from ending those after it, nor leave the failed one
// open.
TEST_F(EventFactoryTest, ResetGoesOnPastAnEndTheHostRefuses)
{
    factory.RaiseTwoPhaseEvent("A", true, T, "", "");
    factory.RaiseTwoPhaseEvent("B", true, T, "", "");
    factory.RaiseTwoPhaseEvent("C", true, T, "", "");
    // Set after the begins, so all three events are open and only the end of B is refused. The
    // host then holds 3 begins and 2 ends, five events in all.
    host.refuseEvents("B");
    EXPECT_NO_THROW(factory.reset());
    EXPECT_EQ(0u, factory.openEventCount());
    auto const events = host.events();
    ASSERT_EQ(5u, events.size());
    EXPECT_EQ("A", events[3].name);
    EXPECT_EQ("C", events[4].name);
    factory.reset();
    EXPECT_EQ(5u, host.count()); // nothing ended twice
}

// Without a host, calls return empty handles, and a begin does not open an event. This differs
// from a host that refuses the begin, where the event counts as open.
TEST(EventFactoryWithoutHost, RaisesNothingAndResetsQuietly)
{
    EventFactory factory(nullptr, nullptr, nullptr);
    EXPECT_FALSE(factory.RaiseImmediateEvent("Motion", T, "g"));
    EXPECT_FALSE(factory.RaisePeriodicalEvent("Motion", T, "g"));
    EXPECT_FALSE(factory.RaiseTwoPhaseEvent("Alarm", true, T, "", "g"));
    EXPECT_EQ(0u, factory.openEventCount());
    EXPECT_NO_THROW(factory.reset());
    DorvEventFactory dorv(nullptr, nullptr, nullptr);
    EXPECT_FALSE(dorv.RaiseTwoPhaseEvent("Alarm", true, T, "", "g"));
}

TEST(EventRaiserTest, ConstructionFromUnusableRaisers)
{
    // EXPECT_THROW checks only the type, so the inner block compares the message first and then
    // throws the exception on for the outer check.
    EXPECT_THROW(
        {
            try {
                EventRaiser raiser(nullptr);
            } catch (std::runtime_error const& error) {
                EXPECT_STREQ("no raiser", error.what());
                throw;
            }
        },
        std::runtime_error);
    FakeEventFactory host;
    host.giveNoSetter("X");
    // Asks the host directly for a raiser without a setter, leaving out the factory, to see what
    // the constructor does with it.
    Analytics::IDetectorEventRaiser* raw = host.CreateEventRaiser(nullptr, "X", T, Analytics::ET_MOMENTARY);
    try {
        EventRaiser raiser(raw);
        ADD_FAILURE() << "no exception";
    } catch (std::runtime_error const& error) {
        EXPECT_STREQ("corrupted raiser", error.what());
    }
    // The constructor takes charge of the raiser even when it throws: it discards it once, so the
    // caller must not finish it again.
    EXPECT_EQ(HostEvent::Discarded, host.events()[0].finish);
    EXPECT_EQ(1, host.events()[0].finishCalls);
}

// When one event ends, this factory sends a new begin for each event still open, under its old
// UUID. The returned handle holds back the end report and these announcements until the caller
// lets go of it.
TEST(DorvEventFactoryTest, EndingOneEventReannouncesTheOthersAfterIt)
{
    FakeEventFactory host;
    KovraTest::RecordingLogger logger;
    DorvEventFactory factory(DETECTOR, &host, &logger);
    factory.RaiseTwoPhaseEvent("A", true, T, "", "g").reset();
    factory.RaiseTwoPhaseEvent("B", true, T, "in", "g").reset();
    factory.RaiseTwoPhaseEvent("C", true, T, "", "g").reset();
    std::string const uuidB = host.events()[1].text("EventUuid");
    std::string const uuidC = host.events()[2].text("EventUuid");
    EXPECT_EQ(0u, logger.texts()[0].find(" [My] Begin TwoPhaseEvent 'A', time = "));

    // The later time T + 9 tells the announcements apart from the original begins, which were made
    // at T.
    boost::shared_ptr<EventRaiser> end = factory.RaiseTwoPhaseEvent("A", false, T + 9, "", "g");
    ASSERT_TRUE(end);
    EXPECT_EQ(0, end->set("Reason", "done"));
    // Three begins, the end of A, and one announcement each for B and C make six.
    EXPECT_EQ(6u, host.count());
    EXPECT_EQ(3u, host.openRaisers()); // the end report and the two announcements wait for the caller
    end.reset();

    auto const events = host.events();
    EXPECT_EQ(Analytics::ET_TWO_PHASE_END, events[3].type);
    EXPECT_EQ("A", events[3].name);
    EXPECT_EQ("done", events[3].text("Reason"));
    // Collected by name, since the test does not fix whether B or C is announced first.
    std::map<std::string, HostEvent> announced;
    for (std::size_t i = 4; i < 6; ++i) {
        EXPECT_EQ(Analytics::ET_TWO_PHASE_BEGIN, events[i].type);
        EXPECT_EQ(T + 9, events[i].time);
        // The group "g" given with the end does not pass to the announcements.
        EXPECT_FALSE(events[i].has("DetectorsGroup"));
        EXPECT_EQ(HostEvent::Raised, events[i].finish);
        announced[events[i].name] = events[i];
    }
    EXPECT_EQ(uuidB, announced["B"].text("EventUuid"));
    EXPECT_EQ("in", announced["B"].text("EventSubName"));
    EXPECT_EQ(uuidC, announced["C"].text("EventUuid"));
    EXPECT_FALSE(announced["C"].has("EventSubName"));
    std::vector<int> const order = host.finishOrder();
    ASSERT_EQ(6u, order.size());
    // finishOrder holds event indexes in the order they were finished; entry 3, after the three
    // begins, must be event 3, the end of A.
    EXPECT_EQ(3, order[3]); // the end report before the announcements
    // Announcing B and C again neither opens them a second time nor closes them.
    EXPECT_EQ(2u, factory.openEventCount());

    std::string const reset = " Reset TwoPhaseEvent 'B', time = " + timestampToString(T + 9) + ", uuid:" + uuidB;
    EXPECT_TRUE(logger.contains(reset));
    // Written from a lambda, the line still names the operation it belongs to.
    for (auto const& record : logger.records()) {
        if (record.text == reset) {
            EXPECT_EQ("RaiseTwoPhaseEvent", record.function);
        }
    }

    // An announcement the host refuses: no handle, yet the end report is finished.
    host.refuseEvents("C");
    // Ending B leaves C to be announced, which the host now refuses. The end of B is event 6,
    // after the six earlier ones; it is still raised, and C stays open.
    EXPECT_FALSE(factory.RaiseTwoPhaseEvent("B", false, T + 10, "in", ""));
    EXPECT_EQ(0u, host.openRaisers());
    EXPECT_EQ(HostEvent::Raised, host.events()[6].finish);
    EXPECT_EQ(1u, factory.openEventCount());
}

// Several drivers' threads raise momentary and two-phase events while another thread resets: every
// host raiser is finished exactly once, and every UUID gets one begin and at most one end, the end
// never before its begin was made.
TEST(EventFactoryThreads, RaisingWhileResettingFinishesEveryEventOnce)
{
    FakeEventFactory host;
    for (int variant = 0; variant < 2; ++variant) {
        SCOPED_TRACE(variant);
        std::unique_ptr<EventFactory> plain;
        std::unique_ptr<DorvEventFactory> dorv;
        if (variant == 0)
            plain = std::make_unique<EventFactory>(DETECTOR, &host, nullptr);
        else
            dorv = std::make_unique<DorvEventFactory>(DETECTOR, &host, nullptr);
        EventFactory& factory = plain ? *plain : *dorv;
        // Calls through the factory's own type, so the re-announcing version runs whether or not
        // the method is virtual.
        auto const twoPhase = [&](std::string const& name, bool begin, std::string const& sub) {
            return dorv ? dorv->RaiseTwoPhaseEvent(name, begin, T, sub, "g")
                        : plain->RaiseTwoPhaseEvent(name, begin, T, sub, "g");
        };
        // Both variants share one host, so the checks below start at the first event of the
        // current one.
        std::size_t const first = host.count();
        std::atomic<bool> stop{false};
        std::vector<std::thread> drivers;
        for (int t = 0; t < 4; ++t)
            drivers.emplace_back([&, t] {
                for (int i = 0; i < 300; ++i) {
                    // Each thread has its own event name, so only the resetter competes with it
                    // for an event. The five sub names are used again and again, which also
                    // exercises reopening a closed pair.
                    std::string const sub = std::to_string(i % 5);
                    // Held until the end of the loop body, so the begin may be finished after its
                    // end. The checks below therefore go by the order in which events were made,
                    // not finished.
                    boost::shared_ptr<EventRaiser> held = twoPhase("E" + std::to_string(t), true, sub);
                    factory.RaiseImmediateEvent("M", T, "g").reset();
                    // The resetter may have ended this event already; the handle is then empty,
                    // and resetting an empty pointer does nothing.
                    twoPhase("E" + std::to_string(t), false, sub).reset();
                }
            });
        std::thread resetter([&] {
            while (!stop)
                factory.reset();
        });
        for (std::thread& driver : drivers)
            driver.join();
        // Stopped only after the drivers are done, so resets go on for as long as events are being
        // raised.
        stop = true;
        resetter.join();
        factory.reset();
        EXPECT_EQ(0u, factory.openEventCount());
        EXPECT_EQ(0u, host.openRaisers());

        auto const events = host.events();
        std::map<std::string, int> begins;
        std::map<std::string, int> ends;
        for (std::size_t i = first; i < events.size(); ++i) {
            EXPECT_EQ(1, events[i].finishCalls);
            // Momentary events carry no UUID to pair up.
            if (events[i].type == Analytics::ET_MOMENTARY)
                continue;
            std::string const uuid = events[i].text("EventUuid");
            if (events[i].type == Analytics::ET_TWO_PHASE_BEGIN) {
                ++begins[uuid];
            } else {
                ++ends[uuid];
                EXPECT_EQ(1u, begins.count(uuid)) << "end made before its begin";
            }
        }
        // Each end was matched to a begin above, so equal numbers of UUIDs mean that no begin was
        // left without an end.
        EXPECT_EQ(begins.size(), ends.size());
        for (auto const& end : ends)
            EXPECT_EQ(1, end.second);
        // The re-announcing variant repeats a begin under the same UUID, so a single begin can be
        // demanded of the plain factory only.
        if (!dorv) {
            for (auto const& begin : begins)
                EXPECT_EQ(1, begin.second);
        }
    }
}

} // namespace
