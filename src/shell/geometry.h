#pragma once
// Window and monitor geometry in physical (device) and logical (scaled) pixels, and the one
// place where one becomes the other. Arithmetic saturates instead of wrapping.

#include <compare>
#include <cstdint>

namespace shell {

struct PhysicalPosition {
  std::int32_t x = 0;
  std::int32_t y = 0;
  friend bool operator==(const PhysicalPosition&, const PhysicalPosition&) = default;
};

struct PhysicalSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const PhysicalSize&, const PhysicalSize&) = default;
};

struct LogicalPosition {
  double x = 0;
  double y = 0;
};

struct LogicalSize {
  double width = 0;
  double height = 0;
};

// a + b computed in 64 bits and saturated to the 32-bit range.
std::int32_t add_saturating(std::int32_t a, std::int64_t b);
// Rounded half away from zero and saturated; NaN gives 0.
std::int32_t round_saturating(double v);
// The same to 64 bits, for offsets that are added with add_saturating.
std::int64_t round_saturating64(double v);

// A usable scale factor: anything not finite or not positive counts as 1.
double sane_scale(double scale);

PhysicalPosition to_physical(LogicalPosition p, double scale);
// Each side rounded and clamped to [1, INT32_MAX]: a window is never 0 pixels wide.
PhysicalSize to_physical(LogicalSize s, double scale);
LogicalPosition to_logical(PhysicalPosition p, double scale);
LogicalSize to_logical(PhysicalSize s, double scale);

// A size clamped to [1, INT32_MAX] on each side.
PhysicalSize clamp_size(PhysicalSize s);

}  // namespace shell
