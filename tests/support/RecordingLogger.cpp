/*
 * Keeps every logged message in a vector behind one mutex, so code on several threads can log
 * while a test reads. Both Log overloads append one record stamped with the calling thread, and
 * the readers return copies or counts taken under the same lock, so a result is a snapshot that
 * later logging does not change. Log does not compare the level with the threshold, so a message
 * below it is recorded too.
 */
#include "support/RecordingLogger.h"

namespace KovraTest {

void* RecordingLogger::QueryInterface(char const* name)
{
    return Zelm::sdk::queryInterface<Zelm::ILogger, Zelm::IContract>(this, name);
}

unsigned int RecordingLogger::GetLogLevel()
{
    ++m_levelQueries;
    return m_threshold;
}

void RecordingLogger::Log(unsigned int level, char const* text)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Without call-site data, file and function stay empty and line is 0. Null text is stored as
    // empty, since a std::string must not be built from null.
    m_records.push_back({level, std::string(), 0, std::string(), text ? text : "", std::this_thread::get_id()});
}

void RecordingLogger::Log(unsigned int level, char const* file, int line, char const* function, char const* text)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_records.push_back({level, file ? file : "", line, function ? function : "", text ? text : "",
                         std::this_thread::get_id()});
}

std::vector<LogRecord> RecordingLogger::records() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_records;
}

std::vector<std::string> RecordingLogger::texts() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<std::string> result;
    for (auto const& record : m_records)
        result.push_back(record.text);
    return result;
}

std::size_t RecordingLogger::count() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_records.size();
}

std::size_t RecordingLogger::countContaining(std::string const& fragment) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    std::size_t n = 0;
    for (auto const& record : m_records)
        if (record.text.find(fragment) != std::string::npos)
            ++n;
    return n;
}

void RecordingLogger::clear()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_records.clear();
}

} // namespace KovraTest
