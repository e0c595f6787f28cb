// A fixed pool of worker threads running drivers' tasks on one io_context, with DEBUG tracing of
// each task's schedule, start and completion.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/function.hpp>
#include <boost/thread/thread.hpp>

#include "sdk/Logger.h"

namespace Zelm {
namespace thread {

enum ThreadPriority {
    THREAD_PRIORITY_IDLE,
    THREAD_PRIORITY_LOWEST,
    THREAD_PRIORITY_BELOW_NORMAL,
    THREAD_PRIORITY_NORMAL,
    THREAD_PRIORITY_ABOVE_NORMAL,
    THREAD_PRIORITY_HIGHEST,
    THREAD_PRIORITY_TIME_CRITICAL,
};

// Not supported on this platform: always throws boost::system::system_error with error number 95
// (EOPNOTSUPP) of the system category.
void setThreadPriority(unsigned long const& threadId, ThreadPriority priority);

class ThreadPool {
public:
    typedef boost::function<void(long)> FinishedCallback;
    // A task receives its number and the completion callback, which it calls (once, from any
    // thread, inside the call or later) with its result code.
    typedef boost::function<void(unsigned long, FinishedCallback const&)> Task;

    explicit ThreadPool(unsigned long threads);
    // Stops the context (the running tasks finish their call, queued ones are dropped without
    // being called) and joins the workers. Must not run on one of the pool's own threads.
    ~ThreadPool();
    ThreadPool(ThreadPool const&) = delete;
    ThreadPool& operator=(ThreadPool const&) = delete;

    void add(ILogger* logger, std::string const& name, FinishedCallback const& onFinished, Task const& task);

    // Shared with every queued handler and completion callback, so that a task that completes
    // after the pool is gone touches nothing freed.
    struct Counters {
        std::atomic<std::uint64_t> waiting{0};
        std::atomic<std::uint64_t> unfinished{0};
        std::atomic<std::uint64_t> taskNumber{0};
    };
    Counters const& counters() const { return *m_counters; }

private:
    typedef boost::asio::executor_work_guard<boost::asio::io_context::executor_type> WorkGuard;

    boost::asio::io_context m_context;
    std::unique_ptr<WorkGuard> m_work;
    boost::thread_group m_threads;
    std::shared_ptr<Counters> m_counters;
};

} // namespace thread
} // namespace Zelm
