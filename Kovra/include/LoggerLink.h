// A logger that passes everything to a driver's logger until its owner cuts it: for objects whose
// pending operations outlive them and still log on their way out, into a logger the driver may
// free as soon as the object is gone.
#pragma once

#include <mutex>
#include <shared_mutex>

#include "LoggerHelper.h"

namespace Zelm {

class LoggerLink : public ILogger {
public:
    explicit LoggerLink(ILogger* logger) : m_logger(logger) {}
    LoggerLink(LoggerLink const&) = delete;
    LoggerLink& operator=(LoggerLink const&) = delete;

    void* QueryInterface(char const* name) override { return sdk::queryInterface<IContract>(this, name); }

    unsigned int GetLogLevel() override
    {
        std::shared_lock<std::shared_mutex> lock(m_mutex);
        // Once cut, a threshold above every level: no text is even built.
        return m_logger ? m_logger->GetLogLevel() : LogLevel::Error + 1;
    }

    void Log(unsigned int level, char const* text) override
    {
        std::shared_lock<std::shared_mutex> lock(m_mutex);
        if (m_logger)
            m_logger->Log(level, text);
    }

    void Log(unsigned int level, char const* file, int line, char const* function, char const* text) override
    {
        std::shared_lock<std::shared_mutex> lock(m_mutex);
        if (m_logger)
            m_logger->Log(level, file, line, function, text);
    }

    // Nothing reaches the driver's logger once this returns; a line being written on another
    // thread is waited for.
    void cut() { relink(nullptr); }

    // Passes everything to another logger from now on, for an object shared by several drivers'
    // objects when the one whose logger it used leaves; a line being written is waited for.
    void relink(ILogger* logger)
    {
        std::unique_lock<std::shared_mutex> lock(m_mutex);
        m_logger = logger;
    }

private:
    std::shared_mutex m_mutex;
    ILogger* m_logger;
};

} // namespace Zelm
