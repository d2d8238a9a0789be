#include "shell/main_page_guard.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using Act = shell::MainPageGuard::Act;

struct Load {
  bool committed;
  std::string uri;
  Act act;
};

constexpr const char* kPage = "app://localhost/index.html";
constexpr const char* kForeign = "https://example.test/";

struct Case {
  const char* name;
  std::vector<Load> loads;
};

TEST(MainPageGuard, RefusesForeignPagesAFewTimesInARowAndLeavesAViewWithNoAddressAlone) {
  const std::vector<Case> cases = {
      // A view with no address yet (between loads, its web process gone) is not on a foreign
      // page: loading again from here only brought another such event, without end.
      {"no address, ever", {{false, "", Act::Nothing}, {false, "", Act::Nothing}, {true, "", Act::Nothing},
                            {false, "", Act::Nothing}, {false, "", Act::Nothing}}},
      {"the player page", {{false, kPage, Act::Nothing}, {true, kPage, Act::Nothing}}},
      // Each refusal that brings the player page back counts afresh.
      {"refused, back, refused",
       {{false, kForeign, Act::LoadAgain}, {false, kPage, Act::Nothing}, {true, kPage, Act::Nothing},
        {false, kForeign, Act::LoadAgain}, {true, kPage, Act::Nothing},
        {false, kForeign, Act::LoadAgain}, {true, kPage, Act::Nothing},
        {false, kForeign, Act::LoadAgain}, {true, kPage, Act::Nothing},
        {false, kForeign, Act::LoadAgain}}},
      // Foreign again and again with no player page committed: a few loads, then the watch; a
      // load of the player page that only started proves nothing.
      {"foreign without end",
       {{false, kForeign, Act::LoadAgain}, {false, kPage, Act::Nothing}, {false, kForeign, Act::LoadAgain},
        {false, "", Act::Nothing}, {false, kForeign, Act::LoadAgain}, {false, kForeign, Act::LeaveToWatch},
        {true, kForeign, Act::Nothing}, {false, kForeign, Act::Nothing}, {false, kForeign, Act::Nothing},
        // The watch brought the page back: refused as before.
        {true, kPage, Act::Nothing}, {false, kForeign, Act::LoadAgain}}},
      {"not quite the app's origin",
       {{false, "app://localhost.evil/", Act::LoadAgain}, {false, "about:blank", Act::LoadAgain}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    shell::MainPageGuard guard;
    for (std::size_t i = 0; i < c.loads.size(); ++i) {
      const auto& l = c.loads[i];
      EXPECT_EQ(guard.at_load(l.committed, l.uri), l.act) << "load " << i << " " << l.uri;
    }
  }
}

}  // namespace
