// The generic properties holder: its copy of a property group in the channel's container, the
// settings document with current values (compared with expected documents), derived holders that
// answer later from another thread, and refilling while the host validates.
#include <atomic>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "DeviceTestSupport.h"
#include "device/GenericPropertiesHolder.h"
#include "device/ParameterInitializers.h"
#include "device/SettingsJson.h"
#include "support/ActionHandlerDoubles.h"
#include "support/Eventually.h"

using namespace Zelm::GDRV;
using namespace Zelm::Utility;
using DeviceTest::parseJson;

namespace {

class Source : public Zelm::IContract {
public:
    void* QueryInterface(char const*) override { return nullptr; }
};

// Answers from a thread of its own, adds a made-up setting and keeps "bitrate".
class DeviceHolder : public GenericPropertiesHolder {
public:
    using GenericPropertiesHolder::GenericPropertiesHolder;
    ~DeviceHolder()
    {
        answer();
        if (worker.joinable())
            worker.join();
    }
    // The device answers on a thread of its own once the test lets it, so that the test decides
    // what happens before the answer.
    void acquireParametersFromDevice(std::function<void()> report) override
    {
        std::shared_future<void> allowed = m_answer.get_future().share();
        worker = std::thread([report, allowed] {
            allowed.wait();
            report();
        });
    }
    void answer()
    {
        if (!m_answered.exchange(true))
            m_answer.set_value();
    }
    void updateSettings(Json::Value& document) override
    {
        GenericPropertiesHolder::updateSettings(document);
        setBoolProperty(document[JSON_SETTINGS].append(Json::Value()), extra, "online", true, false);
    }
    bool isKeepProperty(std::string const& name) override { return name == "bitrate"; }
    std::map<std::string, boost::any> extra;
    std::thread worker;

private:
    std::promise<void> m_answer;
    std::atomic<bool> m_answered{false};
};

std::string reportOf(KovraTest::RecordingDynamicParametersHandler const& handler)
{
    auto const reports = handler.reports();
    return reports.empty() ? std::string() : reports.back().data;
}

} // namespace

TEST(GenericPropertiesHolder, WithoutPropertiesReportsNullSettings)
{
    ParametersContainer c;
    GenericPropertiesHolder holder(c);
    EXPECT_EQ(nullptr, holder.getPropertiesInRep());
    Source source;
    KovraTest::RecordingDynamicParametersHandler handler;
    holder.acquireParameters(&handler, &source);
    ASSERT_EQ(1u, handler.count());
    EXPECT_EQ(&source, handler.reports()[0].source);
    EXPECT_EQ(parseJson(R"({"schemaVersion": 1, "settings": null})"), parseJson(reportOf(handler)));
    holder.acquireParameters(nullptr, &source); // built, handed to no one
}

// The host's change travels: validated into the pending set, queued, merged, printed, reported.
TEST(GenericPropertiesHolder, ReportShowsValuesTheHostApplied)
{
    DriverInfo const& driver = DeviceTest::cameraDescription();
    PropertyMap const& streaming = driver.videoStreamings.at("main").properties;
    ParametersContainer c;
    GenericPropertiesHolder holder(streaming, c);
    EXPECT_EQ(&streaming, holder.getPropertiesInRep());
    EXPECT_EQ(0, c.setValue("bitrate", boost::any(7000)));
    EXPECT_EQ(6, c.setValue("bitrate", boost::any(9000)));
    EXPECT_EQ(0, c.setValue("brightness", boost::any(20)));
    KovraTest::RecordingAsyncActionHandler applied;
    c.pushParameters(&applied);
    SettingsSet const set = c.popParameters();
    ASSERT_TRUE(set);
    EXPECT_EQ(&applied, set->second);
    EXPECT_TRUE(c.updateParams(set->first));
    EXPECT_EQ("bitrate='7000',brightness='20'", settingsToString(set, c));

    Source source;
    KovraTest::RecordingDynamicParametersHandler handler;
    holder.acquireParameters(&handler, &source);
    EXPECT_EQ(parseJson(R"({"schemaVersion": 1, "settings": [
        {"name": "bitrate", "type": "integer", "keep": false, "current": 7000, "minimum": 64, "maximum": 8192},
        {"name": "brightness", "type": "integer", "keep": false, "current": 20, "enum": [20, 30]}]})"),
        parseJson(reportOf(handler)));
    // The description itself is never written.
    EXPECT_EQ(4096, boost::any_cast<PropertyIntRange>(streaming.at("bitrate")).range.defaultValue);
}

