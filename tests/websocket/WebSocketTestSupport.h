// Shared pieces of the WebSocket client tests: a client driven on the test's own thread (the io
// context runs there between calls, as a driver's single io thread would), and what its three
// callbacks saw.
#pragma once

#include <chrono>
#include <iostream>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/system/error_code.hpp>
#include <gtest/gtest.h>

#include "support/RecordingLogger.h"
#include "websocket/WebSocketClient.h"

namespace KovraTest {

struct WsEvents {
    std::vector<boost::system::error_code> connects;
    std::vector<boost::system::error_code> errors;
    std::vector<std::pair<std::string, Zelm::Utility::WebSocketClient::MessageType>> messages;
};

class WsHarness {
public:
    void start(Zelm::Utility::WebSocketClient& client, WsEvents& events)
    {
        client.start([&events](boost::system::error_code const& ec) { events.connects.push_back(ec); },
            [&events](boost::system::error_code const& ec) { events.errors.push_back(ec); },
            [&events](char const* data, unsigned long size, Zelm::Utility::WebSocketClient::MessageType type) {
                events.messages.emplace_back(std::string(data, size), type);
            });
    }

    // Runs the io context on this thread until the condition holds or the generous bound passes.
    template <class Predicate>
    bool runUntil(Predicate predicate, std::chrono::milliseconds timeout = std::chrono::seconds(30))
    {
        auto const deadline = std::chrono::steady_clock::now() + timeout;
        while (!predicate()) {
            if (std::chrono::steady_clock::now() >= deadline)
                return predicate();
            io.restart();
            io.run_for(std::chrono::milliseconds(5));
        }
        return true;
    }

    // Runs the io context until it has no work left, that is until every session has ended, or
    // the generous bound passes.
    bool runUntilIdle(std::chrono::milliseconds timeout = std::chrono::seconds(30))
    {
        auto const deadline = std::chrono::steady_clock::now() + timeout;
        do {
            io.restart();
            io.run_for(std::chrono::milliseconds(50));
            if (io.stopped())
                return true;
        } while (std::chrono::steady_clock::now() < deadline);
        return false;
    }

    // Runs what is ready now, and a little more, to show that nothing further happens.
    void settle(std::chrono::milliseconds time = std::chrono::milliseconds(200))
    {
        io.restart();
        io.run_for(time);
    }

    void dumpLogOnFailure() const
    {
        if (::testing::Test::HasFailure())
            for (auto const& text : logger.texts())
                std::cerr << "log: " << text << "\n";
    }

    boost::asio::io_context io;
    RecordingLogger logger;
};

} // namespace KovraTest
