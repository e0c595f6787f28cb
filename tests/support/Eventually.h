// Waiting for a condition in tests instead of sleeping fixed amounts: the limits are generous so
// that loaded machines and sanitizer builds pass, and a passing test does not wait for them.
#pragma once

#include <chrono>
#include <thread>

namespace KovraTest {

// Generous bound for things that happen "at once" on an idle machine.
constexpr std::chrono::milliseconds SOON{20000};

template <class Predicate>
bool waitFor(Predicate predicate, std::chrono::milliseconds timeout = SOON)
{
    auto const deadline = std::chrono::steady_clock::now() + timeout;
    while (!predicate()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return predicate();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

} // namespace KovraTest
