#pragma once
// What "main" does at a load event so that it never stays on a foreign page: a foreign address
// is undone by loading the player page again, but only a few times in a row. A load can start
// again at once (a view whose web process is gone or starting), and loading from the load
// event itself must never feed on itself; past the bound, the no-page watch takes over with its
// growing waits. A view with no address yet shows no foreign page and is left alone.

#include <string_view>

namespace shell {

class MainPageGuard {
 public:
  enum class Act { Nothing, LoadAgain, LeaveToWatch };
  // Loads again in a row, with no player page committed in between.
  static constexpr int kLoadsInARow = 3;

  // committed: the event is a commit; uri: the view's address, empty when it has none yet.
  // LeaveToWatch comes once per run of refusals, Nothing after it until the player page commits.
  Act at_load(bool committed, std::string_view uri);

 private:
  int loads_in_a_row_ = 0;
};

}  // namespace shell
