// Host doubles of the analytics interfaces.
#include "support/AnalyticsDoubles.h"

#include <gtest/gtest.h>

namespace KovraTest {

using namespace Zelm;

bool HostEvent::has(std::string const& property) const
{
    return value(property) != nullptr;
}

HostValue const* HostEvent::value(std::string const& property) const
{
    for (auto const& entry : properties)
        if (entry.first == property)
            return &entry.second;
    return nullptr;
}

std::string HostEvent::text(std::string const& property) const
{
    HostValue const* found = value(property);
    if (!found) {
        ADD_FAILURE() << "event '" << name << "' has no property " << property;
        return std::string();
    }
    std::string const* text = boost::get<std::string>(found);
    if (!text) {
        ADD_FAILURE() << "property " << property << " of event '" << name << "' is no text";
        return std::string();
    }
    return *text;
}

// One raiser and its property setter. It records into the factory's journal under the factory's
// lock, so events raised from several threads keep one consistent order.
class FakeEventFactory::Raiser : public Analytics::IDetectorEventRaiser, public IPropertiesSetter {
public:
    Raiser(FakeEventFactory& factory, std::size_t index, bool withSetter)
        : m_factory(factory), m_index(index), m_withSetter(withSetter)
    {
    }

    void* QueryInterface(char const* name) override
    {
        return sdk::queryInterface<Analytics::IDetectorEventRaiser, IPropertiesSetter>(this, name);
    }
    char const* GetEventName() override { return m_name.c_str(); }
    void Raise() override { finish(HostEvent::Raised); }
    void Discard() override { finish(HostEvent::Discarded); }
    IPropertiesSetter* GetPropertiesSetter() override { return m_withSetter ? this : nullptr; }

    long SetProperty(char const* name, bool value) override { return record(name, value); }
    long SetProperty(char const* name, int value) override { return record(name, value); }
    long SetProperty(char const* name, double value) override { return record(name, value); }
    long SetProperty(char const* name, char const* value) override { return record(name, std::string(value)); }
    long SetProperty(char const* name, IRectangleEnumerator* value) override
    {
        return record(name, static_cast<void const*>(value));
    }
    long SetProperty(char const* name, IMask* value) override { return record(name, static_cast<void const*>(value)); }
    long SetProperty(char const* name, IPolylineEnumerator* value) override
    {
        return record(name, static_cast<void const*>(value));
    }
    long SetProperty(char const* name, MFF::IMultimediaBuffer* value) override
    {
        return record(name, static_cast<void const*>(value));
    }

    std::string m_name;

private:
    long record(char const* name, HostValue const& value)
    {
        std::lock_guard<std::mutex> lock(m_factory.m_mutex);
        HostEvent& event = m_factory.m_events[m_index];
        EXPECT_EQ(HostEvent::Open, event.finish) << "property " << name << " set on a finished event";
        auto const refused = m_factory.m_refusedProperties.find(name);
        if (refused != m_factory.m_refusedProperties.end())
            return refused->second;
        event.properties.emplace_back(name, value);
        return 0;
    }

    void finish(HostEvent::Finish how)
    {
        std::lock_guard<std::mutex> lock(m_factory.m_mutex);
        HostEvent& event = m_factory.m_events[m_index];
        ++event.finishCalls;
        EXPECT_EQ(1, event.finishCalls) << "event '" << event.name << "' finished more than once";
        if (event.finish == HostEvent::Open) {
            event.finish = how;
            event.finishThread = std::this_thread::get_id();
            m_factory.m_finishOrder.push_back(event.id);
        }
    }

    FakeEventFactory& m_factory;
    std::size_t m_index;
    bool m_withSetter;
};

FakeEventFactory::FakeEventFactory() = default;
FakeEventFactory::~FakeEventFactory() = default;

void* FakeEventFactory::QueryInterface(char const* name)
{
    return sdk::queryInterface<Analytics::IEventFactory, IContract>(this, name);
}

Analytics::IDetectorEventRaiser* FakeEventFactory::CreateEventRaiser(Analytics::IDetector* detector, char const* name,
                                                                     std::uint64_t time, Analytics::EEventType type)
{
    return create(detector, name, time, type);
}

Analytics::IDetectorEventRaiser* FakeEventFactory::CreatePeriodicalEventRaiser(Analytics::IDetector* detector,
                                                                               char const* name, std::uint64_t time)
{
    return create(detector, name, time, 0);
}

Analytics::IDetectorEventRaiser* FakeEventFactory::create(Analytics::IDetector* detector, char const* name,
                                                          std::uint64_t time, int type)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_refusedEvents.count(name))
        return nullptr;
    HostEvent event;
    event.id = static_cast<int>(m_events.size());
    event.name = name;
    event.time = time;
    event.type = type;
    event.detector = detector;
    m_events.push_back(event);
    m_raisers.push_back(std::make_unique<Raiser>(*this, m_events.size() - 1, m_noSetter.count(name) == 0));
    m_raisers.back()->m_name = name;
    return m_raisers.back().get();
}