TEST(GenericPropertiesHolder, DerivedHolderAnswersLaterFromItsOwnThread)
{
    DriverInfo const& driver = DeviceTest::cameraDescription();
    ParametersContainer c;
    DeviceHolder holder(driver.videoStreamings.at("main").properties, c);
    Source source;
    KovraTest::RecordingDynamicParametersHandler handler;
    holder.acquireParameters(&handler, &source);
    // A value stored after the copy was made still shows: the report writes current values again.
    c.setPersistentParam("bitrate", boost::any(512));
    holder.answer();
    holder.worker.join();
    ASSERT_EQ(1u, handler.count());
    EXPECT_NE(std::this_thread::get_id(), handler.reports()[0].thread);
    EXPECT_EQ(parseJson(R"({"schemaVersion": 1, "settings": [
        {"name": "bitrate", "type": "integer", "keep": true, "current": 512, "minimum": 64, "maximum": 8192},
        {"name": "brightness", "type": "integer", "keep": false, "current": 30, "enum": [20, 30]},
        {"name": "online", "type": "boolean", "keep": false, "current": true}]})"),
        parseJson(reportOf(handler)));
}

TEST(GenericPropertiesHolder, PropertiesWithoutSettingKindAreStillValidated)
{
    PropertyStringAny note;
    PropertyMap const group{{"count", PropertyInt()}, {"note", note}};
    ParametersContainer c;
    GenericPropertiesHolder holder(group, c);
    EXPECT_EQ(0, c.setValue("note", boost::any(std::string("x"))));
    EXPECT_EQ(6, c.setValue("count", boost::any(1)));
    EXPECT_EQ(5, c.setValue("other", boost::any(1)));
    KovraTest::RecordingDynamicParametersHandler handler;
    holder.acquireParameters(&handler, nullptr);
    EXPECT_EQ(parseJson(R"({"schemaVersion": 1, "settings": null})"), parseJson(reportOf(handler)));

    // A new group replaces the old one in the container.
    PropertyMap const door = DeviceTest::cameraDescription().units.at("door").properties;
    holder.setPropertiesInRep(door);
    EXPECT_EQ(5, c.setValue("note", boost::any(std::string("x"))));
    EXPECT_EQ(0, c.setValue("openTime", boost::any(30)));
}

TEST(GenericPropertiesHolder, RemovePropertiesTakesASemicolonList)
{
    ParametersContainer c;
    GenericPropertiesHolder holder(c);
    PropertyMap map{{"a", PropertyInt()}, {"b", PropertyInt()}, {"c", PropertyInt()}, {"d", PropertyInt()}};
    holder.removeProperties("a;c;", map);
    ASSERT_EQ(2u, map.size());
    EXPECT_EQ("b", map.begin()->first);
    holder.removeProperties("x; b;;d", map); // " b" is not "b": no trimming
    ASSERT_EQ(1u, map.size());
    EXPECT_EQ("b", map.begin()->first);
}

// The host validates against the holder's set while a report refills it.
TEST(GenericPropertiesHolder, RefillingRacesNoValidation)
{
    DriverInfo const& driver = DeviceTest::cameraDescription();
    ParametersContainer c;
    GenericPropertiesHolder holder(driver.videoSources.at("camera").properties, c);
    std::atomic<bool> stop{false};
    std::atomic<long> refused{0};
    std::thread host([&] {
        while (!stop) {
            if (c.setValue("brightness", boost::any(5)) != 0 || c.setValue("dayNight", boost::any(std::string("day"))) != 0)
                ++refused;
            c.getConstantParam("osdText");
        }
    });
    KovraTest::RecordingDynamicParametersHandler handler;
    for (int i = 0; i < 300; ++i) {
        c.setPersistentParam("brightness", boost::any(i % 10));
        holder.acquireParameters(&handler, nullptr);
    }
    stop = true;
    host.join();
    EXPECT_EQ(0, refused.load());
    EXPECT_EQ(300u, handler.count());
}
