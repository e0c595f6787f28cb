// Host doubles of the analytics interfaces: an event factory whose raisers record every property
// and how each event was finished (thread-safe, in one journal), a target-enumerator factory with
// its enumerators and per-target adjusters, a service provider and an analytics channel handler.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/variant.hpp>

#include "sdk/Analytics.h"
#include "sdk/ChannelHandlers.h"

namespace KovraTest {

// A property value as the host received it; pointers as they were passed.
typedef boost::variant<bool, int, double, std::string, void const*> HostValue;

struct HostEvent {
    enum Finish { Open, Raised, Discarded };
    int id = 0;
    std::string name;
    std::uint64_t time = 0;
    int type = 0; // the type code; 0 for a periodical report
    Zelm::Analytics::IDetector* detector = nullptr;
    std::vector<std::pair<std::string, HostValue>> properties; // in the order they were set
    Finish finish = Open;
    int finishCalls = 0;
    std::thread::id finishThread;

    bool has(std::string const& property) const;
    // The value of a text property; fails the calling test when there is none or it is not text.
    std::string text(std::string const& property) const;
    HostValue const* value(std::string const& property) const;
};

class FakeEventFactory : public Zelm::Analytics::IEventFactory {
public:
    FakeEventFactory();
    ~FakeEventFactory();

    void* QueryInterface(char const* name) override;
    Zelm::Analytics::IDetectorEventRaiser* CreateEventRaiser(Zelm::Analytics::IDetector* detector, char const* name,
                                                             std::uint64_t time,
                                                             Zelm::Analytics::EEventType type) override;
    Zelm::Analytics::IDetectorEventRaiser* CreatePeriodicalEventRaiser(Zelm::Analytics::IDetector* detector,
                                                                       char const* name,
                                                                       std::uint64_t time) override;

    // Refusals: no raiser for events of this name; a raiser without property setter; a property
    // name whose setting answers the code.
    void refuseEvents(std::string const& name);
    void giveNoSetter(std::string const& name);
    void refuseProperty(std::string const& property, long code);

    std::vector<HostEvent> events() const;
    // Ids of the events in the order they were finished (raised or discarded).
    std::vector<int> finishOrder() const;
    std::size_t count() const;
    // The raisers made and not yet finished.
    std::size_t openRaisers() const;

private:
    class Raiser;
    friend class Raiser;
    Zelm::Analytics::IDetectorEventRaiser* create(Zelm::Analytics::IDetector* detector, char const* name,
                                                  std::uint64_t time, int type);

    mutable std::mutex m_mutex;
    std::vector<HostEvent> m_events;
    std::vector<int> m_finishOrder;
    std::vector<std::unique_ptr<Raiser>> m_raisers;
    std::set<std::string> m_refusedEvents;
    std::set<std::string> m_noSetter;
    std::map<std::string, long> m_refusedProperties;
};

// One target as the host's report holds it.
struct HostTarget {
    std::uint32_t id = 0;
    int state = -1; // -1 while not set
    Zelm::RectangleF rectangle{0, 0, 0, 0};
    bool rectangleSet = false;
    std::map<std::string, HostValue> properties;
};

class FakeTargetEnumerator;

class FakeTargetEnumeratorFactory : public Zelm::Analytics::ITargetEnumeratorFactory {
public:
    ~FakeTargetEnumeratorFactory();

    void* QueryInterface(char const* name) override;
    Zelm::MFF::ICompressedBuffer* AllocateCompressedBuffer(char const*, std::uint32_t, std::uint64_t, bool) override;
    Zelm::MFF::IPlanarBuffer* AllocatePlanarBuffer(char const*, std::int32_t, std::int32_t, std::int32_t,
                                                   std::int32_t, std::int32_t, std::int32_t, std::uint64_t,
                                                   std::int32_t, std::int32_t) override;
    Zelm::MFF::IAudioBuffer* AllocateAudioBuffer(char const*, std::uint32_t, std::uint64_t) override;
    Zelm::MFF::IAudioBuffer* AllocatePcmAudioBuffer(char const*, std::uint32_t, std::uint64_t, std::uint32_t,
                                                    std::uint32_t, std::uint32_t) override;
    Zelm::MFF::IAudioBuffer* AllocateG7xxAudioBuffer(char const*, std::uint32_t, std::uint64_t, std::uint32_t,
                                                     Zelm::MFF::AudioEncoding) override;
    Zelm::MFF::ICompressedBuffer* AllocateMetadataBuffer(char const*, std::uint32_t, std::uint64_t) override;
    Zelm::Analytics::ITargetEnumerator* CreateTargetEnumerator(std::uint64_t time) override;

