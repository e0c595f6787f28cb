#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/weak_ptr.hpp>
#include <gtest/gtest.h>

#include "core/GlobalService.h"

using Zelm::Utility::GlobalService;

namespace {

// Runs a handler on the context and waits for it; returns the thread it ran on.
// The promise is shared with the handler, so that it outlives a set_value still finishing on the
// worker after the waiter has woken up.
std::thread::id threadOf(boost::asio::io_context& context)
{
    auto ran = std::make_shared<std::promise<std::thread::id>>();
    auto result = ran->get_future();
    boost::asio::post(context, [ran] { ran->set_value(std::this_thread::get_id()); });
    return result.get();
}

void expectNotInitialized()
{
    try {
        GlobalService::get();
        ADD_FAILURE() << "get() without a live service";
    } catch (std::runtime_error const& e) {
        EXPECT_STREQ("Global service was not initialized", e.what());
    }
}

} // namespace

TEST(GlobalService, GetWithoutInstanceThrows)
{
    expectNotInitialized();
}

TEST(GlobalService, OneSharedServiceWithOneThread)
{
    auto first = GlobalService::instance();
    auto second = GlobalService::instance();
    ASSERT_TRUE(first);
    EXPECT_EQ(first.get(), second.get());
    EXPECT_EQ(&first->context(), &GlobalService::get());
    std::thread::id const worker = threadOf(GlobalService::get());
    EXPECT_NE(std::this_thread::get_id(), worker);
    EXPECT_EQ(worker, threadOf(GlobalService::get()));
}

TEST(GlobalService, GetDoesNotKeepTheServiceAlive)
{
    auto holder = GlobalService::instance();
    boost::weak_ptr<GlobalService> watched = holder;
    GlobalService::get();
    holder.reset();
    EXPECT_TRUE(watched.expired());
    expectNotInitialized();
}

TEST(GlobalService, ReleasedServiceIsMadeAnewOnRequest)
{
    auto holder = GlobalService::instance();
    boost::weak_ptr<GlobalService> old = holder;
    holder.reset();
    expectNotInitialized();

    holder = GlobalService::instance();
    EXPECT_TRUE(old.expired());
    ASSERT_TRUE(holder);
    EXPECT_NE(std::this_thread::get_id(), threadOf(GlobalService::get()));
}

TEST(GlobalService, WorkPostedBeforeTheLastReleaseStillRuns)
{
    auto holder = GlobalService::instance();
    std::atomic<int> ran{0};
    for (int i = 0; i < 3; ++i)
        boost::asio::post(GlobalService::get(), [&ran] {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            ++ran;
        });
    holder.reset(); // waits for the queued handlers
    EXPECT_EQ(3, ran.load());
}

TEST(GlobalService, ReleaseFromItsOwnThreadKeepsTheContextUsable)
{
    auto holder = GlobalService::instance();
    boost::weak_ptr<GlobalService> watched = holder;
    boost::asio::io_context& context = GlobalService::get();
    auto released = std::make_shared<std::promise<void>>();
    auto later = std::make_shared<std::promise<std::thread::id>>();
    auto posted = std::make_shared<std::promise<void>>();
    auto releasedDone = released->get_future();
    auto laterDone = later->get_future();
    std::shared_future<void> postReturned = posted->get_future().share();
    boost::asio::post(context, [&holder, &context, released, later, postReturned] {
        // The context goes once its thread runs out of work, so this thread must be done with it
        // first: post() may still be waking the worker when the handler already runs.
        postReturned.wait();
        holder.reset(); // the last holder: the service is destroyed on its own thread
        released->set_value();
        // The thread is still inside run(): the context it runs must still be valid.
        boost::asio::post(context, [later] { later->set_value(std::this_thread::get_id()); });
    });
    posted->set_value();
    releasedDone.get();
    EXPECT_TRUE(watched.expired());
    expectNotInitialized();
    EXPECT_NE(std::this_thread::get_id(), laterDone.get());

    // A fresh service is available afterwards.
    auto fresh = GlobalService::instance();
    EXPECT_NE(std::this_thread::get_id(), threadOf(GlobalService::get()));
}

TEST(GlobalService, ConcurrentFirstCallsMakeOneService)
{
    int const threads = 8;
    std::vector<boost::shared_ptr<GlobalService>> services(threads);
    std::atomic<int> ready{0};
    std::vector<std::thread> callers;
    for (int i = 0; i < threads; ++i)
        callers.emplace_back([&, i] {
            ++ready;
            while (ready.load() < threads)
                std::this_thread::yield();
            services[i] = GlobalService::instance();
        });
    for (auto& caller : callers)
        caller.join();
    for (auto const& service : services)
        EXPECT_EQ(services[0].get(), service.get());
}

TEST(GlobalService, PrivateServiceIsNotTheSharedOne)
{
    GlobalService own;
    expectNotInitialized();
    EXPECT_NE(std::this_thread::get_id(), threadOf(own.context()));
    auto shared = GlobalService::instance();
    EXPECT_NE(&own.context(), &GlobalService::get());
}
