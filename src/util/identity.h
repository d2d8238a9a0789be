#pragma once
// Who the program is: the product name, its version and its folder identifier.

#include <string_view>

namespace util {

inline constexpr std::string_view kProductName = "Orvanteel";
inline constexpr std::string_view kVersion = ORV_VERSION;
inline constexpr std::string_view kIdentifier = "io.orvanteel.player";

}  // namespace util
