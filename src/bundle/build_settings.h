#pragma once
// Settings fixed when the program is built (CMake cache variables), compiled into one small
// generated unit so copies of the program can differ only there.

#include <string_view>

namespace bundle {

// ORV_UPDATER_PUBKEY: base64 of the release signing tool's public-key file.
std::string_view updater_pubkey();

}  // namespace bundle
