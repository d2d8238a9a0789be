#pragma once
// Settings fixed when the program is built (CMake cache variables), compiled into one small
// generated unit so copies of the program can differ only there.

#include <chrono>
#include <string_view>

namespace bundle {

// ORV_UPDATER_PUBKEY: base64 of the release signing tool's public-key file.
std::string_view updater_pubkey();

// How long after start the first update round waits: 30 s in every build of the program; only
// the test copies that exercise a whole update run are built with a shorter one.
std::chrono::seconds first_update_delay();

// How long a program installed by an update runs on trial (5 minutes), and the pause between
// update rounds (an hour); the test copies are built with shorter ones.
std::chrono::seconds trial_period();
std::chrono::seconds update_interval();

}  // namespace bundle
