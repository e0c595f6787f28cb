// The driver thread pool and the (unsupported) thread-priority call.
#include "core/ThreadHelpers.h"

#include <sstream>

#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>

#include "LoggerHelper.h"
#include "core/Errors.h"

namespace Zelm {
namespace thread {

namespace {

typedef std::shared_ptr<ThreadPool::Counters> CountersPtr;

// The callback handed to a task. It may be called after the pool is gone and more than once;
// each call writes its line and passes the code on.
struct Completion {
    CountersPtr counters;
    ILogger* logger;
    std::string name;
    unsigned long number;
    ThreadPool::FinishedCallback onFinished;

    void operator()(long code) const
    {
        // The counter moves exactly when its line is written (one threshold query decides both).
        if (LoggerDetail::levelPasses(logger, LogLevel::Debug)) {
            std::uint64_t const unfinished = --counters->unfinished;
            std::ostringstream text;
            text << " " << name << " " << number << "(w:" << counters->waiting.load() << "/all:" << unfinished
                 << ")"
                 << " is finished " << code;
            logger->Log(LogLevel::Debug, __FILE__, __LINE__, __func__, text.str().c_str());
        }
        onFinished(code);
    }
};

struct QueuedTask {
    CountersPtr counters;
    ILogger* logger;
    std::string name;
    unsigned long number;
    ThreadPool::Task task;
    ThreadPool::FinishedCallback completion;

    void operator()() const
    {
        if (LoggerDetail::levelPasses(logger, LogLevel::Debug)) {
            std::uint64_t const waiting = --counters->waiting;
            std::ostringstream text;
            text << " " << name << " " << number << "(w:" << waiting << "/all:" << counters->unfinished.load()
                 << ")"
                 << " is started";
            logger->Log(LogLevel::Debug, __FILE__, __LINE__, __func__, text.str().c_str());
        }
        task(number, completion);
    }
};

} // namespace

void setThreadPriority(unsigned long const& threadId, ThreadPriority priority)
{
    throw boost::system::system_error(Utility::makeSystemError(95), "Function is not ported yet");
}

ThreadPool::ThreadPool(unsigned long threads)
    : m_work(new WorkGuard(m_context.get_executor())), m_counters(std::make_shared<Counters>())
{
    try {
        for (unsigned long i = 0; i < threads; ++i)
            m_threads.create_thread([this] { m_context.run(); });
    } catch (...) {
        m_context.stop();
        m_work.reset();
        m_threads.join_all();
        throw;
    }
}

ThreadPool::~ThreadPool()
{
    m_context.stop();
    m_work.reset();
    m_threads.join_all();
}

void ThreadPool::add(ILogger* logger, std::string const& name, FinishedCallback const& onFinished,
                     Task const& task)
{
    unsigned long const number = static_cast<unsigned long>(++m_counters->taskNumber);
    if (LoggerDetail::levelPasses(logger, LogLevel::Debug)) {
        std::uint64_t const waiting = ++m_counters->waiting;
        std::uint64_t const unfinished = ++m_counters->unfinished;
        std::ostringstream text;
        text << " " << name << " " << number << "(w:" << waiting << "/all:" << unfinished << ")"
             << " scheduled";
        logger->Log(LogLevel::Debug, __FILE__, __LINE__, __func__, text.str().c_str());
    }
    Completion completion{m_counters, logger, name, number, onFinished};
    boost::asio::post(m_context, QueuedTask{m_counters, logger, name, number, task, completion});
}

} // namespace thread
} // namespace Zelm
