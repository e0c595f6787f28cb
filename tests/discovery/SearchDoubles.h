// Doubles for the search tests: the host's search handler, recording what it was told and when.
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <vector>

#include "sdk/DeviceSearch.h"

namespace DiscoveryTest {

// The mutex lets a test poll the counts while a search calls in from another thread. The vectors
// are public, so code that reads them directly during a search must hold the mutex itself.
class SearchHandlerDouble : public Zelm::GDRV::IDeviceSearchHandler {
public:
    void* QueryInterface(char const* name) override
    {
        return Zelm::sdk::queryInterface<Zelm::IContract, Zelm::GDRV::IDeviceSearchHandler>(this, name);
    }
    void Failed(Zelm::IContract* source, long code) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        failures.push_back({source, code});
    }
    void ReservedSlot() override {}
    void Finished(Zelm::IContract* source) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Taken from the steady clock, so the interval between two finishes is not disturbed by a
        // change of the system time.
        finished.push_back({source, std::chrono::steady_clock::now()});
    }
    std::size_t finishedCount()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return finished.size();
    }
    std::size_t failedCount()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return failures.size();
    }

    struct Failure {
        // Borrowed, not owned: fit for comparing with a known source, but it may dangle once that
        // search is destroyed.
        Zelm::IContract* source;
        long code;
    };
    struct Finish {
        Zelm::IContract* source;
        std::chrono::steady_clock::time_point when;
    };
    std::mutex mutex;
    std::vector<Failure> failures;
    std::vector<Finish> finished;
};

} // namespace DiscoveryTest
