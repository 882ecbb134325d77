#include "shell/main_tray.h"

#include <exception>
#include <iostream>
#include <stdexcept>
#include <string>
#include <thread>

#include "common/logging.h"
#include "common/process_exit.h"
#include "common/text_forms.h"
#include "exchange/bybit_bridge.h"
#include "platform/console.h"
#include "platform/paths.h"
#include "platform/single_instance.h"
#include "runner/runner_service.h"
#include "shell/desktop_texts.h"
#include "shell/env_template.h"
#include "shell/process_exit.h"
#include "shell/resource_path.h"

namespace zerva::shell {

namespace {

constexpr double STARTUP_PAUSE_SECONDS = 1.5;
constexpr int PAIRING_ATTEMPTS = 5;
constexpr double PAIRING_RETRY_SECONDS = 0.6;

// Ctrl+C during start-up leaves the sequence like the keyboard interrupt it is.
struct KeyboardInterrupt {};

using Logger = std::shared_ptr<spdlog::logger>;

class Sequence {
  public:
    Sequence(DesktopFrontEnd& ui, ShellSeams seams)
        : _ui(ui), _seams(std::move(seams)), _clock(_seams.clock ? _seams.clock : common::system_clock()) {}

    int run();

  private:
    void banner();
    void start_bridge_thread();
    void create_and_start_service();
    std::optional<std::string> icon_path();
    std::optional<std::string> obtain_pairing_code();
    void open_pairing_window(const std::optional<std::string>& code, const std::optional<std::string>& icon);
    void pause(double seconds);
    void check_interrupt();
    void fatal(const std::string& error_text);
    // The single-instance lock; false when another copy holds it (the user has been told).
    bool take_instance_lock();
    // Exit leaves the service stopped by the tray; an interrupt or a fatal error stops it here,
    // so no way out leaves a poll loop to die mid-request with the process.
    void stop_service_on_the_way_out();

