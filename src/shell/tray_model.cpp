#include "shell/tray_model.h"

#include <exception>

#include "common/json_read.h"
#include "common/logging.h"
#include "common/text_forms.h"
#include "runner/runner_service.h"
#include "shell/desktop_texts.h"

namespace zerva::shell {

namespace {

Json member_or(const Json& map, const char* key, const Json& fallback) {
    const auto it = map.find(key);
    return it == map.end() ? fallback : *it;
}

std::string tooltip_from(const Json& status) {
    if (!status.is_object()) {
        throw std::runtime_error("status is not a map");
    }
    if (!common::truthy(member_or(status, "running", false))) {
        return TRAY_TOOLTIP_OFF;
    }
    const Json device_id = member_or(status, "device_id", "N/A");
    const Json config = member_or(status, "config", Json::object());
    if (!config.is_object()) {
        throw std::runtime_error("config is not a map");
    }
    auto set = [&](const char* key) { return common::truthy(member_or(config, key, Json())); };
    if (!set("supabase_url") || !set("supabase_anon_key")) {
        return TRAY_TOOLTIP_SUPABASE;
    }
    if (!set("bybit_api_key") || !set("bybit_api_secret")) {
        return TRAY_TOOLTIP_NO_BYBIT;
    }
    return std::string(TRAY_TOOLTIP_ON_PREFIX) + common::text_str(device_id);
}

}  // namespace

std::string tooltip_for_status(const std::function<Json()>& get_status) {
    try {
        return tooltip_from(get_status());
    } catch (...) {
        return TRAY_TOOLTIP_PLAIN;
    }
}

TrayService tray_service_for(const std::shared_ptr<runner::RunnerService>& service) {
    TrayService s;
    s.is_running = [service] { return service->is_running(); };
    s.start = [service] { return service->start(); };
    s.stop = [service] { return service->stop(); };
    s.get_pairing_code = [service] { return service->get_pairing_code(); };
    s.get_status = [service] { return service->get_status(); };
    return s;
}

TrayActions::TrayActions(TrayService service, TrayPorts ports)
    : _service(std::move(service)), _ports(std::move(ports)) {}

bool TrayActions::start_enabled() const {
    try {
        return !_service.is_running();
    } catch (...) {
        return true;
    }
}

void TrayActions::box(const std::string& text) const {
    try {
        _ports.message_box(text, BOX_TITLE);
    } catch (...) {  // NOLINT(bugprone-empty-catch): message boxes never raise to the menu
    }
}

void TrayActions::on_start_runner() {
    bool started = false;
    try {
        if (_service.is_running()) {
            box(BOX_ALREADY_RUNNING);
            return;
        }
        started = _service.start();
    } catch (const std::exception&) {
        common::log_exception(common::app_logger(), "[TRAY] Start runner fallito");
    }
    box(started ? BOX_STARTED : BOX_START_FAILED);
}

void TrayActions::on_copy_code() {
    std::string code;
    try {
        if (const auto got = _service.get_pairing_code()) {
            code = *got;
        }
    } catch (const std::exception&) {
        common::log_exception(common::app_logger(), "[TRAY] Copy code fallito");
    }
    if (code.empty()) {
        box(BOX_NO_CODE);
        return;
    }
    try {
        _ports.copy_to_clipboard(code);
    } catch (...) {  // NOLINT(bugprone-empty-catch): clipboard failures are silent
    }
    box(std::string(BOX_COPIED_PREFIX) + code);
}

void TrayActions::on_exit() {
    try {
        if (_service.is_running()) {
            _service.stop();
        }
    } catch (const std::exception&) {
        common::log_exception(common::app_logger(), "[TRAY] stop runner fallito");
    }
    try {
        _ports.hide_icon();
    } catch (...) {  // NOLINT(bugprone-empty-catch): the loop must end even when hiding failed
    }
    _ports.stop_loop();
}

std::string TrayActions::tooltip() const {
    return tooltip_for_status(_service.get_status);
}

}  // namespace zerva::shell
