#include "bundle/window_icon.h"

#include <array>
#include <cstdint>

namespace bundle {

namespace {

constexpr int kSide = 32;

struct Rgb {
  std::uint8_t r, g, b;
};

// A teal ring around an amber play mark on deep blue: drawn when the program is compiled.
constexpr std::array<std::uint8_t, kSide * kSide * 4> draw_icon() {
  constexpr Rgb background{14, 26, 43}, ring{0, 184, 169}, mark{255, 163, 26};
  std::array<std::uint8_t, kSide * kSide * 4> px{};
  for (int y = 0; y < kSide; ++y) {
    for (int x = 0; x < kSide; ++x) {
      // Twice the distance from the centre, measured to the pixel's centre.
      const int dx = 2 * x + 1 - kSide, dy = 2 * y + 1 - kSide;
      const int d2 = dx * dx + dy * dy;
      const int ady = dy < 0 ? -dy : dy;
      Rgb c = background;
      if (d2 >= 19 * 19 && d2 <= 27 * 27) c = ring;
      if (dx >= -7 && ady * 18 <= 10 * (11 - dx)) c = mark;
      const int i = (y * kSide + x) * 4;
      px[i] = c.r;
      px[i + 1] = c.g;
      px[i + 2] = c.b;
      px[i + 3] = 255;
    }
  }
  return px;
}

constexpr auto kPixels = draw_icon();

}  // namespace

shell::WindowIcon default_window_icon() { return {kSide, kSide, kPixels}; }

}  // namespace bundle
