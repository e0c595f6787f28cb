// The process-wide file logger and the compaction of protocol buffers for log lines.
#include "core/FileLogger.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "core/Time.h"

namespace Zelm {
namespace LoggerDetail {

namespace {

std::mutex g_fileMutex;
PeltoFileLogger g_fileLogger;
bool g_environmentRead = false;

char const* levelName(unsigned int level)
{
    static char const* const names[] = {"DEBUG", "INFO", "WARNING", "ERROR"};
    return level < 4 ? names[level] : "?";
}

// Appends the whole line with one write where the system allows, so that even other processes
// appending to the same file do not split it.
void appendLine(std::string const& path, std::string const& line)
{
    int const fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    char const* data = line.data();
    std::size_t left = line.size();
    while (left > 0) {
        ssize_t const written = ::write(fd, data, left);
        if (written < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        data += written;
        left -= static_cast<std::size_t>(written);
    }
    ::close(fd);
}

// White space as the C library's isspace has it in the "C" locale, whatever locale the host set.
inline bool isSpace(unsigned char c)
{
    return c == ' ' || (c >= '\t' && c <= '\r');
}

inline bool isBlankOrControl(unsigned char c)
{
    return c <= ' ' || c == 0x7f;
}

inline char lowerAscii(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// True when [p, end) starts with the lower-case name, compared without regard to case.
bool startsWithName(char const* p, char const* end, char const* name)
{
    for (; *name; ++name, ++p)
        if (p == end || lowerAscii(*p) != *name)
            return false;
    return true;
}

// Replaces the credentials of Authorization and Proxy-Authorization lines: "Basic dXNlcjpwYXNz"
// becomes "Basic ***", a lone token (no scheme word) becomes "***". Returns false, leaving out
// untouched, when the buffer holds no such line.
bool redactCredentials(char const* begin, char const* end, std::string& out)
{
    static char const* const names[] = {"authorization", "proxy-authorization"};
    static std::size_t const nameLengths[] = {13, 19};
    bool changed = false;
    char const* copied = begin;
    char const* lineStart = begin;
    while (lineStart < end) {
        char const* lineEnd = lineStart;
        while (lineEnd < end && *lineEnd != '\r' && *lineEnd != '\n')
            ++lineEnd;

        // Whatever a reader of the log would not see in front of the name: blanks and controls.
        char const* p = lineStart;
        while (p < lineEnd && isBlankOrControl(static_cast<unsigned char>(*p)))
            ++p;
        for (std::size_t i = 0; i < 2; ++i) {
            if (!startsWithName(p, lineEnd, names[i]))
                continue;
            // Blanks before the colon are not HTTP, but a lenient peer may take them.
            char const* colon = p + nameLengths[i];
            while (colon < lineEnd && (*colon == ' ' || *colon == '\t'))
                ++colon;
            if (colon == lineEnd || *colon != ':')
                continue;
            char const* scheme = colon + 1;
            while (scheme < lineEnd && isSpace(static_cast<unsigned char>(*scheme)))
                ++scheme;
            char const* schemeEnd = scheme;
            while (schemeEnd < lineEnd && !isSpace(static_cast<unsigned char>(*schemeEnd)))
                ++schemeEnd;
            if (scheme == schemeEnd)
                break; // no value, nothing to hide
            char const* rest = schemeEnd;
            while (rest < lineEnd && isSpace(static_cast<unsigned char>(*rest)))
                ++rest;
            if (!changed)
                out.reserve(static_cast<std::size_t>(end - begin));
            changed = true;
            if (rest == lineEnd) {
                // One token only: it may be the credentials themselves.
                out.append(copied, scheme);
                out += "***";
            } else {
                out.append(copied, schemeEnd);
                out += " ***";
            }
            copied = lineEnd;
            break;
        }
        lineStart = lineEnd + 1;
    }
    if (changed)
        out.append(copied, end);
    return changed;
}

std::string compact(char const* begin, char const* end, std::string const& prefix)
{
    std::string out;
    out.reserve(prefix.size() + static_cast<std::size_t>(end - begin));
    out = prefix;
    char prev = 0; // the last character written
    for (char const* p = begin; p < end; ++p) {
        char c = *p;
        if (prev == 0 && isSpace(static_cast<unsigned char>(c)))
            continue; // leading white space (and white space after a NUL)
        if (c == '\t') {
            c = ' ';
        } else if (c == '\r') {
            if (prev == '\n')
                continue;
            if (prev == ' ')
                out.back() = '\n';
            else
                out += '\n';
            prev = '\n';
            continue;
        }
        if (c == prev && (prev == ' ' || prev == '\n'))
            continue; // runs of blanks and of line feeds
        if (c == ' ' && prev == '\n')
            continue; // no blank at the start of a line
        if (c == '\n' && prev == ' ') {
            out.back() = '\n'; // no blank before a line break
            prev = '\n';
            continue;
        }
        if (prev == '\n')
            out += prefix;
        out += c;
        prev = c;
    }
    std::size_t keep = out.size();
    while (keep > 0 && isSpace(static_cast<unsigned char>(out[keep - 1])))
        --keep;
    out.resize(keep);
    return out;
}

} // namespace

PeltoFileLogger::PeltoFileLogger(std::string path) : m_path(std::move(path)) {}

void* PeltoFileLogger::QueryInterface(char const* name)
{
    return sdk::queryInterface<IContract>(this, name);
}

unsigned int PeltoFileLogger::GetLogLevel()
{
    return 0;
}

void PeltoFileLogger::Log(unsigned int level, char const* text)
{
    // A logger must not throw into its callers (destructors log too): a line that cannot be made
    // is dropped like one that cannot be written.
    try {
        std::lock_guard<std::mutex> lock(g_fileMutex);
        std::string line = "[" + Utility::timestampToString(Utility::timeStamp()) + "] " + levelName(level) + " ";
        line += text ? text : "";
        line += '\n';
        appendLine(m_path, line);
    } catch (std::exception const&) {
    }
}

void PeltoFileLogger::Log(unsigned int level, char const* file, int line, char const* function, char const* text)
{
    try {
        std::string message = "(file:";
        message += file ? file : "";
        message += ":" + std::to_string(line) + ", func:";
        message += function ? function : "";
        message += ")";
        message += text ? text : "";
        Log(level, message.c_str());
    } catch (std::exception const&) {
    }
}

ILogger* initFileLogger()
{
    std::lock_guard<std::mutex> lock(g_fileMutex);
    if (!g_environmentRead) {
        g_environmentRead = true;
        if (char const* path = std::getenv("PELTO_LOG_PATH"))
            g_fileLogger.m_path = path;
    }
    return g_fileLogger.m_path.empty() ? nullptr : &g_fileLogger;
}

std::string prepareBuffer(char const* begin, char const* end, char const* prefix)
{
    if (!begin || !end)
        return std::string();
    std::string const lead = prefix ? prefix : "";
    if (begin >= end)
        return compact(begin, begin, lead);
    std::string redacted;
    if (redactCredentials(begin, end, redacted))
        return compact(redacted.data(), redacted.data() + redacted.size(), lead);
    return compact(begin, end, lead);
}

std::string prepareBuffer(std::string const& buffer, char const* prefix)
{
    if (buffer.empty())
        return std::string();
    return prepareBuffer(buffer.data(), buffer.data() + buffer.size(), prefix);
}

} // namespace LoggerDetail
} // namespace Zelm
