#pragma once
// Shared by the fuzz targets: quiet loggers, and the JSON every outside peer's answer is read as.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "common/json.h"
#include "common/json_read.h"
#include "common/logging.h"

namespace zerva::fuzz {

// Lines are still formatted (that is code under test) but go nowhere.
inline void quiet_logs() {
    for (const auto& logger : {common::service_logger(), common::app_logger(), common::exchange_logger()}) {
        logger->set_level(spdlog::level::trace);
    }
}

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

// The input as JSON, read as every outside peer's answer is (depth-bounded), or absent when it
// is not JSON.
inline std::optional<Json> as_json(std::string_view text) {
    Json value = common::parse_json_or_discarded(text);
    if (value.is_discarded()) {
        return std::nullopt;
    }
    return value;
}

// The input as JSON of any depth: for code that must take whatever value it is given.
inline std::optional<Json> as_any_json(std::string_view text) {
    Json value = Json::parse(text, nullptr, false);
    if (value.is_discarded()) {
        return std::nullopt;
    }
    return value;
}

}  // namespace zerva::fuzz
