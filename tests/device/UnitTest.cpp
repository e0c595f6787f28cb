// Units and their tree: the checks of start against the driver description, the reports of start,
// stop and signal loss, settings applied and acquired on the parent's io_context, paths, the walk
// of the tree, and posted work dropped when a unit is destroyed.
#include <algorithm>
#include <atomic>
#include <functional>
#include <thread>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include "DeviceTestSupport.h"
#include "device/Unit.h"
#include "support/ActionHandlerDoubles.h"
#include "support/AnalyticsDoubles.h"
#include "support/DeviceHandlerDoubles.h"
#include "support/Eventually.h"
#include "support/RecordingLogger.h"

using namespace Zelm;
using namespace Zelm::Utility;
using KovraTest::ChannelEvent;

namespace {

// The id is the key the unit is found by, while type is what start compares with
// implementedUnitType(). The two differ on purpose: "cam" is a "camera".
GDRV::UnitInfo unitDefinition(std::string const& id, std::string const& type)
{
    GDRV::UnitInfo info;
    info.id = id;
    info.type = type;
    return info;
}

// A device of our own: a camera unit with a PTZ head and its lens, and relay outputs.
GDRV::DriverInfo description()
{
    GDRV::DriverInfo driver;
    driver.units["cam"] = unitDefinition("cam", "camera");
    driver.units["head"] = unitDefinition("head", "ptz");
    driver.units["lens"] = unitDefinition("lens", "lens");
    driver.units["relay"] = unitDefinition("relay", "output");
    driver.units["input"] = unitDefinition("input", "alarmInput");
    // Added after the units are assigned, since each assignment replaces the whole entry,
    // properties included.
    GDRV::PropertyIntRange gain;
    gain.range = {0, 10, 3};
    driver.units["relay"].properties["gain"] = gain;
    return driver;
}

// Stands in for the parent device. No thread runs its io_context, so posted work stays queued
// until a test calls runPosted, which lets the tests look at the state before and after a posted
// step.
class Device : public UnitParent {
public:
    // A description passed in is only pointed to and must outlive the device. Without one the
    // device fills its own copy. The logger is declared before m_owner, so it exists before
    // m_owner takes its address and is destroyed after it.
    Device(GDRV::DriverInfo const* driver = nullptr) : m_owner(&logger, "device"), m_driver(driver)
    {
        if (!m_driver) {
            m_own = description();
            m_driver = &m_own;
        }
    }
    LoggerOwner* getLoggerOwner() override { return &m_owner; }
    GDRV::DriverInfo const* getDriverInfo() override { return m_driver; }
    boost::asio::io_context& getIoContext() override { return io; }

    void runPosted()
    {
        // run() leaves the io_context stopped once it is out of work, and a later run() would
        // return at once without restart(). The handlers execute on the calling thread.
        io.restart();
        io.run();
    }

