#pragma once
// Who the program is: the product name, its version and its folder identifier.

#include <string_view>

namespace util {

inline constexpr std::string_view kProductName = "Orvanteel";
// The version is a build setting kept in one generated unit (cmake/build_settings.cpp.in), so a
// copy of the program with another version is that unit and a link.
extern const std::string_view kVersion;
inline constexpr std::string_view kIdentifier = "io.orvanteel.player";

}  // namespace util
