#pragma once
// The fake clock with a count of the waits begun: the service's poll loop waits once at the end
// of every pass, so a test in manual mode knows when a pass has ended.

#include <atomic>
#include <chrono>
#include <stdexcept>

#include "common/clock.h"
#include "support/eventually.h"
#include "support/fake_clock.h"

namespace zerva::testing {

class PassClock final : public common::Clock {
  public:
    explicit PassClock(bool auto_advance, double start = 1000.0) : _fake(auto_advance, start) {
        _fake.count_waits_into(_waits);
    }

    double monotonic_now() override {
        if (_fail_next_now.exchange(false)) {
            throw std::runtime_error("clock unavailable");
        }
        return _fake.monotonic_now();
    }
    // The next reading of the monotonic time fails, as any step of a pass may.
    void fail_next_reading() { _fail_next_now = true; }
    std::chrono::system_clock::time_point wall_now() override { return _fake.wall_now(); }
    void sleep(double seconds) override {
        _slept_total += seconds;
        _fake.sleep(seconds);
    }
    // Counted by the fake clock once the wait has fixed its deadline.
    bool wait(const common::StopEvent& event, double seconds) override { return _fake.wait(event, seconds); }
    int waits() const { return _waits; }
    int sleepers() { return _fake.sleepers(); }
    double sleep_left() { return _fake.sleep_left(); }
    // Real time, bounded: true once `count` waits have begun, that is once `count` passes ended.
    bool await_waits(int count, std::chrono::milliseconds limit = std::chrono::milliseconds(30000),
                     std::chrono::milliseconds every = std::chrono::milliseconds(1)) {
        return eventually([&] { return _waits >= count; }, limit, every);
    }
    // Manual mode: moves time on and lets exactly one more pass run; false when it never ended.
    bool step(double seconds, std::chrono::milliseconds limit = std::chrono::milliseconds(30000),
              std::chrono::milliseconds every = std::chrono::milliseconds(1)) {
        const int before = _waits;
        advance(seconds);
        return await_waits(before + 1, limit, every);
    }
    // Seconds asked of sleep() so far (waits not included).
    double slept_total() const { return _slept_total; }
    void advance(double seconds) { _fake.advance(seconds); }
    double elapsed() { return _fake.elapsed(); }

  private:
    FakeClock _fake;
    std::atomic<int> _waits{0};
    std::atomic<double> _slept_total{0.0};
    std::atomic<bool> _fail_next_now{false};
};

}  // namespace zerva::testing
