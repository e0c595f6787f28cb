// The process-wide io_context with one worker thread, shared by reference count, to which library
// objects without an io_context of their own post work.
#pragma once

#include <memory>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/thread.hpp>

namespace Zelm {
namespace Utility {

class GlobalService {
public:
    // A private service: its own context and thread, unseen by instance() and get().
    GlobalService();
    ~GlobalService();
    GlobalService(GlobalService const&) = delete;
    GlobalService& operator=(GlobalService const&) = delete;

    // The live shared service, created when none exists; it lives while a holder keeps it.
    static boost::shared_ptr<GlobalService> instance();
    // The context of the live shared service, without keeping it alive; throws std::runtime_error
    // "Global service was not initialized" when there is none.
    static boost::asio::io_context& get();

    boost::asio::io_context& context() { return m_core->context; }

private:
    typedef boost::asio::executor_work_guard<boost::asio::io_context::executor_type> WorkGuard;

    // What the worker thread touches. The thread holds it too, so that a service released from
    // its own thread (the thread then detaches) leaves it valid until the thread has left run().
    struct Core {
        boost::asio::io_context context;
        std::unique_ptr<WorkGuard> work;
    };

    std::shared_ptr<Core> m_core;
    boost::thread m_thread;
};

} // namespace Utility
} // namespace Zelm
