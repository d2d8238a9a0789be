#pragma once
// Single pixels of the X screen, read cheaply enough to watch a half-second fade as it runs, and
// the reading of a pixel as one of two slide colours or a blend of the two.

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <gdk/gdk.h>

namespace testing_support {

struct Rgb {
  int r = 0, g = 0, b = 0;
  bool operator==(const Rgb&) const = default;
  std::string text() const { return fmt::format("rgb({},{},{})", r, g, b); }
};

// The pixel at (x, y) of the root window; nothing when it cannot be read. Needs gdk_init.
inline std::optional<Rgb> screen_pixel(int x, int y) {
  GdkPixbuf* pb = gdk_pixbuf_get_from_window(gdk_get_default_root_window(), x, y, 1, 1);
  if (!pb) return std::nullopt;
  const guchar* p = gdk_pixbuf_get_pixels(pb);
  Rgb c{p[0], p[1], p[2]};
  g_object_unref(pb);
  return c;
}

inline bool near(Rgb x, Rgb y, int tolerance) {
  return std::abs(x.r - y.r) <= tolerance && std::abs(x.g - y.g) <= tolerance && std::abs(x.b - y.b) <= tolerance;
}

// What a pixel shows while slide colour `from` and slide colour `to` take turns on the screen.
enum class Shade {
  from,   // the first colour
  to,     // the second colour
  blend,  // one drawn over the other at partial opacity: on the line between them, neither end
  other,  // anything else: black, white, another page
};

inline Shade shade_of(Rgb seen, Rgb from, Rgb to) {
  constexpr int kExact = 6;  // rounding of the renderer
  if (near(seen, from, kExact)) return Shade::from;
  if (near(seen, to, kExact)) return Shade::to;
  // How far along from -> to, from the channel that differs most.
  const int dr = to.r - from.r, dg = to.g - from.g, db = to.b - from.b;
  double t = 0;
  if (std::abs(dr) >= std::abs(dg) && std::abs(dr) >= std::abs(db)) t = double(seen.r - from.r) / dr;
  else if (std::abs(dg) >= std::abs(db)) t = double(seen.g - from.g) / dg;
  else t = double(seen.b - from.b) / db;
  if (t <= 0 || t >= 1) return Shade::other;
  const Rgb expected{int(std::lround(from.r + t * dr)), int(std::lround(from.g + t * dg)),
                     int(std::lround(from.b + t * db))};
  return near(seen, expected, 2 * kExact) ? Shade::blend : Shade::other;
}

inline const char* shade_name(Shade s) {
  switch (s) {
    case Shade::from: return "first";
    case Shade::to: return "second";
    case Shade::blend: return "blend";
    case Shade::other: return "other";
  }
  return "?";
}

}  // namespace testing_support
