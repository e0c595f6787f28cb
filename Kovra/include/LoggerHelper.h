// How the library logs: the level rule, the logging macros, the logger decorator that prefixes an
// owner's lines with its address and chain of names, and LoggerOwner, the base of long-lived objects.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>

#include <boost/shared_ptr.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/recursive_mutex.hpp>

#include "sdk/Logger.h"

namespace Zelm {

namespace LogLevel {
enum : unsigned int { Debug = 0, Info = 1, Warning = 2, Error = 3 };
}

namespace LoggerDetail {

// The level rule: the threshold is asked before every message and never cached; 0 lets everything
// through, 4 or more nothing.
inline bool levelPasses(ILogger* logger, unsigned int level)
{
    return logger && logger->GetLogLevel() <= level;
}

// Marker base by which a decorator is recognised (dynamic_cast from ILogger succeeds exactly for
// decorators). Deliberately without a virtual destructor: it is never deleted through this base.
class LoggerDecoratorMarker {
public:
    virtual ILogger* getLogger() = 0;
    virtual std::string getPrefix() = 0;

protected:
    ~LoggerDecoratorMarker() = default;
};

// The prefix text of a decorator. It can be replaced while other threads log through the same
// decorator, so reads and writes go through a small lock.
class TraitsConnectionInfo {
public:
    std::string prefixText() const;
    void setPrefixText(std::string const& text);

private:
    mutable boost::mutex m_prefixMutex;
    std::string m_prefixText;
};

// The first logger of a decorator chain that is not a decorator; foundPrefix, when it comes in
// empty, receives the full prefix of the outermost decorator.
ILogger* unwrapLogger(ILogger* logger, std::string& foundPrefix);

inline bool isDecorator(ILogger* logger)
{
    return logger && dynamic_cast<LoggerDecoratorMarker*>(logger) != nullptr;
}

// "[collapsed n]" collapsing per call site: the 1st, n-th, 2n-th ... occurrence of a key passes.
class LogCollapserMaker {
public:
    LogCollapserMaker();
    ~LogCollapserMaker();
    bool logCollapser(std::string const& key, std::uint32_t n);

private:
    std::shared_ptr<boost::recursive_mutex> m_mutex;
    std::map<std::string, std::uint32_t> m_counts;
};

std::string callSiteKey(char const* file, int line, char const* function);

} // namespace LoggerDetail

template <class Traits>
class LoggerDecorator : public ILogger, public Traits, public LoggerDetail::LoggerDecoratorMarker {
public:
    LoggerDecorator(void const* owner, ILogger* inner, bool prefixing)
        : m_owner(owner), m_inner(inner), m_prefixing(prefixing), m_addressPart(addressPart(owner))
    {
    }

    void* QueryInterface(char const* name) override { return sdk::queryInterface<IContract>(this, name); }

    unsigned int GetLogLevel() override { return m_inner ? m_inner->GetLogLevel() : 0; }

    void Log(unsigned int level, char const* text) override
    {
        if (!m_inner)
            return;
        if (!m_prefixing)
            return m_inner->Log(level, text);
        m_inner->Log(level, (getPrefix() + text).c_str());
    }

    void Log(unsigned int level, char const* file, int line, char const* function, char const* text) override
    {
        if (!m_inner)
            return;
        if (!m_prefixing)
            return m_inner->Log(level, file, line, function, text);
        m_inner->Log(level, file, line, function, (getPrefix() + text).c_str());
    }

    ILogger* getLogger() override { return m_inner; }

    std::string getPrefix() override
    {
        std::string text = this->prefixText();
        if (text.empty())
            return m_addressPart;
        return m_addressPart + "[addr " + text + "]";
    }

    void const* owner() const { return m_owner; }

private:
    static std::string addressPart(void const* owner)
    {
        std::ostringstream out;
        out << "[" << owner << "]";
        return out.str();
    }

