#pragma once
// A clock the test drives. In auto mode every sleep and wait advances time at once, so
// minutes of retries run instantly; in manual mode waits block until the test advances time.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "common/clock.h"

namespace zerva::testing {

class FakeClock final : public common::Clock {
  public:
    explicit FakeClock(bool auto_advance = true, double start = 1000.0,
                       std::chrono::system_clock::time_point wall_start =
                           std::chrono::system_clock::time_point(std::chrono::seconds(1767225600)))
        : _auto(auto_advance), _mono(start), _mono_start(start), _wall_start(wall_start) {}

    double monotonic_now() override {
        std::lock_guard lock(_mutex);
        return _mono;
    }
    std::chrono::system_clock::time_point wall_now() override {
        std::lock_guard lock(_mutex);
        return _wall_start + std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                 std::chrono::duration<double>(_mono - _mono_start));
    }
    void sleep(double seconds) override {
        if (_auto) {
            advance(seconds);
            return;
        }
        std::unique_lock lock(_mutex);
        const double deadline = _mono + seconds;
        ++_sleepers;
        _sleep_deadline = deadline;
        _cv.wait(lock, [&] { return _mono >= deadline; });
        --_sleepers;
    }
    bool wait(const common::StopEvent& event, double seconds) override {
        if (event.is_set()) {
            note_wait_begun();
            return true;
        }
        if (_auto) {
            note_wait_begun();
            advance(seconds);
            // Yield so other threads (a test watching the service) get a turn.
            std::this_thread::yield();
            return event.is_set();
        }
        double deadline;
        {
            std::lock_guard lock(_mutex);
            deadline = _mono + seconds;
            ++_waiters;
            // Counted once the deadline is fixed: a test that moves time on as soon as it sees
            // the count can never move it before this wait has read the time.
            note_wait_begun();
        }
        while (true) {
            if (event.is_set()) {
                break;
            }
            {
                std::lock_guard lock(_mutex);
                if (_mono >= deadline) {
                    break;
                }
            }
            // Real short waits: woken by stop() through the event, or polled after advance().
            event.wait_until(std::chrono::steady_clock::now() + std::chrono::milliseconds(2));
        }
        {
            std::lock_guard lock(_mutex);
            --_waiters;
        }
        return event.is_set();
    }

    // Every wait, once begun, adds one to `counter` (which must outlive the clock's use).
    void count_waits_into(std::atomic<int>& counter) { _wait_counter = &counter; }

    void advance(double seconds) {
        {
            std::lock_guard lock(_mutex);
            _mono += seconds;
        }
        _cv.notify_all();
    }
    // Manual mode: how many threads are blocked in wait().
    int waiters() {
        std::lock_guard lock(_mutex);
        return _waiters;
    }
    // Manual mode: how many threads are blocked in sleep(), and the time left of the latest one.
    int sleepers() {
        std::lock_guard lock(_mutex);
        return _sleepers;
    }
    double sleep_left() {
        std::lock_guard lock(_mutex);
        return _sleep_deadline - _mono;
    }
    double elapsed() {
        std::lock_guard lock(_mutex);
        return _mono - _mono_start;
    }

  private:
    const bool _auto;
    std::mutex _mutex;
    std::condition_variable _cv;
    double _mono;
    const double _mono_start;
    const std::chrono::system_clock::time_point _wall_start;
    int _waiters = 0;
    int _sleepers = 0;
    double _sleep_deadline = 0.0;
    std::atomic<int>* _wait_counter = nullptr;

    void note_wait_begun() {
        if (_wait_counter != nullptr) {
            ++*_wait_counter;
        }
    }
};

}  // namespace zerva::testing
