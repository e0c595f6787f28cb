// Logger owners, decorator prefixes and the per-call-site collapser.
#include "LoggerHelper.h"

#include <limits>
#include <stdexcept>

#include <boost/make_shared.hpp>
#include <boost/thread/lock_guard.hpp>

namespace Zelm {
namespace LoggerDetail {

std::string TraitsConnectionInfo::prefixText() const
{
    boost::lock_guard<boost::mutex> lock(m_prefixMutex);
    return m_prefixText;
}

void TraitsConnectionInfo::setPrefixText(std::string const& text)
{
    boost::lock_guard<boost::mutex> lock(m_prefixMutex);
    m_prefixText = text;
}

ILogger* unwrapLogger(ILogger* logger, std::string& foundPrefix)
{
    while (logger) {
        LoggerDecoratorMarker* decorator = dynamic_cast<LoggerDecoratorMarker*>(logger);
        if (!decorator)
            return logger;
        if (foundPrefix.empty())
            foundPrefix = decorator->getPrefix();
        logger = decorator->getLogger();
    }
    return nullptr;
}

LogCollapserMaker::LogCollapserMaker() : m_mutex(std::make_shared<boost::recursive_mutex>()) {}

LogCollapserMaker::~LogCollapserMaker()
{
    boost::lock_guard<boost::recursive_mutex> lock(*m_mutex);
    m_counts.clear();
}

bool LogCollapserMaker::logCollapser(std::string const& key, std::uint32_t n)
{
    boost::lock_guard<boost::recursive_mutex> lock(*m_mutex);
    auto inserted = m_counts.emplace(key, 1u);
    if (inserted.second)
        return true;
    std::uint32_t& count = inserted.first->second;
    // With n of 0 or 1 only the first occurrence passes; saturating keeps a wrapped counter from
    // ever meeting n again.
    if (count != std::numeric_limits<std::uint32_t>::max())
        ++count;
    if (count == n) {
        count = 0;
        return true;
    }
    return false;
}

std::string callSiteKey(char const* file, int line, char const* function)
{
    std::string key(file);
    key += std::to_string(line);
    key += function;
    return key;
}

} // namespace LoggerDetail

LoggerOwner::LoggerOwner(ILogger* logger, std::string const& name)
    : m_family(std::make_shared<Family>())
{
    m_family->owner = this;
    std::string found;
    ILogger* inner = LoggerDetail::unwrapLogger(logger, found);
    m_name = found;
    if (!name.empty())
        m_name += "[" + name + "]";
    m_logger = boost::make_shared<ConnectionLoggerDecorator>(this, inner, !LoggerDetail::isDecorator(inner));
    updatePrefix();
}

LoggerOwner::LoggerOwner(LoggerOwner* parent, std::string const& name)
    : m_name(name), m_family(std::make_shared<Family>())
{
    m_family->owner = this;
    if (parent == this)
        throw std::runtime_error("To LoggerOwner as parameter parent provided the same object");
    // The parent's own inner logger, so chains of decorators never form.
    ILogger* inner = parent->m_logger->getLogger();
    m_logger = boost::make_shared<ConnectionLoggerDecorator>(this, inner, !LoggerDetail::isDecorator(inner));
    m_parentFamily = parent->m_family;
    boost::lock_guard<boost::mutex> lock(m_parentFamily->mutex);
    updatePrefixFromParentLocked();
    m_parentFamily->children.insert(this);
}

LoggerOwner::~LoggerOwner()
{
    if (m_parentFamily) {
        boost::lock_guard<boost::mutex> lock(m_parentFamily->mutex);
        m_parentFamily->children.erase(this);
    }
    boost::lock_guard<boost::mutex> lock(m_family->mutex);
    m_family->owner = nullptr;
    if (!m_family->children.empty()) {
        ZELM_LOG(logger(), LogLevel::Error, " Destroying parent before children:");
        for (LoggerOwner* child : m_family->children) {
            // Children cannot finish destroying themselves while we hold the mutex they unlink under.
            ZELM_LOG(child->logger(), LogLevel::Error, " Child of detroying parent");
        }
        m_family->children.clear();
    }
}

void LoggerOwner::setPrefix(std::string const& text)
{
    m_logger->setPrefixText(text);
    boost::lock_guard<boost::mutex> lock(m_family->mutex);
    for (LoggerOwner* child : m_family->children)
        child->updatePrefixFromParentLocked();
}

void LoggerOwner::updatePrefix()
{
    if (m_parentFamily) {
        boost::lock_guard<boost::mutex> lock(m_parentFamily->mutex);
        updatePrefixFromParentLocked();
    } else if (!m_name.empty()) {
        setPrefix(m_name);
    }
}

// Runs with the parent's family mutex held; a parent that is gone leaves the prefix as it was.
void LoggerOwner::updatePrefixFromParentLocked()
{
    LoggerOwner* parent = m_parentFamily->owner;
    if (parent)
        setPrefix(parent->m_logger->prefixText() + "][" + m_name);
}

} // namespace Zelm
