// The process-wide file logger that drivers get from initFileLogger() (PELTO_LOG_PATH names the
// file), and prepareBuffer, which turns a protocol buffer into compact indented text for a log line.
#pragma once

#include <string>

#include "sdk/Logger.h"

namespace Zelm {
namespace LoggerDetail {

// Appends every message as one line "[time] LEVEL text" to its file: opened, written and closed per
// line under one process-wide mutex, so lines of concurrent writers never interleave. The file is
// created with mode 0600 (lines may hold whatever a driver logs). A line that cannot be written is
// dropped; the next one tries again. Lets every level through.
class PeltoFileLogger : public ILogger {
public:
    explicit PeltoFileLogger(std::string path = std::string());

    void* QueryInterface(char const* name) override;
    unsigned int GetLogLevel() override;
    void Log(unsigned int level, char const* text) override;
    void Log(unsigned int level, char const* file, int line, char const* function, char const* text) override;

private:
    friend ILogger* initFileLogger();
    std::string m_path;
};

// The process's file logger when PELTO_LOG_PATH was set and not empty at the first call, else null.
// Only the first call reads the environment; every caller gets the same object.
ILogger* initFileLogger();

// Compacts [begin, end) for a multi-line log message: CR LF and lone CR become LF, tabs blanks,
// runs of blanks and empty lines collapse, blanks at line ends and starts go, every line starts
// with prefix (null is empty), trailing white space is removed. The credentials of Authorization
// and Proxy-Authorization lines are replaced by "***" (the scheme word stays). Null begin or end
// gives the empty string.
std::string prepareBuffer(char const* begin, char const* end, char const* prefix);
// The same over a string; an empty buffer gives the empty string whatever the prefix.
std::string prepareBuffer(std::string const& buffer, char const* prefix);

} // namespace LoggerDetail
} // namespace Zelm