    void const* m_owner;
    ILogger* m_inner;
    bool m_prefixing;
    std::string const m_addressPart;
};

typedef LoggerDecorator<LoggerDetail::TraitsConnectionInfo> ConnectionLoggerDecorator;

// Base of long-lived objects: owns a decorator over the host's logger that writes the owner's
// address and chain of names in front of each message. Owners form a tree; a child that outlives
// its parent keeps its prefix and never touches the parent again.
class LoggerOwner {
public:
    LoggerOwner(ILogger* logger, std::string const& name);
    LoggerOwner(LoggerOwner* parent, std::string const& name);
    LoggerOwner(LoggerOwner const&) = delete;
    LoggerOwner& operator=(LoggerOwner const&) = delete;
    virtual ~LoggerOwner();

    ILogger* logger() const { return m_logger.get(); }
    boost::shared_ptr<ConnectionLoggerDecorator> const& decorator() const { return m_logger; }

    void setPrefix(std::string const& text);
    void updatePrefix();

protected:
    // Derived classes that learn a better name later replace it and call updatePrefix().
    std::string m_name;

private:
    // The part of an owner that its children link to; it outlives the owner while children hold
    // it, so a child's destructor never locks a destroyed parent's mutex.
    struct Family {
        boost::mutex mutex;
        std::set<LoggerOwner*> children;
        LoggerOwner* owner;
    };

    void updatePrefixFromParentLocked();

    boost::shared_ptr<ConnectionLoggerDecorator> m_logger;
    std::shared_ptr<Family> m_family;
    std::shared_ptr<Family> m_parentFamily;
};

} // namespace Zelm

// Logging macros. The text is an output-stream expression; nothing is built unless the logger's
// threshold lets the level through. File, line and bare function name go to the five-argument Log.
// ZELM_LOG_IN names the function itself: a lambda's own name is "operator()", so a line written
// from one names the function the lambda belongs to.
#define ZELM_LOG_IN(function, logger, level, text)                                                                    \
    do {                                                                                                              \
        ::Zelm::ILogger* zelmLogger_ = (logger);                                                                      \
        unsigned int const zelmLevel_ = (level);                                                                      \
        if (::Zelm::LoggerDetail::levelPasses(zelmLogger_, zelmLevel_)) {                                             \
            std::ostringstream zelmText_;                                                                             \
            zelmText_ << text;                                                                                        \
            zelmLogger_->Log(zelmLevel_, __FILE__, __LINE__, (function), zelmText_.str().c_str());                    \
        }                                                                                                             \
    } while (false)

#define ZELM_LOG(logger, level, text) ZELM_LOG_IN(__func__, logger, level, text)

#define ZELM_DEBUG(logger, text) ZELM_LOG(logger, ::Zelm::LogLevel::Debug, text)
#define ZELM_INFO(logger, text) ZELM_LOG(logger, ::Zelm::LogLevel::Info, text)
#define ZELM_WARNING(logger, text) ZELM_LOG(logger, ::Zelm::LogLevel::Warning, text)
#define ZELM_ERROR(logger, text) ZELM_LOG(logger, ::Zelm::LogLevel::Error, text)

// A message collapsed per call site: written on its 1st, n-th, 2n-th ... occurrence with
// "[collapsed n]" in front. Suppressed levels do not count. The call site's key is built once:
// these sites sit on per-packet paths of broken streams.
#define ZELM_LOG_COLLAPSED(collapser, logger, level, n, text)                                                         \
    do {                                                                                                              \
        ::Zelm::ILogger* zelmLogger_ = (logger);                                                                      \
        unsigned int const zelmLevel_ = (level);                                                                      \
        static std::string const zelmSiteKey_ = ::Zelm::LoggerDetail::callSiteKey(__FILE__, __LINE__, __func__);     \
        if (::Zelm::LoggerDetail::levelPasses(zelmLogger_, zelmLevel_)                                                \
            && (collapser).logCollapser(zelmSiteKey_, (n))) {                                                         \
            std::ostringstream zelmText_;                                                                             \
            zelmText_ << "[collapsed " << (n) << "]" << text;                                                         \
            zelmLogger_->Log(zelmLevel_, __FILE__, __LINE__, __func__, zelmText_.str().c_str());                      \
        }                                                                                                             \
    } while (false)
