#pragma once
// What the sandbox backend recorded for one command of a device: its events and its
// acknowledgements, read back through the developer API, in the order they arrived.

#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "support/sandbox_stack.h"

namespace zerva::testing {

inline std::vector<Json> command_events(DevClient& dev, const std::string& device_id,
                                        const std::string& command_id) {
    std::vector<Json> out;
    for (const auto& e : dev.events(device_id)) {
        if (e["command_id"] == command_id) {
            out.push_back(e);
        }
    }
    return out;
}

inline std::vector<std::string> command_event_types(DevClient& dev, const std::string& device_id,
                                                    const std::string& command_id) {
    std::vector<std::string> out;
    for (const auto& e : command_events(dev, device_id, command_id)) {
        out.push_back(e["type"].get<std::string>());
    }
    return out;
}

// The command's first event of that type, when there is one.
inline std::optional<Json> find_command_event(DevClient& dev, const std::string& device_id,
                                              const std::string& command_id, const std::string& type) {
    for (const auto& e : command_events(dev, device_id, command_id)) {
        if (e["type"] == type) {
            return e;
        }
    }
    return std::nullopt;
}

// The payload of the command's first event of that type; null when there is none.
inline Json command_event_payload(DevClient& dev, const std::string& device_id, const std::string& command_id,
                                  const std::string& type) {
    const auto e = find_command_event(dev, device_id, command_id, type);
    return e ? (*e)["payload"] : Json(nullptr);
}

// Every event of the device of that type, whatever the command.
inline std::vector<Json> device_events_of_type(DevClient& dev, const std::string& device_id,
                                               const std::string& type) {
    std::vector<Json> out;
    for (const auto& e : dev.events(device_id)) {
        if (e["type"] == type) {
            out.push_back(e);
        }
    }
    return out;
}

inline std::vector<Json> command_acks(DevClient& dev, const std::string& device_id,
                                      const std::string& command_id) {
    std::vector<Json> out;
    for (const auto& a : dev.acks(device_id)) {
        if (a["command_id"] == command_id) {
            out.push_back(a);
        }
    }
    return out;
}

}  // namespace zerva::testing
