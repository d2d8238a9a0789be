#pragma once
// The values that run() registers in the application's state registry before the shell
// starts, in registration order. Each default-constructs to its initial value. Every mutex
// is held only to copy or replace its value (RotationCursors excepted: see there).

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/learned_hosts.h"
#include "shell/notify.h"
#include "util/guarded.h"

namespace app {

// 1. Index of the monitor showing "main".
struct ActiveMonitor : util::Guarded<std::size_t> {
  static constexpr std::string_view kStateName = "vorlinax_app_lib::monitors::ActiveMonitor";
  ActiveMonitor() : Guarded(0) {}
};

// 2. The slide list and its cursor.
enum class SlideKind { iframe, image, video, powerbi, externalwebview };

struct Slide {
  std::string id;
  std::string url;
  SlideKind kind = SlideKind::iframe;
  std::optional<std::uint64_t> duration_ms;
  std::optional<std::uint32_t> pages;
  bool operator==(const Slide&) const = default;
};

// A slide whose page hung the player page: left out of every list installed while `holding`,
// until its page changes (page_stamp) or its hold runs out (playback/hang_hold.h). A hold that
// ran out stays on record, not holding, so a further hang of the same page holds it longer.
struct HeldSlide {
  Slide slide;
  std::string page_stamp;
  std::chrono::system_clock::time_point since;  // the last hang
  std::chrono::seconds hold{0};                 // how long this hold lasts from since
  unsigned hangs = 1;                           // of this page, this hold's included
  bool holding = true;
};

// A slide as announced to the player page, and when (the hang watchdog's clock).
struct AnnouncedSlide {
  Slide slide;
  std::chrono::steady_clock::time_point at;
};

struct SlideList {
  std::vector<Slide> slides;
  std::size_t index = 0;
  std::vector<HeldSlide> held;
  std::vector<AnnouncedSlide> announced;  // the last few, oldest first
  // The slides the page has put in since the rotation's round began, each once, whatever list
  // they came from (a pin, a list started again): what the rotation takes as shown.
  std::vector<std::string> round;
};

struct Playlist : util::Guarded<SlideList> {
  static constexpr std::string_view kStateName = "vorlinax_app_lib::playlist::Playlist";
};

// 3. The pairing state shown by the page.
namespace activation {
struct Booting {
  bool operator==(const Booting&) const = default;
};
struct Activating {
  std::string code;
  std::string formatted;
  std::optional<std::string> name;
  bool operator==(const Activating&) const = default;
};
struct Ready {
  std::string code;
  std::optional<std::string> name;
  bool operator==(const Ready&) const = default;
};
struct Error {
  std::string message;
  std::optional<std::string> code;
  bool operator==(const Error&) const = default;
};
}  // namespace activation

using Activation = std::variant<activation::Booting, activation::Activating, activation::Ready, activation::Error>;

struct ActivationState : util::Guarded<Activation> {
  static constexpr std::string_view kStateName = "vorlinax_app_lib::activation::ActivationState";
};

// 4. The CMS session id.
struct SessionInfo : util::Guarded<std::optional<std::string>> {
  static constexpr std::string_view kStateName = "vorlinax_app_lib::SessionInfo";
};

// 5. The sync interval in seconds.
struct PlaylistCheckTimeout : util::Guarded<std::uint64_t> {
  static constexpr std::string_view kStateName = "vorlinax_app_lib::PlaylistCheckTimeout";
  static constexpr std::uint64_t kDefaultSeconds = 300;
  PlaylistCheckTimeout() : Guarded(kDefaultSeconds) {}
};

// 6. Whether the CMS answers; none until the first check.
struct OnlineState : util::Guarded<std::optional<bool>> {
  static constexpr std::string_view kStateName = "vorlinax_app_lib::scheduler::OnlineState";
};

// 7. Version of an update that was found but not installed.
struct PendingBlockedUpdate : util::Guarded<std::optional<std::string>> {
  static constexpr std::string_view kStateName = "vorlinax_app_lib::telemetry::PendingBlockedUpdate";
};

// 8. Set once a sync pass has completed.
struct InitialSyncDone {
  static constexpr std::string_view kStateName = "vorlinax_app_lib::sync::InitialSyncDone";
  std::atomic<bool> value{false};
};

// 9. The last boot stage shown. The record refers to the fixed texts of the stage table.
struct BootProgress {
  std::string_view phase;
  std::string_view label;
  std::uint32_t percent = 0;
  bool operator==(const BootProgress&) const = default;
};

struct BootProgressState : util::Guarded<std::optional<BootProgress>> {
  static constexpr std::string_view kStateName = "vorlinax_app_lib::boot_progress::BootProgressState";
};

// 10. Proxy hosts learned while running.
struct DiscoveredHosts : util::Guarded<LearnedHosts> {
  static constexpr std::string_view kStateName = "vorlinax_app_lib::proxy::DiscoveredHosts";
};

// 11. Wakes the pin scheduler; shared by the sync pass and the scheduler task.
struct PinScheduler {
  static constexpr std::string_view kStateName = "vorlinax_app_lib::pin::PinScheduler";
  std::shared_ptr<shell::Notify> notify = std::make_shared<shell::Notify>();
};

// 12. The overlay's current page and its token, with a sequence counter beside the lock.
struct ExternalWebview {
  std::optional<std::string> url;
  std::uint64_t token = 0;
};

struct ExternalWebviewState : util::Guarded<ExternalWebview> {
  static constexpr std::string_view kStateName = "vorlinax_app_lib::external_webview::ExternalWebviewState";
  std::atomic<std::uint64_t> sequence{0};
};

// 13. Per one-at-a-time category (id), the messages it shows this round, by id: an edit of the
// category (a message deleted, added, reordered or moved away) leaves the message on screen
// where it is, and the category goes on after it in the new order. Slide derivation holds this
// lock for the whole derivation and takes the database lock inside it: RotationCursors before Db.
struct CategoryTurns {
  std::vector<std::int64_t> order;  // the category's messages in their order at the last derivation
  std::vector<std::int64_t> turns;  // the message of each of its playlist items this round
  // Turns had this round whose message has since left the category: a later look this round
  // no longer finds them among the slides shown.
  std::vector<std::int64_t> had;
  bool operator==(const CategoryTurns&) const = default;
};
using RotationMap = std::map<std::int64_t, CategoryTurns>;

struct RotationCursors : util::Guarded<RotationMap> {
  static constexpr std::string_view kStateName = "vorlinax_app_lib::RotationCursors";
};

// 14. Default duration of a module slide in seconds.
struct ModuleDuration : util::Guarded<std::uint64_t> {
  static constexpr std::string_view kStateName = "vorlinax_app_lib::ModuleDuration";
  static constexpr std::uint64_t kDefaultSeconds = 30;
  ModuleDuration() : Guarded(kDefaultSeconds) {}
};

}  // namespace app
