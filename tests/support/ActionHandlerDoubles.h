// Host handler doubles that record every report made on them (source, code, data, thread).
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sdk/ActionHandlers.h"
#include "sdk/ChannelHandlers.h"

namespace KovraTest {

struct HandlerReport {
    enum Kind { Finished, Failed } kind;
    Zelm::IContract* source;
    long code;         // result of Finished(source, result) or code of Failed
    std::string data;  // data of IDynamicParametersHandler::Finished, byte for byte
    std::thread::id thread;
};

class RecordingAsyncActionHandler : public Zelm::IAsyncActionHandler {
public:
    void* QueryInterface(char const* name) override;
    void Finished(Zelm::IContract* source, long result) override;

    std::vector<HandlerReport> reports() const;
    std::size_t count() const;

private:
    mutable std::mutex m_mutex;
    std::vector<HandlerReport> m_reports;
};

class RecordingDynamicParametersHandler : public Zelm::IDynamicParametersHandler {
public:
    void* QueryInterface(char const* name) override;
    void Failed(Zelm::IContract* source, long code) override;
    void Finished(Zelm::IContract* source, char const* data, std::size_t size) override;

    std::vector<HandlerReport> reports() const;
    std::size_t count() const;

private:
    mutable std::mutex m_mutex;
    std::vector<HandlerReport> m_reports;
};

// A channel handler that offers ISettingsChangedHandler through its interface query (unless told
// not to) and records each changed-settings document as a Finished report with its data.
class RecordingSettingsChangedHandler : public Zelm::GDRV::IAsyncDeviceChannelHandler,
                                        public Zelm::ISettingsChangedHandler {
public:
    explicit RecordingSettingsChangedHandler(bool offerSettings = true) : m_offerSettings(offerSettings) {}

    void* QueryInterface(char const* name) override;
    void Failed(Zelm::IContract*, Zelm::TErrorCode) override {}
    void Started(Zelm::IContract*) override {}
    void Stopped(Zelm::IContract*) override {}
    void SignalLost(Zelm::IContract*, Zelm::TErrorCode) override {}
    void SettingsChanged(Zelm::IContract* source, char const* json, std::size_t length) override;

    std::vector<HandlerReport> reports() const;
    std::size_t count() const;
    // Interface queries the handler answered (the const ones included).
    std::size_t queries() const { return m_queries; }

private:
    bool const m_offerSettings;
    std::size_t m_queries = 0;
    mutable std::mutex m_mutex;
    std::vector<HandlerReport> m_reports;
};

} // namespace KovraTest