    // Refusals: no enumerator at all; no adjuster for a target id; state or rectangle refused for
    // a target id.
    void refuseEnumerators(bool refuse) { m_refuseEnumerators = refuse; }
    void refuseAdjuster(std::uint32_t id) { m_noAdjuster.insert(id); }
    void refuseState(std::uint32_t id) { m_refusedState.insert(id); }
    void refuseRectangle(std::uint32_t id) { m_refusedRectangle.insert(id); }
    void acceptAll()
    {
        m_refuseEnumerators = false;
        m_noAdjuster.clear();
        m_refusedState.clear();
        m_refusedRectangle.clear();
    }

    // Enumerators made so far (the pointers stay valid while the factory lives; destroyed ones are
    // only marked).
    std::vector<FakeTargetEnumerator*> const& made() const { return m_made; }
    FakeTargetEnumerator* last() const { return m_made.empty() ? nullptr : m_made.back(); }
    std::size_t destroyed() const;

private:
    friend class FakeTargetEnumerator;
    bool m_refuseEnumerators = false;
    std::set<std::uint32_t> m_noAdjuster;
    std::set<std::uint32_t> m_refusedState;
    std::set<std::uint32_t> m_refusedRectangle;
    std::vector<FakeTargetEnumerator*> m_made;
    std::vector<std::unique_ptr<FakeTargetEnumerator>> m_owned;
};

class FakeTargetEnumerator : public Zelm::Analytics::ITargetEnumerator {
public:
    FakeTargetEnumerator(FakeTargetEnumeratorFactory& factory, std::uint64_t time);
    ~FakeTargetEnumerator();

    void* QueryInterface(char const* name) override;
    std::uint64_t GetTimeStamp() override { return m_time; }
    char const* GetName() override { return "TargetEnumerator"; }
    Zelm::MFF::BufferTypes GetBufferType() override { return Zelm::MFF::BT_METADATA; }
    void Destroy() override;
    bool MoveNext() override;
    Zelm::Analytics::ITargetAdjuster* GetCurrent() override;
    void Reset() override;
    Zelm::Analytics::ITargetAdjuster* GetTargetAdjuster(std::uint32_t id) override;

    bool destroyed() const { return m_destroyCalls > 0; }
    int destroyCalls() const { return m_destroyCalls; }
    // The targets in the order the adjusters were asked for.
    std::vector<HostTarget> targets() const;
    HostTarget const* target(std::uint32_t id) const;

private:
    class Adjuster;
    FakeTargetEnumeratorFactory& m_factory;
    std::uint64_t m_time;
    int m_destroyCalls = 0;
    std::vector<std::unique_ptr<Adjuster>> m_adjusters;
    int m_position = -1;
};

// Offers the target-enumerator factory (unless made without one).
class FakeServiceProvider : public Zelm::PLUGIN::IServiceProvider {
public:
    explicit FakeServiceProvider(Zelm::Analytics::ITargetEnumeratorFactory* factory) : m_factory(factory) {}
    void* QueryInterface(char const* name) override;
    void* QueryService(char const* interfaceName) override;
    std::vector<std::string> const& asked() const { return m_asked; }

private:
    Zelm::Analytics::ITargetEnumeratorFactory* m_factory;
    std::vector<std::string> m_asked;
};

// An analytics channel handler that offers its event factory through its interface query.
class FakeVideoAnalyticsHandler : public Zelm::GDRV::IVideoAnalyticsHandler {
public:
    explicit FakeVideoAnalyticsHandler(Zelm::Analytics::IEventFactory* factory) : m_factory(factory) {}
    void* QueryInterface(char const* name) override;
    void Failed(Zelm::IContract*, Zelm::TErrorCode) override {}
    void Started(Zelm::IContract*) override {}
    void Stopped(Zelm::IContract*) override {}
    void SignalLost(Zelm::IContract*, Zelm::TErrorCode) override {}

private:
    Zelm::Analytics::IEventFactory* m_factory;
};

} // namespace KovraTest
