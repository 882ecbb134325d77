#pragma once
// The tray's behaviour without a toolkit: the tooltip table and the three menu actions. A front
// end supplies the message box, the clipboard and the icon's own ending.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/json.h"

namespace zerva::runner {
class RunnerService;
}

namespace zerva::shell {

// The tooltip for a status map (the service's get_status); any failure, a status that is not a
// map included, gives the plain "Zerva Runner".
std::string tooltip_for_status(const std::function<Json()>& get_status);

// What the menu actions need from the service; RunnerService fits it as it is.
struct TrayService {
    std::function<bool()> is_running;
    std::function<bool()> start;
    std::function<bool()> stop;
    std::function<std::optional<std::string>()> get_pairing_code;
    std::function<Json()> get_status;
};
TrayService tray_service_for(const std::shared_ptr<runner::RunnerService>& service);

struct TrayPorts {
    // A modal information box (text, title); never throws.
    std::function<void(const std::string&, const std::string&)> message_box;
    // Puts text on the clipboard; failures are silent.
    std::function<void(const std::string&)> copy_to_clipboard;
    // Hides the icon (may throw: ignored) and ends the icon's loop.
    std::function<void()> hide_icon;
    std::function<void()> stop_loop;
};

class TrayActions {
  public:
    TrayActions(TrayService service, TrayPorts ports);

    // "Start runner" is offered only while the runner is not running.
    bool start_enabled() const;
    void on_start_runner();
    void on_copy_code();
    // Stops a running service, then hides the icon and ends the loop whatever happened.
    void on_exit();
    std::string tooltip() const;

  private:
    void box(const std::string& text) const;
    TrayService _service;
    TrayPorts _ports;
};

}  // namespace zerva::shell
