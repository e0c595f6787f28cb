// Units: parts of a device that the host starts, stops and configures one by one, each described
// by a unit definition of the driver description. Units form a tree whose top is a driver object
// (UnitParent) that gives every unit its logger parent, the description and the io_context on
// which the unit's start, stop, apply and acquire work runs.
#pragma once

#include <atomic>
#include <memory>
#include <set>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/recursive_mutex.hpp>
#include <json/value.h>

#include "DeviceInfo/src/DriverInfo.h"
#include "LoggerHelper.h"
#include "device/EventRaising.h"
#include "device/SimpleAdjuster.h"
#include "sdk/Analytics.h"
#include "sdk/ChannelHandlers.h"
#include "sdk/Unit.h"

namespace Zelm {
namespace Utility {

class UnitBase;

// The children of one node of the tree. A child removes itself on destruction; a holder that goes
// first detaches its children, which then stay out of any tree. A node's parent outlives it.
class UnitHolder {
public:
    explicit UnitHolder(UnitHolder* parent);
    UnitHolder(UnitHolder const&) = delete;
    UnitHolder& operator=(UnitHolder const&) = delete;
    ~UnitHolder();

    // A child already present stays once.
    void addChild(UnitBase& child);
    // Calls f on every child in set order; unless directOnly, each child's subtree is walked
    // right after the child, to every depth. An empty f throws boost::bad_function_call.
    void enumerateChildUnits(boost::function<void(UnitBase&)> f, bool directOnly);
    void removeChild(UnitBase& child);

protected:
    UnitHolder* parentHolder() const { return m_parent; }

private:
    mutable boost::recursive_mutex m_mutex;
    UnitHolder* m_parent;
    std::set<UnitBase*> m_children;
};

// Implemented by the driver object at the top of a unit tree (typically the device).
class UnitParent {
public:
    UnitParent() : m_childUnits(nullptr) {}

    // Parent of every unit's logger owner; must not be the unit itself.
    virtual LoggerOwner* getLoggerOwner() = 0;
    // Holds the unit definitions; must not be null.
    virtual GDRV::DriverInfo const* getDriverInfo() = 0;
    // Where every unit of this parent runs its work.
    virtual boost::asio::io_context& getIoContext() = 0;
    // After the three operations above: drivers call those through slots 0 to 2.
    virtual ~UnitParent() {}

    // The units directly under this object.
    UnitHolder& childUnits() { return m_childUnits; }

private:
    UnitHolder m_childUnits;
};

// Base of a driver's units. Start checks that the unit's definition exists and has the type the
// driver implements; settings are applied through the parameter container; Stop reports from
// another thread. Subclasses override the *Impl operations for the real work (an override of
// startImpl or stopImpl takes over the matching report) and set the "supported" flags.
class UnitBase : public GDRV::IUnit,
                 public SimpleAdjuster,
                 public UnitHolder,
                 public IDynamicParametersProvider,
                 public LoggerOwner {
public:
    // parentUnit, when given, must be a UnitBase that outlives this unit; handler may be null.
    UnitBase(GDRV::IAsyncDeviceChannelHandler* handler, GDRV::IUnit* parentUnit, std::string const& type,
             std::string const& id, UnitParent* parent);
    ~UnitBase() override;

    void* QueryInterface(char const* name) override;

    void Start() override;
    void Stop() override;
    // Work posted before and not yet run is dropped.
    void Destroy() override;
    char const* GetType() const override { return m_type.c_str(); }
    char const* GetId() const override { return m_id.c_str(); }
    // The unit-definition type this driver class implements; compared with the definition's.
    virtual char const* implementedUnitType() const = 0;
    void ApplySettings(IAsyncActionHandler* handler) override;
    void AcquireDynamicParameters(IDynamicParametersHandler* handler) override;

    // Reports signal loss at most once per started period.
    void reportSignalLost(long code);
    bool isStarted() const { return m_started.load() != 0; }
    // type.id pairs from the top of the tree down, e.g. "camera.cam1/ptz.ptz0"; "?" where the id
    // has fewer parts than the tree has levels.
    std::string getPath() const;
    std::string getDisplayedName() const { return m_id + "." + m_type; }

protected:
    virtual void startImpl();
    virtual void stopImpl();
    virtual void applySettingsImpl(SettingsSet& settings);
    virtual void acquireSettingsImpl(IDynamicParametersHandler* handler, boost::shared_ptr<Json::Value>& json);

    void reportFailed(long code);
    void reportStarted();
    void reportStopped();
    IContract* asContract() { return static_cast<GDRV::IUnit*>(this); }
    // Takes the unit out of its parent's children; a second call does nothing. A subclass that
    // is deleted without Destroy calls it first thing in its destructor.
    void leaveTree();

    UnitParent* const m_parent;
    GDRV::IAsyncDeviceChannelHandler* const m_handler;
    UnitBase* const m_parentUnit;
    std::string const m_type;
    std::string const m_id;
    bool m_settingsSupported = false;
    bool m_dynamicParametersSupported = false;

private:
    // Shared with every posted step: a step runs only while the unit lives, and the unit's end
    // waits for a step that is running.
    struct Life {
        boost::recursive_mutex mutex;
        bool alive = true;
    };

    void post(void (UnitBase::*step)());
    void endWork();
    void doStart();
    void doStop();
    void doApplySettings();
    void doAcquireSettings(IDynamicParametersHandler* handler);

    std::atomic<unsigned int> m_started{0};
    std::atomic<unsigned int> m_signalLostReported{0};
    std::shared_ptr<Life> m_life;
};

// A unit that raises analytics events through its handler's event factory.
class UnitAnalyticsBase : public UnitBase, public Analytics::IDetector {
public:
    UnitAnalyticsBase(GDRV::IAsyncDeviceChannelHandler* handler, GDRV::IUnit* parentUnit, std::string const& type,
                      std::string const& id, UnitParent* parent);
    ~UnitAnalyticsBase() override;

    void* QueryInterface(char const* name) override;
    void Destroy() override { UnitBase::Destroy(); }

protected:
    // Ends the open two-phase events, then reports stopped.
    void stopImpl() override;
    // Null when the handler offers no event factory.
    Detector::DorvEventFactory* eventFactory() const { return m_eventFactory.get(); }

private:
    std::unique_ptr<Detector::DorvEventFactory> m_eventFactory;
};

} // namespace Utility
} // namespace Zelm
