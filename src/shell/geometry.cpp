/*
 * Converts between logical and physical pixels with saturation. Each path from double to integer
 * checks for NaN first and clamps before casting, because casting an out-of-range double to an
 * integer is undefined.
 */
#include "shell/geometry.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace shell {

namespace {

constexpr std::int64_t kMin32 = std::numeric_limits<std::int32_t>::min();
constexpr std::int64_t kMax32 = std::numeric_limits<std::int32_t>::max();

// Always lands in [1, INT32_MAX]: NaN and anything below 1 give 1, and 1.4 gives 1 while 1.5 gives
// 2.
std::uint32_t side(double v) {
  if (std::isnan(v) || v < 1) return 1;
  if (v >= static_cast<double>(kMax32)) return static_cast<std::uint32_t>(kMax32);
  return static_cast<std::uint32_t>(std::max<std::int32_t>(1, round_saturating(v)));
}

}  // namespace

std::int32_t add_saturating(std::int32_t a, std::int64_t b) {
  // b is bounded so the sum cannot overflow 64 bits.
  std::int64_t sum = static_cast<std::int64_t>(a) + std::clamp(b, kMin32 * 4, kMax32 * 4);
  return static_cast<std::int32_t>(std::clamp(sum, kMin32, kMax32));
}

std::int32_t round_saturating(double v) {
  if (std::isnan(v)) return 0;
  double r = std::round(v);  // half away from zero
  // The bounds are compared on the rounded double, before the cast, so the cast only sees values
  // that fit.
  if (r <= static_cast<double>(kMin32)) return static_cast<std::int32_t>(kMin32);
  if (r >= static_cast<double>(kMax32)) return static_cast<std::int32_t>(kMax32);
  return static_cast<std::int32_t>(r);
}

std::int64_t round_saturating64(double v) {
  if (std::isnan(v)) return 0;
  double r = std::round(v);
  // 9e18 lies below the largest 64-bit value, about 9.22e18, so the clamped double converts
  // without overflow.
  constexpr double kLimit = 9.0e18;  // inside the 64-bit range
  return static_cast<std::int64_t>(std::clamp(r, -kLimit, kLimit));
}

double sane_scale(double scale) { return std::isfinite(scale) && scale > 0 ? scale : 1.0; }

PhysicalPosition to_physical(LogicalPosition p, double scale) {
  scale = sane_scale(scale);
  return {round_saturating(p.x * scale), round_saturating(p.y * scale)};
}

PhysicalSize to_physical(LogicalSize s, double scale) {
  scale = sane_scale(scale);
  return {side(s.width * scale), side(s.height * scale)};
}

LogicalPosition to_logical(PhysicalPosition p, double scale) {
  scale = sane_scale(scale);
  // Dividing by the sane scale means a zero or NaN scale never reaches the division.
  return {p.x / scale, p.y / scale};
}

LogicalSize to_logical(PhysicalSize s, double scale) {
  scale = sane_scale(scale);
  return {s.width / scale, s.height / scale};
}

PhysicalSize clamp_size(PhysicalSize s) {
  auto c = [](std::uint32_t v) {
    return std::clamp<std::uint32_t>(v, 1, static_cast<std::uint32_t>(kMax32));
  };
  return {c(s.width), c(s.height)};
}

}  // namespace shell