void FakeEventFactory::refuseEvents(std::string const& name)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_refusedEvents.insert(name);
}

void FakeEventFactory::giveNoSetter(std::string const& name)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_noSetter.insert(name);
}

void FakeEventFactory::refuseProperty(std::string const& property, long code)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_refusedProperties[property] = code;
}

std::vector<HostEvent> FakeEventFactory::events() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_events;
}

std::vector<int> FakeEventFactory::finishOrder() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_finishOrder;
}

std::size_t FakeEventFactory::count() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_events.size();
}

std::size_t FakeEventFactory::openRaisers() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    std::size_t open = 0;
    for (HostEvent const& event : m_events)
        open += event.finish == HostEvent::Open ? 1 : 0;
    return open;
}

// One target of a fake report.
class FakeTargetEnumerator::Adjuster : public Analytics::ITargetAdjuster {
public:
    Adjuster(FakeTargetEnumeratorFactory& factory, std::uint32_t id) : m_factory(factory) { m_target.id = id; }

    void* QueryInterface(char const* name) override
    {
        if (!name)
            return nullptr;
        if (std::strcmp(name, typeid(Analytics::ITargetAdjuster).name()) == 0)
            return static_cast<Analytics::ITargetAdjuster*>(this);
        if (std::strcmp(name, typeid(IPropertiesSetter).name()) == 0)
            return static_cast<IPropertiesSetter*>(this);
        if (std::strcmp(name, typeid(IPropertiesGetter).name()) == 0)
            return static_cast<IPropertiesGetter*>(this);
        return nullptr;
    }
    long GetProperty(char const*, char*, std::uint32_t*) const override { return PROPERTY_NOT_FOUND; }
    long GetProperty(char const*, int*) const override { return PROPERTY_NOT_FOUND; }
    long GetProperty(char const*, bool*) const override { return PROPERTY_NOT_FOUND; }
    long GetProperty(char const*, double*) const override { return PROPERTY_NOT_FOUND; }
    std::uint32_t GetId() const override { return m_target.id; }
    Analytics::ETargetState GetState() const override { return Analytics::ETargetState(m_target.state); }
    RectangleF GetRectangle() const override { return m_target.rectangle; }
    long SetState(Analytics::ETargetState state) override
    {
        if (m_factory.m_refusedState.count(m_target.id))
            return 6;
        m_target.state = state;
        return 0;
    }
    long SetRectangle(RectangleF const& rectangle) override
    {
        if (m_factory.m_refusedRectangle.count(m_target.id))
            return 6;
        m_target.rectangle = rectangle;
        m_target.rectangleSet = true;
        return 0;
    }
    long SetProperty(char const* name, bool value) override { return store(name, value); }
    long SetProperty(char const* name, int value) override { return store(name, value); }
    long SetProperty(char const* name, double value) override { return store(name, value); }
    long SetProperty(char const* name, char const* value) override { return store(name, std::string(value)); }
    long SetProperty(char const* name, IRectangleEnumerator* value) override
    {
        return store(name, static_cast<void const*>(value));
    }
    long SetProperty(char const* name, IMask* value) override { return store(name, static_cast<void const*>(value)); }
    long SetProperty(char const* name, IPolylineEnumerator* value) override
    {
        return store(name, static_cast<void const*>(value));
    }
    long SetProperty(char const* name, MFF::IMultimediaBuffer* value) override
    {
        return store(name, static_cast<void const*>(value));
    }

    HostTarget m_target;

private:
    long store(char const* name, HostValue const& value)
    {
        m_target.properties[name] = value;
        return 0;
    }
    FakeTargetEnumeratorFactory& m_factory;
};

FakeTargetEnumerator::FakeTargetEnumerator(FakeTargetEnumeratorFactory& factory, std::uint64_t time)
    : m_factory(factory), m_time(time)
{
}

FakeTargetEnumerator::~FakeTargetEnumerator() = default;

void* FakeTargetEnumerator::QueryInterface(char const* name)
{
    return sdk::queryInterface<Analytics::ITargetEnumerator, MFF::IMultimediaBuffer, IContract>(this, name);
}

void FakeTargetEnumerator::Destroy()
{
    ++m_destroyCalls;
    EXPECT_EQ(1, m_destroyCalls) << "target enumerator destroyed more than once";
}

