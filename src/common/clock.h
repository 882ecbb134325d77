#pragma once
// Time as a seam: production reads the real clocks, tests drive a fake one.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace zerva::common {

// The service's stop event: set by stop(), waited on between passes.
class StopEvent {
  public:
    void set();
    void clear();
    bool is_set() const;
    // Blocks until set or until the real deadline; true when set.
    bool wait_until(std::chrono::steady_clock::time_point deadline) const;
    // Wakes waiters without setting (the fake clock uses it after advancing).
    void notify() const;

  private:
    mutable std::mutex _mutex;
    mutable std::condition_variable _cv;
    bool _set = false;
};

class Clock {
  public:
    virtual ~Clock() = default;
    // Monotonic seconds (arbitrary origin).
    virtual double monotonic_now() = 0;
    virtual std::chrono::system_clock::time_point wall_now() = 0;
    // Wall-clock Unix seconds, fractional.
    double wall_seconds();
    virtual void sleep(double seconds) = 0;
    // Waits up to `seconds` for the event; true when it was set (at once if already set).
    virtual bool wait(const StopEvent& event, double seconds) = 0;
};

class SystemClock final : public Clock {
  public:
    double monotonic_now() override;
    std::chrono::system_clock::time_point wall_now() override;
    void sleep(double seconds) override;
    bool wait(const StopEvent& event, double seconds) override;
};

// The production clock, shared.
std::shared_ptr<Clock> system_clock();

}  // namespace zerva::common
