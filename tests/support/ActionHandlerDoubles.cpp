/*
 * Stores each report made on a handler in a list guarded by a mutex, together with the id of the
 * thread that made the call, so a test can check what arrived, in which order and from where.
 * Reports may come in on one thread while the test reads on another, so the readers take the same
 * lock. Interface queries are answered by type name, and the settings double can be told to deny
 * its settings interface.
 */
#include "support/ActionHandlerDoubles.h"

#include <cstring>
#include <typeinfo>

namespace KovraTest {

void* RecordingAsyncActionHandler::QueryInterface(char const* name)
{
    return Zelm::sdk::queryInterface<Zelm::IAsyncActionHandler, Zelm::IContract>(this, name);
}

void RecordingAsyncActionHandler::Finished(Zelm::IContract* source, long result)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_reports.push_back({HandlerReport::Finished, source, result, std::string(), std::this_thread::get_id()});
}

std::vector<HandlerReport> RecordingAsyncActionHandler::reports() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // The copy is made while the lock is held, so the caller can walk through it while further
    // reports arrive.
    return m_reports;
}

std::size_t RecordingAsyncActionHandler::count() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_reports.size();
}

void* RecordingDynamicParametersHandler::QueryInterface(char const* name)
{
    return Zelm::sdk::queryInterface<Zelm::IDynamicParametersHandler, Zelm::IContract>(this, name);
}

void RecordingDynamicParametersHandler::Failed(Zelm::IContract* source, long code)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_reports.push_back({HandlerReport::Failed, source, code, std::string(), std::this_thread::get_id()});
}

void RecordingDynamicParametersHandler::Finished(Zelm::IContract* source, char const* data, std::size_t size)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Copies by length and not up to a zero byte, so embedded zeros are kept and the report does
    // not depend on the caller's buffer afterwards.
    m_reports.push_back({HandlerReport::Finished, source, 0, std::string(data, data + size),
                         std::this_thread::get_id()});
}

std::vector<HandlerReport> RecordingDynamicParametersHandler::reports() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_reports;
}

std::size_t RecordingDynamicParametersHandler::count() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_reports.size();
}

void* RecordingSettingsChangedHandler::QueryInterface(char const* name)
{
    // Counted before the name is looked at, so refused queries and null names count as well.
    ++m_queries;
    // With the offer switched off this returns null at once and does not fall through to the
    // general lookup below.
    if (name && std::strcmp(name, typeid(Zelm::ISettingsChangedHandler).name()) == 0)
        return m_offerSettings ? static_cast<Zelm::ISettingsChangedHandler*>(this) : nullptr;
    if (name && std::strcmp(name, typeid(Zelm::IContract).name()) == 0)
        return static_cast<Zelm::IContract*>(static_cast<Zelm::GDRV::IAsyncDeviceChannelHandler*>(this));
    return Zelm::sdk::queryInterface<Zelm::GDRV::IAsyncDeviceChannelHandler>(this, name);
}

void RecordingSettingsChangedHandler::SettingsChanged(Zelm::IContract* source, char const* json, std::size_t length)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_reports.push_back({HandlerReport::Finished, source, 0, std::string(json, json + length),
                         std::this_thread::get_id()});
}

std::vector<HandlerReport> RecordingSettingsChangedHandler::reports() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_reports;
}

std::size_t RecordingSettingsChangedHandler::count() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_reports.size();
}

} // namespace KovraTest
