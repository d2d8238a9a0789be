#include "shell/main_page_guard.h"

#include "shell/page_bridge.h"

namespace shell {

MainPageGuard::Act MainPageGuard::at_load(bool committed, std::string_view uri) {
  if (uri.empty()) return Act::Nothing;
  if (is_app_url(uri)) {
    // A load of the player page that only started may yet be turned away; a commit is proof.
    if (committed) loads_in_a_row_ = 0;
    return Act::Nothing;
  }
  if (loads_in_a_row_ < kLoadsInARow) {
    ++loads_in_a_row_;
    return Act::LoadAgain;
  }
  if (loads_in_a_row_ == kLoadsInARow) {
    ++loads_in_a_row_;
    return Act::LeaveToWatch;
  }
  return Act::Nothing;
}

}  // namespace shell
