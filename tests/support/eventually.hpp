#pragma once
// Waiting, from a test's thread, for something another thread or process brings about.

#include <chrono>
#include <thread>

namespace tidewren::test {

/// Polls `predicate` until it holds (true) or `patience` has passed (its last answer).
template <class P>
bool eventually(P predicate, std::chrono::milliseconds patience = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (std::chrono::steady_clock::now() < deadline) {
        if (predicate())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return predicate();
}

}  // namespace tidewren::test
