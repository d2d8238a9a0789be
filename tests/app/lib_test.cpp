/*
 * Tests the program-entry helpers: kiosk detection from the argument list, the display names of
 * the two modes, and the values register_run_state puts into a fresh shell::App.
 */
#include "app/lib.h"

#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "app/managed_state.h"

namespace {

// The char pointers point into args, which lives until kiosk_requested returns.
bool kiosk(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  return app::kiosk_requested(argv);
}

// Only an exact, case-sensitive "--kiosk" anywhere in the list counts, the program path included.
// Prefixes, suffixes, surrounding spaces and an attached value all fail.
TEST(ProgramEntry, KioskOnlyForTheExactOption) {
  struct Case {
    std::vector<std::string> args;
    bool kiosk;
  } cases[] = {
      {{"/usr/bin/orvanteel", "--kiosk"}, true},
      {{"/usr/bin/orvanteel", "--verbose", "--kiosk", "x"}, true},
      {{"--kiosk"}, true},  // the program path counts as an argument too
      {{"/usr/bin/orvanteel"}, false},
      {{"/usr/bin/orvanteel", "--KIOSK"}, false},
      {{"/usr/bin/orvanteel", "--Kiosk"}, false},
      {{"/usr/bin/orvanteel", "kiosk"}, false},
      {{"/usr/bin/orvanteel", "-kiosk"}, false},
      {{"/usr/bin/orvanteel", "--kiosk=true"}, false},
      {{"/usr/bin/orvanteel", " --kiosk"}, false},
      {{"/usr/bin/orvanteel", "--kiosk "}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(kiosk(c.args), c.kiosk) << testing::PrintToString(c.args);
  }
}

TEST(ProgramEntry, ModeNames) {
  EXPECT_EQ(app::mode_name(app::AppMode::Regular), "Regular");
  EXPECT_EQ(app::mode_name(app::AppMode::Kiosk), "Kiosk");
}

TEST(RunState, StartsWithTheInitialValues) {
  shell::App a;
  app::register_run_state(a);
  EXPECT_EQ(a.state<app::ActiveMonitor>().get(), 0u);
  EXPECT_TRUE(a.state<app::Playlist>().get().slides.empty());
  EXPECT_TRUE(std::holds_alternative<app::activation::Booting>(a.state<app::ActivationState>().get()));
  EXPECT_FALSE(a.state<app::SessionInfo>().get());
  // The numeric defaults: the playlist check time-out starts at 300 and the module duration at 30.
  EXPECT_EQ(a.state<app::PlaylistCheckTimeout>().get(), 300u);
  EXPECT_FALSE(a.state<app::OnlineState>().get());
  EXPECT_FALSE(a.state<app::PendingBlockedUpdate>().get());
  EXPECT_FALSE(a.state<app::InitialSyncDone>().value.load());
  EXPECT_FALSE(a.state<app::BootProgressState>().get());
  EXPECT_TRUE(a.state<app::DiscoveredHosts>().get().empty());
  // PinScheduler comes with its notify handle already set.
  EXPECT_NE(a.state<app::PinScheduler>().notify, nullptr);
  EXPECT_FALSE(a.state<app::ExternalWebviewState>().get().url);
  EXPECT_TRUE(a.state<app::RotationCursors>().get().empty());
  EXPECT_EQ(a.state<app::ModuleDuration>().get(), 30u);
}

}  // namespace
