// A host logger double: settable threshold, records every message with its call-site data.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sdk/Logger.h"

namespace KovraTest {

// Holds its own copies of the strings, so a record stays valid after the caller's buffers are
// gone.
struct LogRecord {
    unsigned int level;
    std::string file;
    int line;
    std::string function;
    std::string text;
    std::thread::id thread;
};

class RecordingLogger : public Zelm::ILogger {
public:
    explicit RecordingLogger(unsigned int threshold = 0) : m_threshold(threshold) {}

    void* QueryInterface(char const* name) override;
    unsigned int GetLogLevel() override;
    void Log(unsigned int level, char const* text) override;
    void Log(unsigned int level, char const* file, int line, char const* function, char const* text) override;

    void setThreshold(unsigned int threshold) { m_threshold = threshold; }
    unsigned int levelQueries() const { return m_levelQueries; }

    std::vector<LogRecord> records() const;
    std::vector<std::string> texts() const;
    std::size_t count() const;
    // Number of records whose text contains the fragment.
    std::size_t countContaining(std::string const& fragment) const;
    // An empty fragment is found in every text, so this is then true as soon as one record exists.
    bool contains(std::string const& fragment) const { return countContaining(fragment) > 0; }
    void clear();

private:
    // Atomic because GetLogLevel reads it without taking m_mutex while a test may be changing it.
    std::atomic<unsigned int> m_threshold;
    // Not reset by clear(), so a test that wants the queries of one step must compare two
    // readings.
    std::atomic<unsigned int> m_levelQueries{0};
    // Mutable so that the const readers can lock it; guards m_records alone.
    mutable std::mutex m_mutex;
    std::vector<LogRecord> m_records;
};

} // namespace KovraTest
