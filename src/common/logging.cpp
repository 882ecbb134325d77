#include "common/logging.h"

#include <cxxabi.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <mutex>
#include <string_view>
#include <typeinfo>

#include "common/secrets.h"
#include "common/text_forms.h"

namespace zerva::common {

namespace {

// Marks a record whose line breaks are its own (a message with its trace, each part already
// escaped): the record's source file, which no line form prints, names it.
constexpr const char* TRACE_RECORD = "zerva:trace-record";

// Every line passes here before any sink sees it: remembered secrets are cut out and control
// characters escaped, so no value from outside can split a line, forge one or leak a key.
class CleanLinesSink final : public spdlog::sinks::dist_sink_mt {
  protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        const std::string_view payload(msg.payload.data(), msg.payload.size());
        std::string clean = redact_secrets(payload);
        if (msg.source.filename != TRACE_RECORD) {
            clean = escape_control_chars(clean);
        }
        if (clean == payload) {
            spdlog::sinks::dist_sink_mt::sink_it_(msg);
            return;
        }
        spdlog::details::log_msg copy = msg;
        copy.payload = spdlog::string_view_t(clean.data(), clean.size());
        spdlog::sinks::dist_sink_mt::sink_it_(copy);
    }
};

}  // namespace

std::shared_ptr<spdlog::sinks::dist_sink_mt> shared_sinks() {
    static std::shared_ptr<spdlog::sinks::dist_sink_mt> sinks = std::make_shared<CleanLinesSink>();
    return sinks;
}

namespace {

class LineSink final : public spdlog::sinks::base_sink<std::mutex> {
  public:
    explicit LineSink(void (*write)(std::string_view)) : _write(write) {}

  protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        spdlog::memory_buf_t formatted;
        formatter_->format(msg, formatted);
        _write(std::string_view(formatted.data(), formatted.size()));
    }
    void flush_() override {}  // the writer leaves nothing buffered

  private:
    void (*_write)(std::string_view);
};

}  // namespace

spdlog::sink_ptr make_line_sink(void (*write)(std::string_view)) {
    return std::make_shared<LineSink>(write);
}

std::shared_ptr<spdlog::logger> get_logger(const std::string& name) {
    static std::mutex mutex;
    std::lock_guard lock(mutex);
    if (auto existing = spdlog::get(name)) {
        return existing;
    }
    auto logger = std::make_shared<spdlog::logger>(name, shared_sinks());
    logger->set_level(spdlog::level::debug);
    logger->flush_on(spdlog::level::debug);
    spdlog::register_logger(logger);
    return logger;
}

std::string level_name(spdlog::level::level_enum level) {
    switch (level) {
        case spdlog::level::trace:
        case spdlog::level::debug:
            return "DEBUG";
        case spdlog::level::info:
            return "INFO";
        case spdlog::level::warn:
            return "WARNING";
        case spdlog::level::err:
            return "ERROR";
        case spdlog::level::critical:
            return "CRITICAL";
        default:
            return "NOTSET";
    }
}

namespace {

class LevelNameFlag final : public spdlog::custom_flag_formatter {
  public:
    void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
        const std::string name = level_name(msg.level);
        dest.append(name.data(), name.data() + name.size());
    }
    std::unique_ptr<custom_flag_formatter> clone() const override {
        return std::make_unique<LevelNameFlag>();
    }
};

std::string demangle(const char* name) {
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> out(abi::__cxa_demangle(name, nullptr, nullptr, &status),
                                               std::free);
    return status == 0 && out ? std::string(out.get()) : std::string(name);
}

void collect_trace(const std::exception_ptr& error, std::vector<std::string>& lines) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        try {
            std::rethrow_if_nested(e);
        } catch (...) {
            collect_trace(std::current_exception(), lines);
        }
        lines.push_back(escape_control_chars(demangle(typeid(e).name()) + ": " + e.what()));
    } catch (...) {
        lines.emplace_back("unknown error");
    }
}

}  // namespace

std::unique_ptr<spdlog::formatter> make_line_formatter() {
    auto f = std::make_unique<spdlog::pattern_formatter>();
    f->add_flag<LevelNameFlag>('*').set_pattern("%Y-%m-%d %H:%M:%S [%*] %n: %v");
    return f;
}

void set_output_sinks(std::vector<spdlog::sink_ptr> sinks) {
    static std::mutex mutex;
    static std::vector<spdlog::sink_ptr> installed;
    std::lock_guard lock(mutex);
    auto dist = shared_sinks();
    for (const auto& s : installed) {
        dist->remove_sink(s);
    }
    installed = std::move(sinks);
    for (const auto& s : installed) {
        s->set_formatter(make_line_formatter());
        dist->add_sink(s);
    }
}

std::string trace_text(const std::exception_ptr& error) {
    if (!error) {
        return {};
    }
    std::vector<std::string> lines;
    collect_trace(error, lines);
    std::string out = "Traceback (most recent call last):";
    for (const auto& l : lines) {
        out.push_back('\n');
        out.append(l);
    }
    return out;
}

void log_exception(const std::shared_ptr<spdlog::logger>& logger, const std::string& message,
                   spdlog::level::level_enum level) {
    log_exception(logger, message, std::current_exception(), level);
}

void log_exception(const std::shared_ptr<spdlog::logger>& logger, const std::string& message,
                   const std::exception_ptr& error, spdlog::level::level_enum level) {
    if (!error) {
        logger->log(level, message);
        return;
    }
    logger->log(spdlog::source_loc{TRACE_RECORD, 1, ""}, level,
                escape_control_chars(message) + "\n" + trace_text(error));
}

}  // namespace zerva::common
