#include "shell/pairing_window_model.h"

#include <algorithm>
#include <cmath>

#include "common/logging.h"
#include "common/text_forms.h"
#include "shell/desktop_texts.h"

namespace zerva::shell {

std::optional<std::string> pairing_window_code(const std::string& code, const std::string& source) {
    auto log = common::app_logger();
    const std::string trimmed = common::trim(code);
    if (trimmed.empty()) {
        log->warn("[PAIRING_UI] show_pairing_window: empty code, abort");
        return std::nullopt;
    }
    if (source != "startup") {
        log->info("[PAIRING_UI] fallback from tray/manual open (source={})", source);
    }
    return trimmed;
}

WindowOrigin pairing_window_origin(int screen_width, int screen_height) {
    return {std::max(0, (screen_width - WINDOW_WIDTH) / 2), std::max(0, (screen_height - WINDOW_HEIGHT) / 2)};
}

ImageSize thumbnail_size(ImageSize size, int max_size) {
    if (size.width <= 0 || size.height <= 0 || (size.width <= max_size && size.height <= max_size)) {
        return size;
    }
    const double scale =
        std::min(static_cast<double>(max_size) / size.width, static_cast<double>(max_size) / size.height);
    auto side = [&](int v) { return std::clamp(static_cast<int>(std::lround(v * scale)), 1, max_size); };
    return {side(size.width), side(size.height)};
}

}  // namespace zerva::shell
