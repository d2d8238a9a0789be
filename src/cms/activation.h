#pragma once
// Device pairing: the pairing task that obtains an activation code from the CMS, shows it on
// the player page ("qv:activation-state"), polls the CMS until the player is enabled and then
// starts the sync loop once; the copy of the CMS player record into the running process; and
// the activation reset behind the page's code and reset commands.
//
// The pairing state itself is the managed app::ActivationState (app/managed_state.h).

#include <atomic>
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/managed_state.h"
#include "records/records.h"
#include "shell/app.h"
#include "shell/events.h"
#include "shell/runtime.h"

namespace cms {

inline constexpr std::string_view kActivationEvent = "qv:activation-state";

// The pauses of the pairing task; tests shorten or record them.
struct PairingTimes {
  std::chrono::seconds poll{10};         // between polls until the player is enabled
  std::chrono::seconds enabled_poll{120};  // between polls once it is
  std::chrono::seconds retry_first{10};  // after a failed GetNewPlayer, doubling ...
  std::chrono::seconds retry_max{300};   // ... up to this
};

// What pairing needs from the rest of the application. Set-up registers one; without it the
// pairing code starts no sync loop and cannot respawn.
struct PairingHooks {
  std::shared_ptr<shell::EventSink> events;            // null: the app's sink (shell::event_sink)
  std::function<void(const shell::App&)> start_sync;   // starts the sync loop as a task
  std::function<void()> respawn;                         // restarts the process
  shell::SleepFn sleep = shell::real_sleep();
  PairingTimes times;

  // Set once the sync loop has been started: one loop per process.
  std::atomic<bool> sync_started{false};
};

// "ABC-DEF-G": a dash before the 4th, 7th, 10th, ... character (Unicode scalar values).
std::string format_activation_code(std::string_view code);

// The code for log lines: its first two characters, then one "*" per further character.
std::string mask_activation_code(std::string_view code);

// {"status":"activating","code":…,"formatted":…,"name":…}; absent optional fields are null.
nlohmann::ordered_json activation_state_json(const app::Activation& state);

// Stores the state, then sends it to the page. A failed send is logged; the state stays.
void emit_activation_state(const shell::App& app, app::Activation state);
app::Activation current_activation_state(const shell::App& app);

// upsert_player, then SessionInfo and (unless ".env" sets the interval) PlaylistCheckTimeout
// from the record. The database error is the only failure.
std::expected<void, std::string> apply_player_record(const shell::App& app, const records::Player& player);

// Stores the code (empty: clears it), wipes the CMS mirror, empties "slides", deletes
// "proxy-cache" and respawns. Returns only on failure to store the code (or when the hooks'
// respawn returns: a successor that could not be started, or a test).
std::expected<void, std::string> reset_and_respawn(const shell::App& app, const std::string& code);

// The pairing task: warm boot from the stored code or first boot via GetNewPlayer, then polls
// GetPlayer forever. Needs HttpClient, app::Config, db::Db and app::ActivationState.
shell::Task<void> activation_task(shell::App app);

}  // namespace cms
