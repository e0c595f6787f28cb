#include "device/Unit.h"

#include <cstring>
#include <stdexcept>
#include <typeinfo>
#include <vector>

#include <boost/algorithm/string/split.hpp>
#include <boost/asio/post.hpp>
#include <boost/make_shared.hpp>
#include <boost/function/function_base.hpp>
#include <boost/thread/lock_guard.hpp>

#include "core/Errors.h"
#include "device/HandlerHolder.h"
#include "device/ParameterInitializers.h"
#include "device/SettingsJson.h"

namespace Zelm {
namespace Utility {

namespace {

LoggerOwner* checkedLoggerParent(UnitParent* parent, LoggerOwner* self)
{
    LoggerOwner* const owner = parent->getLoggerOwner();
    if (owner == self)
        throw std::runtime_error("To LoggerOwner as parameter parent provided the same object");
    return owner;
}

UnitParent* checkedParent(UnitParent* parent)
{
    if (!parent)
        throw std::invalid_argument("UnitBase: a unit needs its parent object");
    return parent;
}

// The next id part from the back, "?" when none is left.
std::string takeLast(std::vector<std::string>& parts)
{
    if (parts.empty())
        return "?";
    std::string last = parts.back();
    parts.pop_back();
    return last;
}

} // namespace

UnitHolder::UnitHolder(UnitHolder* parent) : m_parent(parent) {}

UnitHolder::~UnitHolder()
{
    boost::lock_guard<boost::recursive_mutex> guard(m_mutex);
    for (UnitBase* child : m_children)
        static_cast<UnitHolder*>(child)->m_parent = nullptr;
    m_children.clear();
}

void UnitHolder::addChild(UnitBase& child)
{
    boost::lock_guard<boost::recursive_mutex> guard(m_mutex);
    m_children.insert(&child);
}

void UnitHolder::removeChild(UnitBase& child)
{
    boost::lock_guard<boost::recursive_mutex> guard(m_mutex);
    m_children.erase(&child);
}

void UnitHolder::enumerateChildUnits(boost::function<void(UnitBase&)> f, bool directOnly)
{
    if (!f)
        boost::throw_exception(boost::bad_function_call());
    boost::lock_guard<boost::recursive_mutex> guard(m_mutex);
    for (UnitBase* child : m_children) {
        f(*child);
        if (!directOnly)
            static_cast<UnitHolder*>(child)->enumerateChildUnits(f, false);
    }
}

UnitBase::UnitBase(GDRV::IAsyncDeviceChannelHandler* handler, GDRV::IUnit* parentUnit, std::string const& type,
                   std::string const& id, UnitParent* parent)
    : UnitHolder(parentUnit ? static_cast<UnitHolder*>(dynamic_cast<UnitBase*>(parentUnit))
                            : &checkedParent(parent)->childUnits()),
      LoggerOwner(checkedLoggerParent(checkedParent(parent), this), id + "." + type), m_parent(parent),
      m_handler(handler), m_parentUnit(dynamic_cast<UnitBase*>(parentUnit)), m_type(type), m_id(id),
      m_life(std::make_shared<Life>())
{
    unitInitializeParams(m_parameters, m_type, m_parent->getDriverInfo());
    // Registered last: a construction that throws leaves no pointer to itself in the tree.
    if (UnitHolder* const holder = parentHolder())
        holder->addChild(*this);
    if (m_parentUnit)
        ZELM_DEBUG(logger(), " Unit created, parent path: " << m_parentUnit->getPath());
    else
        ZELM_DEBUG(logger(), " Unit created");
}

UnitBase::~UnitBase()
{
    leaveTree();
    endWork();
}

void UnitBase::leaveTree()
{
    // Under the parent's mutex: a walk of the parent's children that is running finishes first,
    // and none that follows can hand out this unit.
    if (UnitHolder* const holder = parentHolder())
        holder->removeChild(*this);
}

void UnitBase::endWork()
{
    // Waits for a step that is running on the io_context; later steps see the unit gone.
    boost::lock_guard<boost::recursive_mutex> guard(m_life->mutex);
    m_life->alive = false;
}

void* UnitBase::QueryInterface(char const* name)
{
    if (!name)
        return nullptr;
    if (std::strcmp(name, typeid(IContract).name()) == 0 || std::strcmp(name, typeid(GDRV::IUnit).name()) == 0)
        return static_cast<GDRV::IUnit*>(this);
    if (std::strcmp(name, typeid(IAsyncAdjuster).name()) == 0)
        return m_settingsSupported ? static_cast<IAsyncAdjuster*>(this) : nullptr;
    if (std::strcmp(name, typeid(IDynamicParametersProvider).name()) == 0)
        return m_dynamicParametersSupported ? static_cast<IDynamicParametersProvider*>(this) : nullptr;
    return nullptr;
}

void UnitBase::post(void (UnitBase::*step)())
{
    std::shared_ptr<Life> life = m_life;
    boost::asio::post(m_parent->getIoContext(), [life, this, step]() {
        boost::lock_guard<boost::recursive_mutex> guard(life->mutex);
        if (life->alive)
            (this->*step)();
    });
}

void UnitBase::Start()
{
    post(&UnitBase::doStart);
}

void UnitBase::Stop()
{
    unsigned int expected = 1;
    if (!m_started.compare_exchange_strong(expected, 0)) {
        reportFailed(ALREADY_IN_PROGRESS);
        return;
    }
    post(&UnitBase::doStop);
}

void UnitBase::Destroy()
{
    // Before any part of the object goes, so that neither a walk of the tree nor a step reaches a
    // half-destroyed unit.
    leaveTree();
    endWork();
    delete this;
}

void UnitBase::ApplySettings(IAsyncActionHandler* handler)
{
    SimpleAdjuster::ApplySettings(handler);
    post(&UnitBase::doApplySettings);
}

void UnitBase::AcquireDynamicParameters(IDynamicParametersHandler* handler)
{
    if (!handler)
        return;
    std::shared_ptr<Life> life = m_life;
    boost::asio::post(m_parent->getIoContext(), [life, this, handler]() {
        boost::lock_guard<boost::recursive_mutex> guard(life->mutex);
        if (life->alive)
            doAcquireSettings(handler);
    });
}

void UnitBase::doStart()
{
    if (m_started.load() != 0) {
        reportFailed(ALREADY_IN_PROGRESS);
        return;
    }
    if (m_parentUnit && !m_parentUnit->isStarted()) {
        reportFailed(WRONG_STATE);
        return;
    }
    GDRV::DriverInfo const* const driver = m_parent->getDriverInfo();
    auto const* const definitions = driver ? &driver->units : nullptr;
    auto const definition = definitions ? definitions->find(m_type) : decltype(definitions->end())();
    if (!definitions || definition == definitions->end()) {
        ZELM_ERROR(logger(), " Can not find unit '" << m_type << "' definition in rep");
        reportFailed(WRONG_DEVICE);
        return;
    }
    char const* const implemented = implementedUnitType();
    std::string const expected = implemented ? implemented : "";
    if (definition->second.type != expected) {
        ZELM_ERROR(logger(), " Incorrect type of unit in rep file. Expected: '" << expected << "', actual: '"
                                                                                << definition->second.type << "'.");
        reportFailed(WRONG_DEVICE);
        return;
    }
    unsigned int stopped = 0;
    if (!m_started.compare_exchange_strong(stopped, 1)) {
        reportFailed(ALREADY_IN_PROGRESS);
        return;
    }
    startImpl();
}

void UnitBase::doStop()
{
    stopImpl();
}

void UnitBase::doApplySettings()
{
    SettingsSet settings = m_parameters.popParameters();
    if (!settings)
        return;
    if (!m_settingsSupported) {
        if (settings->second)
            settings->second->Finished(asContract(), WRONG_STATE);
        return;
    }
    m_parameters.updateParams(settings->first);
    applySettingsImpl(settings);
}

void UnitBase::doAcquireSettings(IDynamicParametersHandler* handler)
{
    if (!m_dynamicParametersSupported) {
        handler->Failed(static_cast<IDynamicParametersProvider*>(this), WRONG_STATE);
        return;
    }
    auto json = boost::make_shared<Json::Value>(Json::objectValue);
    (*json)[JSON_SCHEMA_VERSION] = JSON_SCHEMA_VERSION_VALUE;
    acquireSettingsImpl(handler, json);
}

void UnitBase::startImpl()
{
    m_signalLostReported = 0;
    reportStarted();
}

void UnitBase::stopImpl()
{
    reportStopped();
}

void UnitBase::applySettingsImpl(SettingsSet& settings)
{
    if (settings && settings->second)
        settings->second->Finished(asContract(), 0);
}

void UnitBase::acquireSettingsImpl(IDynamicParametersHandler* handler, boost::shared_ptr<Json::Value>& json)
{
    reportJsonSettings(handler, static_cast<IDynamicParametersProvider*>(this), *json);
}

void UnitBase::reportSignalLost(long code)
{
    unsigned int expected = 0;
    if (m_signalLostReported.compare_exchange_strong(expected, 1) && m_handler)
        m_handler->SignalLost(asContract(), code);
}

void UnitBase::reportFailed(long code)
{
    if (m_handler)
        m_handler->Failed(asContract(), code);
}

void UnitBase::reportStarted()
{
    if (m_handler)
        m_handler->Started(asContract());
}

void UnitBase::reportStopped()
{
    // Never from the caller's thread: a host may destroy the unit in its Stopped.
    reportStop(m_handler, asContract());
}

std::string UnitBase::getPath() const
{
    std::vector<std::string> parts;
    boost::algorithm::split(parts, m_id, [](char c) { return c == '.'; });
    std::string path = m_type + "." + takeLast(parts);
    for (UnitBase const* ancestor = m_parentUnit; ancestor; ancestor = ancestor->m_parentUnit)
        path = ancestor->m_type + "." + takeLast(parts) + "/" + path;
    return path;
}

namespace {

Analytics::IEventFactory* eventFactoryOf(GDRV::IAsyncDeviceChannelHandler* handler)
{
    if (!handler)
        return nullptr;
    IContract const* const contract = handler;
    return static_cast<Analytics::IEventFactory*>(
        const_cast<void*>(contract->QueryInterface(typeid(Analytics::IEventFactory).name())));
}

} // namespace

UnitAnalyticsBase::UnitAnalyticsBase(GDRV::IAsyncDeviceChannelHandler* handler, GDRV::IUnit* parentUnit,
                                     std::string const& type, std::string const& id, UnitParent* parent)
    : UnitBase(handler, parentUnit, type, id, parent)
{
    if (Analytics::IEventFactory* const factory = eventFactoryOf(handler))
        m_eventFactory.reset(new Detector::DorvEventFactory(this, factory, logger()));
    else
        ZELM_ERROR(logger(), " Incorrect handler is passed to unit " << type);
}

UnitAnalyticsBase::~UnitAnalyticsBase()
{
    // A unit deleted without Destroy leaves the tree before its analytics part goes.
    leaveTree();
}

void* UnitAnalyticsBase::QueryInterface(char const* name)
{
    if (name
        && (std::strcmp(name, typeid(IDestroyable).name()) == 0
            || std::strcmp(name, typeid(Analytics::IDetector).name()) == 0))
        return static_cast<Analytics::IDetector*>(this);
    return UnitBase::QueryInterface(name);
}

void UnitAnalyticsBase::stopImpl()
{
    if (m_eventFactory)
        m_eventFactory->reset();
    UnitBase::stopImpl();
}

} // namespace Utility
} // namespace Zelm
