// An I/O-device channel whose device tells the states of its alarm inputs only on request: the
// poller asks over HTTP once per poll period (never two requests at once), lets the driver parse
// the reply into one state per input, and tells the host of every input that changed and, once per
// outage, of a lost signal. Its base gives a channel its own io_context and worker thread, the
// host's Start and Stop, and a statistic reporter while it runs.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/deadline_timer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/dynamic_bitset.hpp>
#include <boost/system/error_code.hpp>
#include <boost/thread/thread.hpp>

#include "AsyncComplexOperation.h"
#include "DeviceInfo/src/DriverInfo.h"
#include "LoggerHelper.h"
#include "device/ConnectionPolicy.h"
#include "device/HandlerHolder.h"
#include "http/HttpMessage.h"
#include "rtp/StatisticReporter.h"
#include "rtp/Statistics.h"
#include "sdk/DeviceModel.h"

namespace Zelm {
namespace Utility {

// Interface: the host interface implemented; Derived: the class whose prepareStart and
// prepareStop run at Start and Stop; Device: the parent device. The host stops a source before it
// destroys it; Destroy also ends a started one. A class that is deleted directly while started
// calls shutdown() first in the destructor of its most derived part.
template <class Interface, class Derived, class Device>
class AsyncSource : public Interface {
public:
    AsyncSource(GDRV::IIODeviceHandler* handler, unsigned int index, Device* device, ILogger* logger)
        : m_device(device), m_index(index), m_handler(handler), m_logger(logger), m_core(std::make_shared<Core>())
    {
    }

    ~AsyncSource() override { shutdown(); }

    void* QueryInterface(char const* name) override
    {
        return sdk::queryInterface<IContract, Interface>(static_cast<Interface*>(this), name);
    }

    void Destroy() override
    {
        ZELM_DEBUG(m_logger, " Destroy");
        // Ended while the whole object lives: the completions of a source destroyed while started
        // call the driver's overrides, which are gone once its destructor has begun.
        shutdown();
        delete this;
    }

    unsigned int GetIndex() const override { return m_index; }

    void Start() override
    {
        if (m_worker.joinable()) {
            ZELM_ERROR(m_logger, " Skip starting, as already started");
            if (m_handler)
                m_handler->Started(source());
            return;
        }
        ZELM_DEBUG(m_logger, " Starting");
        std::uint32_t expected = 0;
        if (!m_running.compare_exchange_strong(expected, 1))
            return;
        m_statisticReporter.reset();
        m_statisticReporter.reset(new StatisticReporter(m_logger, m_handler, source(), ioContext()));
        m_connectsStatistic.reset(new ConnectsStatistic(
            [this](std::string const& key, std::string const& value) { forwardStatistic(key, value); }));
        static_cast<Derived*>(this)->prepareStart();
        ioContext().restart();
        std::shared_ptr<Core> core = m_core;
        boost::thread worker([core]() { core->io.run(); });
        m_worker.swap(worker);
        if (worker.joinable())
            worker.detach();
        if (m_handler)
            m_handler->Started(source());
        ZELM_DEBUG(m_logger, " Started");
    }

    void Stop() override
    {
        if (!m_worker.joinable()) {
            ZELM_ERROR(m_logger, " Skip stopping, as not started");
        } else {
            ZELM_DEBUG(m_logger, " Stopping");
            std::uint32_t expected = 1;
            if (!m_running.compare_exchange_strong(expected, 0))
                return;
            m_statisticReporter.reset();
            Derived* derived = static_cast<Derived*>(this);
            boost::asio::post(ioContext(), [derived]() { derived->prepareStop(); });
            try {
                m_worker.join();
            } catch (std::exception const& e) {
                ZELM_DEBUG(m_logger, " std::exception:" << e.what());
            }
            ZELM_DEBUG(m_logger, " Stopped");
        }
        // Through the process-wide service, or a detached thread when none runs: a host call must
        // not fail for want of a service.
        if (m_handler)
            reportStop(m_handler, source(), false);
    }

protected:
    IContract* source() { return static_cast<Interface*>(this); }
    boost::asio::io_context& ioContext() { return m_core->io; }
    bool running() const { return m_running.load() != 0; }