    DesktopFrontEnd& _ui;
    ShellSeams _seams;
    std::shared_ptr<common::Clock> _clock;
    Logger _log;
    std::shared_ptr<runner::RunnerService> _service;
    std::unique_ptr<platform::SingleInstance> _instance;
};

void Sequence::check_interrupt() {
    const bool raised = _seams.interrupted ? _seams.interrupted() : platform::interrupt_raised();
    if (raised) {
        throw KeyboardInterrupt{};
    }
}

void Sequence::pause(double seconds) {
    _clock->sleep(seconds);
    check_interrupt();
}

void Sequence::banner() {
    if (_seams.packaged) {
        _log->info("[EXE_BOOT] exe started");
    }
    const std::string rule(60, '=');
    _log->info("### MAIN_TRAY NUOVO EXE ATTIVO ###");
    _log->info(rule);
    _log->info("Zerva Runner Tray App - Avvio");
    _log->info(rule);
}

void Sequence::start_bridge_thread() {
    // Daemon: it serves until the process ends and is never joined.
    std::thread([options = _seams.bridge, on_bound = _seams.on_bridge_bound] {
        auto log = common::app_logger();
        try {
            log->info("[BRIDGE] thread partito");
            bridge::start_bridge(options, on_bound);
        } catch (...) {
            common::log_exception(log, "[BRIDGE] crash nel thread");
        }
    }).detach();
    _log->info("[BRIDGE] thread avviato");
}

void Sequence::create_and_start_service() {
    _service = _seams.create_service ? _seams.create_service() : std::make_shared<runner::RunnerService>();
    if (!_service) {
        throw std::runtime_error("RunnerService non creato");
    }
    keep_until_process_end(_service);
    // DEMO_MODE is read once, here, before the service can trade.
    _service->exchange_adapter().init();
    _log->info("RunnerService creato");
    if (_seams.packaged) {
        _log->info("[EXE_BOOT] starting runner_service automatically");
    }
    try {
        if (!_service->is_running()) {
            if (_service->start()) {
                if (_seams.packaged) {
                    _log->info("[EXE_BOOT] runner_service started");
                }
                _log->info("Runner avviato automaticamente all'avvio");
            } else if (_seams.packaged) {
                _log->warn("[EXE_BOOT] runner_service start() returned False (già in esecuzione?)");
            }
        }
    } catch (const std::exception& e) {
        common::log_exception(_log, fmt::format("[EXE_ERROR] avvio automatico runner_service: {}", e.what()));
    }
}

std::optional<std::string> Sequence::icon_path() {
    std::optional<std::string> path =
        _seams.resolve_icon ? _seams.resolve_icon() : std::optional(get_resource_path(ICON_RESOURCE));
    std::error_code ec;
    if (path && std::filesystem::is_regular_file(std::filesystem::u8path(*path), ec)) {
        return path;
    }
    _log->warn("Icona non trovata, verrà generata automaticamente");
    return std::nullopt;
}

std::optional<std::string> Sequence::obtain_pairing_code() {
    _log->info("[PAIRING_UI] startup begin");
    for (int attempt = 1; attempt <= PAIRING_ATTEMPTS; ++attempt) {
        const auto got = attempt == 1 ? _service->force_refresh_pairing_code() : _service->get_pairing_code();
        if (got && !common::trim(*got).empty()) {
            return common::trim(*got);
        }
        _log->warn("[PAIRING_UI] pairing code not ready yet (attempt {}/5), retrying...", attempt);
        pause(PAIRING_RETRY_SECONDS);
    }
    return std::nullopt;
}

void Sequence::open_pairing_window(const std::optional<std::string>& code,
                                   const std::optional<std::string>& icon) {
    if (!code) {
        _log->error("[PAIRING_UI] nessun codice disponibile dopo i retry; finestra non mostrata");
        return;
    }
    try {
        _ui.show_pairing_window(*code, icon, "startup");
    } catch (...) {
        common::log_exception(_log, "[PAIRING_UI] errore nella finestra di pairing");
    }
}

void Sequence::fatal(const std::string& error_text) {
    common::log_exception(_log, fmt::format("[EXE_ERROR] errore critico main_tray: {}", error_text));
    try {
        _ui.show_error_box(FATAL_BOX_TITLE, fatal_box_text(error_text));
    } catch (...) {  // NOLINT(bugprone-empty-catch): a box that cannot be shown is ignored
    }
}

void Sequence::stop_service_on_the_way_out() {
    try {
        if (_service && _service->is_running()) {
            _service->stop();
        }
    } catch (const std::exception& e) {
        common::log_exception(_log, fmt::format("[EXE_ERROR] arresto del runner fallito: {}", e.what()));
    }
}

bool Sequence::take_instance_lock() {
    std::filesystem::path dir;
    try {
        dir = _seams.config_dir ? *_seams.config_dir : platform::config_dir();
        _instance = std::make_unique<platform::SingleInstance>(dir);
    } catch (const std::exception&) {
        return true;  // no folder to guard: start-up reports it
    }
    if (_instance->state() != platform::SingleInstance::State::held_elsewhere) {
        return true;
    }
    // Only standard error: runner.log and the rest belong to the running copy.
    platform::write_text(stderr, std::string(ALREADY_RUNNING_TEXT) + " (" + platform::path_text(dir) + ")\n");
    try {
        _ui.show_notice_box(BOX_TITLE, ALREADY_RUNNING_TEXT);
    } catch (...) {  // NOLINT(bugprone-empty-catch): a box that cannot be shown is ignored
    }
    return false;
}

int Sequence::run() {
    if (!take_instance_lock()) {
        return 0;
    }
    if (_seams.logging) {
        _log = setup_logging(*_seams.logging);
    } else {
        _log = common::app_logger();
    }
    int code = 0;
    try {
        banner();
        if (_instance && _instance->state() == platform::SingleInstance::State::unavailable) {
            _log->warn("Blocco di istanza singola non disponibile: {}", _instance->error());
        }
        ensure_env_template(_seams.config_dir);
        load_env_before_bridge(_seams.config_dir);
        start_bridge_thread();
        check_interrupt();
        create_and_start_service();
        pause(STARTUP_PAUSE_SECONDS);
        const auto icon = icon_path();
        const auto pairing_code = obtain_pairing_code();
        _log->info("Avvio tray app...");
        _ui.start_tray(_service, icon);
        if (_seams.packaged) {
            _log->info("[EXE_BOOT] tray/gui initialized");
        }
        open_pairing_window(pairing_code, icon);
        _log->info("Tray app avviata. In attesa...");
        if (_ui.run_until_tray_exit() == LoopEnd::interrupted) {
            throw KeyboardInterrupt{};
        }
        _log->info("Tray thread terminato, uscita...");
    } catch (const KeyboardInterrupt&) {
        _log->info("Interruzione da tastiera");
    } catch (const std::exception& e) {
        fatal(e.what());
        code = 1;
    } catch (...) {
        fatal("errore sconosciuto");
        code = 1;
    }
    stop_service_on_the_way_out();
    _log->info("Zerva Runner terminato");
    common::flush_process_output();
    return code;
}

}  // namespace

std::string fatal_box_text(const std::string& error_text) {
    return "Errore critico nell'avvio di Zerva Runner:\n\n" + error_text +
           "\n\nControlla i log in %APPDATA%\\ZervaRunner\\logs\\runner.log";
}

int main_tray(DesktopFrontEnd& ui, ShellSeams seams) {
    return Sequence(ui, std::move(seams)).run();
}

}  // namespace zerva::shell
