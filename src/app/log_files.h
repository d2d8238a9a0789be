#pragma once
// Keeps the log folder small from one start to the next.

#include <cstddef>
#include <filesystem>

namespace app {

// Deletes all but the `keep` most recently modified files whose names contain ".log". The log
// file that is open now is never deleted and counts as one of those kept. Logs what it deleted
// (target vorlinax_app_lib); never fails.
void prune_old_logs(const std::filesystem::path& folder, std::size_t keep);

}  // namespace app