    void forwardStatistic(std::string const& key, std::string const& value)
    {
        if (m_statisticReporter)
            m_statisticReporter->updateStatistic(key, value);
    }

    // Ends a source that is destroyed while started: the poll stops and the worker is waited for.
    // On the worker thread itself there is no waiting: the context is stopped and the thread,
    // which shares it, leaves run() when the current completion returns.
    void shutdown()
    {
        std::uint32_t expected = 1;
        if (m_running.compare_exchange_strong(expected, 0)) {
            m_statisticReporter.reset();
            Derived* derived = static_cast<Derived*>(this);
            boost::asio::post(ioContext(), [derived]() { derived->prepareStop(); });
        }
        if (!m_worker.joinable())
            return;
        if (m_worker.get_id() == boost::this_thread::get_id()) {
            ZELM_ERROR(m_logger, " Source destroyed on its own worker thread");
            ioContext().stop();
            m_worker.detach();
            return;
        }
        try {
            m_worker.join();
        } catch (std::exception const&) {
        }
    }

    Device* m_device;
    unsigned int m_index;
    GDRV::IIODeviceHandler* m_handler;
    ILogger* m_logger;

private:
    struct Core {
        boost::asio::io_context io;
    };

    std::shared_ptr<Core> m_core;
    std::atomic<std::uint32_t> m_running{0};
    boost::thread m_worker;
    std::unique_ptr<StatisticReporter> m_statisticReporter;
    std::unique_ptr<ConnectsStatistic> m_connectsStatistic;
};

class RaysPoller;
typedef AsyncSource<GDRV::IIODevice, RaysPoller, AsyncConnectionPolicyBase> RaysPollerBase;

// A driver derives from it, implements parseRays and the host's output operation, and overrides
// getRaysUrl (or getRaysRequest). The parent device must outlive the poller.
class RaysPoller : public RaysPollerBase {
public:
    // An input's state as parseRays writes it.
    enum RayState : unsigned int { RAY_OFF = 0, RAY_ON = 1, RAY_UNDETERMINED = 2 };

    // The number of inputs is the "rayCount" integer property of the device type's index-th
    // I/O-device definition (0 when there is none).
    RaysPoller(GDRV::IIODeviceHandler* handler, unsigned int index, AsyncConnectionPolicyBase* device,
               GDRV::DriverInfo const& driverInfo, GDRV::DeviceInfo const& deviceInfo, ILogger* logger);
    ~RaysPoller() override;

    virtual boost::posix_time::time_duration getPollTimeout() const;
    // The default throws 2048 of "Zelm.errors": a driver overrides this or getRaysRequest.
    virtual std::string getRaysUrl() const;
    virtual http::HttpRequest getRaysRequest() const;
    // states has rayCount entries, all RAY_UNDETERMINED; writes RAY_OFF or RAY_ON for every input
    // the reply tells.
    virtual void parseRays(std::vector<char> const& body, std::vector<unsigned int>& states) = 0;

    unsigned int rayCount() const { return m_rayCount; }

    void prepareStart();
    void prepareStop();

protected:
    // Worker thread only.
    void signalLost(boost::system::error_code const& error);
    void handleRays(std::vector<char> const& body);
    void pollRays();

private:
    void replyHandler(boost::system::error_code const& error, std::vector<char> const& body,
                      http::HttpResponse const& response);

    unsigned int m_rayCount = 0;
    boost::asio::deadline_timer m_pollTimer;
    bool m_signalLostReported = false;
    bool m_replyDone = true;
    bool m_timerDone = true;
    boost::dynamic_bitset<std::uint64_t> m_rayStates;
    // The request in flight, cancelled when the source stops.
    boost::shared_ptr<http::ICancellation> m_request;
};

} // namespace Utility
} // namespace Zelm
