#pragma once
// The tray icon drawn when the icon file is missing or unreadable: a white vertical bar in a
// green disc on a dark square, 64 × 64, no text.

#include <array>
#include <cstdint>
#include <vector>

namespace zerva::shell {

inline constexpr int GENERATED_ICON_SIZE = 64;
using Rgba = std::array<std::uint8_t, 4>;
inline constexpr Rgba ICON_BACKGROUND{30, 30, 30, 255};
inline constexpr Rgba ICON_DISC{0, 200, 0, 255};
inline constexpr Rgba ICON_WHITE{255, 255, 255, 255};

// Row-major RGBA bytes, 64 × 64 × 4. Boxes are inclusive pixel corners: disc (8,8)-(56,56)
// with a 2-pixel white outline, bar (29,18)-(35,46).
std::vector<std::uint8_t> generated_icon_rgba();

}  // namespace zerva::shell
