#include "shell/generated_icon.h"

#include <cstddef>

namespace zerva::shell {

namespace {

constexpr int DISC_LEFT = 8;
constexpr int DISC_RIGHT = 56;
constexpr int OUTLINE = 2;
constexpr int BAR_LEFT = 29;
constexpr int BAR_TOP = 18;
constexpr int BAR_RIGHT = 35;
constexpr int BAR_BOTTOM = 46;

// Pixel centres tested against an ellipse whose box spans the inclusive corners' outer edges.
bool inside_ellipse(int x, int y, double inset) {
    const double centre = (DISC_LEFT + DISC_RIGHT + 1) / 2.0;
    const double radius = (DISC_RIGHT - DISC_LEFT + 1) / 2.0 - inset;
    const double dx = (x + 0.5 - centre) / radius;
    const double dy = (y + 0.5 - centre) / radius;
    return dx * dx + dy * dy <= 1.0;
}

Rgba pixel_at(int x, int y) {
    if (x >= BAR_LEFT && x <= BAR_RIGHT && y >= BAR_TOP && y <= BAR_BOTTOM) {
        return ICON_WHITE;
    }
    if (inside_ellipse(x, y, OUTLINE)) {
        return ICON_DISC;
    }
    if (inside_ellipse(x, y, 0.0)) {
        return ICON_WHITE;
    }
    return ICON_BACKGROUND;
}

}  // namespace

std::vector<std::uint8_t> generated_icon_rgba() {
    std::vector<std::uint8_t> out;
    out.reserve(static_cast<std::size_t>(GENERATED_ICON_SIZE) * GENERATED_ICON_SIZE * 4);
    for (int y = 0; y < GENERATED_ICON_SIZE; ++y) {
        for (int x = 0; x < GENERATED_ICON_SIZE; ++x) {
            const Rgba p = pixel_at(x, y);
            out.insert(out.end(), p.begin(), p.end());
        }
    }
    return out;
}

}  // namespace zerva::shell
