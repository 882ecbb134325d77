#pragma once
// Collects every log line (logger name, level, message) for assertions.

#include <spdlog/sinks/base_sink.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/logging.h"

namespace zerva::testing {

struct CapturedLine {
    std::string logger;
    spdlog::level::level_enum level;
    std::string message;
};

class CaptureSink final : public spdlog::sinks::base_sink<std::mutex> {
  public:
    std::vector<CapturedLine> lines() {
        std::lock_guard lock(mutex_);
        return _lines;
    }
    // Messages containing `needle`.
    std::vector<std::string> matching(const std::string& needle) {
        std::vector<std::string> out;
        for (const auto& l : lines()) {
            if (l.message.find(needle) != std::string::npos) {
                out.push_back(l.message);
            }
        }
        return out;
    }
    bool contains(const std::string& needle) { return !matching(needle).empty(); }
    void reset() {
        std::lock_guard lock(mutex_);
        _lines.clear();
    }

  protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        _lines.push_back({std::string(msg.logger_name.begin(), msg.logger_name.end()), msg.level,
                          std::string(msg.payload.begin(), msg.payload.end())});
    }
    void flush_() override {}

  private:
    std::vector<CapturedLine> _lines;
};

// Attaches a capture sink to the shared sinks for the lifetime of the object.
class ScopedCapture {
  public:
    ScopedCapture() : _sink(std::make_shared<CaptureSink>()) { common::shared_sinks()->add_sink(_sink); }
    ~ScopedCapture() { common::shared_sinks()->remove_sink(_sink); }
    ScopedCapture(const ScopedCapture&) = delete;
    ScopedCapture& operator=(const ScopedCapture&) = delete;
    CaptureSink& operator*() { return *_sink; }
    CaptureSink* operator->() { return _sink.get(); }

  private:
    std::shared_ptr<CaptureSink> _sink;
};

}  // namespace zerva::testing
