#pragma once
// Every text and colour the desktop front ends show, shared by the Qt front end and a native
// Windows one so that both read exactly the same to the user.

namespace zerva::shell {

// ---- tray ----
inline constexpr const char* TRAY_NAME = "ZervaRunner";
inline constexpr const char* TRAY_TOOLTIP_PLAIN = "Zerva Runner";
inline constexpr const char* TRAY_TOOLTIP_OFF = "Zerva Runner - OFF";
inline constexpr const char* TRAY_TOOLTIP_SUPABASE = "Zerva Runner - Configura Supabase (apri .env)";
inline constexpr const char* TRAY_TOOLTIP_NO_BYBIT =
    "Zerva Runner - Runner collegato. API Bybit non ancora configurate.";
inline constexpr const char* TRAY_TOOLTIP_ON_PREFIX = "Zerva Runner - ON - device_id=";
inline constexpr double TRAY_TOOLTIP_REFRESH_SECONDS = 5.0;

inline constexpr const char* MENU_START = "Start runner";
inline constexpr const char* MENU_COPY = "Copy code";
inline constexpr const char* MENU_EXIT = "Exit";

inline constexpr const char* BOX_TITLE = "Zerva Runner";
inline constexpr const char* BOX_ALREADY_RUNNING = "Runner già in esecuzione";
inline constexpr const char* BOX_STARTED = "Runner avviato";
inline constexpr const char* BOX_START_FAILED = "Errore nell'avvio del runner";
inline constexpr const char* BOX_COPIED_PREFIX = "Codice copiato:\n";
inline constexpr const char* BOX_NO_CODE =
    "Codice non disponibile.\nAvvia il backend Zerva e riprova,\noppure imposta RUNNER_PAIRING_CODE nel "
    ".env.";

// ---- a second start while one copy runs ----
inline constexpr const char* ALREADY_RUNNING_TEXT = "Zerva Runner è già in esecuzione";

// ---- fatal error ----
inline constexpr const char* FATAL_BOX_TITLE = "Zerva Runner - Errore";

// ---- resources ----
inline constexpr const char* ICON_RESOURCE = "assets/ZervaRunner.ico";

// ---- pairing window ----
inline constexpr int WINDOW_WIDTH = 480;
inline constexpr int WINDOW_HEIGHT = 535;
inline constexpr int LOGO_MAX_SIZE = 56;
inline constexpr int SECOND_FOCUS_MS = 150;
inline constexpr int CLEAR_TOPMOST_MS = 400;

// The window module's colour constants (_SHELL, _PANEL, ... in its own vocabulary), named
// COLOUR_* here: a leading underscore before a capital is reserved in C++.
inline constexpr const char* COLOUR_SHELL = "#0f171a";
inline constexpr const char* COLOUR_PANEL = "#11191c";
inline constexpr const char* COLOUR_TEXT = "#e6f0ff";
inline constexpr const char* COLOUR_MUTED = "#7fa6c9";
inline constexpr const char* COLOUR_CODE_GREEN = "#00ff95";
inline constexpr const char* COLOUR_CODE_BOX_BORDER = "#1c2a35";
inline constexpr const char* COLOUR_PRIMARY_BG = "#1e523c";
inline constexpr const char* COLOUR_PRIMARY_BORDER = "#1a7a58";
inline constexpr const char* COLOUR_PRIMARY_FG = "#eafff6";
inline constexpr const char* COLOUR_PRIMARY_HOVER = "#256a4f";
inline constexpr const char* COLOUR_CLOSE_BG = "#1c2a35";
inline constexpr const char* COLOUR_CLOSE_BORDER = "#2a3b47";
inline constexpr const char* COLOUR_CLOSE_FG = "#7fa6c9";
inline constexpr const char* COLOUR_CLOSE_HOVER = "#243442";
inline constexpr const char* COLOUR_ACCENT = "#63b3ff";
inline constexpr const char* COLOUR_CODE_BOX_INNER = "#11191c";
inline constexpr const char* COPY_FAILED_COLOUR = "#f87171";

inline constexpr const char* WINDOW_BAR_TEXT = "  Collega ZERVA";
inline constexpr const char* WINDOW_CLOSE_GLYPH = " \u00d7 ";
inline constexpr const char* WINDOW_TITLE = "Collega ZERVA";
inline constexpr const char* WINDOW_SUBTITLE = "Inserisci questo codice su ZERVA";
inline constexpr const char* WINDOW_COPY_BUTTON = "Copia codice";
inline constexpr const char* WINDOW_CLOSE_BUTTON = "Chiudi";
inline constexpr const char* WINDOW_FOOTNOTE = "Il codice si aggiorna a ogni riavvio del runner";
inline constexpr const char* WINDOW_COPIED = "Codice copiato";
inline constexpr const char* WINDOW_COPY_FAILED = "Impossibile copiare";

// Font families, first found wins: the Windows faces, then metric-close free faces that
// Debian ships (Segoe UI has no metric twin there; DejaVu Sans Mono stands in for Consolas).
inline constexpr const char* UI_FONT_FAMILIES[] = {"Segoe UI", "Selawik", "DejaVu Sans", "Liberation Sans"};
inline constexpr const char* CODE_FONT_FAMILIES[] = {"Consolas", "DejaVu Sans Mono", "Liberation Mono"};
inline constexpr int CODE_FONT_POINTS = 28;

}  // namespace zerva::shell
