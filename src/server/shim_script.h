#pragma once
// The page bridge script (shim/shim.js) as compiled into the program, with its version
// placeholder still in it.

#include <string_view>

namespace server {

inline constexpr std::string_view kShimVersionPlaceholder = "__QV_PLAYER_VERSION__";

std::string_view shim_script_source();

}  // namespace server