bool FakeTargetEnumerator::MoveNext()
{
    if (m_position < static_cast<int>(m_adjusters.size()))
        ++m_position;
    return m_position < static_cast<int>(m_adjusters.size());
}

Analytics::ITargetAdjuster* FakeTargetEnumerator::GetCurrent()
{
    if (m_position < 0 || m_position >= static_cast<int>(m_adjusters.size()))
        return nullptr;
    return m_adjusters[m_position].get();
}

void FakeTargetEnumerator::Reset()
{
    m_position = -1;
}

Analytics::ITargetAdjuster* FakeTargetEnumerator::GetTargetAdjuster(std::uint32_t id)
{
    EXPECT_FALSE(destroyed()) << "adjuster asked of a destroyed enumerator";
    if (m_factory.m_noAdjuster.count(id))
        return nullptr;
    for (auto const& adjuster : m_adjusters)
        if (adjuster->m_target.id == id)
            return adjuster.get();
    m_adjusters.push_back(std::make_unique<Adjuster>(m_factory, id));
    return m_adjusters.back().get();
}

std::vector<HostTarget> FakeTargetEnumerator::targets() const
{
    std::vector<HostTarget> result;
    for (auto const& adjuster : m_adjusters)
        result.push_back(adjuster->m_target);
    return result;
}

HostTarget const* FakeTargetEnumerator::target(std::uint32_t id) const
{
    for (auto const& adjuster : m_adjusters)
        if (adjuster->m_target.id == id)
            return &adjuster->m_target;
    return nullptr;
}

FakeTargetEnumeratorFactory::~FakeTargetEnumeratorFactory() = default;

void* FakeTargetEnumeratorFactory::QueryInterface(char const* name)
{
    return sdk::queryInterface<Analytics::ITargetEnumeratorFactory, IContract>(this, name);
}

MFF::ICompressedBuffer* FakeTargetEnumeratorFactory::AllocateCompressedBuffer(char const*, std::uint32_t,
                                                                              std::uint64_t, bool)
{
    return nullptr;
}

MFF::IPlanarBuffer* FakeTargetEnumeratorFactory::AllocatePlanarBuffer(char const*, std::int32_t, std::int32_t,
                                                                      std::int32_t, std::int32_t, std::int32_t,
                                                                      std::int32_t, std::uint64_t, std::int32_t,
                                                                      std::int32_t)
{
    return nullptr;
}

MFF::IAudioBuffer* FakeTargetEnumeratorFactory::AllocateAudioBuffer(char const*, std::uint32_t, std::uint64_t)
{
    return nullptr;
}

MFF::IAudioBuffer* FakeTargetEnumeratorFactory::AllocatePcmAudioBuffer(char const*, std::uint32_t, std::uint64_t,
                                                                       std::uint32_t, std::uint32_t, std::uint32_t)
{
    return nullptr;
}

MFF::IAudioBuffer* FakeTargetEnumeratorFactory::AllocateG7xxAudioBuffer(char const*, std::uint32_t, std::uint64_t,
                                                                        std::uint32_t, MFF::AudioEncoding)
{
    return nullptr;
}

MFF::ICompressedBuffer* FakeTargetEnumeratorFactory::AllocateMetadataBuffer(char const*, std::uint32_t,
                                                                            std::uint64_t)
{
    return nullptr;
}

Analytics::ITargetEnumerator* FakeTargetEnumeratorFactory::CreateTargetEnumerator(std::uint64_t time)
{
    if (m_refuseEnumerators)
        return nullptr;
    m_owned.push_back(std::make_unique<FakeTargetEnumerator>(*this, time));
    m_made.push_back(m_owned.back().get());
    return m_owned.back().get();
}

std::size_t FakeTargetEnumeratorFactory::destroyed() const
{
    std::size_t count = 0;
    for (FakeTargetEnumerator const* made : m_made)
        count += made->destroyed() ? 1 : 0;
    return count;
}

void* FakeServiceProvider::QueryInterface(char const* name)
{
    return sdk::queryInterface<PLUGIN::IServiceProvider, IContract>(this, name);
}

void* FakeServiceProvider::QueryService(char const* interfaceName)
{
    m_asked.emplace_back(interfaceName ? interfaceName : "");
    if (m_factory && interfaceName && std::strcmp(interfaceName, typeid(Analytics::ITargetEnumeratorFactory).name()) == 0)
        return m_factory;
    return nullptr;
}

void* FakeVideoAnalyticsHandler::QueryInterface(char const* name)
{
    if (m_factory && name && std::strcmp(name, typeid(Analytics::IEventFactory).name()) == 0)
        return m_factory;
    return sdk::queryInterface<GDRV::IVideoAnalyticsHandler, GDRV::IAsyncDeviceChannelHandler, IContract>(this, name);
}

} // namespace KovraTest
