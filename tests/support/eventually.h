#pragma once
// Bounded real-time wait for a state another thread (a service's poll loop) brings about.

#include <chrono>
#include <thread>

namespace zerva::testing {

// True as soon as `pred` holds, checked every `every`; false once `limit` has passed. The limit is
// generous: passing tests never reach it, and sanitizer builds on two cores are slow.
template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::milliseconds(30000),
                std::chrono::milliseconds every = std::chrono::milliseconds(1)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > until) {
            return false;
        }
        std::this_thread::sleep_for(every);
    }
    return true;
}

}  // namespace zerva::testing
