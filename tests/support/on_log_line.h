#pragma once
// Runs an action once, when the first log line holding `needle` is written: the way to inject a
// fault between two exchange calls of one runner step.

#include <spdlog/sinks/base_sink.h>

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

namespace zerva::testing {

class OnLogLine final : public spdlog::sinks::base_sink<std::mutex> {
  public:
    OnLogLine(std::string needle, std::function<void()> action)
        : _needle(std::move(needle)), _action(std::move(action)) {}

  protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        if (_action && std::string_view(msg.payload.data(), msg.payload.size()).find(_needle) !=
                           std::string_view::npos) {
            auto action = std::move(_action);
            _action = nullptr;
            action();
        }
    }
    void flush_() override {}

  private:
    std::string _needle;
    std::function<void()> _action;
};

}  // namespace zerva::testing
