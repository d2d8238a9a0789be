/*
 * Checks that player::register_run_state gives a fresh shell::App its run state with the starting
 * values: monitor 0, an empty playlist, a booting activation state, a 300 s playlist check
 * timeout, a 30 s module duration, empty or false for the rest, and a pin scheduler whose notify
 * callback is already set.
 */
#include "player/player.h"

#include <variant>

#include <gtest/gtest.h>

#include "app/managed_state.h"

namespace {

TEST(RunState, StartsWithTheInitialValues) {
  shell::App a;
  player::register_run_state(a);
  EXPECT_EQ(a.state<app::ActiveMonitor>().get(), 0u);
  EXPECT_TRUE(a.state<app::Playlist>().get().slides.empty());
  EXPECT_TRUE(std::holds_alternative<app::activation::Booting>(a.state<app::ActivationState>().get()));
  EXPECT_FALSE(a.state<app::SessionInfo>().get());
  EXPECT_EQ(a.state<app::PlaylistCheckTimeout>().get(), 300u);
  EXPECT_FALSE(a.state<app::OnlineState>().get());
  EXPECT_FALSE(a.state<app::PendingBlockedUpdate>().get());
  // InitialSyncDone is read through an atomic value with load() rather than through get().
  EXPECT_FALSE(a.state<app::InitialSyncDone>().value.load());
  EXPECT_FALSE(a.state<app::BootProgressState>().get());
  EXPECT_TRUE(a.state<app::DiscoveredHosts>().get().empty());
  EXPECT_NE(a.state<app::PinScheduler>().notify, nullptr);
  EXPECT_FALSE(a.state<app::ExternalWebviewState>().get().url);
  EXPECT_TRUE(a.state<app::RotationCursors>().get().empty());
  EXPECT_EQ(a.state<app::ModuleDuration>().get(), 30u);
}

}  // namespace