    KovraTest::RecordingLogger logger;
    boost::asio::io_context io;

private:
    LoggerOwner m_owner;
    GDRV::DriverInfo m_own;
    GDRV::DriverInfo const* m_driver;
};

// Makes the implemented type a constructor argument, so that a test can let it agree or disagree
// with the description. The text is kept as a pointer and not copied; string literals satisfy
// that.
class TestUnit : public UnitBase {
public:
    TestUnit(KovraTest::RecordingBareChannelHandler* handler, GDRV::IUnit* parentUnit, std::string const& type,
             std::string const& id, UnitParent* parent, char const* implemented)
        : UnitBase(handler, parentUnit, type, id, parent), m_implemented(implemented)
    {
    }
    char const* implementedUnitType() const override { return m_implemented; }
    // Turns support on after construction, so one unit can be tested in both states. The flag
    // decides both whether the interface is offered by QueryInterface and whether the posted work
    // succeeds.
    void supportSettings(bool on) { m_settingsSupported = on; }
    void supportDynamicParameters(bool on) { m_dynamicParametersSupported = on; }
    using UnitBase::parameters;

private:
    char const* m_implemented;
};

// Codes in the order they were recorded, with other events left out. An empty result therefore
// means no failure, not that nothing happened.
std::vector<long> failures(KovraTest::ChannelEventRecorder const& handler)
{
    std::vector<long> codes;
    for (auto const& event : handler.of(ChannelEvent::Failed))
        codes.push_back(event.code);
    return codes;
}

TEST(UnitTest, StartChecksTheDescription)
{
    Device device;
    struct Case {
        char const* type;
        char const* implemented;
        std::vector<long> failed;
        char const* log;
    };
    // The unit's type is looked up as the key of the description, then the type found there is
    // compared with the implemented one, case included: "Camera" does not match "camera". Both
    // kinds of mismatch report 769, so only the log text tells them apart.
    for (auto const& c : {Case{"cam", "camera", {}, nullptr},
             Case{"nowhere", "camera", {769}, "Can not find unit 'nowhere' definition in rep"},
             Case{"cam", "camera2", {769}, "Incorrect type of unit in rep file. Expected: 'camera2', actual: 'camera'."},
             Case{"cam", "Camera", {769}, "Incorrect type of unit in rep file. Expected: 'Camera', actual: 'camera'."}}) {
        SCOPED_TRACE(c.implemented);
        // The device and its logger serve all cases; without clearing, the text of an earlier case
        // could satisfy a later one.
        device.logger.clear();
        KovraTest::RecordingBareChannelHandler handler;
        // Declared after the handler, so the unit is destroyed first and never holds a dead
        // handler.
        TestUnit unit(&handler, nullptr, c.type, "u1", &device, c.implemented);
        unit.Start();
        // Even a unit that is missing from the description is not reported from inside Start; the
        // failure comes with the posted step.
        EXPECT_EQ(0u, handler.events().size()) << "Start only posts";
        device.runPosted();
        EXPECT_EQ(c.failed, failures(handler));
        EXPECT_EQ(c.failed.empty(), unit.isStarted());
        EXPECT_EQ(c.failed.empty() ? 1u : 0u, handler.count(ChannelEvent::Started));
        if (c.log)
            EXPECT_TRUE(device.logger.contains(std::string(" ") + c.log));
    }
}

// Follows one unit through two started periods. The failures accumulate in one handler, so each
// check lists all codes so far.
TEST(UnitTest, StartStopAndSignalLoss)
{
    Device device;
    KovraTest::RecordingBareChannelHandler handler;
    TestUnit unit(&handler, nullptr, "cam", "c", &device, "camera");
    // Events carry the source as IContract*. The cast goes by way of IUnit so that the pointers
    // compare equal.
    IContract* const self = static_cast<GDRV::IUnit*>(&unit);

    unit.Stop(); // stopped: refused at once, nothing posted
    EXPECT_EQ(std::vector<long>{3}, failures(handler));
    // poll() returns the number of handlers it ran, so 0 proves that the refused Stop queued
    // nothing.
    EXPECT_EQ(0u, device.io.poll());

    unit.Start();
    // The second call comes before the first has run. One start succeeds and the other adds a
    // second code 3 to the one left by the early Stop.
    unit.Start();
    device.runPosted();
    EXPECT_EQ(1u, handler.count(ChannelEvent::Started));
    EXPECT_EQ((std::vector<long>{3, 3}), failures(handler));

    unit.reportSignalLost(11);
    // Loss is reported once per started period: 11 reaches the handler and 12 is dropped.
    unit.reportSignalLost(12);
    ASSERT_EQ(1u, handler.count(ChannelEvent::SignalLost));
    EXPECT_EQ(11, handler.of(ChannelEvent::SignalLost)[0].code);

    unit.Stop();
    EXPECT_FALSE(unit.isStarted()) << "stopped at once, before the posted step";
    device.runPosted();
    // Stopped arrives on a thread other than the one that ran the io_context, as the thread check
    // below shows, so it may come after runPosted returns and has to be waited for.
    ASSERT_TRUE(handler.waitForCount(ChannelEvent::Stopped, 1, KovraTest::SOON));
    EXPECT_EQ(self, handler.of(ChannelEvent::Stopped)[0].source);
    EXPECT_NE(std::this_thread::get_id(), handler.of(ChannelEvent::Stopped)[0].thread);

    // A new started period reports loss again.
    unit.Start();
    device.runPosted();
    unit.reportSignalLost(13);
    EXPECT_EQ(2u, handler.count(ChannelEvent::SignalLost));
}

TEST(UnitTest, ChildNeedsAStartedParent)
{
    Device device;
    KovraTest::RecordingBareChannelHandler camHandler, headHandler;
    TestUnit cam(&camHandler, nullptr, "cam", "c1", &device, "camera");
    TestUnit head(&headHandler, &cam, "head", "c1.h1", &device, "ptz");
    // The parent exists but has not started, which gives code 9 rather than the 3 of a wrong own
    // state.
    head.Start();
    device.runPosted();
    EXPECT_EQ(std::vector<long>{9}, failures(headHandler));
    // The parent's posted step is run before the child is started, so the parent is surely up by
    // then. The earlier failure must not keep head from starting.
    cam.Start();
    device.runPosted();
    head.Start();
    device.runPosted();
    EXPECT_EQ(1u, headHandler.count(ChannelEvent::Started));
    EXPECT_TRUE(device.logger.contains(" Unit created, parent path: cam.c1"));
}

TEST(UnitTest, PathsAndTheWalkOfTheTree)
{
    Device device;
    // Null handlers are accepted, since these units are never started. Parents are declared before
    // their children, so the children are destroyed first.
    TestUnit cam(nullptr, nullptr, "cam", "cam1", &device, "camera");
    TestUnit head(nullptr, &cam, "head", "cam1.ptz0", &device, "ptz");
    TestUnit lens(nullptr, &head, "lens", "l0", &device, "lens");
    TestUnit iris(nullptr, &lens, "lens", "a.b.c.i0", &device, "lens");
    TestUnit relay(nullptr, &cam, "relay", "", &device, "output");
    TestUnit input(nullptr, nullptr, "input", "in..x", &device, "alarmInput");

    struct Case {
        TestUnit const* unit;
        char const* path;
    };
    // An id is split at its dots and its parts are handed out from the last one upwards, one per
    // level. "a.b.c.i0" fills all four levels, so the parents' own ids are not used. "l0" has one
    // part for three levels, hence "?" for both parents. An empty id leaves the unit's part empty,
    // and of "in..x" a top unit uses just "x".
    for (auto const& c : {Case{&cam, "cam.cam1"}, Case{&head, "cam.cam1/head.ptz0"}, Case{&lens, "cam.?/head.?/lens.l0"},
             Case{&iris, "cam.a/head.b/lens.c/lens.i0"}, Case{&relay, "cam.?/relay."}, Case{&input, "input.x"}})
        EXPECT_EQ(c.path, c.unit->getPath());
    // The displayed name is the full id followed by the type, without splitting.
    EXPECT_EQ("cam1.ptz0.head", head.getDisplayedName());

    // Collects the ids below a holder. The holder's own unit is not visited, so a walk from cam
    // does not contain "cam1".
    auto walk = [](UnitHolder& holder, bool directOnly) {
        std::vector<std::string> seen;
        holder.enumerateChildUnits([&](UnitBase& unit) { seen.push_back(unit.GetId()); }, directOnly);
        return seen;
    };
    auto top = walk(device.childUnits(), true);
    // Sorted because the test does not rely on any order among siblings.
    std::sort(top.begin(), top.end());
    EXPECT_EQ((std::vector<std::string>{"cam1", "in..x"}), top);
    // The whole tree, every node right before its own subtree.
    auto all = walk(cam, false);
    ASSERT_EQ(4u, all.size());
    // Index of an id in the walk. A missing id would give 4, the size of the list.
    auto at = [&](char const* id) { return std::find(all.begin(), all.end(), id) - all.begin(); };
    EXPECT_LT(at("cam1.ptz0"), at("l0"));
    // iris is the only child of lens and must follow it directly. For the rest only head before
    // lens is required, as relay may come before or after the head's subtree.
    EXPECT_EQ(at("l0") + 1, at("a.b.c.i0"));
    EXPECT_EQ(2u, walk(cam, true).size());
    // An empty callback is not passed over: calling an empty boost::function throws.
    EXPECT_THROW(cam.enumerateChildUnits(boost::function<void(UnitBase&)>(), true), boost::bad_function_call);

    {
        // The inner scope ends the unit's life before the last count. The walk goes from four
        // units to five and back.
        TestUnit extra(nullptr, &cam, "relay", "r2", &device, "output");
        EXPECT_EQ(5u, walk(cam, false).size());
    }
    EXPECT_EQ(4u, walk(cam, false).size()) << "a destroyed child leaves the tree";
}

TEST(UnitTest, ChildOutlivingItsParentHolder)
{
    Device device;
    // On the heap so that it can go before its child, against the usual order of scopes.
    auto* cam = new TestUnit(nullptr, nullptr, "cam", "c", &device, "camera");
    TestUnit head(nullptr, cam, "head", "c.h", &device, "ptz");
    cam->Destroy();
    // head's holder was detached; its own destruction touches nothing of the gone parent.
    SUCCEED();
}

TEST(UnitTest, SettingsAppliedAndAcquired)
{
    Device device;
    KovraTest::RecordingBareChannelHandler handler;
    TestUnit unit(&handler, nullptr, "relay", "r", &device, "output");
    KovraTest::RecordingAsyncActionHandler actions;
    IContract* const self = static_cast<GDRV::IUnit*>(&unit);

    // The class has these interfaces, but QueryInterface hides them until support is switched on.
    // The methods can still be called directly and then report code 9.
    EXPECT_EQ(nullptr, unit.QueryInterface("N4Zelm14IAsyncAdjusterE"));
    EXPECT_EQ(nullptr, unit.QueryInterface("N4Zelm26IDynamicParametersProviderE"));
    EXPECT_EQ(self, unit.QueryInterface("N4Zelm4GDRV5IUnitE"));
    EXPECT_EQ(self, unit.QueryInterface("N4Zelm9IContractE"));
    EXPECT_EQ(nullptr, unit.QueryInterface(nullptr));

    // Setting a value succeeds even without support; the refusal comes when the settings are
    // applied.
    EXPECT_EQ(0, unit.SetValue("gain", 7));
    unit.ApplySettings(&actions);
    device.runPosted();
    ASSERT_EQ(1u, actions.count());
    EXPECT_EQ(9, actions.reports()[0].code);
    EXPECT_EQ(self, actions.reports()[0].source);
    EXPECT_TRUE(unit.parameters().getPersistentParam("gain").empty()) << "a refused set is not stored";

    unit.supportSettings(true);
    EXPECT_EQ(static_cast<IAsyncAdjuster*>(&unit), unit.QueryInterface("N4Zelm14IAsyncAdjusterE"));
    // A value other than the refused 7, so the stored 8 can only come from this second round.
    EXPECT_EQ(0, unit.SetValue("gain", 8));
    unit.ApplySettings(&actions);
    device.runPosted();
    ASSERT_EQ(2u, actions.count());
    EXPECT_EQ(0, actions.reports()[1].code);
    boost::any const stored = unit.parameters().getPersistentParam("gain");
    // The pointer form of any_cast gives null on another type, where the value form below would
    // throw. The assertion thus checks the stored type first.
    ASSERT_NE(nullptr, boost::any_cast<int>(&stored));
    EXPECT_EQ(8, boost::any_cast<int>(stored));

    KovraTest::RecordingDynamicParametersHandler parameters;
    unit.AcquireDynamicParameters(&parameters);
    // The null handler is posted with the other one and must be passed over, so exactly one report
    // is expected.
    unit.AcquireDynamicParameters(nullptr);
    device.runPosted();
    ASSERT_EQ(1u, parameters.count());
    EXPECT_EQ(KovraTest::HandlerReport::Failed, parameters.reports()[0].kind);
    EXPECT_EQ(9, parameters.reports()[0].code);

    unit.supportDynamicParameters(true);
    // This answer names the provider interface as its source, while ApplySettings reports the
    // IContract reached through IUnit.
    IDynamicParametersProvider* const provider = &unit;
    EXPECT_EQ(provider, unit.QueryInterface("N4Zelm26IDynamicParametersProviderE"));
    unit.AcquireDynamicParameters(&parameters);
    device.runPosted();
    ASSERT_EQ(2u, parameters.count());
    auto const answer = parameters.reports()[1];
    EXPECT_EQ(KovraTest::HandlerReport::Finished, answer.kind);
    EXPECT_EQ(provider, answer.source);
    EXPECT_EQ(1, DeviceTest::parseJson(answer.data)["schemaVersion"].asInt());
}

// Queues three kinds of work, destroys the unit and only then runs the queue. The handlers are
// still alive, so any call to them would be recorded and not lost.
TEST(UnitTest, PostedWorkNeverRunsAfterDestroy)
{
    Device device;
    KovraTest::RecordingBareChannelHandler handler;
    KovraTest::RecordingAsyncActionHandler actions;
    KovraTest::RecordingDynamicParametersHandler parameters;
    auto* unit = new TestUnit(&handler, nullptr, "cam", "c", &device, "camera");
    unit->Start();
    unit->ApplySettings(&actions);
    unit->AcquireDynamicParameters(&parameters);
    static_cast<GDRV::IUnit*>(unit)->Destroy();
    device.runPosted();
    EXPECT_TRUE(handler.events().empty());
    EXPECT_EQ(0u, actions.count());
    EXPECT_EQ(0u, parameters.count());
}

// A step that is running when the unit is destroyed finishes first; the unit goes after it.
TEST(UnitTest, DestroyWaitsForTheRunningStep)
{
    // Holds a start step open inside startImpl until the test lets it go, which puts Destroy in
    // the middle of running work.
    struct BlockingUnit : TestUnit {
        using TestUnit::TestUnit;
        std::atomic<bool> entered{false}, release{false};
        // Points to a variable of the test, because the result is read after the unit has gone.
        std::atomic<bool>* finished = nullptr;
        void startImpl() override
        {
            entered = true;
            while (!release)
                std::this_thread::yield();
            *finished = true;
        }
    };
    Device device;
    std::atomic<bool> finished{false}, destroyed{false};
    auto* unit = new BlockingUnit(nullptr, nullptr, "cam", "c", &device, "camera");
    unit->finished = &finished;
    unit->Start();
    std::thread runner([&] { device.runPosted(); });
    // Destroy must meet a step that is already running. Called earlier, it would drop the queued
    // work, which is the case of the previous test.
    ASSERT_TRUE(KovraTest::waitFor([&] { return unit->entered.load(); }));
    // Destroy blocks until the step ends, so it needs its own thread; on the test's thread the
    // release below would never be reached.
    std::thread destroyer([&] {
        static_cast<GDRV::IUnit*>(unit)->Destroy();
        destroyed = true;
    });
    // Gives the destroyer time to get into Destroy. If it is late, destroyed is still false, so
    // slow scheduling cannot fail the check.
    for (int i = 0; i < 100; ++i)
        std::this_thread::yield();
    EXPECT_FALSE(destroyed.load());
    // The last access to the unit from here: once released, it may be destroyed at any moment.
    unit->release = true;
    destroyer.join();
    runner.join();
    EXPECT_TRUE(finished.load());
    EXPECT_TRUE(destroyed.load());
}

// A walk of the tree that runs while a unit is destroyed must never reach the unit's remains: the
// unit leaves its parent's children before its own destructors run.
TEST(UnitTest, DestroyLeavesTheTreeBeforeAnyPartOfTheUnitGoes)
{
    struct Watched : TestUnit {
        using TestUnit::TestUnit;
        std::function<void()> onDestruction;
        // The most derived destructor runs first, while the TestUnit and UnitBase parts still
        // exist. A unit still in the tree at this point would be reachable half destroyed.
        // onDestruction must be set, since calling an empty std::function throws.
        ~Watched() override { onDestruction(); }
    };
    Device device;
    TestUnit cam(nullptr, nullptr, "cam", "c", &device, "camera");
    // A unit without a parent unit is held by the device itself, otherwise by its parent. Both
    // places are covered, and the full walk from the device reaches both.
    for (bool underUnit : {false, true}) {
        SCOPED_TRACE(underUnit ? "under a unit" : "at the top");
        auto* unit = new Watched(nullptr, underUnit ? &cam : nullptr, "head", "c.h", &device, "ptz");
        // Starts as true, so the test also fails if the destructor never runs the callback.
        bool seenWhileDestroyed = true;
        unit->onDestruction = [&] {
            // Converted to UnitBase so that it can be compared with the addresses the walk hands
            // out.
            UnitBase const* const self = unit;
            seenWhileDestroyed = false;
            device.childUnits().enumerateChildUnits(
                [&](UnitBase& child) { seenWhileDestroyed |= &child == self; }, false);
        };
        static_cast<GDRV::IUnit*>(unit)->Destroy();
        EXPECT_FALSE(seenWhileDestroyed);
    }
}

TEST(UnitTest, TheDescriptionLoadedFromItsFile)
{
    Device device(&DeviceTest::cameraDescription());
    KovraTest::RecordingBareChannelHandler handler;
    TestUnit door(&handler, nullptr, "door", "d1", &device, "accessPoint");
    door.supportSettings(true);
    // The upper bound is inclusive: 61 is refused with code 6 at once, 60 is accepted.
    EXPECT_EQ(6, door.SetValue("openTime", 61)) << "the definition's range reached the store";
    EXPECT_EQ(0, door.SetValue("openTime", 60));
    door.Start();
    device.runPosted();
    EXPECT_EQ(1u, handler.count(ChannelEvent::Started));
}

// A unit is itself a LoggerOwner, and one that had itself as parent would form a loop. The
// constructor has to refuse that.
TEST(UnitTest, LoggerParentMustNotBeTheUnit)
{
    struct SelfParent : UnitParent {
        LoggerOwner* self = nullptr;
        boost::asio::io_context io;
        GDRV::DriverInfo driver;
        LoggerOwner* getLoggerOwner() override { return self; }
        GDRV::DriverInfo const* getDriverInfo() override { return &driver; }
        boost::asio::io_context& getIoContext() override { return io; }
    };
    struct Unit : UnitBase {
        // The comma expression stores this in the parent before UnitBase is constructed, so
        // getLoggerOwner() already returns the unit being built.
        Unit(SelfParent* parent) : UnitBase(nullptr, nullptr, "x", "y", (parent->self = this, parent)) {}
        char const* implementedUnitType() const override { return "x"; }
    };
    SelfParent parent;
    EXPECT_THROW(Unit{&parent}, std::runtime_error);
    // The lambda is called on the spot and counts the direct children left after the exception;
    // the parent must not keep a pointer to a unit that was never completed.
    EXPECT_EQ(0u, [&] {
        std::size_t n = 0;
        parent.childUnits().enumerateChildUnits([&](UnitBase&) { ++n; }, true);
        return n;
    }()) << "a refused unit leaves no trace in the tree";
}

// Its implemented type is fixed to match the "cam" definition, so these units can start.
// eventFactory is made public for the tests.
class AnalyticsUnit : public UnitAnalyticsBase {
public:
    using UnitAnalyticsBase::UnitAnalyticsBase;
    char const* implementedUnitType() const override { return "camera"; }
    using UnitAnalyticsBase::eventFactory;
};

struct AnalyticsHandler : KovraTest::RecordingChannelHandlerOf<GDRV::IAsyncDeviceChannelHandler> {
    KovraTest::FakeEventFactory* factory = nullptr;
    void* QueryInterface(char const* name) override
    {
        // Without a factory this falls through to the recorder's own answer, which lets the same
        // handler play both roles. The name is tested for null before a std::string is made from
        // it.
        if (factory && name && std::string(name) == typeid(Analytics::IEventFactory).name())
            return static_cast<Analytics::IEventFactory*>(factory);
        return RecordingChannelHandlerOf::QueryInterface(name);
    }
};

TEST(UnitAnalyticsTest, EventFactoryFromTheHandler)
{
    Device device;
    KovraTest::FakeEventFactory factory;
    AnalyticsHandler with;
    with.factory = &factory;
    AnalyticsHandler without;
    auto* withFactory = new AnalyticsUnit(&with, nullptr, "cam", "a", &device);
    // A handler without a factory is logged but not refused: the unit is constructed and
    // eventFactory() stays null.
    AnalyticsUnit withoutFactory(&without, nullptr, "cam", "b", &device);
    EXPECT_NE(nullptr, withFactory->eventFactory());
    EXPECT_EQ(nullptr, withoutFactory.eventFactory());
    EXPECT_TRUE(device.logger.contains(" Incorrect handler is passed to unit cam"));

    Analytics::IDetector* const detector = withFactory;
    EXPECT_EQ(detector, withFactory->QueryInterface("N4Zelm9Analytics9IDetectorE"));
    // IDestroyable must resolve to the same address as the detector, so that destroying by either
    // pointer means the same object.
    EXPECT_EQ(detector, withFactory->QueryInterface("N4Zelm12IDestroyableE"));
    EXPECT_EQ(static_cast<GDRV::IUnit*>(withFactory), withFactory->QueryInterface("N4Zelm4GDRV5IUnitE"));

    withFactory->Start();
    device.runPosted();
    withFactory->Stop();
    device.runPosted();
    EXPECT_TRUE(with.waitForCount(ChannelEvent::Stopped, 1, KovraTest::SOON));
    // Destroying through the detector interface ends the whole unit, which is why it was allocated
    // with new.
    detector->Destroy();
}

TEST(UnitAnalyticsTest, StopEndsTheOpenTwoPhaseEvents)
{
    Device device;
    KovraTest::FakeEventFactory factory;
    AnalyticsHandler handler;
    handler.factory = &factory;
    auto* unit = new AnalyticsUnit(&handler, nullptr, "cam", "a", &device);
    unit->Start();
    device.runPosted();
    unit->eventFactory()->RaiseTwoPhaseEvent("Alarm", true, 1000, "zone 1", "").reset();
    unit->eventFactory()->RaiseTwoPhaseEvent("Alarm", true, 1000, "zone 2", "").reset();
    // Events are told apart by their sub-name: two begins and an end for "zone 2" leave just "zone
    // 1" open.
    unit->eventFactory()->RaiseTwoPhaseEvent("Alarm", false, 1001, "zone 2", "").reset();
    ASSERT_EQ(1u, unit->eventFactory()->openEventCount());
    // The number of events raised so far is also the index of the first one that Stop will add.
    std::size_t const before = factory.count();

    unit->Stop();
    device.runPosted();
    // Waiting for the Stopped event comes before reading the factory, as it arrives from another
    // thread.
    EXPECT_TRUE(handler.waitForCount(ChannelEvent::Stopped, 1, KovraTest::SOON));
    EXPECT_EQ(0u, unit->eventFactory()->openEventCount());
    auto const events = factory.events();
    // Guards events[before] below: Stop must have added at least one event.
    ASSERT_LT(before, events.size());
    KovraTest::HostEvent const& end = events[before];
    EXPECT_EQ(Analytics::ET_TWO_PHASE_END, end.type);
    EXPECT_EQ("zone 1", end.text("EventSubName"));
    // events[0] is the begin of "zone 1", the first event raised. An end with a UUID of its own
    // would leave that begin open for the receiver.
    EXPECT_EQ(events[0].text("EventUuid"), end.text("EventUuid")) << "the end closes the begin that was open";
    EXPECT_EQ(KovraTest::HostEvent::Raised, end.finish);
    static_cast<Analytics::IDetector*>(unit)->Destroy();
}

} // namespace
