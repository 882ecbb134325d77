#include "common/clock.h"

#include <thread>

namespace zerva::common {

void StopEvent::set() {
    {
        std::lock_guard lock(_mutex);
        _set = true;
    }
    _cv.notify_all();
}

void StopEvent::clear() {
    std::lock_guard lock(_mutex);
    _set = false;
}

bool StopEvent::is_set() const {
    std::lock_guard lock(_mutex);
    return _set;
}

bool StopEvent::wait_until(std::chrono::steady_clock::time_point deadline) const {
    std::unique_lock lock(_mutex);
    return _cv.wait_until(lock, deadline, [this] { return _set; });
}

void StopEvent::notify() const {
    _cv.notify_all();
}

double Clock::wall_seconds() {
    const auto us =
        std::chrono::duration_cast<std::chrono::microseconds>(wall_now().time_since_epoch()).count();
    return static_cast<double>(us) / 1e6;
}

double SystemClock::monotonic_now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::chrono::system_clock::time_point SystemClock::wall_now() {
    return std::chrono::system_clock::now();
}

void SystemClock::sleep(double seconds) {
    if (seconds > 0) {
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    }
}

bool SystemClock::wait(const StopEvent& event, double seconds) {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                               std::chrono::duration<double>(seconds > 0 ? seconds : 0));
    return event.wait_until(deadline);
}

std::shared_ptr<Clock> system_clock() {
    static auto clock = std::make_shared<SystemClock>();
    return clock;
}

}  // namespace zerva::common
